// The slot pool and router of the agent tools' accounts: slots with their
// cooldown and exhaustion state, and the routing strategies that pick one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/base/timefmt.h"

namespace orv::accounts {

using base::Result;

inline const base::Sentinel kNoHealthyAccount{"cliagent: no healthy account"};
inline const base::Sentinel kRateLimited{"cliagent: rate limited"};
inline const base::Sentinel kUnknownAccount{"cliagent: unknown account"};
inline const base::Sentinel kSlotRequired{"cliagent: account id and config dir are required"};
inline const base::Sentinel kConfigDirCollision{"cliagent: config dir collision"};
inline const base::Sentinel kDuplicateAccount{"cliagent: duplicate account"};
inline const base::Sentinel kNegativeCooldown{"cliagent: negative cooldown"};
inline const base::Sentinel kUnknownRouteStrategy{"cliagent: unknown strategy"};
inline const base::Sentinel kNilAccountFunc{"cliagent: nil account func"};

inline constexpr std::string_view kStrategyFailover = "failover";
inline constexpr std::string_view kStrategyRoundRobin = "round_robin";
inline constexpr std::string_view kStrategyMostQuota = "most_quota";
inline constexpr std::string_view kStrategyPinned = "pinned";

// One slot as the pool sees it.
struct AccountSlot {
  std::string ID;
  std::string Provider;
  std::string ConfigDir;
  std::string EnvName;
  std::map<std::string, std::string> ExtraEnv;
  int64_t FiveHourRemaining = 0;
  int64_t WeeklyRemaining = 0;

  bool operator==(const AccountSlot&) const = default;
};

// A provider's rate-limit answer; ToError() matches kRateLimited.
struct RateLimitError {
  int Status = 0;
  std::chrono::nanoseconds RetryAfter{0};
  base::Error ToError() const;
};

using Clock = std::function<base::SysTime()>;

// Work run on one slot. A rate-limited attempt returns a failure matching
// kRateLimited (RateLimitError::ToError) and fills rate_limit.
using AccountFunc = std::function<Result<>(const AccountSlot& slot, RateLimitError& rate_limit)>;

// The last slot tried (empty ID when none) and the outcome.
struct DoResult {
  AccountSlot slot;
  Result<> outcome;
};

// Lexical path cleaning: repeated and trailing separators, "." and ".."
// resolved without touching the file system; "" cleans to ".".
std::string CleanPath(std::string_view path);

class AccountPool {
 public:
  // Fails on the first slot with an empty id or folder, a folder used by an
  // earlier slot (compared ignoring ASCII case, as on case-insensitive
  // volumes) or a repeated id.
  [[nodiscard]] static Result<std::shared_ptr<AccountPool>> New(const std::vector<AccountSlot>& slots,
                                                  Clock now = nullptr);

  // Cools the slot down for d from now; a cooldown is never shortened.
  [[nodiscard]] Result<> MarkRateLimited(std::string_view id, std::chrono::nanoseconds d);
  // The slot stays out of every pick for the pool's lifetime.
  [[nodiscard]] Result<> MarkExhausted(std::string_view id);
  // base with the slot's folder variable and extra variables set.
  [[nodiscard]] Result<base::Environment> Environ(std::string_view id, const base::Environment& base) const;

  std::size_t size() const { return slots_.size(); }

 private:
  friend class AccountRouter;
  struct SlotState {
    AccountSlot slot;
    base::SysTime cooldown_until{};  // epoch: none
    bool exhausted = false;
  };
  AccountPool() = default;
  bool HealthyLocked(const SlotState& s, base::SysTime now) const;

  mutable std::mutex mu_;
  Clock now_;
  std::vector<SlotState> slots_;
  std::unordered_map<std::string, std::size_t> index_;
  uint64_t rr_ = 0;
};

// A strategy over a pool; a small value copied freely.
class AccountRouter {
 public:
  std::shared_ptr<AccountPool> Pool;
  std::string Strategy;
  std::string PinnedID;

  // A copy of the chosen healthy slot.
  [[nodiscard]] Result<AccountSlot> Pick() const;
  // Runs fn on picked slots: a rate-limited slot cools down (RetryAfter, or
  // 60 s) and the next one is tried, unless the strategy is "pinned".
  DoResult Do(const AccountFunc& fn) const;
};

}  // namespace orv::accounts
