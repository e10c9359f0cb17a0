#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/accounts/service.h"
#include "internal/accounts/testutil_test.h"
#include "internal/base/json.h"

namespace orv::accounts {
namespace {

using base::Is;
using base::IsExactly;

class RoutingTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    s = OpenOK();
  }
  void AddSlot(const char* id, const char* provider, int64_t five = 0, int64_t weekly = 0,
               bool secret = true) {
    AddOptions o;
    o.ID = id;
    o.Provider = provider;
    o.Secret = secret ? "sk" : "";
    o.AllowMetadataOnly = !secret;
    o.FiveHour = five;
    o.Weekly = weekly;
    ASSERT_TRUE(s->AddWithOptions(o));
  }
  std::string Pick(const char* provider, std::set<std::string> exclude = {}) {
    auto r = s->PickSlotForProvider(provider, exclude);
    return r ? r->ID : "error: " + r.error().message();
  }
  std::unique_ptr<Service> s;
};

TEST_F(RoutingTest, RoundRobinRotatesPerProvider) {
  AddSlot("A", "codex");
  AddSlot("B", "codex");
  AddSlot("C", "codex");
  AddSlot("X", "claude");
  ASSERT_TRUE(s->SetRoute("round_robin", ""));
  s->MarkRateLimited("A", std::chrono::minutes(1));
  EXPECT_EQ(Pick("codex"), "B");  // start 0: A cooling, B taken
  EXPECT_EQ(Pick("codex"), "B");  // start 1: B, C, A
  EXPECT_EQ(Pick("codex"), "C");
  EXPECT_EQ(Pick("claude"), "X");
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(Pick("codex"), "A");  // start 0 again, A healthy
}

TEST_F(RoutingTest, StrategyTable) {
  AddSlot("A", "codex", 80, 10);
  AddSlot("B", "codex", 80, 40);
  AddSlot("C", "codex", 60, 90);
  AddSlot("Z", "claude", 90, 90);
  struct Case {
    const char* strategy;
    const char* pinned;
    std::set<std::string> exclude;
    const char* want;
  } cases[] = {
      {"failover", "", {}, "A"},
      {"failover", "", {"A"}, "B"},
      {"most_quota", "", {}, "B"},
      {"most_quota", "", {"B"}, "A"},
      {"pinned", "C", {}, "C"},
      {"pinned", "Z", {}, "error: cliagent: unknown account"},
      {"pinned", "C", {"C"}, "error: cliagent: unknown account"},
      {"failover", "", {"A", "B", "C"}, "error: cliagent: no healthy account"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s->SetRoute(c.strategy, c.pinned));
    EXPECT_EQ(Pick("codex", c.exclude), c.want) << c.strategy << " " << c.pinned;
  }
  ASSERT_TRUE(s->SetRoute("pinned", "C"));
  s->MarkRateLimited("C", std::chrono::seconds(10));
  EXPECT_EQ(Pick("codex"), "error: cliagent: no healthy account");
}

TEST_F(RoutingTest, CandidatesSkipExpiredRefusedAndSecretless) {
  AddSlot("A", "codex");
  AddSlot("B", "codex", 0, 0, /*secret=*/false);
  AddSlot("C", "codex", 0, 1);  // weekly window at 1 %: still a candidate
  AddSlot("D", "codex");
  ASSERT_TRUE(s->Calibrate("A", {.ExpiresAt = "2025-06-01T11:00:00Z"}));
  ASSERT_TRUE(s->Calibrate("C", {.Quotas = std::vector<QuotaWindow>{{"weekly", "", "pct", 100, 100, 0, ""}}}));
  EXPECT_EQ(s->List()[2].Status, "exhausted");
  EXPECT_EQ(Pick("codex"), "C");  // exhausted slots stay candidates
  ASSERT_TRUE(s->Calibrate("C", {.StatusOverride = "auth_error"}));
  EXPECT_EQ(Pick("codex"), "D");
  EXPECT_EQ(Pick("codex", {"D"}), "error: cliagent: no healthy account");
}

TEST_F(RoutingTest, MarkRateLimitedReplacesAndPersists) {
  AddSlot("A", "codex");
  AddSlot("B", "codex");
  s->MarkRateLimited("A", std::chrono::nanoseconds(0));
  auto v = *base::ParseJson(ReadText("vault.json"));
  const auto& rec = v.as_array()[0].as_object();
  EXPECT_EQ(rec.at("cooldown_until").as_string(), "2025-06-01T12:01:00Z");
  EXPECT_EQ(rec.at("status").as_string(), "cooldown");
  EXPECT_EQ(rec.at("probe_source").as_string(), "header_429");
  // A shorter cooldown replaces a longer one in the service.
  s->MarkRateLimited("A", std::chrono::minutes(10));
  s->MarkRateLimited("A", std::chrono::seconds(5));
  clock.Advance(std::chrono::seconds(6));
  EXPECT_EQ(Pick("codex"), "A");
  // An unknown id still gets a cooldown, and nothing fails.
  s->MarkRateLimited("ghost", std::chrono::seconds(5));
}

