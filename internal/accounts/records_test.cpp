/*
 * Pins the rules of account records: preset lookup, quota-window parsing and normalisation, the
 * order of slot statuses, the legacy percentages, the merging of cooldown ends and the JSON bytes.
 * Cases that depend on time pass a fixed now, so the real clock plays no part in them. Many tests
 * are tables that hold an input beside its wanted result. Failures are compared by full message
 * text and JSON by exact bytes, so rewording an error or reordering a key shows up here. The last
 * test writes a full record and reads it back equal.
 */
#include "internal/accounts/records.h"

#include <gtest/gtest.h>

namespace orv::accounts {
namespace {

using base::Is;

// Dereferences the parse result without a check, so pass only valid RFC 3339 literals.
base::SysTime T(std::string_view s) { return *base::ParseRFC3339(s); }

TEST(Presets, CatalogueAndLookup) {
  EXPECT_EQ(PresetCatalog().size(), 21u);
  EXPECT_EQ(PresetsForProvider("  ").size(), 21u);
  // The alias is normalised before filtering. Order matters as well as membership, because an
  // empty plan later resolves to the first preset of the provider.
  auto claude = PresetsForProvider("claude");
  ASSERT_EQ(claude.size(), 4u);
  EXPECT_EQ(claude[0].ID, "claude_pro");
  EXPECT_EQ(claude[3].ID, "claude_api");
  EXPECT_TRUE(PresetsForProvider("nope").empty());

  // Matching ignores case and outer blanks, so " Codex_Team " finds the id codex_team. A plan that
  // belongs to another provider, such as "Max 5x" under codex, is not found; the fallback to the
  // first preset applies to an empty plan, not to a wrong one. With an empty provider, "pro"
  // resolves to claude_pro.
  struct Case {
    const char* provider;
    const char* plan;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"claude_code", "", "claude_pro"},     {"cursor", "CURSOR PRO+", "cursor_pro_plus"},
      {"codex", "api", "codex_api"},         {"", "pro", "claude_pro"},
      {"codex", " Codex_Team ", "codex_team"}, {"codex", "Max 5x", nullptr},
      {"nope", "", nullptr},
  };
  for (const auto& c : cases) {
    auto p = FindPreset(c.provider, c.plan);
    if (c.want == nullptr) {
      EXPECT_FALSE(p) << c.provider << "/" << c.plan;
    } else {
      ASSERT_TRUE(p) << c.provider << "/" << c.plan;
      EXPECT_EQ(p->ID, c.want);
    }
  }
  // Callers own their copies.
  auto a = PresetCatalog();
  a[0].Quotas.clear();
  EXPECT_EQ(PresetCatalog()[0].Quotas.size(), 2u);
}

TEST(Quota, ParseSpec) {
  struct Case {
    // Blanks around each part and a leading plus sign are accepted. The split is strict: a missing
    // unit or a second slash fails, and so does a number with a fraction or one too large for 64
    // bits.
    const char* spec;
    const char* err;  // nullptr: ok
    // The percentages pin the rounding: 1 of 8 leaves 87.5 and gives 88, 1 of 3 leaves 66.67 and
    // gives 67. A limit of 0 becomes 100 for pct, so 5/0 leaves 95, while for usd_cents it is an
    // error.
    int64_t used, limit, pct;
  } cases[] = {
      {" Weekly : 30 / 100 : PCT ", nullptr, 30, 100, 70},
      {"weekly:100/100:pct", nullptr, 100, 100, 0},
      {"weekly:5/0:pct", nullptr, 5, 100, 95},
      {"weekly:+1/+8:requests", nullptr, 1, 8, 88},
      {"weekly:1/3:tokens", nullptr, 1, 3, 67},
      {"weekly:101/100:pct", "accounts: invalid calibration: used (101) exceeds limit (100)", 0, 0, 0},
      {"tokens_x:1/2:pct", "accounts: invalid calibration: unknown quota kind \"tokens_x\"", 0, 0, 0},
      {"weekly:1/2", "accounts: invalid calibration: quota \"weekly:1/2\" must be <kind>:<used>/<limit>:<unit>", 0, 0, 0},
      {"weekly:1/2/3:pct", "accounts: invalid calibration: quota \"weekly:1/2/3:pct\" ratio must be <used>/<limit>", 0, 0, 0},
      {"weekly:x/2:pct", "accounts: invalid calibration: invalid used in \"weekly:x/2:pct\"", 0, 0, 0},
      {"weekly:1/2.5:pct", "accounts: invalid calibration: invalid limit in \"weekly:1/2.5:pct\"", 0, 0, 0},
      {"weekly:-1/2:pct", "accounts: invalid calibration: negative quota values", 0, 0, 0},
      {"weekly:0/0:usd_cents", "accounts: invalid calibration: quota limit must be > 0", 0, 0, 0},
      {"weekly:1/2:kg", "accounts: invalid calibration: unknown quota unit \"kg\"", 0, 0, 0},
      {"weekly:1/99999999999999999999:pct", "accounts: invalid calibration: invalid limit in \"weekly:1/99999999999999999999:pct\"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto w = ParseQuotaSpec(c.spec);
    if (c.err != nullptr) {
      ASSERT_FALSE(w) << c.spec;
      EXPECT_TRUE(Is(w.error(), kInvalidCalibration));
      EXPECT_EQ(w.error().message(), c.err);
      // Error rows stop here; otherwise the ASSERT_TRUE below would end the whole test at the
      // first of them.
      continue;
    }
    ASSERT_TRUE(w) << c.spec << ": " << w.error().message();
    EXPECT_EQ(w->Used, c.used) << c.spec;
    EXPECT_EQ(w->Limit, c.limit) << c.spec;
    EXPECT_EQ(w->RemainingPct, c.pct) << c.spec;
  }
  // The table has no columns for kind and unit, so their folding to trimmed lower case is checked
  // separately.
  auto w = ParseQuotaSpec(" Weekly : 30 / 100 : PCT ");
  EXPECT_EQ(w->Kind, "weekly");
  EXPECT_EQ(w->Unit, "pct");
}

TEST(Quota, NormalizeWindow) {
  // Used and remaining are both 0 here, which reads as an untouched window: the result has 100
  // percent left, not 0. The reset time of 09:00 at +09:00 becomes midnight UTC.
  QuotaWindow w{"weekly", "  Plan \u00e9 ", "pct", 0, 0, 0, " 2030-01-01T09:00:00+09:00 "};
  auto n = NormalizeQuotaWindow(w);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Label, "Plan \u00e9");
  EXPECT_EQ(n->Limit, 100);
  EXPECT_EQ(n->Used, 0);
  EXPECT_EQ(n->RemainingPct, 100);
  EXPECT_EQ(n->ResetsAt, "2030-01-01T00:00:00Z");

  // With used at 0 and a positive remaining value, used is worked out backwards: 100 - 40 = 60.
  w = {"weekly", "", "pct", 0, 0, 40, ""};
  EXPECT_EQ(NormalizeQuotaWindow(w)->Used, 60);

  // Kinds must match exactly at this level, so "Weekly" fails here although ParseQuotaSpec takes
  // it after folding the case. A label fails on a tab or at 65 characters, and month 13 makes the
  // reset time unparsable.
  struct Bad {
    QuotaWindow w;
    const char* msg;
  } bad[] = {
      {{"weekly", "tab\there", "pct", 1, 2, 0, ""}, "accounts: invalid calibration: invalid quota label"},
      {{"weekly", std::string(65, 'x'), "pct", 1, 2, 0, ""}, "accounts: invalid calibration: invalid quota label"},
      {{"weekly", "", "pct", 1, 2, 101, ""}, "accounts: invalid calibration: remaining_pct must be 0..100"},
      {{"Weekly", "", "pct", 1, 2, 0, ""}, "accounts: invalid calibration: unknown quota kind \"Weekly\""},
      {{"weekly", "", "pct", 1, 2, 0, "2030-13-01T00:00:00Z"},
       "accounts: invalid calibration: invalid resets_at \"2030-13-01T00:00:00Z\" (want RFC3339)"},
  };
  for (const auto& b : bad) {
    auto r = NormalizeQuotaWindow(b.w);
    ASSERT_FALSE(r) << b.msg;
    EXPECT_EQ(r.error().message(), b.msg);
  }
  // C1 controls and non-ASCII letters are allowed in labels.
  EXPECT_TRUE(NormalizeQuotaWindow({"weekly", "a\u0085b", "pct", 1, 2, 0, ""}));
  EXPECT_TRUE(ValidateBillingCycle(""));
  // A quota kind is not a billing cycle, even though both are words for a period.
  EXPECT_EQ(ValidateBillingCycle("weekly").error().message(),
            "accounts: invalid calibration: unknown billing_cycle \"weekly\"");
}

TEST(Status, FirstMatchWins) {
  const auto now = T("2025-06-01T12:00:00Z");
  QuotaWindow fresh{"weekly", "", "pct", 0, 100, 100, ""};
  QuotaWindow empty{"weekly", "", "pct", 100, 100, 0, ""};
  // Used equals limit at 0 while 5 percent remains; such a window must not count as exhausted.
  QuotaWindow zero_limit{"usd_credit", "", "usd_cents", 0, 0, 5, ""};
  struct Case {
    // The first row meets several rules at once, with a past expiry, a running cooldown and a
    // drained window, and auth_error still wins. A stored "exhausted" does not stick: with a fresh
    // window the slot is active again.
    const char* stored;
    // An expiry equal to now already counts as expired, and 14:00 at +02:00 is that same instant.
    // The warning span of seven days includes its end: 8 June 12:00:00 is expiring_soon, one
    // second later is active. Text that does not parse is ignored.
    const char* expires;
    // Auto-renewal shortens the warning span: seven days ahead the slot is still active, one day
    // ahead it is expiring_soon.
    bool renew;
    // A cooldown is over at its end instant: one second after now it holds, equal to now it does
    // not.
    const char* cooldown;
    // One drained window is enough to exhaust the slot, whatever the others have left.
    std::vector<QuotaWindow> windows;
    const char* want;
  } cases[] = {
      {"auth_error", "2000-01-01T00:00:00Z", false, "2030-01-01T00:00:00Z", {empty}, "auth_error"},
      {"exhausted", "", false, "", {fresh}, "active"},
      {"", "2025-06-01T12:00:00Z", false, "", {fresh}, "expired"},
      {"", "2025-06-01T14:00:00+02:00", false, "", {fresh}, "expired"},
      {"", "", false, "2025-06-01T12:00:01Z", {empty}, "cooldown"},
      {"", "", false, "2025-06-01T12:00:00Z", {fresh}, "active"},
      {"", "", false, "", {fresh, empty}, "exhausted"},
      {"", "", false, "", {zero_limit}, "active"},
      {"", "2025-06-08T12:00:00Z", false, "", {fresh}, "expiring_soon"},
      {"", "2025-06-08T12:00:00Z", true, "", {fresh}, "active"},
      {"", "2025-06-02T12:00:00Z", true, "", {fresh}, "expiring_soon"},
      {"", "2025-06-08T12:00:01Z", false, "", {fresh}, "active"},
      {"", "garbage", false, "garbage", {fresh}, "active"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeSlotStatus(c.stored, c.expires, c.renew, c.cooldown, c.windows, now), c.want)
        << c.stored << " " << c.expires << " " << c.cooldown;
  }
}

TEST(Legacy, SyncFromWindows) {
  // Keeps used and remaining adding up to 100, so each window is consistent in itself.
  auto w = [](const char* kind, int64_t pct) { return QuotaWindow{kind, "", "pct", 100 - pct, 100, pct, ""}; };
  struct Case {
    // The rolling_5h and weekly windows feed their own fields wherever they stand in the list.
    // Where a kind is missing, these rows give the first window listed, not the lowest: monthly 20
    // followed by monthly 10 yields 20 for both fields.
    std::vector<QuotaWindow> windows;
    int64_t five, weekly;
  } cases[] = {
      {{w("weekly", 40), w("monthly", 20), w("rolling_5h", 70)}, 70, 40},
      {{w("monthly", 20), w("weekly", 40)}, 20, 40},
      {{w("monthly", 20), w("monthly", 10)}, 20, 20},
      {{w("usd_credit", 55)}, 55, 55},
  };
  for (const auto& c : cases) {
    Public p;
    p.Quotas = c.windows;
    p.SyncLegacyWindowsFromQuotas();
    EXPECT_EQ(p.FiveHourRemaining, c.five);
    EXPECT_EQ(p.WeeklyRemaining, c.weekly);
  }
  Public none;
  // A value other than the default is needed, since 0 could not tell an untouched field from a
  // reset one.
  none.FiveHourRemaining = 7;
  none.SyncLegacyWindowsFromQuotas();
  EXPECT_EQ(none.FiveHourRemaining, 7);
}

TEST(Legacy, SynthesizedWindows) {
  Public p;
  p.Provider = "claude_code";
  p.PlanTier = "Max 5x";
  // The record has neither windows nor legacy values, so the preset of its tier supplies them.
  auto ws = SynthesizeLegacyQuotas(p);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].Kind, "rolling_5h");
  // A tier without a preset falls back to a single full five-hour window.
  p.PlanTier = "Nonexistent";
  ws = SynthesizeLegacyQuotas(p);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (QuotaWindow{"rolling_5h", "5h Window", "pct", 0, 100, 100, ""}));
  // Legacy values take the place of that fallback and give two windows. 150 is clamped to 100 and
  // -5 to 0, so the weekly window has used 100 - 0 = 100.
  p.FiveHourRemaining = 150;
  p.WeeklyRemaining = -5;
  ws = SynthesizeLegacyQuotas(p);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].RemainingPct, 100);
  EXPECT_EQ(ws[1].RemainingPct, 0);
  EXPECT_EQ(ws[1].Used, 100);
}

