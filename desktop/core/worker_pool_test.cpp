#include "desktop/core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace orv::desktop {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, StopWaitsForRunningWorkAndDropsQueuedWork) {
  WorkerPool pool(1, "test");
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Post([&] {
    entered.set_value();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ran++;
  }));
  entered.get_future().wait();
  // Queued behind the running job: dropped by Stop.
  ASSERT_TRUE(pool.Post([&] { ran += 100; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);  // Stop has cleared the queue by then
    release = true;
  });
  pool.Stop();
  releaser.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(pool.Post([&] { ran += 1000; }));
  pool.Stop();  // again: nothing to do
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, AThrowingJobLeavesThePoolWorking) {
  WorkerPool pool(1, "test");
  ASSERT_TRUE(pool.Post([] { throw std::runtime_error("job failed"); }));
  std::promise<int> next;
  ASSERT_TRUE(pool.Post([&] { next.set_value(7); }));
  auto f = next.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

}  // namespace
}  // namespace orv::desktop
