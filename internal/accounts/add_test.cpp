#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <boost/json.hpp>

#include "internal/accounts/service.h"
#include "internal/accounts/testutil_test.h"
#include "internal/base/json.h"

namespace orv::accounts {
namespace {

using base::Is;
using base::IsExactly;

class AddTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    s = OpenOK();
  }
  AddOptions Opt(const char* id, const char* provider) {
    AddOptions o;
    o.ID = id;
    o.Provider = provider;
    o.Secret = "sk";
    return o;
  }
  std::unique_ptr<Service> s;
};

TEST_F(AddTest, DefaultsFromPresets) {
  auto p = s->AddWithOptions(Opt("a1", "claude"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Provider, "claude_code");
  EXPECT_EQ(p->AccountLabel, "a1");
  EXPECT_EQ(p->PlanTier, "Pro");
  EXPECT_EQ(p->BillingCycle, "monthly");
  EXPECT_EQ(p->ProbeSource, "auto_probe");
  ASSERT_EQ(p->Quotas.size(), 2u);
  EXPECT_EQ(p->FiveHourRemaining, 100);
  EXPECT_EQ(p->WeeklyRemaining, 100);
  EXPECT_EQ(p->Status, "active");
  EXPECT_EQ(p->Scope, "node_local");
  EXPECT_EQ(p->UpdatedAt, "2025-06-01T12:00:00Z");

  auto o = Opt("a2", "codex");
  o.PlanTier = "api";
  p = s->AddWithOptions(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PlanTier, "api");
  EXPECT_EQ(p->BillingCycle, "payg");
  EXPECT_EQ(p->ProbeSource, "header_429");
  ASSERT_EQ(p->Quotas.size(), 1u);
  EXPECT_EQ(p->Quotas[0].Label, "Monthly Budget");

  o = Opt("a3", "codex");
  o.FiveHour = 150;
  p = s->AddWithOptions(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->FiveHourRemaining, 150);
  EXPECT_EQ(p->Quotas[0].RemainingPct, 100);
  EXPECT_EQ(p->Quotas[1].RemainingPct, 0);
  EXPECT_EQ(p->Status, "exhausted");

  o = Opt("a4", "opencode");  // no presets: the default window
  p = s->AddWithOptions(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->BillingCycle, "monthly");
  EXPECT_EQ(p->Quotas, (std::vector<QuotaWindow>{{"rolling_5h", "5h Window", "pct", 0, 100, 100, ""}}));
}

TEST_F(AddTest, ValidationOrderAndMessages) {
  struct Case {
    AddOptions o;
    const char* msg;
  } cases[] = {
      {{.ID = "bad id", .Provider = "nope"}, "accounts: unknown provider"},
      {{.ID = "bad id", .Provider = "codex", .Secret = "x"}, "accounts: invalid slot id"},
      {{.ID = "a", .Provider = "codex"}, "accounts: secret missing"},
      {{.ID = "a", .Provider = "codex", .Secret = "x", .AccountLabel = std::string(129, 'x')},
       "accounts: invalid calibration: invalid account_label"},
      {{.ID = "a", .Provider = "codex", .Secret = "x", .PlanTier = "a\x7f"},
       "accounts: invalid calibration: invalid plan_tier"},
      {{.ID = "a", .Provider = "codex", .Secret = "x", .BillingCycle = "weekly"},
       "accounts: invalid calibration: unknown billing_cycle \"weekly\""},
      {{.ID = "a", .Provider = "codex", .Secret = "x", .ExpiresAt = "2025-03-01"},
       "accounts: invalid calibration: invalid expires_at \"2025-03-01\" (want RFC3339)"},
      {{.ID = "a", .Provider = "codex", .Secret = "x",
        .Quotas = std::vector<QuotaWindow>(9, QuotaWindow{"weekly", "", "pct", 1, 2, 0, ""})},
       "accounts: invalid calibration: too many quota windows"},
  };
  for (const auto& c : cases) {
    auto r = s->AddWithOptions(c.o);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
  }
  EXPECT_FALSE(std::filesystem::exists(home / "slots" / "a"));
  EXPECT_FALSE(std::filesystem::exists(home / "vault.json"));

  auto eight = Opt("a", "codex");
  eight.Quotas = std::vector<QuotaWindow>(8, QuotaWindow{"weekly", "", "pct", 1, 2, 0, ""});
  eight.BillingCycle = " Yearly ";
  eight.ExpiresAt = "2025-03-01T12:30:45.123+02:00";
  auto p = s->AddWithOptions(eight);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ProbeSource, "manual_calibrated");
  EXPECT_EQ(p->BillingCycle, "yearly");
  EXPECT_EQ(p->ExpiresAt, "2025-03-01T10:30:45Z");
  EXPECT_EQ(p->Status, "expired");
}

