/*
 * Holds the rules for account slots and their quota windows: the accepted kinds and units, the
 * built-in plans, the derived status and the JSON form. A typed quota goes through ParseQuotaSpec
 * into NormalizeQuotaWindow, which checks it and works out RemainingPct; ComputeSlotStatus later
 * reads that figure along with the expiry and cooldown times. Two functions translate between the
 * window list and the older pair of five-hour and weekly percentages. Nothing here keeps state
 * between calls: the functions work on their arguments, and the plan catalogue is built anew each
 * time.
 */
#include "internal/accounts/records.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

#include "internal/accounts/provider.h"
#include "internal/accounts/textutil.h"
#include "internal/base/json_fields.h"
#include "internal/base/text.h"

namespace orv::accounts {

namespace {

using base::Error;
using base::Fail;
using base::Quote;

// Matching is exact, so input must already be in lower case. ParseQuotaSpec lowers its text first,
// but NormalizeQuotaWindow does not, and refuses "Weekly" as a kind.
constexpr std::string_view kKinds[] = {"weekly",     "monthly",      "rolling_5h",
                                       "usd_credit", "daily_budget", "fast_requests"};
constexpr std::string_view kUnits[] = {"pct", "tokens", "requests", "usd_cents"};
// The empty entry makes an unset billing cycle valid; kinds and units have no such entry.
constexpr std::string_view kCycles[] = {"", "free", "payg", "yearly", "monthly", "rolling"};

template <class Arr>
bool OneOf(const Arr& arr, std::string_view v) {
  return std::find(std::begin(arr), std::end(arr), v) != std::end(arr);
}

// The validators' own refusals all carry kInvalidCalibration, so they differ just in the detail
// text.
std::unexpected<Error> Invalid(std::string_view detail) {
  return Fail(kInvalidCalibration, detail);
}

// Builds an unused window: nothing used, 100 percent remaining, no reset time. The limit is
// counted in the given unit, so 5000 usd_cents is 50 dollars. The values are positional and depend
// on the member order of QuotaWindow.
QuotaWindow W(std::string_view kind, std::string_view label, std::string_view unit, int64_t limit) {
  return QuotaWindow{std::string(kind), std::string(label), std::string(unit), 0, limit, 100, ""};
}
QuotaWindow FiveH() { return W("rolling_5h", "5h Window", "pct", 100); }
QuotaWindow Weekly() { return W("weekly", "Weekly", "pct", 100); }

PlanPreset P(const char* id, const char* provider, const char* tier, const char* name,
             const char* cycle, const char* probe, std::vector<QuotaWindow> windows) {
  return PlanPreset{id, provider, tier, name, cycle, probe, std::move(windows)};
}

// Needs a limit above zero unless used has reached it; the first test then also keeps 0 of 0 from
// dividing by zero. The product is taken in double because (limit - used) * 100 could overflow
// int64_t. Rounding is to the nearest percent: 995 used of 1000 leaves 0.5, which gives 1, while
// 996 leaves 0.4, which gives 0.
int64_t RemainingOf(int64_t used, int64_t limit) {
  if (used >= limit) return 0;
  double pct = std::round(static_cast<double>(limit - used) * 100.0 / static_cast<double>(limit));
  return ClampPct(static_cast<int64_t>(pct));
}

}  // namespace

int64_t ClampPct(int64_t v) { return std::clamp<int64_t>(v, 0, 100); }

// Blank and malformed text both give nullopt, so a caller that must tell them apart has to test
// for blank first, as NormalizeQuotaWindow does.
std::optional<base::CalendarTime> ParseTime(std::string_view text) {
  auto t = base::ParseRFC3339Calendar(base::TrimSpace(text));
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::string> NormalizeRFC3339(std::string_view text) {
  auto t = ParseTime(text);
  if (!t) return std::nullopt;
  return base::FormatCalendarUTC(*t);
}

// Clamping comes first so that used and remaining add up to 100: a remaining of 130 is stored as
// 100 with 0 used. Any kind other than weekly gets the five-hour label.
QuotaWindow PctWindow(std::string_view kind, int64_t remaining) {
  int64_t r = ClampPct(remaining);
  std::string_view label = kind == "weekly" ? "Weekly" : "5h Window";
  return QuotaWindow{std::string(kind), std::string(label), "pct", 100 - r, 100, r, ""};
}

// Order matters within a provider: FindPreset returns the first entry when no plan is named, so
// codex gives codex_plus. The provider text must equal what NormalizeProvider returns, because
// PresetsForProvider compares it exactly. The list is a new copy on each call, so callers may move
// entries out of it.
std::vector<PlanPreset> PresetCatalog() {
  return {
      P("claude_pro", "claude_code", "Pro", "Claude Pro", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("claude_max_5x", "claude_code", "Max 5x", "Claude Max 5x", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("claude_max_20x", "claude_code", "Max 20x", "Claude Max 20x", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("claude_api", "claude_code", "API", "Anthropic API", "payg", "header_429",
        {W("daily_budget", "Daily Budget", "usd_cents", 5000)}),
      P("codex_plus", "codex", "Codex Plus", "ChatGPT Plus (Codex)", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("codex_pro", "codex", "Codex Pro", "ChatGPT Pro (Codex)", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("codex_team", "codex", "Codex Team", "ChatGPT Team (Codex)", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("codex_api", "codex", "API", "OpenAI API", "payg", "header_429",
        {W("monthly", "Monthly Budget", "usd_cents", 10000)}),
      P("cursor_legacy_500", "cursor", "Legacy 500 Fast", "Cursor Legacy 500 Fast", "monthly", "manual_calibrated",
        {W("fast_requests", "Fast Requests", "requests", 500), W("monthly", "Monthly Cycle", "pct", 100)}),
      P("cursor_pro_plus", "cursor", "Pro+", "Cursor Pro+", "monthly", "manual_calibrated",
        {W("usd_credit", "Monthly Credit", "usd_cents", 6000)}),
      P("cursor_ultra", "cursor", "Ultra", "Cursor Ultra", "monthly", "manual_calibrated",
        {W("usd_credit", "Monthly Credit", "usd_cents", 20000)}),
      P("google_agy_pro", "google_agy", "AGY Pro", "Google AI Pro (AGY)", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("google_agy_ultra", "google_agy", "AGY Ultra", "Google AI Ultra (AGY)", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("gemini_cli_free", "gemini_cli", "Gemini CLI Free", "Gemini CLI Free", "rolling", "auto_probe",
        {W("daily_budget", "Daily Requests", "requests", 1000)}),
      P("gemini_cli_pro", "gemini_cli", "Gemini CLI Pro", "Gemini CLI Pro", "monthly", "auto_probe", {FiveH(), Weekly()}),
      P("grok_supergrok", "grok", "SuperGrok", "SuperGrok", "monthly", "manual_calibrated",
        {FiveH(), W("monthly", "Monthly", "pct", 100)}),
      P("grok_ultra", "grok", "Grok Ultra", "Grok Ultra", "monthly", "manual_calibrated",
        {FiveH(), W("monthly", "Monthly", "pct", 100)}),
      P("grok_xai_api", "grok", "xAI API", "xAI API", "payg", "header_429",
        {W("usd_credit", "xAI Credit", "usd_cents", 10000)}),
      P("custom_gateway_openrouter", "custom_gateway", "OpenRouter", "OpenRouter Gateway", "payg", "header_429",
        {W("daily_budget", "Daily Budget", "usd_cents", 2500), W("usd_credit", "Account Credit", "usd_cents", 10000)}),
      P("custom_gateway_litellm", "custom_gateway", "LiteLLM", "LiteLLM Proxy", "payg", "header_429",
        {W("daily_budget", "Daily Budget", "usd_cents", 2500), W("usd_credit", "Credit", "usd_cents", 10000)}),
      P("custom_gateway_selfhosted", "custom_gateway", "Self-Hosted Gateway", "Self-Hosted Gateway", "monthly",
        "header_429",
        {W("daily_budget", "Daily Budget", "usd_cents", 5000), W("usd_credit", "Monthly Credit", "usd_cents", 50000)}),
  };
}

// A blank provider gives the whole catalogue, while a provider without presets gives an empty
// list.
std::vector<PlanPreset> PresetsForProvider(std::string_view provider) {
  auto all = PresetCatalog();
  if (base::TrimSpace(provider).empty()) return all;
  std::string p = NormalizeProvider(provider);
  std::vector<PlanPreset> out;
  for (auto& preset : all) {
    if (preset.Provider == p) out.push_back(std::move(preset));
  }
  return out;
}

// The plan may be given as tier, ID or display name, in any letter case, and the first match wins.
// Tiers repeat across providers ("API" belongs to three), so the provider has to narrow the list
// first. A named plan that matches nothing gives nullopt, not the provider's first entry.
std::optional<PlanPreset> FindPreset(std::string_view provider, std::string_view plan) {
  auto presets = PresetsForProvider(NormalizeProvider(provider));
  if (presets.empty()) return std::nullopt;
  std::string want = detail::TrimLower(plan);
  if (want.empty()) return presets.front();
  for (auto& p : presets) {
    if (detail::LowerUnicode(p.PlanTier) == want || detail::LowerUnicode(p.ID) == want ||
        detail::LowerUnicode(p.DisplayName) == want) {
      // p is a reference into the local list, so without the move the strings and windows would be
      // copied.
      return std::move(p);
    }
  }
  return std::nullopt;
}

Result<> ValidateQuotaKind(std::string_view kind) {
  if (OneOf(kKinds, kind)) return {};
  return Invalid("unknown quota kind " + Quote(kind));
}

Result<> ValidateQuotaUnit(std::string_view unit) {
  if (OneOf(kUnits, unit)) return {};
  return Invalid("unknown quota unit " + Quote(unit));
}

Result<> ValidateBillingCycle(std::string_view cycle) {
  if (OneOf(kCycles, cycle)) return {};
  return Invalid("unknown billing_cycle " + Quote(cycle));
}

// Works on its own copy and returns it, so a refused window leaves the caller's data alone. The
// caller's RemainingPct is range-checked, may help to fill in Used, and is then replaced by the
// figure worked out from Used and Limit: 5 of 20 gives 75 whatever was passed in.
Result<QuotaWindow> NormalizeQuotaWindow(QuotaWindow w) {
  ORV_RETURN_IF_ERROR(ValidateQuotaKind(w.Kind));
  ORV_RETURN_IF_ERROR(ValidateQuotaUnit(w.Unit));
  w.Label = std::string(base::TrimSpace(w.Label));
  // The label limit of 64 counts bytes after trimming, so accented letters use up more than one.
  if (w.Label.size() > 64 || detail::HasControlChars(w.Label)) return Invalid("invalid quota label");
  if (w.Used < 0 || w.Limit < 0) return Invalid("negative quota values");
  if (w.RemainingPct < 0 || w.RemainingPct > 100) return Invalid("remaining_pct must be 0..100");
  // Lets a percentage window be given by its remaining share alone: limit 0, used 0 and remaining
  // 30 become limit 100 and used 70. A remaining of 0 is taken as not given, so that window comes
  // out unused. This must run before the check for a zero limit.
  if (w.Unit == "pct" && w.Limit == 0) {
    w.Limit = 100;
    if (w.Used == 0 && w.RemainingPct >= 1) w.Used = 100 - w.RemainingPct;
  }
  if (w.Limit == 0) return Invalid("quota limit must be > 0");
  if (w.Used > w.Limit) {
    return Invalid("used (" + std::to_string(w.Used) + ") exceeds limit (" +
                   std::to_string(w.Limit) + ")");
  }
  // The checks above guarantee 0 <= Used <= Limit and Limit > 0, which RemainingOf relies on.
  w.RemainingPct = RemainingOf(w.Used, w.Limit);
  std::string reset(base::TrimSpace(w.ResetsAt));
  // A blank reset time is allowed and stays empty; any other text must parse, and is stored in
  // UTC.
  if (!reset.empty()) {
    auto norm = NormalizeRFC3339(reset);
    if (!norm) return Invalid("invalid resets_at " + Quote(reset) + " (want RFC3339)");
    reset = *norm;
  }
  w.ResetsAt = reset;
  return w;
}

// Reads text such as "Weekly:40/100:PCT", which becomes a weekly window with 40 of 100 pct used
// and 60 remaining. Spaces around each piece are ignored, and the kind and unit may be in any
// letter case. Ranges and names are left to NormalizeQuotaWindow, so its refusals come back from
// here too.
Result<QuotaWindow> ParseQuotaSpec(std::string_view spec) {
  std::string_view s = base::TrimSpace(spec);
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so a doubled or trailing colon changes the count or leaves a blank
  // field and is not skipped over. With a trailing colon, start equals the length, which substr
  // accepts.
  for (std::size_t start = 0;;) {
    std::size_t c = s.find(':', start);
    parts.push_back(s.substr(start, c == std::string_view::npos ? s.npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() != 3) {
    return Invalid("quota " + Quote(spec) + " must be <kind>:<used>/<limit>:<unit>");
  }
  QuotaWindow w;
  w.Kind = detail::TrimLower(parts[0]);
  std::string_view ratio = base::TrimSpace(parts[1]);
  std::size_t slash = ratio.find('/');
  // Exactly one slash is required, so "1/2/3" is refused here.
  if (slash == std::string_view::npos || ratio.find('/', slash + 1) != std::string_view::npos) {
    return Invalid("quota " + Quote(spec) + " ratio must be <used>/<limit>");
  }
  auto used = base::ParseInt64(base::TrimSpace(ratio.substr(0, slash)));
  if (!used) return Invalid("invalid used in " + Quote(spec));
  auto limit = base::ParseInt64(base::TrimSpace(ratio.substr(slash + 1)));
  if (!limit) return Invalid("invalid limit in " + Quote(spec));
  w.Used = *used;
  w.Limit = *limit;
  w.Unit = detail::TrimLower(parts[2]);
  return NormalizeQuotaWindow(std::move(w));
}

// The order of the tests is the priority: auth error, expired, cooldown, exhausted, expiring soon,
// active. A slot that is both cooling down and used up therefore reports cooldown. Of the stored
// status just the auth error counts, and time or quota cannot clear it; the rest is derived
// afresh. Times that do not parse are treated as unset.
std::string ComputeSlotStatus(std::string_view stored, std::string_view expires_at,
                              bool auto_renew, std::string_view cooldown_until,
                              const std::vector<QuotaWindow>& windows, base::SysTime clock_now) {
  if (stored == kStatusAuthError) return std::string(kStatusAuthError);
  const base::CalendarTime now = base::ToCalendar(clock_now);
  auto expiry = ParseTime(expires_at);
  // The two bounds differ: a slot is expired at the very instant of its expiry, whereas a cooldown
  // is over at the instant it names.
  if (expiry && now >= *expiry) return std::string(kStatusExpired);
  auto cooldown = ParseTime(cooldown_until);
  if (cooldown && *cooldown > now) return std::string(kStatusCooldown);
  for (const auto& w : windows) {
    // Either sign of a full window is enough, so a percentage that disagrees with Used and Limit
    // still counts. The test of Limit keeps an unset 0 of 0 from looking used up.
    if (w.RemainingPct <= 0 || (w.Limit > 0 && w.Used >= w.Limit)) {
      return std::string(kStatusExhausted);
    }
  }
  if (expiry) {
    auto left = *expiry - now;
    // The warning starts one day ahead for a slot that renews itself and seven days ahead
    // otherwise, bounds included. With three days left the first is active and the second is
    // expiring soon.
    auto bound = auto_renew ? std::chrono::seconds(86400) : std::chrono::seconds(604800);
    if (left <= bound) return std::string(kStatusExpiringSoon);
  }
  return std::string(kStatusActive);
}

// Returns the status without storing it; Status keeps its old value until the caller assigns the
// result.
std::string Public::ComputeStatus(base::SysTime now) const {
  return ComputeSlotStatus(Status, ExpiresAt, AutoRenew, CooldownUntil, Quotas, now);
}

// Fills the two older percentages from the window list, and leaves them as they are when the list
// is empty. A weekly window beats a monthly one in either order: monthly 40 and weekly 70 give 70.
// If weekly windows repeat the last one counts, whereas without a weekly one the first monthly
// counts.
void Public::SyncLegacyWindowsFromQuotas() {
  if (Quotas.empty()) return;
  std::optional<int64_t> weekly, five;
  bool weekly_set_by_weekly_or_monthly = false;
  for (const auto& w : Quotas) {
    if (w.Kind == "weekly") {
      weekly = w.RemainingPct;
      weekly_set_by_weekly_or_monthly = true;
    } else if (w.Kind == "monthly") {
      if (!weekly_set_by_weekly_or_monthly) weekly = w.RemainingPct;
      weekly_set_by_weekly_or_monthly = true;
    } else if (w.Kind == "rolling_5h") {
      five = w.RemainingPct;
    }
  }
  // A missing window borrows the percentage of the first one in the list, so a slot with just a
  // usd_credit window at 25 shows 25 in both fields.
  FiveHourRemaining = five.value_or(Quotas.front().RemainingPct);
  WeeklyRemaining = weekly.value_or(Quotas.front().RemainingPct);
}

// Tries the sources in order: the slot's own windows, the older percentages, the plan's preset,
// then one unused five-hour window, so the result is not empty. One positive percentage is enough
// to use both, and then the other may be a real 0. Two zeros cannot be told from unset values and
// are passed over.
std::vector<QuotaWindow> SynthesizeLegacyQuotas(const Public& p) {
  if (!p.Quotas.empty()) return p.Quotas;
  if (p.FiveHourRemaining > 0 || p.WeeklyRemaining > 0) {
    return {PctWindow("rolling_5h", p.FiveHourRemaining), PctWindow("weekly", p.WeeklyRemaining)};
  }
  if (auto preset = FindPreset(p.Provider, p.PlanTier)) return std::move(preset->Quotas);
  return {FiveH()};
}

// Gives the later of the saved and in-memory cooldowns, counting just those still ahead of now.
// With now at 12:00, a saved 12:05 beats an in-memory 12:02, and two past times give an empty
// string.
std::string EffectiveCooldownRFC3339(std::string_view stored,
                                     std::optional<base::SysTime> in_memory, base::SysTime clock_now) {
  const base::CalendarTime now = base::ToCalendar(clock_now);
  std::optional<base::CalendarTime> candidate;
  if (in_memory && base::ToCalendar(*in_memory) > now) candidate = base::ToCalendar(*in_memory);
  auto s = ParseTime(stored);
  if (s && *s > now && (!candidate || *s > *candidate)) candidate = s;
  return candidate ? base::FormatCalendarUTC(*candidate) : std::string();
}

// ---- JSON ----

using base::JsonField;
using base::Omit;

// The unnamed pointer just selects the overload by record type, so its value is not used.
constexpr auto JsonFieldsOf(const PlanPreset*) {
  return std::tuple{
      JsonField("id", &PlanPreset::ID),
      JsonField("provider", &PlanPreset::Provider),
      JsonField("plan_tier", &PlanPreset::PlanTier),
      JsonField("display_name", &PlanPreset::DisplayName),
      JsonField("billing_cycle", &PlanPreset::BillingCycle),
      JsonField("probe_source", &PlanPreset::ProbeSource),
      JsonField("quotas", &PlanPreset::Quotas),
  };
}
constexpr std::string_view JsonRecordName(const PlanPreset*) { return "plan preset"; }

// One table describes the slot for writing and reading alike, so a renamed key also stops records
// saved under the old key from filling that field. The two remaining percentages carry no
// Omit::kEmpty mark, since 0 is a meaningful value for them.
constexpr auto JsonFieldsOf(const Public*) {
  return std::tuple{
      JsonField("id", &Public::ID),
      JsonField("scope", &Public::Scope, Omit::kEmpty),
      JsonField("node_id", &Public::NodeID, Omit::kEmpty),
      JsonField("provider", &Public::Provider),
      JsonField("account_label", &Public::AccountLabel, Omit::kEmpty),
      JsonField("plan_tier", &Public::PlanTier, Omit::kEmpty),
      JsonField("billing_cycle", &Public::BillingCycle, Omit::kEmpty),
      JsonField("expires_at", &Public::ExpiresAt, Omit::kEmpty),
      JsonField("auto_renew", &Public::AutoRenew, Omit::kEmpty),
      JsonField("quotas", &Public::Quotas, Omit::kEmpty),
      JsonField("status", &Public::Status, Omit::kEmpty),
      JsonField("cooldown_until", &Public::CooldownUntil, Omit::kEmpty),
      JsonField("probe_source", &Public::ProbeSource, Omit::kEmpty),
      JsonField("updated_at", &Public::UpdatedAt, Omit::kEmpty),
      JsonField("config_dir", &Public::ConfigDir),
      JsonField("five_hour_remaining", &Public::FiveHourRemaining),
      JsonField("weekly_remaining", &Public::WeeklyRemaining),
  };
}
constexpr std::string_view JsonRecordName(const Public*) { return "account slot"; }

void WriteQuotaWindow(base::JsonWriter& w, const QuotaWindow& q) { base::WriteRecord(w, q); }

void WritePlanPreset(base::JsonWriter& w, const PlanPreset& p) { base::WriteRecord(w, p); }

void WritePublicFields(base::JsonWriter& w, const Public& p) { base::WriteFields(w, p); }

void WritePublic(base::JsonWriter& w, const Public& p) { base::WriteRecord(w, p); }

Result<QuotaWindow> ReadQuotaWindow(const boost::json::value& v) { return base::ReadRecord<QuotaWindow>(v); }

Result<std::vector<QuotaWindow>> ReadQuotaWindows(const boost::json::object& o,
                                                  std::string_view key) {
  return base::ReadRecordList<QuotaWindow>(o, key);
}

// Fields are read into a default slot that is returned just on success, so a failed read gives the
// caller no half-filled one. Status and windows are not recomputed or normalised by this function.
Result<Public> ReadPublic(const boost::json::object& o) {
  Public p;
  ORV_RETURN_IF_ERROR(base::ReadFields(o, p));
  return p;
}

}  // namespace orv::accounts
