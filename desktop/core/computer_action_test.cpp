#include "desktop/core/computer_action.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orv::desktop {
namespace {

ComputerActionKind Click(int32_t x, int32_t y, std::string button) { return ClickAction{x, y, std::move(button)}; }
ComputerActionKind Type(std::string text) { return TypeTextAction{std::move(text)}; }
ComputerActionKind Keys(std::string key, std::vector<std::string> mods) {
  return KeyComboAction{std::move(key), std::move(mods)};
}
ComputerActionKind Scroll(int32_t x, int32_t y, int32_t dy) { return ScrollAction{x, y, dy}; }

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateComputerAction, EveryRuleAndItsExactText) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const std::string kBounds = "click coordinates (16385, 0) out of allowed bounds";
  struct Case {
    const char* name;
    ComputerActionKind action;
    std::string want;  // kind name, or the error text
  };
  const Case cases[] = {
      {"click corner", Click(16384, 16384, "left"), "click"},
      {"click origin right", Click(0, 0, "right"), "click"},
      {"click double", Click(5, 5, "double"), "click"},
      {"click x past", Click(16385, 0, "left"), kBounds},
      {"click negative printed signed", Click(-1, 5, "left"), "click coordinates (-1, 5) out of allowed bounds"},
      {"click most negative", Click(kMin, 0, "left"),
       "click coordinates (-2147483648, 0) out of allowed bounds"},
      {"bounds before button", Click(16385, 0, "middle"), kBounds},
      {"button case", Click(1, 1, "Left"), "disallowed mouse button 'Left'"},
      {"button blank", Click(1, 1, " left"), "disallowed mouse button ' left'"},
      {"button empty", Click(1, 1, ""), "disallowed mouse button ''"},

      {"text 512 bytes", Type(std::string(512, 'a')), "type_text"},
      {"text 513 bytes", Type(Repeat("\xE2\x82\xAC", 171)), "type_text must be between 1 and 512 bytes"},
      {"text empty", Type(""), "type_text must be between 1 and 512 bytes"},
      {"tab and line feed", Type("a\tb\nc"), "type_text"},
      {"carriage return", Type("a\rb"), "type_text contains disallowed control characters"},
      {"NUL", Type(std::string("a\0b", 3)), "type_text contains disallowed control characters"},
      {"DEL", Type("a\x7f"), "type_text contains disallowed control characters"},
      {"C1 control U+0085", Type("a\xC2\x85"), "type_text contains disallowed control characters"},
      {"C1 last U+009F", Type("\xC2\x9F"), "type_text contains disallowed control characters"},
      {"U+00A0 passes", Type("\xC2\xA0"), "type_text"},
      // Bytes 0x80-0x9F inside a character are not controls: U+20AC, U+4E8C.
      {"euro sign", Type("\xE2\x82\xAC"), "type_text"},
      {"cjk with 0x8C byte", Type("\xE4\xBA\x8C"), "type_text"},

      {"key padded", Keys("  Enter ", {" Shift\t"}), "key_combo"},
      {"key capital A", Keys("A", {}), "key_combo"},
      {"key F5", Keys("F5", {}), "key 'F5' is not on the Computer-Use key allowlist"},
      {"key empty", Keys("", {}), "key '' is not on the Computer-Use key allowlist"},
      // Trimming is by White_Space: a no-break space (U+00A0) goes too.
      {"key nbsp padded", Keys("\xC2\xA0tab", {}), "key_combo"},
      {"modifier empty", Keys("a", {"command", ""}), "disallowed modifier ''"},
      {"modifier blank", Keys("a", {"  "}), "disallowed modifier '  '"},
      {"modifier cmd", Keys("c", {"cmd"}), "disallowed modifier 'cmd'"},
      {"modifier repeats", Keys("v", {"command", "Command"}), "key_combo"},
      {"stop chord", Keys("escape", {"shift", "command"}), "synthetic Emergency Stop chord is disallowed"},
      {"stop chord control", Keys(" Escape", {"Shift", "alt", "control"}),
       "synthetic Emergency Stop chord is disallowed"},
      {"escape shift alone", Keys("escape", {"shift"}), "key_combo"},
      {"escape command control", Keys("escape", {"command", "control"}), "key_combo"},
      {"modifier before chord", Keys("escape", {"shift", "command", "hyper"}), "disallowed modifier 'hyper'"},

      {"scroll ok", Scroll(10, 10, 2000), "scroll"},
      {"scroll ok negative", Scroll(10, 10, -2000), "scroll"},
      {"scroll zero", Scroll(10, 10, 0), "scroll delta_y must be non-zero and within [-2000, 2000]"},
      {"scroll 2001", Scroll(10, 10, 2001), "scroll delta_y must be non-zero and within [-2000, 2000]"},
      {"scroll most negative", Scroll(10, 10, kMin), "scroll delta_y must be non-zero and within [-2000, 2000]"},
      {"scroll bounds", Scroll(-3, 16385, 5), "scroll coordinates (-3, 16385) out of allowed bounds"},
  };
  for (const auto& c : cases) {
    auto r = validate_computer_action(c.action);
    const std::string got = r ? std::string(*r) : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ReadComputerAction, StrictReader) {
  struct Case {
    const char* json;
    std::string want_error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"kind":"click","x":1,"y":2,"button":"left"})", ""},
      {R"({"x":1,"y":2,"button":"left","kind":"click","extra":[1,{"a":2}]})", ""},
      {R"({"x":1,"y":2,"button":"left"})", "missing field `kind`"},
      {R"({"kind":"Click","x":1,"y":2,"button":"left"})",
       "unknown variant `Click`, expected one of `click`, `type_text`, `key_combo`, `scroll`"},
      {R"({"kind":"click","kind":"click","x":1,"y":2,"button":"left"})", "duplicate field `kind`"},
      {R"({"kind":"click","x":1,"x":3,"y":2,"button":"left"})", "duplicate field `x`"},
      {R"({"kind":"click","x":1,"button":"left"})", "missing field `y`"},
      {R"({"kind":"click","x":1.0,"y":2,"button":"left"})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"kind":"click","x":"1","y":2,"button":"left"})", "invalid type: string \"1\", expected i32"},
      {R"({"kind":"click","x":2147483648,"y":2,"button":"left"})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"click","x":-2147483648,"y":2,"button":"left"})", ""},
      {R"({"kind":"click","x":1,"y":2,"button":null})", "invalid type: null, expected a string"},
      {R"({"kind":"type_text","text":"hi"})", ""},
      {R"({"kind":"key_combo","key":"a","modifiers":["command"]})", ""},
      {R"({"kind":"key_combo","key":"a","modifiers":"command"})",
       "invalid type: string \"command\", expected a sequence"},
      {R"({"kind":"key_combo","key":"a","modifiers":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"key_combo","key":"a"})", "missing field `modifiers`"},
      {R"({"kind":"scroll","x":1,"y":2,"delta_y":-5})", ""},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"([1,2])", "invalid type: sequence, expected internally tagged enum ComputerActionKind"},
  };
  for (const auto& c : cases) {
    auto r = ReadComputerAction(c.json);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.want_error) << c.json;
    }
  }
  // Values stay exactly as sent.
  auto k = ReadComputerAction(R"({"kind":"key_combo","key":" Enter ","modifiers":["Shift "," alt"]})");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, Keys(" Enter ", {"Shift ", " alt"}));
  EXPECT_FALSE(ReadComputerAction("{\"kind\":\"click\""));
}

