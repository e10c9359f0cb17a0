/*
 * Runs the cancellation tree through polling, blocking waits, callbacks and timers, and checks
 * that each way of ending gives the right cause. State is shared through copied handles, so a test
 * can cancel in one thread and observe in another. Callbacks capture test locals by reference, so
 * a test cancels, joins or waits for them before those locals go away. Timing checks use wide
 * upper bounds, so that a slow machine does not fail them.
 */
#include "internal/base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace orv::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();
  Context copy = child;  // copies share the state
  EXPECT_FALSE(root.Done());
  // A Result is true on success, so a live context yields true here and a finished one false.
  EXPECT_TRUE(root.Err());
  EXPECT_FALSE(root.Deadline().has_value());

  copy.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_FALSE(grandchild.Err());
  EXPECT_TRUE(IsExactly(grandchild.Err().error(), kCanceled));
  EXPECT_FALSE(grandchild.DeadlineExceeded());

  // A child of a cancelled context starts cancelled.
  Context late = child.WithCancel();
  // WithCancel registers on a parent that is already done, so OnCancel runs the propagating
  // callback at once and the child is finished before it is returned.
  EXPECT_TRUE(late.Done());
  // WaitFor tests done before the time limit, so even a zero timeout reports true.
  EXPECT_TRUE(late.WaitFor(0ms));

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  root.Cancel();  // idempotent
}

TEST(Context, DeadlinesNeedNoTimer) {
  Context root;
  // No callback is registered on t, so Watch arms no timer for it and only polling can finish it.
  Context t = root.WithTimeout(30ms);
  ASSERT_TRUE(t.Deadline().has_value());
  EXPECT_FALSE(t.Done());
  // Done notices the deadline by itself.
  while (!t.Done()) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(t.DeadlineExceeded());
  EXPECT_TRUE(IsExactly(t.Err().error(), kDeadlineExceeded));
  EXPECT_FALSE(root.Done());

  // A child never outlives its parent's deadline and reports it as its own cause.
  Context parent = root.WithDeadline(Clock::now() + 500ms);
  Context later = parent.WithTimeout(1h);
  Context sooner = parent.WithTimeout(1ms);
  // WithDeadline keeps the earlier time: one hour loses to the inherited 500 ms, which is copied
  // unchanged and so compares equal.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  EXPECT_TRUE(later.WaitFor(10s));  // returns at the parent's deadline
  EXPECT_TRUE(later.DeadlineExceeded());
  EXPECT_TRUE(parent.DeadlineExceeded());

  // A deadline already past: done at once.
  EXPECT_TRUE(root.WithDeadline(Clock::now() - 1s).Done());
}

TEST(Context, ParentCancelCauseReachesChildWithDeadline) {
  Context parent;
  Context child = parent.WithTimeout(1h);
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  // The child takes its cause from the parent's by_deadline flag, false here, and not from having
  // a deadline itself.
  EXPECT_FALSE(child.DeadlineExceeded());
  EXPECT_TRUE(IsExactly(child.Err().error(), kCanceled));
}

TEST(Context, WaitForWakesOnCancelAndTimesOut) {
  Context c = Context::Background().WithCancel();
  auto t0 = Clock::now();
  EXPECT_FALSE(c.WaitFor(20ms));
  // WaitFor takes its start after t0 and returns false only once the full 20 ms have passed, so
  // this lower bound is exact.
  EXPECT_GE(Clock::now() - t0, 20ms);

  std::thread canceller([c] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  t0 = Clock::now();
  EXPECT_TRUE(c.WaitFor(30s));
  // Far below the 30 s limit, so the wait must have been ended by the notification.
  EXPECT_LT(Clock::now() - t0, 10s);
  canceller.join();
}

TEST(Context, OnCancelRunsOnceOutsideTheLock) {
  Context c = Context::Background().WithCancel();
  int runs = 0;
  bool saw_done = false;
  int removed_runs = 0;
  c.OnCancel([&] {
    ++runs;
    saw_done = c.Done();                   // would deadlock if the lock were held
    c.OnCancel([&] { ++runs; });           // already cancelled: runs at once
    c.Cancel();                            // no recursion
  });
  int id = c.OnCancel([&] { ++removed_runs; });
  c.RemoveOnCancel(id);
  c.RemoveOnCancel(12345);  // unknown ids are ignored
  c.Cancel();
  c.Cancel();
  // One run from the outer callback and one from the nested registration; the second Cancel finds
  // the state done and runs nothing.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(saw_done);
  EXPECT_EQ(removed_runs, 0);

  int now = 0;
  c.OnCancel([&] { ++now; });
  EXPECT_EQ(now, 1);
}

TEST(Context, DeadlineFiresCallbacksWithoutPolling) {
  Context root;
  Context t = root.WithTimeout(20ms);
  std::promise<bool> fired;
  // Registering the callback is what arms the timer. The promise keeps its value, so firing before
  // get_future would lose nothing.
  t.OnCancel([&] { fired.set_value(true); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(t.DeadlineExceeded());

  // Through a parent's deadline as well.
  Context parent = root.WithTimeout(20ms);
  Context child = parent.WithCancel();
  std::promise<void> child_fired;
  child.OnCancel([&] { child_fired.set_value(); });
  ASSERT_EQ(child_fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(child.DeadlineExceeded());
}

TEST(Context, RemoveWaitsForARunningCallback) {
  Context c;
  std::atomic<bool> started{false}, finished{false};
  int id = c.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([c] { c.Cancel(); });
  while (!started) std::this_thread::yield();
  // The callback has already left the map, so the id is not found; the wait rests on the firing
  // flag and on this being a different thread.
  c.RemoveOnCancel(id);
  EXPECT_TRUE(finished.load()) << "RemoveOnCancel returned while the callback ran";
  canceller.join();
}

TEST(Context, RemovingACallbackThatOwnsTheLastReferenceToAChild) {
  Context parent;
  Context child = parent.WithCancel();
  int id = parent.OnCancel([child] { child.Cancel(); });
  child = Context();          // the callback now holds the child's state alone
  // Destroying the child's state locks the parent's mutex to unregister itself, so the callback
  // must be destroyed after that mutex is released.
  parent.RemoveOnCancel(id);  // dropping it must not deadlock on the parent
  parent.Cancel();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ConcurrentUse) {
  Context root;
  std::atomic<int> fired{0};
  std::vector<std::thread> ts;
  std::vector<Context> kids;
  for (int i = 0; i < 200; ++i) {
    kids.push_back(root.WithCancel());
    kids.back().OnCancel([&] { ++fired; });
  }
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Context k = root.WithTimeout(1h);  // children made and dropped while others cancel
        k.OnCancel([] {});
        // Thread t cancels kids t, t+50, t+100 and t+150, 16 in total across the four threads,
        // racing with the root's cancel.
        if (i % 50 == t) kids[static_cast<std::size_t>(i)].Cancel();
        (void)k.Done();
      }
    });
  }
  ts.emplace_back([&] { root.Cancel(); });
  for (auto& t : ts) t.join();
  // Whichever cancel reaches a kid first runs its callback and the other finds it done, so the
  // count is exact after the joins.
  EXPECT_EQ(fired.load(), 200);
  for (auto& k : kids) EXPECT_TRUE(k.Done());
}

}  // namespace
}  // namespace orv::base