TEST_F(RoutingTest, SetRouteIsExact) {
  for (const char* bad : {"Failover", "failover ", "", "random"}) {
    auto r = s->SetRoute(bad, "");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), kUnknownStrategy));
  }
  EXPECT_EQ(s->SetRoute("Failover", "").error().message(), "accounts: unknown strategy \"Failover\"");
  EXPECT_EQ(s->SetRoute("\u00a0failover", "").error().message(),
            "accounts: unknown strategy \"\\u00a0failover\"");
  EXPECT_EQ(s->Strategy(), "failover");
  ASSERT_TRUE(s->SetRoute("most_quota", "nobody"));
  EXPECT_EQ(s->Strategy(), "most_quota");
}

TEST_F(RoutingTest, CaseOnlyDifferentIdsAreRefused) {
  AddSlot("Work", "codex");
  AddOptions o;
  o.ID = "work";
  o.Provider = "codex";
  o.Secret = "sk";
  auto r = s->AddWithOptions(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kInvalidSlotID));
  EXPECT_FALSE(std::filesystem::exists(home / "slots" / "work"));
  EXPECT_TRUE(std::filesystem::exists(home / "slots" / "Work"));
}

}  // namespace
}  // namespace orv::accounts

namespace orv::accounts {
namespace {

TEST_F(RoutingTest, CallFailsOverOnRateLimitAndCharges) {
  AddSlot("A", "codex");
  AddSlot("B", "codex");
  std::vector<std::string> seen;
  auto fn = [&](const AccountSlot& slot, RateLimitError& rl) -> Result<> {
    seen.push_back(slot.ID);
    if (slot.ID == "A") {
      rl = RateLimitError{429, std::chrono::seconds(30)};
      return base::Fail(rl.ToError());
    }
    return {};
  };
  auto r = s->Call("run1", 7, fn);
  ASSERT_TRUE(r.outcome) << r.outcome.error().message();
  EXPECT_EQ(r.slot.ID, "B");
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*s->RunCents("run1"), 7);
  EXPECT_EQ(*s->DailyCents(), 7);
  EXPECT_EQ(Pick("codex"), "B");  // A cools down for 30 s
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(Pick("codex"), "A");

  // Every slot limited: the last one and its failure; nothing charged.
  auto limited = [](const AccountSlot&, RateLimitError& rl) -> Result<> {
    return base::Fail(rl.ToError());
  };
  auto all = s->Call("run2", 5, limited);
  ASSERT_FALSE(all.outcome);
  EXPECT_TRUE(base::Is(all.outcome.error(), kRateLimited));
  EXPECT_EQ(*s->RunCents("run2"), 0);
  EXPECT_TRUE(s->Room("run2", 0));
  EXPECT_TRUE(base::IsExactly(s->Call("r", 1, nullptr).outcome.error(), kNilAccountFunc));
}

TEST(AccountRouterDo, PinnedStopsAtTheFirstRateLimit) {
  AccountSlot a{"A", "codex", "/h/A", "CODEX_HOME", {}, 0, 0};
  AccountSlot b{"B", "codex", "/h/B", "CODEX_HOME", {}, 0, 0};
  auto pool = *AccountPool::New({a, b});
  int calls = 0;
  auto limited = [&](const AccountSlot&, RateLimitError& rl) -> Result<> {
    ++calls;
    return base::Fail(rl.ToError());
  };
  auto r = AccountRouter{pool, "pinned", "A"}.Do(limited);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.slot.ID, "A");
  EXPECT_TRUE(base::Is(r.outcome.error(), kRateLimited));
  auto other = [](const AccountSlot&, RateLimitError&) -> Result<> {
    return base::FailText("boom");
  };
  r = AccountRouter{pool, "failover", ""}.Do(other);
  EXPECT_EQ(r.slot.ID, "B");  // A is cooling down
  EXPECT_EQ(r.outcome.error().message(), "boom");
  EXPECT_TRUE(base::IsExactly(AccountRouter{}.Do(other).outcome.error(), kNoHealthyAccount));
}

}  // namespace
}  // namespace orv::accounts