TEST_F(AddTest, ReAddReplacesInPlace) {
  ASSERT_TRUE(s->AddWithOptions(Opt("a1", "codex")));
  ASSERT_TRUE(s->AddWithOptions(Opt("a2", "codex")));
  ASSERT_TRUE(s->Calibrate("a1", {.StatusOverride = "auth_error"}));
  auto o = Opt("a1", "codex");
  o.Secret = "new";
  ASSERT_TRUE(s->AddWithOptions(o));
  auto list = s->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "a1");
  EXPECT_EQ(list[0].Status, "active");
  EXPECT_EQ(*s->Secret("a1"), "new");

  // Without a secret the sealed one is kept for the same provider...
  auto meta = Opt("a1", "codex");
  meta.Secret.clear();
  meta.AllowMetadataOnly = true;
  meta.AccountLabel = "Renamed";
  ASSERT_TRUE(s->AddWithOptions(meta));
  EXPECT_EQ(*s->Secret("a1"), "new");
  EXPECT_EQ(s->List()[0].AccountLabel, "Renamed");
  // ...and refused for another one, leaving the slot as it was.
  meta.Provider = "cursor";
  auto r = s->AddWithOptions(meta);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kSecretMissing));
  EXPECT_EQ(*s->Secret("a1"), "new");
  EXPECT_EQ(s->List()[0].Provider, "codex");
}

TEST_F(AddTest, CalibrateFields) {
  ASSERT_TRUE(s->AddWithOptions(Opt("a1", "codex")));
  s->MarkRateLimited("a1", std::chrono::minutes(5));
  ASSERT_TRUE(s->Calibrate("a1", {.StatusOverride = "auth_error"}));
  EXPECT_EQ(s->List()[0].Status, "auth_error");

  auto p = s->Calibrate("a1", {.ClearCooldown = true});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "active");
  EXPECT_EQ(p->CooldownUntil, "");
  EXPECT_EQ(p->ProbeSource, "manual_calibrated");
  EXPECT_EQ(s->PickSlotForProvider("codex", {})->ID, "a1");

  struct Bad {
    CalibrateRequest req;
    const char* msg;
  } bad[] = {
      {{.Quotas = std::vector<QuotaWindow>{}}, "accounts: invalid calibration: quotas must have 1..8 entries"},
      {{.AccountLabel = ""}, "accounts: invalid calibration: invalid account_label"},
      {{.StatusOverride = "cooldown"}, "accounts: invalid calibration: unsupported status_override \"cooldown\""},
      {{.ExpiresAt = "soon"}, "accounts: invalid calibration: invalid expires_at \"soon\" (want RFC3339)"},
  };
  for (const auto& b : bad) {
    auto r = s->Calibrate("a1", b.req);
    ASSERT_FALSE(r) << b.msg;
    EXPECT_EQ(r.error().message(), b.msg);
  }
  EXPECT_TRUE(IsExactly(s->Calibrate("zz", {}).error(), kUnknownAccount));

  ASSERT_TRUE(s->Calibrate("a1", {.ExpiresAt = "2025-06-03T00:00:00Z"}));
  EXPECT_EQ(s->List()[0].Status, "expiring_soon");
  p = s->Calibrate("a1", {.ExpiresAt = ""});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ExpiresAt, "");
  p = s->Calibrate("a1", {.PlanTier = "", .Quotas = std::vector<QuotaWindow>{{"monthly", "", "pct", 0, 0, 30, ""}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PlanTier, "");
  EXPECT_EQ(p->WeeklyRemaining, 30);
  EXPECT_EQ(p->FiveHourRemaining, 30);
}

TEST_F(AddTest, FailedSaveRestoresSlotAndCooldown) {
  ASSERT_TRUE(s->AddWithOptions(Opt("a1", "codex")));
  s->MarkRateLimited("a1", std::chrono::minutes(5));
  const auto before = s->List();
  const std::string file = ReadText("vault.json");
  // Writes past a few bytes fail (also for root): the vault cannot be saved.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = s->Calibrate("a1", {.ClearCooldown = true, .StatusOverride = "auth_error"});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(s->List(), before);
  EXPECT_EQ(ReadText("vault.json"), file);
  EXPECT_EQ(s->PickSlotForProvider("codex", {}).error().message(), "cliagent: no healthy account");
}

TEST_F(AddTest, CalibrateRequestFromJson) {
  auto v = *base::ParseJson(
      R"({"id":"a1","plan_tier":"","auto_renew":false,"quotas":null,"clear_cooldown":true})");
  auto req = ReadCalibrateRequest(v.as_object());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->PlanTier, std::optional<std::string>(""));
  EXPECT_FALSE(req->AccountLabel);
  EXPECT_EQ(req->AutoRenew, std::optional<bool>(false));
  EXPECT_FALSE(req->Quotas);
  EXPECT_TRUE(req->ClearCooldown);
  v = *base::ParseJson(R"({"quotas":[]})");
  req = ReadCalibrateRequest(v.as_object());
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->Quotas);
  EXPECT_TRUE(req->Quotas->empty());
  v = *base::ParseJson(R"({"quotas":[{"kind":"weekly","used":1.5}]})");
  EXPECT_FALSE(ReadCalibrateRequest(v.as_object()));
}

}  // namespace
}  // namespace orv::accounts

