/*
 * Checks slot telemetry from the vault to its JSON text. The fixture tests open a real service on
 * a temporary home with a settable clock, add slots, and look at what the export and the
 * single-slot read return. The plain tests feed hand-made records to the sanitiser, the summary
 * and the JSON reader and writer, with no service. A planted token runs through both groups to
 * show which records are held back.
 */
#include "internal/accounts/telemetry.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/accounts/service.h"
#include "internal/accounts/testutil_test.h"
#include "internal/base/json.h"

namespace orv::accounts {
namespace {

// Joined from pieces, so the whole token does not stand in the source. The result is 24
// characters, and the tests rely on ContainsSecret matching it.
std::string Token() { return std::string("gh") + "p_" + std::string(20, 'Q'); }

std::string Encode(const AccountSlotTelemetry& t) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, t);
  return w.str();
}

class TelemetryTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // Must come first: it sets home and the clock, which OpenOK reads.
    ServiceTest::SetUp();
    s = OpenOK();
  }
  // The edit runs after the defaults, so a test can override any of them. A failed ASSERT here
  // leaves only this helper; the calling test goes on.
  void AddSlot(const std::string& id, const std::string& provider,
               const std::function<void(AddOptions&)>& edit = nullptr) {
    AddOptions o;
    o.ID = id;
    o.Provider = provider;
    o.Secret = "secret-" + id;
    if (edit) edit(o);
    auto p = s->AddWithOptions(o);
    ASSERT_TRUE(p) << p.error().message();
  }
  std::unique_ptr<Service> s;
};

TEST_F(TelemetryTest, NoSlotsExportsAnEmptyListAndAZeroSummary) {
  auto out = s->ExportSanitizedTelemetry("node-a", "mac");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(SummarizeTelemetry(out), TelemetrySummary{});
}

TEST_F(TelemetryTest, ExportSanitisesAndNeverLetsAPlantedSecretOut) {
  AddSlot("c1", "claude");
  AddSlot("co1", "copilot", [](AddOptions& o) { o.AccountLabel = "  work copilot "; });
  AddSlot("leak", "claude", [](AddOptions& o) { o.AccountLabel = "mine " + Token(); });
  AddSlot("leak2", "copilot", [](AddOptions& o) { o.PlanTier = Token(); });
  // Plants a secret of another shape, a password assignment, inside a quota window, so the scan
  // has to reach the windows as well as the record's own texts.
  AddSlot("leak3", "codex", [](AddOptions& o) {
    o.Quotas = {{"monthly", "password=hunter22", "pct", 0, 100, 50, ""}};
  });

  auto out = s->ExportSanitizedTelemetry(" node-a ", " mac ");
  // Of five slots only c1 and co1 remain; the three leaking ones are missing entirely, not
  // blanked. The indexes below rely on the export keeping c1 before co1.
  ASSERT_EQ(out.size(), 2u);
  for (const auto& t : out) EXPECT_EQ(Encode(t).find(Token()), std::string::npos);

  const auto& c = out[0];
  EXPECT_EQ(c.ID, "c1");
  EXPECT_EQ(c.Scope, "node_local");
  EXPECT_EQ(c.NodeID, "node-a");
  EXPECT_EQ(c.NodeLabel, "mac");
  // The slot was added as "claude" and comes back as "claude_code". The plan tier and the two full
  // windows were not given either, so they show the service's defaults.
  EXPECT_EQ(c.Provider, "claude_code");
  EXPECT_EQ(c.PlanTier, "Pro");
  EXPECT_EQ(c.Status, "active");
  ASSERT_EQ(c.Quotas.size(), 2u);
  EXPECT_EQ(c.Quotas[0].RemainingPct, 100);
  EXPECT_EQ(c.Quotas[1].RemainingPct, 100);

  // copilot is not a wire provider: refused by the sanitiser, exported as a
  // cleaned copy under its own name.
  EXPECT_EQ(out[1].ID, "co1");
  EXPECT_EQ(out[1].Provider, "copilot");
  EXPECT_EQ(out[1].AccountLabel, "work copilot");

  // The slot itself is still there for the node's own use.
  auto leak = s->SlotTelemetry("leak", "node-a", "mac");
  ASSERT_TRUE(leak);
  EXPECT_EQ(leak->AccountLabel, "mine " + Token());
}

