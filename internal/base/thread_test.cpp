#include "internal/base/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "internal/base/cancel.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(StartThread, RunsOrFailsAsAValue) {
  std::atomic<int> ran{0};
  {
    auto t = StartThread("probe", [&] { ran.fetch_add(1); });
    ASSERT_TRUE(t) << t.error().message();
    t->join();
  }
  EXPECT_EQ(ran.load(), 1);

  // One start allowed, then every start fails with what it was for, and the
  // function is never run.
  ThreadStartFault fault(1);
  auto first = StartThread("first", [&] { ran.fetch_add(1); });
  ASSERT_TRUE(first);
  first->join();
  auto refused = StartThread("terminal closer", [&] { ran.fetch_add(100); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kNoThread));
  EXPECT_NE(refused.error().message().find("terminal closer"), std::string::npos) << refused.error().message();
  EXPECT_EQ(ran.load(), 2);
}

TEST(StartThread, ThreadIsNamedByWhatItIsFor) {
  // The kernel keeps 15 bytes of a name: longer ones are cut, not refused.
  for (const std::string what : {"probe", "database checkpointer"}) {
    std::string seen;
    auto t = StartThread(what, [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen = name;
    });
    ASSERT_TRUE(t) << t.error().message();
    t->join();
    EXPECT_EQ(seen, what.substr(0, 15));
  }
}

TEST(StartThread, DeadlinesHoldWithoutAWatcherThread) {
  // Under the fault a deadline context is still made, and its deadline
  // still holds for a caller that polls or waits.
  ThreadStartFault fault;
  Context c = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(c.DeadlineExceeded());
}

}  // namespace
}  // namespace orv::base
