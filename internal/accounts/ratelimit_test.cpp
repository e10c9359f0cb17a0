/*
 * Pins down how rate-limit headers are read and what they do to a stored slot. The header tests
 * call the parsers directly with a fixed noon, while the fixture tests send whole header tables
 * through UpdateFromHeaders to slot c1 and read the result back through List. They check the slot
 * in memory and, where saving matters, the vault file or a second service opened on it. Values
 * that give nothing usable must leave both untouched, and so must a save that fails.
 */
#include "internal/accounts/ratelimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>

#include "internal/accounts/service.h"
#include "internal/accounts/testutil_test.h"

namespace orv::accounts {
namespace {
using testing::At;

using std::chrono::seconds;


// The table holds the same header under two spellings, which std::map keeps as separate keys in
// byte order, so RETRY-AFTER is met before retry-after.
TEST(RateLimitHeaders, HeaderLookup) {
  HeaderTable h{{"retry-after", {"  ", "9"}},
                {"RETRY-AFTER", {" 7 "}},
                {"x-ratelimit-limit", {"50"}},
                {"X-Ratelimit-Limit-Requests", {""}}};
  EXPECT_EQ(HeaderGetCI(h, {"Retry-After"}), "7");  // a blank value counts as absent
  // The first name is missing and the second has just an empty value, so the lookup must go on to
  // the third name instead of stopping at the second.
  EXPECT_EQ(HeaderGetCI(h, {"anthropic-ratelimit-requests-limit", "x-ratelimit-limit-requests",
                            "x-ratelimit-limit"}),
            "50");
  EXPECT_EQ(HeaderGetCI(h, {"other"}), "");
  // Retry-After sorts first here, so an answer of 2 proves that the exact spelling is tried before
  // the search that ignores case.
  HeaderTable exact{{"Retry-After", {"1"}}, {"retry-after", {"2"}}};
  EXPECT_EQ(HeaderGetCI(exact, {"retry-after"}), "2");
}

TEST(RateLimitHeaders, RetryAfter) {
  const auto now = At("2025-06-01T12:00:00Z");
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  };
  // Fractions round up, so 1.2 gives 2 and one microsecond ahead gives 1. Waits beyond 604800
  // seconds (7 days) are cut to that figure, not refused. An offset is applied before comparing:
  // 14:02 at +0200 is 12:02 UTC, 120 seconds after now.
  const std::vector<Case> cases = {
      {"120", 120},
      {" +1.2 ", 2},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"10000000", 604800},
      {"604800", 604800},
      {"Sun, 01 Jun 2025 12:01:00 GMT", 60},
      {"Sun, 01 Jun 2025 12:01:00 PST", 60},  // any word zone reads as UTC
      {"Sun, 01 Jun 2025 14:02:00 +0200", 120},
      {"Sun, 01 Jun 2025 11:00:00 GMT", std::nullopt},  // past
      {"Fri, 31 Dec 9999 23:59:59 GMT", 604800},
      {"2025-06-01T12:00:30Z", 30},
      {"2025-06-01T12:00:00Z", std::nullopt},
      {"2025-06-01T12:00:00.000001Z", 1},
      // Dates outside the nanosecond clock's years: far ahead caps, far back is past.
      {"2300-01-01T00:00:00Z", 604800},
      {"9999-12-31T23:59:59Z", 604800},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"Sat, 01 Jan 1600 00:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 0001 00:00:00 GMT", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseRetryAfter(c.value, now);
    // Presence is compared first and ends the test on a mismatch, so c.want is dereferenced just
    // when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->count(), *c.want) << c.value;
    }
  }
}