TEST(ReadRequests, ObjectAndArrayForms) {
  const std::string action = R"({"kind":"click","x":10,"y":20,"button":"left"})";
  auto reg = ReadRegisterApprovalRequest(R"({"action":)" + action +
                                         R"(,"window_title":" Editor ","bundle_id":"com.example.app",)"
                                         R"("target_summary":"Save","other":null})");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->action, Click(10, 20, "left"));
  EXPECT_EQ(reg->window_title, " Editor ");
  EXPECT_EQ(reg->target_summary, "Save");

  auto arr = ReadRegisterApprovalRequest("[" + action + R"(, "Editor", "com.example.app", "Save"])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->bundle_id, "com.example.app");

  struct Case {
    std::string json;
    std::string want;
  };
  const Case register_errors[] = {
      {R"({"window_title":"a","bundle_id":"b","target_summary":"c"})", "missing field `action`"},
      {R"({"action":)" + action + R"(,"window_title":null,"bundle_id":"b","target_summary":"c"})",
       "invalid type: null, expected a string"},
      {R"({"action":)" + action + R"(,"window_title":"a","window_title":"a","bundle_id":"b","target_summary":"c"})",
       "duplicate field `window_title`"},
      {"[" + action + R"(,"a","b"])", "invalid length 3, expected struct RegisterApprovalRequest with 4 elements"},
      {"[" + action + R"(,"a","b","c","d"])",
       "invalid length 5, expected struct RegisterApprovalRequest with 4 elements"},
      {"[]", "invalid length 0, expected struct RegisterApprovalRequest with 4 elements"},
      {R"({"action":{"kind":"Click"},"window_title":"a","bundle_id":"b","target_summary":"c"})",
       "unknown variant `Click`, expected one of `click`, `type_text`, `key_combo`, `scroll`"},
      {R"("text")", "invalid type: string \"text\", expected struct RegisterApprovalRequest"},
  };
  for (const auto& c : register_errors) {
    auto r = ReadRegisterApprovalRequest(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want) << c.json;
  }

  // url: absent, null or a text; the array form has it fourth.
  for (const std::string& json :
       {R"({"approval_id":"x","window_title":"t","bundle_id":"b","action":)" + action + "}",
        R"({"approval_id":"x","window_title":"t","bundle_id":"b","url":null,"action":)" + action + "}",
        R"(["x","t","b",null,)" + action + "]"}) {
    auto r = ReadExecuteActionRequest(json);
    ASSERT_TRUE(r) << json << ": " << r.error().message();
    EXPECT_FALSE(r->url.has_value()) << json;
    EXPECT_EQ(r->action, Click(10, 20, "left"));
  }
  auto with_url = ReadExecuteActionRequest(R"(["x","t","b","https://a.test/",)" + action + "]");
  ASSERT_TRUE(with_url);
  EXPECT_EQ(with_url->url, "https://a.test/");
  const Case execute_errors[] = {
      {R"(["x","t","b",)" + action + "]", "invalid length 4, expected struct ExecuteActionRequest with 5 elements"},
      {R"({"approval_id":"x","window_title":"t","bundle_id":"b","url":5,"action":)" + action + "}",
       "invalid type: integer `5`, expected a string"},
      {R"({"approval_id":"x","window_title":"t","bundle_id":"b"})", "missing field `action`"},
      {R"({"window_title":"t","bundle_id":"b","action":)" + action + "}", "missing field `approval_id`"},
      {R"({"approval_id":"x","url":"a","url":"b","window_title":"t","bundle_id":"b","action":)" + action + "}",
       "duplicate field `url`"},
  };
  for (const auto& c : execute_errors) {
    auto r = ReadExecuteActionRequest(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want) << c.json;
  }
}

TEST(ComputerActionJson, WritersKeepTheRecordOrder) {
  EXPECT_EQ(ToJson(Click(-1, 2, "left")), R"({"kind":"click","x":-1,"y":2,"button":"left"})");
  EXPECT_EQ(ToJson(Keys("a", {"shift", "alt"})), R"({"kind":"key_combo","key":"a","modifiers":["shift","alt"]})");
  EXPECT_EQ(ToJson(Scroll(1, 2, -3)), R"({"kind":"scroll","x":1,"y":2,"delta_y":-3})");
  EXPECT_EQ(ToJson(Type("<a>")), R"({"kind":"type_text","text":"<a>"})");
  // Each written action reads back as itself.
  for (const auto& a : {Click(1, 2, "double"), Type("x\ny"), Keys("tab", {}), Scroll(3, 4, 5)}) {
    auto back = ReadComputerAction(ToJson(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
  }

  ExecuteActionResult r;
  r.approval_id = " id ";
  r.status = "executed";
  r.executed = true;
  r.detail = "done";
  EXPECT_EQ(ToJson(r), R"({"executed":true,"approval_id":" id ","status":"executed","takeover_trigger":null,)"
                       R"("detail":"done"})");
  TakeoverTrigger t;
  t.category = TakeoverCategory::kTwoFactor;
  t.matched_signal = "otp";
  t.reason = "r";
  r.takeover_trigger = t;
  EXPECT_EQ(ToJson(r), R"({"executed":true,"approval_id":" id ","status":"executed","takeover_trigger":)"
                       R"({"hitl_kind":"hitl.KindTakeover","category":"two_factor","matched_signal":"otp",)"
                       R"("reason":"r"},"detail":"done"})");

  ExecPolicyApproval a;
  a.approval_id = "execpol_1";
  a.action_tag = "click";
  a.action_digest = "v2:1:0";
  a.action = Click(1, 2, "left");
  a.issued_at_unix_ms = 5;
  a.expires_at_unix_ms = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(ToJson(a), R"({"approval_id":"execpol_1","action_tag":"click","action_digest":"v2:1:0",)"
                       R"("action":{"kind":"click","x":1,"y":2,"button":"left"},"window_title":"","bundle_id":"",)"
                       R"("target_summary":"","issued_at_unix_ms":5,"expires_at_unix_ms":18446744073709551615})");

  AccessibilitySnapshot s;
  s.platform = "macos";
  s.nodes.push_back({"ax-0", "ax", "AXButton", "OK", "0,0,1,1", true});
  EXPECT_EQ(ToJson(s), R"({"platform":"macos","focused_app":"","bundle_id":"","window_title":"",)"
                       R"("takeover_trigger":null,"nodes":[{"id":"ax-0","source":"ax","role":"AXButton","name":"OK",)"
                       R"("bounds":"0,0,1,1","interactive":true}],"captured_at_unix_ms":0})");
}

}  // namespace
}  // namespace orv::desktop
