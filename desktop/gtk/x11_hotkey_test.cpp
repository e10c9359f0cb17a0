// The global emergency-stop hotkey on a private Xvfb display, with keys sent
// by xdotool through the XTEST extension (which honours grabs as a real
// keyboard does).
#include "desktop/gtk/x11_hotkey.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"

namespace orv::desktop::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class X11HotkeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrepareX11Threads();
    base::ProcessOptions po;
    po.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"};
    po.env = base::CurrentEnvironment();
    auto x = base::Process::Start(std::move(po));
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = x->release();
    std::string out;
    const auto deadline = Clock::now() + 30s;
    while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{xvfb_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(xvfb_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(out.find('\n'), std::string::npos) << "Xvfb gave no display number";
    display_ = ":" + out.substr(0, out.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (xvfb_ != nullptr) {
      xvfb_->Terminate(2000ms);
      xvfb_->Wait();
      delete xvfb_;
      xvfb_ = nullptr;
    }
  }

  // Runs xdotool with args on the test display.
  static void Xdotool(const std::vector<std::string>& args) {
    base::RunOptions ro;
    ro.process.argv = {"xdotool"};
    for (const auto& a : args) ro.process.argv.push_back(a);
    ro.process.env = base::CurrentEnvironment();
    ro.timeout = 10s;
    auto r = base::Run(std::move(ro));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exit_code, 0);
  }

  // Waits until count reaches want (or the limit passes); its value.
  static int WaitCount(const std::atomic<int>& count, int want, std::chrono::milliseconds limit = 5s) {
    for (auto until = Clock::now() + limit; Clock::now() < until && count.load() < want;) {
      std::this_thread::sleep_for(5ms);
    }
    return count.load();
  }

  static inline base::Process* xvfb_ = nullptr;
  static inline std::string display_;
};

TEST_F(X11HotkeyTest, OnePressPerChordOnlyTheChord) {
  std::atomic<int> presses{0};
  X11Hotkey hotkey;
  auto started = hotkey.Start([&] { presses.fetch_add(1); });
  ASSERT_TRUE(started) << started.error().message();

  Xdotool({"key", "ctrl+shift+Escape"});
  EXPECT_EQ(WaitCount(presses, 1), 1);
  // Other chords are not the stop: each is followed by the real one, so the
  // count shows nothing came in between.
  for (const char* other : {"shift+Escape", "ctrl+Escape", "Escape", "ctrl+shift+alt+Escape", "super+shift+Escape"}) {
    SCOPED_TRACE(other);
    const int before = presses.load();
    Xdotool({"key", other});
    Xdotool({"key", "ctrl+shift+Escape"});
    EXPECT_EQ(WaitCount(presses, before + 1), before + 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(presses.load(), before + 1);
  }
  // Held down with auto-repeat: one press until the keys are released.
  const int before_hold = presses.load();
  Xdotool({"keydown", "ctrl+shift+Escape"});
  std::this_thread::sleep_for(900ms);
  Xdotool({"keyup", "ctrl+shift+Escape"});
  Xdotool({"key", "ctrl+shift+Escape"});
  EXPECT_EQ(WaitCount(presses, before_hold + 2), before_hold + 2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(presses.load(), before_hold + 2);
  // With Num Lock on (a modifier to X) it still works.
  const int before_lock = presses.load();
  Xdotool({"key", "Num_Lock"});
  Xdotool({"key", "ctrl+shift+Escape"});
  Xdotool({"key", "Num_Lock"});
  EXPECT_EQ(WaitCount(presses, before_lock + 1), before_lock + 1);

  // Stopped: the grab is gone and the thread with it.
  hotkey.Stop();
  const int after_stop = presses.load();
  Xdotool({"key", "ctrl+shift+Escape"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(presses.load(), after_stop);
}

TEST_F(X11HotkeyTest, TakenOrNoDisplayFailsCleanly) {
  std::atomic<int> first{0}, second{0};
  X11Hotkey a, b;
  ASSERT_TRUE(a.Start([&] { first.fetch_add(1); }));
  auto taken = b.Start([&] { second.fetch_add(1); });
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with(
      "failed to register emergency-stop hotkey: the combination is taken by another application"))
      << taken.error().message();
  // The holder still works.
  Xdotool({"key", "ctrl+shift+Escape"});
  EXPECT_EQ(WaitCount(first, 1), 1);
  EXPECT_EQ(second.load(), 0);
  a.Stop();

  const std::string saved = display_;
  ::unsetenv("DISPLAY");
  X11Hotkey c;
  auto none = c.Start([] {});
  ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to register emergency-stop hotkey: no X display (DISPLAY is not set)");
  EXPECT_TRUE(X11DisplayAvailable());
}

}  // namespace
}  // namespace orv::desktop::gtk