TEST(Cooldown, EffectiveEnd) {
  const auto now = T("2025-06-01T12:00:00Z");
  EXPECT_EQ(EffectiveCooldownRFC3339("2025-06-01T11:59:00Z", std::nullopt, now), "");
  // Both ends lie ahead, so the later one, 12:05 over 12:01, is shown.
  EXPECT_EQ(EffectiveCooldownRFC3339("2025-06-01T12:05:00Z", T("2025-06-01T12:01:00Z"), now),
            "2025-06-01T12:05:00Z");
  // The stored end is 11:05 UTC once its offset is applied and so already past, which leaves the
  // in-memory end. Its fraction is cut off, not rounded up to 12:01:31.
  EXPECT_EQ(EffectiveCooldownRFC3339("2025-06-01T12:05:00+01:00", T("2025-06-01T12:01:30.9Z"), now),
            "2025-06-01T12:01:30Z");
  EXPECT_EQ(EffectiveCooldownRFC3339("junk", T("2025-06-01T11:00:00Z"), now), "");
}

// The two legacy percentages are written even at 0, while empty strings, an empty window list and
// a false auto_renew leave no key.
TEST(Json, PublicOmitsEmptyOptionalKeys) {
  Public p;
  p.ID = "a1";
  p.Provider = "codex";
  p.ConfigDir = "/h/slots/a1";
  base::JsonWriter w;
  WritePublic(w, p);
  EXPECT_EQ(*w.Take(),
            R"({"id":"a1","provider":"codex","config_dir":"/h/slots/a1","five_hour_remaining":0,"weekly_remaining":0})");
  base::JsonWriter pw;
  // Taken by position, so a change in catalogue order breaks this check. A used value of 0 is
  // still written, but the empty resets_at is not.
  WritePlanPreset(pw, PresetCatalog()[3]);
  EXPECT_EQ(*pw.Take(),
            R"({"id":"claude_api","provider":"claude_code","plan_tier":"API","display_name":"Anthropic API","billing_cycle":"payg","probe_source":"header_429","quotas":[{"kind":"daily_budget","label":"Daily Budget","unit":"usd_cents","used":0,"limit":5000,"remaining_pct":100}]})");
}