TEST_F(TelemetryTest, EmptyNodeIDExportsEveryRecordWithoutTheKey) {
  AddSlot("c1", "claude");
  auto out = s->ExportSanitizedTelemetry("", "mac");
  ASSERT_EQ(out.size(), 1u);
  // The search includes the quotes, so it looks for the key itself and not for a value that
  // happens to contain the same text.
  EXPECT_EQ(Encode(out[0]).find("\"node_id\""), std::string::npos);
  EXPECT_NE(Encode(out[0]).find("\"node_label\":\"mac\""), std::string::npos);
}

TEST_F(TelemetryTest, StoredStatusAndPastCooldownAreRecomputed) {
  AddSlot("c1", "claude");
  ASSERT_TRUE(s->Calibrate("c1", {.Quotas = std::vector<QuotaWindow>{
                                       {"rolling_5h", "", "pct", 100, 100, 0, ""}}}));
  auto t = s->SlotTelemetry("c1", "n", "l");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, "exhausted");
  // The last 0 is the remaining percentage passed in, although 20 of 100 are used. The final step
  // still expects "active", so that 0 must not count as exhausted.
  ASSERT_TRUE(s->Calibrate("c1", {.Quotas = std::vector<QuotaWindow>{
                                       {"rolling_5h", "", "pct", 20, 100, 0, ""}}}));
  // The stored status becomes "cooldown"; once the cooldown has passed the
  // record shows the status of its fresh windows.
  s->MarkRateLimited("c1", std::chrono::seconds(30));
  t = s->SlotTelemetry("c1", "n", "l");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, "cooldown");
  // Reaches the open service because its clock function shares this clock's time. Five minutes is
  // well past the 30 seconds asked for.
  clock.Advance(std::chrono::minutes(5));
  t = s->SlotTelemetry("c1", "n", "l");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, "active");
  EXPECT_EQ(t->CooldownUntil, "");
}

// The two ids fail at different points: "../x" is turned away for its form before any lookup,
// while "nope" is well formed and simply not found.
TEST_F(TelemetryTest, SlotTelemetryErrors) {
  EXPECT_EQ(s->SlotTelemetry("../x", "n", "l").error().message(), "accounts: invalid slot id");
  EXPECT_TRUE(base::IsExactly(s->SlotTelemetry("nope", "n", "l").error(), kUnknownAccount));
}

