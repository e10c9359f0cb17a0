#include "pkg/orvproto/telemetry.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orv::orvproto {
namespace {

AccountTelemetry Good() {
  AccountTelemetry r;
  r.ID = "slot-1";
  r.NodeID = "node-a";
  r.Provider = "claude_code";
  r.AccountLabel = "Team plan";
  r.Quotas = {{"rolling_5h", "5h Window", "pct", 20, 100, 80, ""}};
  return r;
}

TEST(ValidateAndSanitizeTelemetry, RefusalsCarryTheirTextAndIdentity) {
  enum class Kind { kInvalid, kSecret };
  struct Case {
    std::string what;
    std::function<void(AccountTelemetry&)> edit;
    std::string want;
    Kind kind = Kind::kInvalid;
  };
  const std::string inv = "orvproto: invalid account telemetry: ";
  const std::string sec = "orvproto: secret material rejected: ";
  const std::string token = std::string("gh") + "p_" + std::string(16, 'A');
  const std::vector<Case> cases = {
      {"empty id", [](auto& r) { r.ID = "  "; }, inv + "id required (1..128 chars)"},
      {"id of 129 bytes", [](auto& r) { r.ID = std::string(129, 'i'); },
       inv + "id required (1..128 chars)"},
      {"id with a token", [&](auto& r) { r.ID = token; }, sec + "id contains secret material",
       Kind::kSecret},
      {"id with a control byte", [](auto& r) { r.ID = "a\x01" "b"; },
       inv + "id contains control characters"},
      {"scope not exact", [](auto& r) { r.Scope = "Node_Local"; },
       inv + "invalid scope \"Node_Local\""},
      {"node_local without node id", [](auto& r) { r.NodeID = " "; },
       inv + "node_id required for node_local scope"},
      {"node id too long", [](auto& r) { r.NodeID = std::string(129, 'n'); },
       inv + "node_id exceeds 128 bytes"},
      {"node label with a tab", [](auto& r) { r.NodeLabel = "my\tmac"; },
       inv + "node_label contains control characters"},
      {"node label with DEL", [](auto& r) { r.NodeLabel = "my\x7fmac"; },
       inv + "node_label contains control characters"},
      {"unknown provider", [](auto& r) { r.Provider = " copilot "; },
       inv + "unknown provider \" copilot \""},
      {"empty provider", [](auto& r) { r.Provider = ""; }, inv + "empty provider"},
      {"empty account label", [](auto& r) { r.AccountLabel = "\t "; },
       inv + "account_label required"},
      {"account label with a token", [&](auto& r) { r.AccountLabel = "mine " + token; },
       sec + "account_label contains secret material", Kind::kSecret},
      {"account label with a password", [](auto& r) { r.AccountLabel = "password: abc12345"; },
       sec + "account_label contains secret material", Kind::kSecret},
      {"account label too long", [](auto& r) { r.AccountLabel = std::string(129, 'a'); },
       inv + "account_label exceeds 128 bytes"},
      {"plan tier of 65 bytes", [](auto& r) { r.PlanTier = std::string(65, 'p'); },
       inv + "plan_tier exceeds 64 bytes"},
      {"weekly billing", [](auto& r) { r.BillingCycle = "weekly"; },
       inv + "invalid billing_cycle \"weekly\""},
      {"bare date", [](auto& r) { r.ExpiresAt = "2025-03-01"; }, inv + "expires_at must be RFC3339"},
      {"cooldown with a control byte", [](auto& r) { r.CooldownUntil = "2025-03-01T00:00:00Z\x01x"; },
       inv + "cooldown_until contains control characters"},
      {"updated_at with a credential URL",
       [](auto& r) { r.UpdatedAt = std::string("https") + "://u:p@h"; },
       sec + "updated_at contains secret material", Kind::kSecret},
      {"lower-case T refused", [](auto& r) { r.UpdatedAt = "2025-03-01t00:00:00Z"; },
       inv + "updated_at must be RFC3339"},
      {"unknown status", [](auto& r) { r.Status = "paused"; }, inv + "invalid status \"paused\""},
      {"unknown probe source", [](auto& r) { r.ProbeSource = "guess"; },
       inv + "invalid probe_source \"guess\""},
      {"nine windows", [](auto& r) { r.Quotas.assign(9, r.Quotas[0]); },
       inv + "at most 8 quota windows allowed"},
      {"window kind not exact", [](auto& r) { r.Quotas[0].Kind = "Weekly"; },
       "quota[0]: " + inv + "invalid quota kind \"Weekly\""},
      {"window unit", [](auto& r) { r.Quotas.push_back(r.Quotas[0]); r.Quotas[1].Unit = "usd"; },
       "quota[1]: " + inv + "invalid quota unit \"usd\""},
      {"window label with a token", [&](auto& r) { r.Quotas[0].Label = token; },
       sec + "quota[0].label contains secret material", Kind::kSecret},
      {"window label too long", [](auto& r) { r.Quotas[0].Label = std::string(65, 'l'); },
       inv + "quota[0].label exceeds 64 bytes"},
      {"negative used", [](auto& r) { r.Quotas[0].Used = -1; }, inv + "quota[0] negative used/limit"},
      {"bad reset", [](auto& r) { r.Quotas[0].ResetsAt = "tomorrow"; },
       inv + "quota[0].resets_at must be RFC3339"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccountTelemetry in = Good();
    c.edit(in);
    const AccountTelemetry copy = in;
    auto out = ValidateAndSanitizeTelemetry(in);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_TRUE(base::Is(out.error(), c.kind == Kind::kSecret ? kSecretMaterialRejected
                                                               : kInvalidAccountTelemetry));
    EXPECT_FALSE(base::Is(out.error(), c.kind == Kind::kSecret ? kInvalidAccountTelemetry
                                                                : kSecretMaterialRejected));
    EXPECT_EQ(in, copy);  // input untouched
  }
}

TEST(ValidateAndSanitizeTelemetry, FillsDefaultsAndCanonicalises) {
  AccountTelemetry in = Good();
  in.ID = "  slot-1 ";
  in.Scope = "";
  in.NodeLabel = " mac\xc3\xa9 ";
  in.Provider = " OpenAI ";
  in.AccountLabel = " Team plan ";
  in.BillingCycle = " Yearly ";
  in.ExpiresAt = "2025-03-01T12:30:45.123+02:00";
  in.Status = "Cooldown";
  in.AutoRenew = true;
  auto out = ValidateAndSanitizeTelemetry(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->ID, "slot-1");
  EXPECT_EQ(out->Scope, "node_local");
  EXPECT_EQ(out->NodeLabel, "mac\xc3\xa9");
  EXPECT_EQ(out->Provider, "codex");
  EXPECT_EQ(out->AccountLabel, "Team plan");
  EXPECT_EQ(out->PlanTier, "Custom");
  EXPECT_EQ(out->BillingCycle, "yearly");
  EXPECT_EQ(out->ExpiresAt, "2025-03-01T10:30:45Z");
  EXPECT_EQ(out->Status, "cooldown");
  EXPECT_EQ(out->ProbeSource, "manual_calibrated");
  EXPECT_TRUE(out->AutoRenew);

  AccountTelemetry gw = Good();
  gw.Scope = "server_gateway";
  gw.NodeID = "";
  gw.Quotas.assign(8, gw.Quotas[0]);
  EXPECT_TRUE(ValidateAndSanitizeTelemetry(gw).has_value());
}

// Times anywhere in the years 0001 to 9999 pass and are rewritten in UTC;
// the year of the instant in UTC decides.
TEST(ValidateAndSanitizeTelemetry, TimesOfEveryYear) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused as not RFC 3339
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1600-01-01T00:00:00Z", "1600-01-01T00:00:00Z"},
      {"1677-09-21T00:12:43.999Z", "1677-09-21T00:12:43Z"},
      {"2300-01-01T00:00:00+01:00", "2299-12-31T23:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59-00:01", ""},  // 10000-01-01 in UTC
      {"0001-01-01T00:00:00+00:01", ""},  // year 0 in UTC
      {"0000-01-01T00:00:00Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    AccountTelemetry in = Good();
    in.ExpiresAt = c.in;
    in.CooldownUntil = c.in;
    in.UpdatedAt = c.in;
    in.Quotas[0].ResetsAt = c.in;
    auto out = ValidateAndSanitizeTelemetry(in);
    if (c.want.empty()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), "orvproto: invalid account telemetry: expires_at must be RFC3339");
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->ExpiresAt, c.want);
    EXPECT_EQ(out->CooldownUntil, c.want);
    EXPECT_EQ(out->UpdatedAt, c.want);
    EXPECT_EQ(out->Quotas[0].ResetsAt, c.want);
    EXPECT_EQ(out->PlanTier, "Custom");
  }
}

TEST(ValidateAndSanitizeTelemetry, RemainingPercentage) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t used, limit, pct, want;
  };
  const std::vector<Case> cases = {
      {30, 100, 0, 70},  {30, 100, 55, 55}, {1, 3, 0, 66},       {100, 100, 0, 0},
      {0, 0, 150, 100},  {0, 10, -5, 0},    {0, 7, 0, 100},      {1, kMax, 0, 100},
      {kMax / 2, kMax, 0, 50}, {kMax - 1, kMax, 0, 0},
  };
  for (const Case& c : cases) {
    AccountTelemetry in = Good();
    in.Quotas = {{"monthly", " Monthly ", "requests", c.used, c.limit, c.pct, ""}};
    auto out = ValidateAndSanitizeTelemetry(in);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->Quotas[0].RemainingPct, c.want) << c.used << "/" << c.limit << " " << c.pct;
    EXPECT_EQ(out->Quotas[0].Label, "Monthly");
  }
}

}  // namespace
}  // namespace orv::orvproto