TEST(RateLimitHeaders, ResetValues) {
  const auto now = At("2025-06-01T12:00:00Z");
  struct Case {
    std::string value;
    std::string want;
  };
  // The far bound is 3650 days: 315360000 seconds and 87600h both land on it and pass, while
  // 87601h gives nothing. A large number can also be a Unix time: 1748782800 is 3600 seconds after
  // now, hence 13:00. A reset equal to now is accepted, an earlier one is not. The half second of
  // 1500ms is dropped in the output.
  const std::vector<Case> cases = {
      {"1.5h", "2025-06-01T13:30:00Z"},
      {"1m30s", "2025-06-01T12:01:30Z"},
      {"1500ms", "2025-06-01T12:00:01Z"},
      {"30", "2025-06-01T12:00:30Z"},
      {"0", "2025-06-01T12:00:00Z"},
      {"-5s", ""},
      {"500000000", ""},
      {"315360000", "2035-05-30T12:00:00Z"},
      {"1748782800", "2025-06-01T13:00:00Z"},
      {std::to_string(1748779200 + 11 * 366 * 86400), ""},
      {"2025-06-01T14:00:00+02:00", "2025-06-01T12:00:00Z"},
      {"2040-01-01T00:00:00Z", ""},
      {"2300-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59Z", ""},
      {"1600-01-01T00:00:00Z", ""},
      {"0001-01-01T00:00:00Z", ""},
      {"87600h", "2035-05-30T12:00:00Z"},
      {"87601h", ""},
      {"9999999999999999999h", ""},
      {"h", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseResetHeader(c.value, now), c.want) << c.value;
}

// Gives each test an open service with one slot, c1. A failed assertion in SetUp is fatal, so the
// test body does not then run with a null s.
class UpdateFromHeadersTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    s = OpenOK();
    AddOptions o;
    o.ID = "c1";
    o.Provider = "claude";
    o.Secret = "s";
    ASSERT_TRUE(s->AddWithOptions(o));
  }
  // Returns a fresh copy on each call, so a test must call it again after an update. ADD_FAILURE
  // is used because the ASSERT macros need a function that returns void.
  Public Slot() {
    for (auto& p : s->List()) {
      if (p.ID == "c1") return p;
    }
    ADD_FAILURE() << "slot missing";
    return {};
  }
  // The pointer leads into p.Quotas, so p must outlive it. A call on a temporary Slot() is good
  // just within that full expression, and a longer use needs a copy of the window.
  const QuotaWindow* Window(const Public& p, std::string_view kind) {
    for (const auto& q : p.Quotas) {
      if (q.Kind == kind) return &q;
    }
    return nullptr;
  }
  std::unique_ptr<Service> s;
};

TEST_F(UpdateFromHeadersTest, RetryAfterCoolsTheSlotDown) {
  ASSERT_TRUE(s->UpdateFromHeaders("c1", {{"Retry-After", {"120"}}}));
  auto p = Slot();
  EXPECT_EQ(p.Status, "cooldown");
  EXPECT_EQ(p.CooldownUntil, "2025-06-01T12:02:00Z");
  EXPECT_EQ(p.ProbeSource, "header_429");
  // The change is saved: a fresh service reads it back.
  auto again = OpenOK();
  EXPECT_EQ(again->List()[0].CooldownUntil, "2025-06-01T12:02:00Z");
}

TEST_F(UpdateFromHeadersTest, UtilisationWindows) {
  // A utilisation is a fraction: 0.42 becomes 42 used and 58 remaining, and 1.7 is capped at 100.
  // The full weekly window alone makes the slot exhausted, although the five-hour window has 58
  // percent left.
  ASSERT_TRUE(s->UpdateFromHeaders(
      "c1", {{"anthropic-ratelimit-unified-5h-utilization", {"0.42"}},
             {"anthropic-ratelimit-unified-5h-reset", {"1.5h"}},
             {"Anthropic-Ratelimit-Unified-7d-Utilization", {"1.7"}}}));
  auto p = Slot();
  const QuotaWindow* five = Window(p, "rolling_5h");
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(five->Used, 42);
  EXPECT_EQ(five->RemainingPct, 58);
  EXPECT_EQ(five->ResetsAt, "2025-06-01T13:30:00Z");
  const QuotaWindow* week = Window(p, "weekly");
  ASSERT_NE(week, nullptr);
  EXPECT_EQ(week->Used, 100);
  EXPECT_EQ(week->RemainingPct, 0);
  EXPECT_EQ(p.ProbeSource, "header_429");
  EXPECT_EQ(p.Status, "exhausted");
}

