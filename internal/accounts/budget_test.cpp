#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/accounts/service.h"
#include "internal/accounts/testutil_test.h"

namespace orv::accounts {
namespace {

using base::Is;
using base::IsExactly;

class BudgetTest : public testing::ServiceTest {
 protected:
  std::unique_ptr<Service> WithLimits(int64_t daily, int64_t run) {
    auto o = Opts();
    o.daily_max = daily;
    o.run_max = run;
    return OpenOK(o);
  }
};

TEST_F(BudgetTest, RoomCountsReservationsAndReachingALimitIsAllowed) {
  auto s = WithLimits(100, 0);
  ASSERT_TRUE(s->RecordAndCheck("", 99));
  auto release = s->Reserve("r1", 1);
  ASSERT_TRUE(release);
  EXPECT_TRUE(s->Room("r1", 0));
  auto r = s->Reserve("r2", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kAccountBudgetExceeded));
  EXPECT_EQ(r.error().message(), "accounts: budget exceeded: daily");
  (*release)();
  (*release)();  // only the first call counts
  EXPECT_TRUE(s->Reserve("r2", 1));
  EXPECT_FALSE(s->Reserve("r3", 1));
  EXPECT_TRUE(IsExactly(s->Reserve("r", -1).error(), kNegativeReservation));
  EXPECT_TRUE(IsExactly(s->RecordAndCheck("r", -1).error(), kNegativeCost));
  EXPECT_TRUE(IsExactly(s->Room("r", -1).error(), kNegativeCost));
}

TEST_F(BudgetTest, RecordAndCheckRecordsThenFails) {
  auto s = WithLimits(0, 10);
  ASSERT_TRUE(s->RecordAndCheck("run", 8));
  auto r = s->RecordAndCheck("run", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accounts: budget exceeded: run");
  EXPECT_EQ(*s->RunCents("run"), 13);
  EXPECT_EQ(*s->DailyCents(), 13);
  EXPECT_EQ(ReadText("spend.json"), "{\"day\":\"daily-2025-06-01\",\"cents\":13}\n");
  // A run id equal to the day key is counted once.
  (void)s->RecordAndCheck("daily-2025-06-01", 2);
  EXPECT_EQ(*s->DailyCents(), 15);
  EXPECT_EQ(s->BudgetLimits(), std::make_pair(int64_t{0}, int64_t{10}));
}

TEST_F(BudgetTest, UnlimitedStillRecords) {
  auto s = WithLimits(-5, 0);
  ASSERT_TRUE(s->Reserve("r", 1'000'000));
  ASSERT_TRUE(s->RecordAndCheck("r", 1'000'000));
  ASSERT_TRUE(s->Room("r", INT64_MAX));
  ASSERT_TRUE(s->Charge("r", 5));
  EXPECT_EQ(*s->DailyCents(), 1'000'005);
  EXPECT_EQ(ReadText("spend.json"), "{\"day\":\"daily-2025-06-01\",\"cents\":1000005}\n");
}

TEST_F(BudgetTest, SpendSurvivesARestartTheSameDayOnly) {
  WriteText("spend.json", "{\"day\":\"daily-2025-05-31\",\"cents\":500}\n");
  {
    auto s = WithLimits(0, 0);
    EXPECT_EQ(*s->DailyCents(), 0);
    ASSERT_TRUE(s->RecordAndCheck("r", 7));
  }
  EXPECT_EQ(ReadText("spend.json"), "{\"day\":\"daily-2025-06-01\",\"cents\":7}\n");
  EXPECT_EQ(*WithLimits(0, 0)->DailyCents(), 7);
  WriteText("spend.json", "{\"day\":\"daily-2025-06-01\",\"cents\":1.5}");
  auto bad = Service::Open(Opts());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kSpendDecode));
}

TEST_F(BudgetTest, SeedRunSpendRaisesOnly) {
  auto s = WithLimits(0, 0);
  ASSERT_TRUE(s->RecordAndCheck("r", 450));
  ASSERT_TRUE(s->SeedRunSpend("r", 300));
  EXPECT_EQ(*s->RunCents("r"), 450);
  ASSERT_TRUE(s->SeedRunSpend("r", 600));
  EXPECT_EQ(*s->RunCents("r"), 600);
  EXPECT_EQ(*s->DailyCents(), 450);
  ASSERT_TRUE(s->SeedRunSpend("  ", 600));
  EXPECT_EQ(*s->RunCents("  "), 0);
}

TEST_F(BudgetTest, ReservationBelongsToItsDay) {
  clock.Set("2025-06-01T23:59:59Z");
  auto s = WithLimits(10, 0);
  auto release = s->Reserve("r", 10);
  ASSERT_TRUE(release);
  EXPECT_FALSE(s->Reserve("r", 1));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(s->Reserve("r", 10));  // a new day, a new budget
  EXPECT_FALSE(s->Reserve("r", 1));
  (*release)();                      // frees yesterday's entry, not today's
  EXPECT_FALSE(s->Reserve("r", 1));
  ASSERT_TRUE(s->RecordAndCheck("r", 1));
  EXPECT_EQ(ReadText("spend.json"), "{\"day\":\"daily-2025-06-02\",\"cents\":1}\n");
}

TEST_F(BudgetTest, ChargeHoldsLimitsUnderConcurrency) {
  auto s = WithLimits(60, 25);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string run = "run" + std::to_string(t % 2);
      for (int i = 0; i < 20; ++i) {
        auto r = s->Charge(run, 1);
        if (r) {
          ++ok;
        } else {
          EXPECT_TRUE(Is(r.error(), kAccountBudgetExceeded)) << r.error().message();
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 50);  // two runs of 25 each, under the daily 60
  EXPECT_EQ(*s->RunCents("run0"), 25);
  EXPECT_EQ(*s->RunCents("run1"), 25);
  EXPECT_EQ(*s->DailyCents(), 50);
}

TEST_F(BudgetTest, ReservationsHoldLimitsUnderConcurrency) {
  auto s = WithLimits(100, 0);
  std::mutex mu;
  std::vector<ReleaseFunc> held;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto r = s->Reserve("r", 1);
        if (r) {
          std::lock_guard l(mu);
          held.push_back(*r);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.size(), 100u);
  EXPECT_FALSE(s->Reserve("x", 1));
  // Releases from many threads, each twice, free exactly what was reserved.
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < held.size(); i += 2) held[i]();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(s->Reserve("x", 100));
  EXPECT_FALSE(s->Reserve("x", 1));
}

}  // namespace
}  // namespace orv::accounts