namespace orv::accounts {
namespace {

// "Never" as users and providers write it lies far past the nanosecond clock.
TEST_F(AddTest, FarTimesAreKeptAndCooldownsSaturate) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
    const char* status;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "expired"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "active"},
      {"2300-01-01T00:00:00+02:00", "2299-12-31T22:00:00Z", "active"},
      {"9999-12-31T22:59:59.999999999-01:00", "9999-12-31T23:59:59Z", "active"},
      {"9999-12-31T23:59:59-01:00", nullptr, nullptr},  // year 10000 in UTC
      {"0001-01-01T00:00:00+01:00", nullptr, nullptr},  // year 0 in UTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = Opt("far", "codex");
    o.ExpiresAt = c.text;
    o.Quotas = {QuotaWindow{"monthly", "", "usd_cents", 1, 100, 0, c.text}};
    auto p = s->AddWithOptions(o);
    if (c.want == nullptr) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(Is(p.error(), kInvalidCalibration)) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ExpiresAt, c.want);
    EXPECT_EQ(p->Quotas.at(0).ResetsAt, c.want);
    EXPECT_EQ(p->Status, c.status);
    CalibrateRequest req;
    req.ExpiresAt = c.text;
    auto cal = s->Calibrate("far", req);
    ASSERT_TRUE(cal) << cal.error().message();
    EXPECT_EQ(cal->ExpiresAt, c.want);
    // Kept across a restart.
    auto again = OpenOK()->List();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].ExpiresAt, c.want);
    EXPECT_EQ(again[0].Status, c.status);
  }

  // A stored "never" cooldown holds, and a Retry-After too large for the
  // clock saturates instead of wrapping into the past.
  auto v = *base::ParseJson(ReadText("vault.json"));
  v.as_array()[0].as_object()["cooldown_until"] = "9999-12-31T23:59:59Z";
  WriteText("vault.json", *base::EncodeJson(v));
  auto fresh = OpenOK();
  EXPECT_EQ(fresh->List()[0].CooldownUntil, "9999-12-31T23:59:59Z");
  EXPECT_EQ(fresh->List()[0].Status, "cooldown");
  ASSERT_TRUE(fresh->AddWithOptions(Opt("b", "codex")));
  fresh->MarkRateLimited("b", std::chrono::nanoseconds::max());
  const auto listed = fresh->List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].CooldownUntil, "2262-04-11T23:47:16Z");
  EXPECT_EQ(listed[1].Status, "cooldown");
  clock.Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(fresh->List()[1].Status, "cooldown");
  auto none = fresh->PickSlotForProvider("codex", {});
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace orv::accounts
