#include "desktop/core/computer_action.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "desktop/core/strict_record.h"
#include "internal/base/text.h"

namespace orv::desktop {
namespace {

namespace json = boost::json;
using record::ArrayElements;
using record::Assign;
using record::InvalidType;
using record::KnownFields;
using record::ParseRaw;
using record::ReadInt32;
using record::ReadOptionalString;
using record::ReadString;
using record::ReadStringList;

constexpr std::string_view kKindNames[] = {"click", "type_text", "key_combo", "scroll"};

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16, which
// builds the fuzz targets).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string_view ActionKindName(const ComputerActionKind& action) { return kKindNames[action.index()]; }

std::string_view TakeoverCategoryName(TakeoverCategory category) {
  switch (category) {
    case TakeoverCategory::kCaptcha: return "captcha";
    case TakeoverCategory::kPayment: return "payment";
    case TakeoverCategory::kTwoFactor: return "two_factor";
    case TakeoverCategory::kLogin: return "login";
    case TakeoverCategory::kKeychain: return "keychain";
    case TakeoverCategory::kUnidentifiedWindow: return "unidentified_window";
  }
  return "unidentified_window";
}

// ---- reading ---------------------------------------------------------------

base::Result<ComputerActionKind> ReadComputerAction(std::string_view json_text) {
  auto members = base::ScanObject(json_text);
  if (!members) {
    auto v = base::ParseJson(json_text);
    if (!v) return base::Fail(v.error());
    return base::FailText(InvalidType(*v, "internally tagged enum ComputerActionKind"));
  }
  ORV_TRY(tag, KnownFields(*members, std::array<std::string_view, 1>{"kind"}));
  auto parsed_tag = base::ParseJson(tag[0]);
  if (!parsed_tag) return base::Fail(parsed_tag.error());
  const json::value& tag_value = *parsed_tag;
  if (!tag_value.is_string()) return base::FailText(InvalidType(tag_value, "variant identifier"));
  const std::string_view kind = tag_value.get_string();

  if (kind == "click") {
    ORV_TRY(f, KnownFields(*members, std::array<std::string_view, 3>{"x", "y", "button"}));
    ClickAction a;
    ORV_RETURN_IF_ERROR(Assign(a.x, ReadInt32(f[0])));
    ORV_RETURN_IF_ERROR(Assign(a.y, ReadInt32(f[1])));
    ORV_RETURN_IF_ERROR(Assign(a.button, ReadString(f[2])));
    return ComputerActionKind(std::move(a));
  }
  if (kind == "type_text") {
    ORV_TRY(f, KnownFields(*members, std::array<std::string_view, 1>{"text"}));
    TypeTextAction a;
    ORV_RETURN_IF_ERROR(Assign(a.text, ReadString(f[0])));
    return ComputerActionKind(std::move(a));
  }
  if (kind == "key_combo") {
    ORV_TRY(f, KnownFields(*members, std::array<std::string_view, 2>{"key", "modifiers"}));
    KeyComboAction a;
    ORV_RETURN_IF_ERROR(Assign(a.key, ReadString(f[0])));
    ORV_RETURN_IF_ERROR(Assign(a.modifiers, ReadStringList(f[1])));
    return ComputerActionKind(std::move(a));
  }
  if (kind == "scroll") {
    ORV_TRY(f, KnownFields(*members, std::array<std::string_view, 3>{"x", "y", "delta_y"}));
    ScrollAction a;
    ORV_RETURN_IF_ERROR(Assign(a.x, ReadInt32(f[0])));
    ORV_RETURN_IF_ERROR(Assign(a.y, ReadInt32(f[1])));
    ORV_RETURN_IF_ERROR(Assign(a.delta_y, ReadInt32(f[2])));
    return ComputerActionKind(std::move(a));
  }
  return base::FailText("unknown variant `" + std::string(kind) +
                        "`, expected one of `click`, `type_text`, `key_combo`, `scroll`");
}

base::Result<RegisterApprovalRequest> ReadRegisterApprovalRequest(std::string_view json_text) {
  static constexpr std::array<std::string_view, 4> kKeys = {"action", "window_title", "bundle_id",
                                                            "target_summary"};
  ORV_TRY(f, record::RecordFields(json_text, kKeys, "RegisterApprovalRequest"));
  RegisterApprovalRequest r;
  ORV_RETURN_IF_ERROR(Assign(r.action, ReadComputerAction(f[0])));
  ORV_RETURN_IF_ERROR(Assign(r.window_title, ReadString(f[1])));
  ORV_RETURN_IF_ERROR(Assign(r.bundle_id, ReadString(f[2])));
  ORV_RETURN_IF_ERROR(Assign(r.target_summary, ReadString(f[3])));
  return r;
}

base::Result<ExecuteActionRequest> ReadExecuteActionRequest(std::string_view json_text) {
  // url (index 3) may be left out; null means none as well.
  static constexpr std::array<std::string_view, 5> kKeys = {"approval_id", "window_title", "bundle_id", "url",
                                                            "action"};
  ORV_TRY(f, record::RecordFields(json_text, kKeys, "ExecuteActionRequest", 3));
  ExecuteActionRequest r;
  ORV_RETURN_IF_ERROR(Assign(r.approval_id, ReadString(f[0])));
  ORV_RETURN_IF_ERROR(Assign(r.window_title, ReadString(f[1])));
  ORV_RETURN_IF_ERROR(Assign(r.bundle_id, ReadString(f[2])));
  if (!f[3].empty()) ORV_RETURN_IF_ERROR(Assign(r.url, ReadOptionalString(f[3])));
  ORV_RETURN_IF_ERROR(Assign(r.action, ReadComputerAction(f[4])));
  return r;
}

namespace {

base::Result<bool> ReadBool(std::string_view raw) {
  ORV_TRY(v, ParseRaw(raw));
  if (!v.is_bool()) return base::FailText(InvalidType(v, "a boolean"));
  return v.get_bool();
}

base::Result<AccessibilityNode> ReadAccessibilityNode(std::string_view raw) {
  static constexpr std::array<std::string_view, 6> kKeys = {"id", "source", "role", "name", "bounds", "interactive"};
  auto members = base::ScanObject(raw);
  if (!members) {
    ORV_TRY(v, ParseRaw(raw));
    return base::FailText(InvalidType(v, "struct AccessibilityNode"));
  }
  ORV_TRY(f, KnownFields(*members, kKeys));
  AccessibilityNode n;
  ORV_RETURN_IF_ERROR(Assign(n.id, ReadString(f[0])));
  ORV_RETURN_IF_ERROR(Assign(n.source, ReadString(f[1])));
  ORV_RETURN_IF_ERROR(Assign(n.role, ReadString(f[2])));
  ORV_RETURN_IF_ERROR(Assign(n.name, ReadString(f[3])));
  ORV_RETURN_IF_ERROR(Assign(n.bounds, ReadString(f[4])));
  ORV_RETURN_IF_ERROR(Assign(n.interactive, ReadBool(f[5])));
  return n;
}

base::Result<std::optional<WindowFrame>> ReadWindowFrame(std::string_view raw) {
  ORV_TRY(v, ParseRaw(raw));
  if (v.is_null()) return std::optional<WindowFrame>();
  if (!v.is_array()) return base::FailText(InvalidType(v, "a sequence of 4 integers"));
  auto elements = ArrayElements(raw);
  if (!elements || elements->size() != 4) {
    return base::FailText("invalid length " + std::to_string(v.get_array().size()) + ", expected 4 integers");
  }
  WindowFrame w;
  ORV_RETURN_IF_ERROR(Assign(w.x, ReadInt32((*elements)[0])));
  ORV_RETURN_IF_ERROR(Assign(w.y, ReadInt32((*elements)[1])));
  ORV_RETURN_IF_ERROR(Assign(w.width, ReadInt32((*elements)[2])));
  ORV_RETURN_IF_ERROR(Assign(w.height, ReadInt32((*elements)[3])));
  return std::optional<WindowFrame>(w);
}

}  // namespace

bool WindowFrame::Contains(int32_t px, int32_t py) const {
  const int64_t right = int64_t{x} + width, bottom = int64_t{y} + height;
  return width > 0 && height > 0 && px >= x && py >= y && px < right && py < bottom;
}

base::Result<AccessibilityProbeOutput> ReadAccessibilityProbe(std::string_view json_text) {
  static constexpr std::array<std::string_view, 5> kKeys = {"focused_app", "bundle_id", "window_title", "nodes",
                                                            "window_frame"};
  if (!base::ValidJson(json_text)) {
    auto parsed = base::ParseJson(json_text);
    if (!parsed) return base::Fail(parsed.error());
    return base::FailText("invalid JSON");
  }
  auto members = base::ScanObject(json_text);
  if (!members) {
    ORV_TRY(v, ParseRaw(json_text));
    return base::FailText(InvalidType(v, "struct RawAx"));
  }
  ORV_TRY(f, KnownFields(*members, kKeys, 4));
  AccessibilityProbeOutput out;
  ORV_RETURN_IF_ERROR(Assign(out.focused_app, ReadString(f[0])));
  ORV_RETURN_IF_ERROR(Assign(out.bundle_id, ReadString(f[1])));
  ORV_RETURN_IF_ERROR(Assign(out.window_title, ReadString(f[2])));
  {
    ORV_TRY(v, ParseRaw(f[3]));
    if (!v.is_array()) return base::FailText(InvalidType(v, "a sequence"));
    auto elements = ArrayElements(f[3]);
    if (!elements) return base::FailText(InvalidType(v, "a sequence"));
    out.nodes.reserve(elements->size());
    for (std::string_view e : *elements) {
      ORV_TRY(node, ReadAccessibilityNode(e));
      out.nodes.push_back(std::move(node));
    }
  }
  if (!f[4].empty()) ORV_RETURN_IF_ERROR(Assign(out.window_frame, ReadWindowFrame(f[4])));
  return out;
}

// ---- writing -----------------------------------------------------------------

void WriteJson(base::JsonWriter& w, const ComputerActionKind& action) {
  w.BeginObject();
  w.Field("kind", ActionKindName(action));
  std::visit(Overloaded{
                 [&](const ClickAction& a) {
                   w.Key("x").Int(a.x);
                   w.Key("y").Int(a.y);
                   w.Field("button", a.button);
                 },
                 [&](const TypeTextAction& a) { w.Field("text", a.text); },
                 [&](const KeyComboAction& a) {
                   w.Field("key", a.key);
                   w.Key("modifiers").BeginArray();
                   for (const auto& m : a.modifiers) w.String(m);
                   w.EndArray();
                 },
                 [&](const ScrollAction& a) {
                   w.Key("x").Int(a.x);
                   w.Key("y").Int(a.y);
                   w.Key("delta_y").Int(a.delta_y);
                 },
             },
             action);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ExecPolicyApproval& a) {
  w.BeginObject();
  w.Field("approval_id", a.approval_id);
  w.Field("action_tag", a.action_tag);
  w.Field("action_digest", a.action_digest);
  w.Key("action");
  WriteJson(w, a.action);
  w.Field("window_title", a.window_title);
  w.Field("bundle_id", a.bundle_id);
  w.Field("target_summary", a.target_summary);
  w.Key("issued_at_unix_ms").Uint(a.issued_at_unix_ms);
  w.Key("expires_at_unix_ms").Uint(a.expires_at_unix_ms);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const TakeoverTrigger& t) {
  w.BeginObject();
  w.Field("hitl_kind", t.hitl_kind);
  w.Field("category", TakeoverCategoryName(t.category));
  w.Field("matched_signal", t.matched_signal);
  w.Field("reason", t.reason);
  w.EndObject();
}

namespace {
void WriteTrigger(base::JsonWriter& w, const std::optional<TakeoverTrigger>& t) {
  w.Key("takeover_trigger");
  if (t) {
    WriteJson(w, *t);
  } else {
    w.Null();
  }
}
}  // namespace

void WriteJson(base::JsonWriter& w, const ExecuteActionResult& r) {
  w.BeginObject();
  w.Field("executed", r.executed);
  w.Field("approval_id", r.approval_id);
  w.Field("status", r.status);
  WriteTrigger(w, r.takeover_trigger);
  w.Field("detail", r.detail);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AccessibilityNode& n) {
  w.BeginObject();
  w.Field("id", n.id);
  w.Field("source", n.source);
  w.Field("role", n.role);
  w.Field("name", n.name);
  w.Field("bounds", n.bounds);
  w.Field("interactive", n.interactive);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AccessibilitySnapshot& s) {
  w.BeginObject();
  w.Field("platform", s.platform);
  w.Field("focused_app", s.focused_app);
  w.Field("bundle_id", s.bundle_id);
  w.Field("window_title", s.window_title);
  WriteTrigger(w, s.takeover_trigger);
  w.Key("nodes").BeginArray();
  for (const auto& n : s.nodes) WriteJson(w, n);
  w.EndArray();
  w.Key("captured_at_unix_ms").Uint(s.captured_at_unix_ms);
  w.EndObject();
}

// ---- validation ----------------------------------------------------------------

namespace {

// Coordinates are compared as unsigned, so every negative value is out of
// bounds too.
bool InScreenBounds(int32_t x, int32_t y) {
  constexpr uint32_t kMax = 16384;
  return static_cast<uint32_t>(x) <= kMax && static_cast<uint32_t>(y) <= kMax;
}

std::string Folded(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }

bool OneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// C0 controls other than tab and line feed, DEL, and the C1 controls.
bool DisallowedControl(char32_t c) {
  return c <= 8 || (c >= 11 && c <= 31) || c == 127 || (c >= 128 && c <= 159);
}

}  // namespace

base::Result<std::string_view> validate_computer_action(const ComputerActionKind& action) {
  auto ok = ActionKindName(action);
  auto coords = [](int32_t x, int32_t y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; };
  return std::visit(
      Overloaded{
          [&](const ClickAction& a) -> base::Result<std::string_view> {
            if (!InScreenBounds(a.x, a.y)) {
              return base::FailText("click coordinates " + coords(a.x, a.y) + " out of allowed bounds");
            }
            if (!OneOf(a.button, {"left", "right", "double"})) {
              return base::FailText("disallowed mouse button '" + a.button + "'");
            }
            return ok;
          },
          [&](const TypeTextAction& a) -> base::Result<std::string_view> {
            if (a.text.empty() || a.text.size() > 512) {
              return base::FailText("type_text must be between 1 and 512 bytes");
            }
            // Decoded, so that the bytes 0x80-0x9F inside a multi-byte
            // character are not taken for C1 controls.
            for (std::size_t i = 0; i < a.text.size();) {
              std::size_t len = 1;
              const char32_t c = base::DecodeRune(a.text, i, &len);
              if (DisallowedControl(c)) return base::FailText("type_text contains disallowed control characters");
              i += len;
            }
            return ok;
          },
          [&](const KeyComboAction& a) -> base::Result<std::string_view> {
            const std::string key = Folded(a.key);
            if (!OneOf(key, {"enter", "return", "space", "tab", "escape", "up", "down", "left", "right", "backspace",
                             "pageup", "pagedown", "a", "c", "v", "z", "f", "r"})) {
              return base::FailText("key '" + a.key + "' is not on the Computer-Use key allowlist");
            }
            bool shift = false, command_or_control = false;
            for (const auto& m : a.modifiers) {
              const std::string f = Folded(m);
              if (!OneOf(f, {"alt", "shift", "option", "command", "control"})) {
                return base::FailText("disallowed modifier '" + m + "'");
              }
              shift = shift || f == "shift";
              command_or_control = command_or_control || f == "command" || f == "control";
            }
            // Shift with Command (or Control) and Escape is the emergency-stop
            // shortcut: a page must never be able to press it.
            if (key == "escape" && shift && command_or_control) {
              return base::FailText("synthetic Emergency Stop chord is disallowed");
            }
            return ok;
          },
          [&](const ScrollAction& a) -> base::Result<std::string_view> {
            if (!InScreenBounds(a.x, a.y)) {
              return base::FailText("scroll coordinates " + coords(a.x, a.y) + " out of allowed bounds");
            }
            if (a.delta_y == 0 || a.delta_y < -2000 || a.delta_y > 2000) {
              return base::FailText("scroll delta_y must be non-zero and within [-2000, 2000]");
            }
            return ok;
          },
      },
      action);
}

}  // namespace orv::desktop
