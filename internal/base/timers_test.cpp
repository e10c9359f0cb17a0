#include "internal/base/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "internal/base/thread.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;
using Clock = Timers::Clock;

// Polls cond until it holds or 10 s pass.
template <class F>
bool Eventually(F cond) {
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

TEST(Timers, RunDueTimersInTimeOrderAndNeverACancelledOrOrphanedOne) {
  Timers timers;
  std::mutex mu;
  std::vector<int> order;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lk(mu);
      order.push_back(n);
    };
  };
  const auto now = Clock::now();
  auto owner = std::make_shared<int>(0);
  timers.At(now - 1s, note(0));  // already due
  // Far enough apart that a slow setting-up (a sanitizer, a loaded machine)
  // still arms every one before the first is due.
  timers.At(now + 300ms, note(3));
  timers.At(now + 100ms, note(1));
  const Timers::Id dropped = timers.At(now + 150ms, note(99));
  timers.At(now + 200ms, note(98), std::weak_ptr<const void>(owner));
  timers.At(now + 200ms, note(2), std::weak_ptr<const void>(std::make_shared<int>(0)));  // owner gone at once
  timers.Cancel(dropped);
  owner.reset();
  ASSERT_TRUE(Eventually([&] { return timers.Armed() == 0; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return order.size() >= 3;
  }));
  std::this_thread::sleep_for(20ms);  // nothing else may come
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

TEST(Timers, CancelWaitsForACallbackThatIsRunning) {
  Timers timers;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  const Timers::Id id = timers.At(Clock::now(), [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release = true;
  });
  timers.Cancel(id);
  EXPECT_TRUE(finished.load());  // Cancel returned only after the callback
  releaser.join();
}

TEST(Timers, WithoutAThreadTimersStayArmedAndTheNextOneStartsIt) {
  Timers timers;
  std::atomic<int> ran{0};
  {
    ThreadStartFault fault;
    timers.At(Clock::now(), [&] { ran.fetch_add(1); });
    EXPECT_FALSE(timers.Start());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(timers.Armed(), 1u);
  }
  timers.At(Clock::now(), [&] { ran.fetch_add(1); });
  EXPECT_TRUE(Eventually([&] { return ran.load() == 2; }));
}

TEST(Timers, ACallbackThatThrowsLeavesTheOthersRunning) {
  Timers timers;
  std::atomic<bool> ran{false};
  const auto now = Clock::now();
  timers.At(now, [] { throw std::runtime_error("bug"); });
  timers.At(now + 5ms, [&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace orv::base