// Every member set: the bytes in field order, and the record read back equal.
TEST(Json, PublicRoundTrip) {
  // Initialised by position: the values must follow the member order of Public, and a member
  // inserted there shifts those after it.
  Public p{"a1", "node_local", "n1", "codex", "me", "Plus", "monthly", "2026-01-01T00:00:00Z", true,
           {{"weekly", "Weekly", "pct", 1, 100, 99, "2026-01-02T00:00:00Z"},
            {"rolling_5h", "", "pct", 0, 100, 100, ""}},
           "active", "2026-01-01T01:00:00Z", "auto_probe", "2025-12-31T00:00:00Z", "/h/slots/a1", 100, 99};
  base::JsonWriter w;
  WritePublic(w, p);
  const std::string text = *w.Take();
  EXPECT_EQ(text,
            R"({"id":"a1","scope":"node_local","node_id":"n1","provider":"codex","account_label":"me",)"
            R"("plan_tier":"Plus","billing_cycle":"monthly","expires_at":"2026-01-01T00:00:00Z","auto_renew":true,)"
            R"("quotas":[{"kind":"weekly","label":"Weekly","unit":"pct","used":1,"limit":100,"remaining_pct":99,)"
            R"("resets_at":"2026-01-02T00:00:00Z"},{"kind":"rolling_5h","unit":"pct","used":0,"limit":100,)"
            R"("remaining_pct":100}],"status":"active","cooldown_until":"2026-01-01T01:00:00Z",)"
            R"("probe_source":"auto_probe","updated_at":"2025-12-31T00:00:00Z","config_dir":"/h/slots/a1",)"
            R"("five_hour_remaining":100,"weekly_remaining":99})");
  auto v = base::ParseJson(text);
  ASSERT_TRUE(v);
  auto back = ReadPublic(v->as_object());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  // Each text is well-formed JSON with a value of the wrong type. In the last one "used" is no key
  // of Public and is ignored, so the failure comes from the numeric id.
  for (const char* bad : {R"({"quotas":{}})", R"({"quotas":[1]})", R"({"auto_renew":"yes"})", R"({"used":1,"id":2})"}) {
    auto b = base::ParseJson(bad);
    ASSERT_TRUE(b) << bad;
    auto r = ReadPublic(b->as_object());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), base::kJsonType)) << bad;
  }
}

}  // namespace
}  // namespace orv::accounts