TEST(SanitizeForExport, RefusedRecordsLeaveCleanedOrNotAtAll) {
  AccountSlotTelemetry base;
  base.ID = "s1";
  base.Scope = "node_local";
  base.NodeID = "n";
  // The sanitiser refuses this provider, which sends every case down the local cleaning path.
  base.Provider = "copilot";
  base.AccountLabel = "label";
  base.PlanTier = "Pro";
  base.BillingCycle = "monthly";
  base.Status = "active";
  base.ProbeSource = "auto_probe";

  struct Case {
    std::string what;
    std::function<void(AccountSlotTelemetry&)> edit;
    std::optional<std::string> label;  // expected account label; nullopt: left out
    // The default 3 is the size of "Pro", the plan tier that most cases leave unchanged.
    std::size_t plan_bytes = 3;
  };
  const std::string tok = Token();
  // "\x01" and "c " are separate literals because a hex escape takes every hex digit that follows,
  // and c is one. In the case cut at the limit the token starts at byte 121, so a scan made only
  // after the cut could see just a fragment; the scan of the raw text finds it whole.
  const std::vector<Case> cases = {
      {"control characters dropped", [](auto& t) { t.AccountLabel = " a\tb\x01" "c "; }, "abc"},
      {"long plan tier cut to 64 bytes", [](auto& t) { t.PlanTier = std::string(128, 'p'); },
       "label", 64},
      {"cut on a character boundary",
       [](auto& t) { t.AccountLabel = std::string(127, 'x') + "\xc3\xa9"; }, std::string(127, 'x'),
       3},
      {"secret in the node label", [&](auto& t) { t.NodeLabel = tok; }, std::nullopt},
      {"secret split by a control character",
       [&](auto& t) { t.AccountLabel = tok.substr(0, 3) + "\x01" + tok.substr(3); }, std::nullopt},
      {"secret cut at the limit", [&](auto& t) { t.AccountLabel = std::string(120, 'x') + " " + tok; },
       std::nullopt},
      {"secret in a window label",
       [&](auto& t) { t.Quotas = {{"weekly", tok, "pct", 0, 100, 50, ""}}; }, std::nullopt},
      {"secret in a time field", [&](auto& t) { t.ExpiresAt = tok; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccountSlotTelemetry in = base;
    c.edit(in);
    auto out = SanitizeForExport(in);
    // Asserted before the value is used, so a record wrongly left out or let through stops the
    // test here.
    ASSERT_EQ(out.has_value(), c.label.has_value());
    if (!out) continue;
    EXPECT_EQ(out->AccountLabel, *c.label);
    EXPECT_EQ(out->PlanTier.size(), c.plan_bytes);
    EXPECT_EQ(out->Provider, "copilot");
  }
}

TEST(SummarizeTelemetry, CountsByStatus) {
  std::vector<AccountSlotTelemetry> in;
  for (const char* st : {"active", "expiring_soon", "cooldown", "cooldown", "auth_error", "odd"}) {
    AccountSlotTelemetry t;
    t.Status = st;
    in.push_back(t);
  }
  // Filled in member order: six records, one active, two available (active plus expiring_soon),
  // two in cooldown, none exhausted, one expiring soon, none expired, one auth error. "odd" shows
  // up only in the total.
  TelemetrySummary want{6, 1, 2, 2, 0, 1, 0, 1};
  EXPECT_EQ(SummarizeTelemetry(in), want);
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, want);
  EXPECT_EQ(w.str(),
            R"({"total":6,"active":1,"available":2,"cooldown":2,"exhausted":0,)"
            R"("expiring_soon":1,"expired":0,"auth_error":1})");
}

TEST(SlotTelemetryJson, OmissionsAndRoundTrip) {
  AccountSlotTelemetry t;
  t.ID = "s1";
  t.Scope = "node_local";
  t.Provider = "codex";
  t.AccountLabel = "a";
  t.PlanTier = "Plus";
  t.BillingCycle = "monthly";
  t.Status = "active";
  t.ProbeSource = "auto_probe";
  // The whole text is compared, which fixes the key order as well as the omissions: the empty
  // node, expiry, cooldown and update fields are absent, while the empty quotas list stays.
  EXPECT_EQ(Encode(t),
            R"({"id":"s1","scope":"node_local","provider":"codex","account_label":"a",)"
            R"("plan_tier":"Plus","billing_cycle":"monthly","auto_renew":false,"quotas":[],)"
            R"("status":"active","probe_source":"auto_probe"})");
  t.NodeID = "n";
  t.ExpiresAt = "2026-01-01T00:00:00Z";
  // The empty reset time has to survive the round trip too, since the records are compared field
  // by field.
  t.Quotas = {{"weekly", "Weekly", "pct", 1, 100, 99, ""}};
  auto v = base::ParseJson(Encode(t));
  ASSERT_TRUE(v);
  auto back = ReadSlotTelemetry(*v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
  auto bad = base::ParseJson(R"({"id":5})");
  EXPECT_FALSE(ReadSlotTelemetry(*bad));
}

}  // namespace
}  // namespace orv::accounts
