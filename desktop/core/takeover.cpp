#include "desktop/core/takeover.h"

#include <string>

#include "internal/base/text.h"

namespace orv::desktop {
namespace {

struct TermList {
  TakeoverCategory category;
  std::span<const std::string_view> plain;
  std::span<const std::string_view> words;
  std::string_view reason;
  std::string_view word_reason;  // for a word term, when it differs
};

constexpr std::string_view kKeychainPlain[] = {
    "keychain", "com.apple.securityagent", "securityagent", "com.apple.coreservicesuiagent", "coreservicesuiagent",
    "com.apple.localauthentication", "localauthentication", "touch id", "apple pay", "axsecuretextfield",
    "com.1password", "1password", "bitwarden", "keepass", "passkeys", "credential manager"};
constexpr std::string_view kCaptchaPlain[] = {
    "captcha", "turnstile", "cloudflare", "arkose", "geetest", "datadome", "perimeterx", "verify you are human",
    "prove you are human", "just a moment", "human verification", "security check", "anti-bot"};
constexpr std::string_view kTwoFactorPlain[] = {"2fa", "two-factor", "two factor", "one-time code",
                                                "one time password", "authenticator", "totp", "mfa verification",
                                                "verification code"};
constexpr std::string_view kTwoFactorWords[] = {"otp", "mfa"};
constexpr std::string_view kPaymentPlain[] = {"checkout", "payment", "billing", "credit card",
                                              "debit card", "card number", "pay now", "wire transfer"};
constexpr std::string_view kPaymentWords[] = {"cvv", "bank"};
// The last two are the sign-in hosts of an e-mail provider and of the
// product's own web service; neither is pinned down yet, so they hold
// reserved example hosts that no real page uses.
constexpr std::string_view kLoginPlain[] = {"sign in", "signin",  "sign-in", "log in", "login",
                                            "password", "oauth", "accounts.example.com",
                                            "auth.example.net"};
constexpr std::string_view kLoginWords[] = {"sso"};

constexpr std::string_view kKeychainReason =
    "Sensitive keychain, system authentication, or secure password field detected — mandatory human takeover "
    "required.";
constexpr std::string_view kCaptchaReason =
    "CAPTCHA or anti-bot challenge detected — mandatory human takeover required, zero bypass attempted.";
constexpr std::string_view kTwoFactorReason =
    "Two-factor or one-time verification screen detected — mandatory human takeover required.";
constexpr std::string_view kPaymentReason =
    "Payment, checkout, or banking screen detected — mandatory human takeover required.";
constexpr std::string_view kLoginReason =
    "Login or authentication screen detected — mandatory human takeover required.";
constexpr std::string_view kSsoReason =
    "Login or SSO authentication screen detected — mandatory human takeover required.";
constexpr std::string_view kUnidentifiedReason =
    "Frontmost OS window could not be identified via Accessibility API (possible elevated or system "
    "authentication sheet) — pausing for mandatory human takeover.";

// In the order of testing.
const TermList kTermLists[] = {
    {TakeoverCategory::kKeychain, kKeychainPlain, {}, kKeychainReason, kKeychainReason},
    {TakeoverCategory::kCaptcha, kCaptchaPlain, {}, kCaptchaReason, kCaptchaReason},
    {TakeoverCategory::kTwoFactor, kTwoFactorPlain, kTwoFactorWords, kTwoFactorReason, kTwoFactorReason},
    {TakeoverCategory::kPayment, kPaymentPlain, kPaymentWords, kPaymentReason, kPaymentReason},
    {TakeoverCategory::kLogin, kLoginPlain, kLoginWords, kLoginReason, kSsoReason},
};

TakeoverTrigger Trigger(TakeoverCategory category, std::string_view signal, std::string_view reason) {
  TakeoverTrigger t;
  t.category = category;
  t.matched_signal = std::string(signal);
  t.reason = std::string(reason);
  return t;
}

bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void AppendPiece(std::string& haystack, std::string_view piece) {
  const std::size_t at = haystack.size();
  haystack.append(piece);
  for (std::size_t i = at; i < haystack.size(); ++i) {
    if (haystack[i] >= 'A' && haystack[i] <= 'Z') haystack[i] = static_cast<char>(haystack[i] - 'A' + 'a');
  }
  haystack.push_back(' ');
}

}  // namespace

bool contains_word_boundary(std::string_view haystack, std::string_view word) {
  if (word.empty() || word.size() > haystack.size()) return false;
  for (std::size_t pos = haystack.find(word); pos != std::string_view::npos; pos = haystack.find(word, pos + 1)) {
    const bool before = pos == 0 || !AsciiAlnum(haystack[pos - 1]);
    const std::size_t end = pos + word.size();
    const bool after = end == haystack.size() || !AsciiAlnum(haystack[end]);
    if (before && after) return true;
  }
  return false;
}

std::optional<TakeoverTrigger> detect_takeover_trigger_full(std::string_view window_title, std::string_view bundle_id,
                                                            std::optional<std::string_view> app_name,
                                                            std::optional<std::string_view> url,
                                                            std::span<const AccessibilityNode> nodes) {
  std::string haystack;
  haystack.reserve(256 + 48 * nodes.size());
  AppendPiece(haystack, window_title);
  AppendPiece(haystack, bundle_id);
  if (app_name) AppendPiece(haystack, *app_name);
  if (url) AppendPiece(haystack, *url);
  for (const auto& n : nodes) {
    AppendPiece(haystack, n.role);
    AppendPiece(haystack, n.name);
  }
  for (const auto& list : kTermLists) {
    for (std::string_view term : list.plain) {
      if (haystack.find(term) != std::string::npos) return Trigger(list.category, term, list.reason);
    }
    for (std::string_view term : list.words) {
      if (contains_word_boundary(haystack, term)) return Trigger(list.category, term, list.word_reason);
    }
  }
  return std::nullopt;
}

std::optional<TakeoverTrigger> evaluate_live_ax_safety(const AccessibilitySnapshot& snapshot) {
  if (snapshot.takeover_trigger) return snapshot.takeover_trigger;
  if (base::TrimSpace(snapshot.bundle_id).empty() && base::TrimSpace(snapshot.focused_app).empty()) {
    return Trigger(TakeoverCategory::kUnidentifiedWindow, "empty_ax_identity", kUnidentifiedReason);
  }
  return detect_takeover_trigger_full(snapshot.window_title, snapshot.bundle_id, snapshot.focused_app, std::nullopt,
                                      snapshot.nodes);
}

base::Result<void> verify_live_ax_target_binding(const ExecuteActionRequest& request,
                                                 const AccessibilitySnapshot& snapshot) {
  const std::string_view want_bundle = base::TrimSpace(request.bundle_id);
  const std::string_view live_bundle = base::TrimSpace(snapshot.bundle_id);
  if (want_bundle.empty() || want_bundle != live_bundle) {
    return base::FailText("computer_use fail-closed: focus drift detected before OS input (expected bundle_id '" +
                          std::string(want_bundle) + "', live frontmost is '" + std::string(live_bundle) + "')");
  }
  const std::string_view want_title = base::TrimSpace(request.window_title);
  const std::string_view live_title = base::TrimSpace(snapshot.window_title);
  if (!want_title.empty() && want_title != live_title) {
    return base::FailText("computer_use fail-closed: window title drift detected before OS input (expected '" +
                          std::string(want_title) + "', live frontmost is '" + std::string(live_title) + "')");
  }
  return {};
}

base::Result<std::optional<ExecuteActionResult>> verify_live_ax_before_dispatch(
    const ExecuteActionRequest& request, const AccessibilitySnapshot& snapshot) {
  if (auto trigger = evaluate_live_ax_safety(snapshot)) {
    ExecuteActionResult r;
    r.executed = false;
    r.approval_id = request.approval_id;
    r.status = "takeover_required";
    r.takeover_trigger = std::move(trigger);
    r.detail = "Live macOS window is sensitive or unidentified — halted fail-closed for mandatory human takeover.";
    return std::optional<ExecuteActionResult>(std::move(r));
  }
  ORV_RETURN_IF_ERROR(verify_live_ax_target_binding(request, snapshot));
  return std::optional<ExecuteActionResult>();
}

}  // namespace orv::desktop
