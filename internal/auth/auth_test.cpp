/*
 * Checks the local caller's permissions and the life of live entries: when a closer is filed,
 * replaced, dropped or run. The closers are lambdas that bump counters, so the counts show which
 * of them ran. Each LiveTest case builds its own Live, so no revoked mark carries over to the next
 * case.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/auth/caller.h"
#include "internal/auth/live.h"
#include "pkg/orvproto/errors.h"

namespace orv::auth {
namespace {

TEST(CallerTest, LocalCallerHoldsEverything) {
  Caller c = LocalCaller();
  EXPECT_EQ(c.DeviceID, "local");
  EXPECT_TRUE(c.Local);
  // Vector equality also checks the order, so a reordered AllPermissions fails here.
  EXPECT_EQ(c.Permissions, (std::vector<std::string>{"workspace.read", "workspace.write", "pty", "git.diff",
                                                     "tunnel", "bot.share", "board.write"}));
  for (const auto& p : c.Permissions) EXPECT_TRUE(c.Allows(p)) << p;
}

TEST(CallerTest, MissingPermissionIsDenied) {
  Caller c{"dev", {"workspace.read"}, false};
  EXPECT_TRUE(c.Allows("workspace.read"));
  auto r = c.Allows("pty");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), orvproto::kPermissionDenied));
  EXPECT_EQ(r.error().message(), "orvproto: permission denied: missing pty");
}

TEST(LiveTest, RegisterIgnoresEmptyPartsAndReplacesSameKey) {
  Live live;
  int first = 0, second = 0;
  live.Register("", "pty:1", [&] { ++first; });
  live.Register("dev", "", [&] { ++first; });
  live.Register("dev", "pty:1", nullptr);
  EXPECT_EQ(live.Count("dev"), 0u);
  live.Register("dev", "pty:1", [&] { ++first; });
  live.Register("dev", "pty:1", [&] { ++second; });
  // The second closer takes the first one's place, so one entry remains; the replaced closer is
  // dropped without being run.
  EXPECT_EQ(live.Count("dev"), 1u);
  live.CloseDevice("dev");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(LiveTest, UnregisterNeverCloses) {
  Live live;
  int closed = 0;
  live.Register("dev", "tunnel:a", [&] { ++closed; });
  live.Unregister("dev", "tunnel:a");
  live.Unregister("dev", "tunnel:a");
  live.Unregister("other", "x");
  EXPECT_EQ(live.Count("dev"), 0u);
  live.CloseDevice("dev");
  EXPECT_EQ(closed, 0);
}

// Closers run without the lock: one that unregisters itself and registers
// another device's entry must not deadlock.
TEST(LiveTest, CloseDeviceClosesAllOutsideTheLock) {
  Live live;
  int closed = 0;
  for (const char* key : {"pty:1", "tunnel:2", "extws:3"}) {
    std::string k = key;
    // k is captured by value because the closer runs after the loop variable is gone.
    live.Register("dev", k, [&, k] {
      ++closed;
      live.Unregister("dev", k);
      live.Register("other", k, [] {});
    });
  }
  // Adding 100 makes a stray run stand out: closed would be 103, not 3.
  live.Register("keep", "pty:9", [&] { closed += 100; });
  live.CloseDevice("dev");
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(live.Count("dev"), 0u);
  EXPECT_EQ(live.Count("other"), 3u);
  EXPECT_EQ(live.Count("keep"), 1u);
}

// A resource registered after the revocation is closed at once, until the
// device is admitted again.
TEST(LiveTest, RevokedDeviceEntriesAreClosedOnRegister) {
  Live live;
  // The device has no entries yet; the call still marks it revoked.
  live.CloseDevice("dev");
  int closed = 0;
  live.Register("dev", "pty:late", [&] { ++closed; });
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(live.Count("dev"), 0u);
  live.Readmit("dev");
  live.Register("dev", "pty:new", [&] { ++closed; });
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(live.Count("dev"), 1u);
}

TEST(LiveTest, ConcurrentRegisterAndRevokeLeavesNothingOpen) {
  Live live;
  // Closers can run on either thread: in Register once the mark is set, or in CloseDevice for
  // entries filed before it. Either way each of the 2000 closers runs once.
  std::atomic<int> opened{0}, closed{0};
  std::thread t([&] {
    for (int i = 0; i < 2000; ++i) {
      ++opened;
      live.Register("dev", "pty:" + std::to_string(i), [&] { ++closed; });
    }
  });
  live.CloseDevice("dev");
  t.join();
  live.CloseDevice("dev");
  EXPECT_EQ(opened.load(), closed.load());
}

}  // namespace
}  // namespace orv::auth
