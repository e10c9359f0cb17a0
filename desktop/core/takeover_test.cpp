#include "desktop/core/takeover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::desktop {
namespace {

struct Want {
  std::string category;  // empty: no trigger
  std::string signal;
};

Want Of(const std::optional<TakeoverTrigger>& t) {
  if (!t) return {};
  return {std::string(TakeoverCategoryName(t->category)), t->matched_signal};
}

TEST(Takeover, CategoriesTermsAndOrder) {
  struct Case {
    const char* name;
    std::string title;
    std::string bundle;
    std::optional<std::string> app;
    std::optional<std::string> url;
    std::vector<AccessibilityNode> nodes;
    Want want;
  };
  auto node = [](std::string role, std::string name) {
    AccessibilityNode n;
    n.role = std::move(role);
    n.name = std::move(name);
    return n;
  };
  const Case cases[] = {
      {"keychain title", "Keychain Access", "com.apple.keychainaccess", {}, {}, {}, {"keychain", "keychain"}},
      {"security agent folded", "", "com.apple.SecurityAgent", {}, {}, {}, {"keychain", "com.apple.securityagent"}},
      {"recaptcha", "reCAPTCHA demo", "org.mozilla.firefox", {}, {}, {}, {"captcha", "captcha"}},
      {"payment before login", "Password and Checkout", "b", {}, {}, {}, {"payment", "checkout"}},
      {"1password is keychain", "1Password", "b", {}, {}, {}, {"keychain", "1password"}},
      {"otp word", "Enter your OTP", "b", {}, {}, {}, {"two_factor", "otp"}},
      {"hotpot is nothing", "hotpot recipes", "b", {}, {}, {}, {}},
      {"bank word", "My Bank", "b", {}, {}, {}, {"payment", "bank"}},
      {"banking is nothing", "Banking", "b", {}, {}, {}, {}},
      {"sso word", "Corporate SSO", "b", {}, {}, {}, {"login", "sso"}},
      {"lasso is nothing", "lasso tool", "b", {}, {}, {}, {}},
      {"across the joining space", "Design", "in.example.app", {}, {}, {}, {"login", "sign in"}},
      {"ascii capitals fold", "PASSWORD", "b", {}, {}, {}, {"login", "password"}},
      // Fullwidth Latin capitals are not folded: nothing matches.
      {"fullwidth is nothing",
       "\xEF\xBC\xB0\xEF\xBC\xA1\xEF\xBC\xB3\xEF\xBC\xB3\xEF\xBC\xB7\xEF\xBC\xAF\xEF\xBC\xB2\xEF\xBC\xA4", "b", {},
       {}, {}, {}},
      {"url", "Docs", "com.google.Chrome", {}, "https://shop.test/Checkout", {}, {"payment", "checkout"}},
      {"app name", "Untitled", "b", "Bitwarden", {}, {}, {"keychain", "bitwarden"}},
      {"secure field node", "Form", "b", {}, {}, {node("AXSecureTextField", "")}, {"keychain", "axsecuretextfield"}},
      {"node name", "Form", "b", {}, {}, {node("AXStaticText", "Enter verification code")},
       {"two_factor", "verification code"}},
      // The empty bundle still adds its space: "sign" and "in" stay two
      // spaces apart.
      {"empty piece keeps its space", "sign", "", "in", {}, {}, {}},
      {"plain before word in a category", "bank checkout", "b", {}, {}, {}, {"payment", "checkout"}},
      {"placeholder sign-in host", "x", "b", {}, "https://accounts.example.com/", {}, {"login", "accounts.example.com"}},
      {"nothing", "main.cpp — Editor", "com.example.editor", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto t = detect_takeover_trigger_full(c.title, c.bundle,
                                          c.app ? std::optional<std::string_view>(*c.app) : std::nullopt,
                                          c.url ? std::optional<std::string_view>(*c.url) : std::nullopt, c.nodes);
    Want got = Of(t);
    EXPECT_EQ(got.category, c.want.category) << c.name;
    EXPECT_EQ(got.signal, c.want.signal) << c.name;
    if (t) {
      EXPECT_EQ(t->hitl_kind, "hitl.KindTakeover");
    }
  }

  auto sso = detect_takeover_trigger_full("SSO", "", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(sso);
  EXPECT_EQ(sso->reason, "Login or SSO authentication screen detected — mandatory human takeover required.");
  auto login = detect_takeover_trigger_full("Sign in", "", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->reason, "Login or authentication screen detected — mandatory human takeover required.");
  auto captcha = detect_takeover_trigger_full("captcha", "", std::nullopt, std::nullopt, {});
  EXPECT_EQ(captcha->reason,
            "CAPTCHA or anti-bot challenge detected — mandatory human takeover required, zero bypass attempted.");
}

TEST(Takeover, WordBoundaries) {
  struct Case {
    const char* haystack;
    const char* word;
    bool want;
  };
  const Case cases[] = {
      {"otp", "otp", true},          {"my otp.", "otp", true},      {"hotpot otp", "otp", true},
      {"otp2", "otp", false},        {"_otp_", "otp", true},        {"otp", "", false},
      {"ot", "otp", false},          {"\xC3\xA9otp", "otp", true},  {"lasso", "sso", false},
      {"otpotp otp-x", "otp", true}, {"xotp", "otp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_word_boundary(c.haystack, c.word), c.want) << c.haystack;
}

AccessibilitySnapshot Snap(std::string app, std::string bundle, std::string title) {
  AccessibilitySnapshot s;
  s.platform = "macos";
  s.focused_app = std::move(app);
  s.bundle_id = std::move(bundle);
  s.window_title = std::move(title);
  return s;
}

ExecuteActionRequest Req(std::string bundle, std::string title) {
  ExecuteActionRequest r;
  r.approval_id = " execpol_x ";
  r.bundle_id = std::move(bundle);
  r.window_title = std::move(title);
  r.action = ClickAction{1, 1, "left"};
  return r;
}

TEST(Takeover, LiveSafetyAndDrift) {
  // Unidentified: no bundle and a blank application name, whatever the title.
  auto u = evaluate_live_ax_safety(Snap(" \t", "", "Some title"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->category, TakeoverCategory::kUnidentifiedWindow);
  EXPECT_EQ(u->matched_signal, "empty_ax_identity");
  EXPECT_EQ(u->reason,
            "Frontmost OS window could not be identified via Accessibility API (possible elevated or system "
            "authentication sheet) — pausing for mandatory human takeover.");
  EXPECT_FALSE(evaluate_live_ax_safety(Snap("Editor", "", "main.cpp")));
  // The snapshot's own trigger wins.
  auto own = Snap("Editor", "com.example.editor", "x");
  own.takeover_trigger = TakeoverTrigger{std::string(kHitlKindTakeover), TakeoverCategory::kCaptcha, "captcha", "r"};
  EXPECT_EQ(Of(evaluate_live_ax_safety(own)).signal, "captcha");
  // The application name is searched too.
  EXPECT_EQ(Of(evaluate_live_ax_safety(Snap("KeePassXC", "org.keepassxc", "db"))).category, "keychain");

  struct Case {
    const char* name;
    ExecuteActionRequest req;
    AccessibilitySnapshot live;
    std::string want;  // empty: binds
  };
  const Case cases[] = {
      {"same", Req("com.example.editor", "main.cpp"), Snap("Editor", "com.example.editor", "main.cpp"), ""},
      {"blanks around", Req(" com.example.editor ", " main.cpp"), Snap("Editor", "com.example.editor ", "main.cpp  "),
       ""},
      {"blank title skips the title", Req("com.example.editor", "  "), Snap("Editor", "com.example.editor", "other"),
       ""},
      {"bundle drift", Req("com.example.editor", "main.cpp"), Snap("Term", "com.example.term", "main.cpp"),
       "computer_use fail-closed: focus drift detected before OS input (expected bundle_id 'com.example.editor', "
       "live frontmost is 'com.example.term')"},
      {"blank bundle always fails", Req(" ", "main.cpp"), Snap("Editor", "", "main.cpp"),
       "computer_use fail-closed: focus drift detected before OS input (expected bundle_id '', live frontmost is "
       "'')"},
      {"title case", Req("com.example.editor", "Main.cpp"), Snap("Editor", "com.example.editor", " main.cpp "),
       "computer_use fail-closed: window title drift detected before OS input (expected 'Main.cpp', live frontmost "
       "is 'main.cpp')"},
  };
  for (const auto& c : cases) {
    auto r = verify_live_ax_target_binding(c.req, c.live);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.name;
  }

  // Before dispatch: a sensitive live window is a finished result, drift an
  // error, a good window proceeds.
  auto sensitive = verify_live_ax_before_dispatch(Req("com.example.editor", "x"), Snap("", "", "x"));
  ASSERT_TRUE(sensitive);
  ASSERT_TRUE(sensitive->has_value());
  const ExecuteActionResult& res = **sensitive;
  EXPECT_FALSE(res.executed);
  EXPECT_EQ(res.approval_id, " execpol_x ") << "as sent";
  EXPECT_EQ(res.status, "takeover_required");
  EXPECT_EQ(res.takeover_trigger->matched_signal, "empty_ax_identity");
  EXPECT_EQ(res.detail,
            "Live macOS window is sensitive or unidentified — halted fail-closed for mandatory human takeover.");
  auto drift = verify_live_ax_before_dispatch(Req("com.a", "x"), Snap("B", "com.b", "x"));
  ASSERT_FALSE(drift);
  EXPECT_NE(drift.error().message().find("focus drift"), std::string::npos);
  auto go = verify_live_ax_before_dispatch(Req("com.a", "x"), Snap("A", "com.a", "x"));
  ASSERT_TRUE(go);
  EXPECT_FALSE(go->has_value());
}

}  // namespace
}  // namespace orv::desktop