TEST_F(UpdateFromHeadersTest, RequestHeadersTakeTheFiveHourWindow) {
  ASSERT_TRUE(s->UpdateFromHeaders("c1", {{"x-ratelimit-limit-requests", {"50"}},
                                          {"x-ratelimit-remaining-requests", {"0"}}}));
  auto p = Slot();
  const QuotaWindow* five = Window(p, "rolling_5h");
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(five->Unit, "requests");
  EXPECT_EQ(five->Label, "5h Window");
  EXPECT_EQ(five->Used, 50);
  EXPECT_EQ(five->Limit, 50);
  EXPECT_EQ(five->RemainingPct, 0);
  EXPECT_EQ(p.Status, "exhausted");
  EXPECT_EQ(p.ProbeSource, "header_429");
}

TEST_F(UpdateFromHeadersTest, TokenWindowOnlyWhenTighter) {
  // The unified window has 80 percent left and the tokens 90, so the percentage window stays. With
  // 500 of 1000 tokens left, 50 is below 80 and the token window takes its place.
  HeaderTable h{{"anthropic-ratelimit-unified-5h-utilization", {"0.2"}},
                {"anthropic-ratelimit-tokens-limit", {"1000"}},
                {"anthropic-ratelimit-tokens-remaining", {"900"}}};
  ASSERT_TRUE(s->UpdateFromHeaders("c1", h));
  EXPECT_EQ(Window(Slot(), "rolling_5h")->Unit, "pct");
  EXPECT_EQ(Slot().ProbeSource, "auto_probe");
  h["anthropic-ratelimit-tokens-remaining"] = {"500"};
  ASSERT_TRUE(s->UpdateFromHeaders("c1", h));
  auto five = *Window(Slot(), "rolling_5h");
  EXPECT_EQ(five.Unit, "tokens");
  EXPECT_EQ(five.Label, "Token Window");
  EXPECT_EQ(five.RemainingPct, 50);
  EXPECT_EQ(five.Used, 500);
}

TEST_F(UpdateFromHeadersTest, NothingUsableChangesNothing) {
  const std::string before = ReadText("vault.json");
  const Public slot = Slot();
  // Each of these tables must succeed without a change: no headers, an unrelated one, a zero wait,
  // a fraction that is not a number, and a limit of zero, from which no percentage can be worked
  // out.
  for (const HeaderTable& h : std::vector<HeaderTable>{
           {}, {{"x-other", {"1"}}}, {{"Retry-After", {"0"}}},
           {{"anthropic-ratelimit-unified-5h-utilization", {"lots"}}},
           {{"x-ratelimit-limit", {"0"}}, {"x-ratelimit-remaining", {"0"}}}}) {
    ASSERT_TRUE(s->UpdateFromHeaders("c1", h));
  }
  EXPECT_EQ(ReadText("vault.json"), before);
  EXPECT_EQ(Slot(), slot);
  EXPECT_EQ(s->UpdateFromHeaders("../x", {}).error().message(), "accounts: invalid slot id");
  EXPECT_TRUE(base::IsExactly(s->UpdateFromHeaders("zz", {{"Retry-After", {"5"}}}).error(),
                              kUnknownAccount));
}

TEST_F(UpdateFromHeadersTest, FailedSaveRestoresSlotAndCooldown) {
  const Public slot = Slot();
  const std::string file = ReadText("vault.json");
  // Writes past a few bytes fail (also for root): the vault cannot be saved.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the file size limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write returns an error that the service can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the handler are restored, so a failed
  // assertion cannot return early and leave later tests unable to write files.
  auto r = s->UpdateFromHeaders("c1", {{"Retry-After", {"300"}}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(Slot(), slot);
  EXPECT_EQ(ReadText("vault.json"), file);
  EXPECT_EQ(Slot().Status, "active");  // the in-memory cooldown was removed again
}

}  // namespace
}  // namespace orv::accounts
