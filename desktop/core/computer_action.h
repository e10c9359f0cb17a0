// The records of computer use that cross the command boundary (one input
// action, the approval and execution requests, an issued approval, an
// execution result, the takeover trigger, the accessibility capture), their
// strict JSON readers and writers, and the one validation every action passes
// before it is approved and again before it is executed.
//
// Threads: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::desktop {

struct ClickAction {
  int32_t x = 0;
  int32_t y = 0;
  std::string button;
  bool operator==(const ClickAction&) const = default;
};

struct TypeTextAction {
  std::string text;
  bool operator==(const TypeTextAction&) const = default;
};

struct KeyComboAction {
  std::string key;
  std::vector<std::string> modifiers;  // order kept
  bool operator==(const KeyComboAction&) const = default;
};

struct ScrollAction {
  int32_t x = 0;
  int32_t y = 0;
  int32_t delta_y = 0;
  bool operator==(const ScrollAction&) const = default;
};

// One input action. Equal when of the same kind with equal fields (texts
// byte for byte, modifiers element by element in order).
using ComputerActionKind = std::variant<ClickAction, TypeTextAction, KeyComboAction, ScrollAction>;

// "click", "type_text", "key_combo" or "scroll".
std::string_view ActionKindName(const ComputerActionKind& action);

struct RegisterApprovalRequest {
  ComputerActionKind action;
  std::string window_title;
  std::string bundle_id;
  std::string target_summary;
};

struct ExecuteActionRequest {
  std::string approval_id;
  std::string window_title;
  std::string bundle_id;
  std::optional<std::string> url;  // absent or null: none
  ComputerActionKind action;
};

struct ExecPolicyApproval {
  std::string approval_id;
  std::string action_tag;
  std::string action_digest;
  ComputerActionKind action;
  std::string window_title;
  std::string bundle_id;
  std::string target_summary;
  uint64_t issued_at_unix_ms = 0;
  uint64_t expires_at_unix_ms = 0;
};

// Declared order is the order of the written names.
enum class TakeoverCategory { kCaptcha, kPayment, kTwoFactor, kLogin, kKeychain, kUnidentifiedWindow };
// "captcha", "payment", "two_factor", "login", "keychain", "unidentified_window".
std::string_view TakeoverCategoryName(TakeoverCategory category);

inline constexpr std::string_view kHitlKindTakeover = "hitl.KindTakeover";

struct TakeoverTrigger {
  std::string hitl_kind = std::string(kHitlKindTakeover);
  TakeoverCategory category = TakeoverCategory::kUnidentifiedWindow;
  std::string matched_signal;
  std::string reason;
  bool operator==(const TakeoverTrigger&) const = default;
};

struct ExecuteActionResult {
  bool executed = false;
  std::string approval_id;
  std::string status;  // "executed" or "takeover_required"
  std::optional<TakeoverTrigger> takeover_trigger;
  std::string detail;
};

struct AccessibilityNode {
  std::string id;
  std::string source;
  std::string role;
  std::string name;
  std::string bounds;
  bool interactive = false;
};

// A window's frame in screen coordinates (points on macOS, pixels on X11).
struct WindowFrame {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const WindowFrame&) const = default;
  // Whether the point lies inside (left and top edges included, right and
  // bottom excluded); an empty frame holds no point.
  bool Contains(int32_t px, int32_t py) const;
};

struct AccessibilitySnapshot {
  std::string platform;
  std::string focused_app;
  std::string bundle_id;
  std::string window_title;
  std::optional<TakeoverTrigger> takeover_trigger;
  std::vector<AccessibilityNode> nodes;
  uint64_t captured_at_unix_ms = 0;
  // The frame of the window the nodes belong to, when the probe could read
  // it. The shell's own check before input; not part of the written record.
  std::optional<WindowFrame> window_frame;
};

// What an accessibility probe prints: the four texts and nodes of the
// snapshot, and the window's frame ([x, y, width, height]; absent or null
// when unknown).
struct AccessibilityProbeOutput {
  std::string focused_app;
  std::string bundle_id;
  std::string window_title;
  std::vector<AccessibilityNode> nodes;
  std::optional<WindowFrame> window_frame;
};

// ---- reading ---------------------------------------------------------------
//
// Strict: every field of the record is required ("missing field `x`"), a key
// given twice is refused ("duplicate field `x`"), keys the record does not
// know are ignored, integers must be integer literals within the signed
// 32-bit range, texts must be strings (null is refused, except for the
// execute request's url, where null means none). The action names its kind
// exactly; another name gives "unknown variant `Click`, expected one of
// `click`, `type_text`, `key_combo`, `scroll`". The two requests may also be
// given as an array of their fields in declared order, of exactly four
// (register) or five (execute) elements. Values are kept as sent.

[[nodiscard]] base::Result<ComputerActionKind> ReadComputerAction(std::string_view json);
[[nodiscard]] base::Result<RegisterApprovalRequest> ReadRegisterApprovalRequest(std::string_view json);
[[nodiscard]] base::Result<ExecuteActionRequest> ReadExecuteActionRequest(std::string_view json);
// The probe's output, by the same rules: focused_app, bundle_id,
// window_title and nodes required (each node's six keys too, interactive a
// boolean), window_frame optional.
[[nodiscard]] base::Result<AccessibilityProbeOutput> ReadAccessibilityProbe(std::string_view json);

// ---- writing (compact, keys in the records' order) ---------------------------

void WriteJson(base::JsonWriter& w, const ComputerActionKind& action);
void WriteJson(base::JsonWriter& w, const ExecPolicyApproval& approval);
void WriteJson(base::JsonWriter& w, const TakeoverTrigger& trigger);
void WriteJson(base::JsonWriter& w, const ExecuteActionResult& result);
void WriteJson(base::JsonWriter& w, const AccessibilityNode& node);
void WriteJson(base::JsonWriter& w, const AccessibilitySnapshot& snapshot);

// The record as compact JSON in the plain mode of the command replies.
template <class T>
std::string ToJson(const T& record) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, record);
  return w.str();
}

// ---- validation ----------------------------------------------------------------

// The bounds and allowlists of an action: its kind name on success, else the
// refusal text shown to the user. No side effects.
[[nodiscard]] base::Result<std::string_view> validate_computer_action(const ComputerActionKind& action);

}  // namespace orv::desktop
