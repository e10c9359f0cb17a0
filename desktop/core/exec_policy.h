// Single-use approvals of computer-use actions. An approval binds one
// validated action to one target window (title and bundle identifier), lives
// 120 seconds and is spent by the first execution that finds it, whatever
// that execution then decides. The binding is tested field by field and
// through a digest of the canonical JSON of action and target.
//
// Threads: the registry has no lock of its own; its owner keeps it behind
// one lock and holds it for each call (issue, consume, size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "desktop/core/computer_action.h"
#include "internal/base/error.h"

namespace orv::desktop {

inline constexpr std::size_t kApprovalCapacity = 64;
inline constexpr uint64_t kApprovalLifetimeMs = 120000;
inline constexpr std::size_t kTargetSummaryLimit = 160;  // characters

// The canonical JSON of the binding: {"action":{...},"bundle_id":…,
// "window_title":…} with the keys of both objects in ascending byte order,
// no white space, the two texts trimmed; only \" \\ \b \f \n \r \t and
// \u00xx (other controls below 0x20) are escaped. Exposed for its tests.
std::string CanonicalActionJson(const ComputerActionKind& action, std::string_view window_title,
                                std::string_view bundle_id);

// "v2:" + byte length of the canonical JSON + ":" + its 128-bit FNV-1a hash
// as 32 lowercase hex digits.
[[nodiscard]] base::Result<std::string> canonical_action_digest(const ComputerActionKind& action,
                                                                std::string_view window_title,
                                                                std::string_view bundle_id);

class ExecPolicyRegistry {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::function<uint64_t()>;
  // n secure random bytes, or the source's error text.
  using RandomSource = std::function<base::Result<std::string>(std::size_t n)>;

  // The wall clock and the system's secure random source.
  ExecPolicyRegistry();
  ExecPolicyRegistry(Clock clock, RandomSource random);

  // Validates the action, refuses an unidentified or sensitive target and a
  // full registry (after purging expired approvals), and stores a new
  // approval: id "execpol_" + 32 hex digits, title and bundle trimmed, the
  // summary trimmed and cut to 160 characters, expiry 120 s on.
  [[nodiscard]] base::Result<ExecPolicyApproval> issue(const ComputerActionKind& action, std::string_view window_title,
                                                       std::string_view bundle_id, std::string_view target_summary);

  // Spends the approval the request names and returns the action's kind
  // name when it was open, unexpired (its expiry millisecond included) and
  // bound to exactly this action and window. Once found, the approval is
  // gone whatever the checks decide; a request whose action fails validation
  // leaves the registry untouched.
  [[nodiscard]] base::Result<std::string_view> consume(const ExecuteActionRequest& request);

  // Removes the approval with this id (trimmed), whatever its state: a
  // request that found a sensitive screen must not leave its approval to a
  // later request. Whether one was removed.
  bool revoke(std::string_view approval_id);

  std::size_t size() const { return approvals_.size(); }

 private:
  Clock clock_;
  RandomSource random_;
  std::unordered_map<std::string, ExecPolicyApproval> approvals_;
};

}  // namespace orv::desktop
