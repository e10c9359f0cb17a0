#include "internal/accounts/account_pool.h"

#include <gtest/gtest.h>

#include "internal/accounts/testutil_test.h"

namespace orv::accounts {
namespace {

using base::Is;
using base::IsExactly;

AccountSlot S(const char* id, int64_t five = 0, int64_t weekly = 0) {
  AccountSlot s;
  s.ID = id;
  s.Provider = "codex";
  s.ConfigDir = std::string("/h/slots/") + id;
  s.EnvName = "CODEX_HOME";
  s.FiveHourRemaining = five;
  s.WeeklyRemaining = weekly;
  return s;
}

TEST(AccountPool, BuildRefusesBadSlots) {
  auto dir = [](const char* id, const char* d) {
    AccountSlot s = S(id);
    s.ConfigDir = d;
    return s;
  };
  struct Case {
    std::vector<AccountSlot> slots;
    const char* msg;
  } cases[] = {
      {{dir("a", "")}, "cliagent: account id and config dir are required"},
      {{dir("a", "./")}, "cliagent: account id and config dir are required"},
      {{dir("", "/x")}, "cliagent: account id and config dir are required"},
      {{dir("a", "/x/y/"), dir("b", "/x/./y")}, "cliagent: config dir collision between a and b"},
      // Case-insensitive volumes: one folder for both.
      {{dir("Work", "/h/slots/Work"), dir("work", "/h/slots/work")},
       "cliagent: config dir collision between Work and work"},
      {{dir("a", "/x"), dir("a", "/y")}, "cliagent: duplicate account a"},
  };
  for (const auto& c : cases) {
    auto p = AccountPool::New(c.slots);
    ASSERT_FALSE(p) << c.msg;
    EXPECT_EQ(p.error().message(), c.msg);
  }
  EXPECT_EQ(CleanPath("/a//b/../c/."), "/a/c");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("a/../.."), "..");
}

TEST(AccountRouter, Strategies) {
  testing::FakeClock clock;
  struct Case {
    const char* strategy;
    const char* pinned;
    std::vector<AccountSlot> slots;
    std::vector<const char*> cooling;
    const char* want;      // slot id, or nullptr on error
    const char* err = "";  // error text when want is nullptr
  } cases[] = {
      {"failover", "", {S("A"), S("B")}, {}, "A"},
      {"failover", "", {S("A"), S("B")}, {"A"}, "B"},
      {"most_quota", "", {S("A", 80, 10), S("B", 80, 40), S("C", 60, 90)}, {}, "B"},
      {"most_quota", "", {S("B", 80, 40), S("A", 80, 40)}, {}, "A"},
      {"pinned", "B", {S("A"), S("B")}, {}, "B"},
      {"pinned", "B", {S("A"), S("B")}, {"B"}, nullptr, "cliagent: no healthy account"},
      {"pinned", "Z", {S("A")}, {}, nullptr, "cliagent: unknown account"},
      {"pinned", "", {S("A")}, {}, nullptr, "cliagent: unknown account"},
      {"", "", {S("A"), S("B")}, {}, "A"},
      {"bogus", "", {S("A")}, {}, nullptr, "cliagent: unknown strategy \"bogus\""},
      {"bogus", "", {S("A")}, {"A"}, nullptr, "cliagent: no healthy account"},
  };
  for (const auto& c : cases) {
    auto pool = AccountPool::New(c.slots, clock.fn());
    ASSERT_TRUE(pool);
    for (const char* id : c.cooling) ASSERT_TRUE((*pool)->MarkRateLimited(id, std::chrono::seconds(30)));
    AccountRouter r{*pool, c.strategy, c.pinned};
    auto got = r.Pick();
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.strategy;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.strategy << ": " << got.error().message();
      EXPECT_EQ(got->ID, c.want) << c.strategy;
    }
  }
  EXPECT_FALSE(AccountRouter{}.Pick());
}

TEST(AccountRouter, RoundRobinAndCooldownNeverShortens) {
  testing::FakeClock clock;
  auto pool = *AccountPool::New({S("A"), S("B"), S("C")}, clock.fn());
  AccountRouter r{pool, "round_robin", ""};
  std::string seq;
  for (int i = 0; i < 4; ++i) seq += r.Pick()->ID;
  EXPECT_EQ(seq, "ABCA");

  ASSERT_TRUE(pool->MarkRateLimited("A", std::chrono::seconds(90)));
  ASSERT_TRUE(pool->MarkRateLimited("A", std::chrono::seconds(30)));
  AccountRouter f{pool, "failover", ""};
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(f.Pick()->ID, "B");
  clock.Advance(std::chrono::seconds(30));  // exactly at the end: healthy again
  EXPECT_EQ(f.Pick()->ID, "A");
  EXPECT_TRUE(IsExactly(pool->MarkRateLimited("A", std::chrono::seconds(-1)).error(), kNegativeCooldown));
  EXPECT_TRUE(IsExactly(pool->MarkRateLimited("Z", std::chrono::seconds(1)).error(), kUnknownAccount));
  ASSERT_TRUE(pool->MarkExhausted("A"));
  EXPECT_EQ(f.Pick()->ID, "B");
}

TEST(AccountPool, Environ) {
  AccountSlot s = S("a");
  s.Provider = "claude";
  s.EnvName = "CLAUDE_CONFIG_DIR";
  s.ExtraEnv = {{"Z_VAR", "z"}, {"A_VAR", "a"}, {"BAD=NAME", "x"}};
  auto pool = *AccountPool::New({s});
  auto env = pool->Environ("a", {"CLAUDE_CONFIG_DIR=/old", "A_VAR=old", "PATH=/bin"});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (base::Environment{"PATH=/bin", "CLAUDE_CONFIG_DIR=/h/slots/a", "A_VAR=a",
                                     "Z_VAR=z"}));
  EXPECT_TRUE(Is(pool->Environ("nope", {}).error(), kUnknownAccount));
}

TEST(RateLimitError, TextAndIdentity) {
  EXPECT_EQ(RateLimitError{}.ToError().message(), "cliagent: 429 rate limited");
  auto e = RateLimitError{503, std::chrono::seconds(1)}.ToError();
  EXPECT_EQ(e.message(), "cliagent: 503 rate limited");
  EXPECT_TRUE(Is(e, kRateLimited));
}

}  // namespace
}  // namespace orv::accounts
