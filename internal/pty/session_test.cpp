#include "internal/pty/session.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/testing.h"
#include "internal/base/thread.h"
#include "pkg/orvproto/errors.h"

namespace orv::pty {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;

// Reads with key until the collected output satisfies pred or 10 s pass.
std::string ReadUntil(Session& s, std::string_view key, const std::function<bool(const std::string&)>& pred) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    got += s.ReadCursor(key);
    if (pred(got)) return got;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

auto Has(std::string_view want) {
  return [w = std::string(want)](const std::string& s) { return s.find(w) != std::string::npos; };
}

bool GroupAlive(int pgid) { return ::kill(-pgid, 0) == 0; }

TEST(Session, OpenRefusesInOrder) {
  TempDir dir;
  const std::string nul("a\0b", 3);
  struct Case {
    std::string name;
    std::string root, wd;
    std::vector<std::string> argv;
    int cols, rows;
    const base::Sentinel* want;
  } cases[] = {
      {"no argv", dir.path(), "", {}, 0, 0, &kArgvRequired},
      {"empty element", dir.path(), "", {"sh", ""}, 80, 24, &kArgvRequired},
      {"NUL element", dir.path(), "", {nul}, 80, 24, &kArgvRequired},
      {"cols 0", dir.path(), "", {"sh"}, 0, 24, &kInvalidSize},
      {"rows 513", dir.path(), "", {"sh"}, 80, 513, &kInvalidSize},
      {"blank root", "  ", "", {"sh"}, 80, 24, &orvproto::kWorkdirEscapesRoot},
      {"outside root", dir.path(), "/", {"sh"}, 80, 24, &orvproto::kWorkdirEscapesRoot},
      {"missing program", dir.path(), "", {"orv-no-such-program"}, 80, 24, &base::kNotFoundOnPath},
  };
  for (const auto& c : cases) {
    auto s = Session::Open(c.root, c.wd, c.argv, c.cols, c.rows, false);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(base::Is(s.error(), *c.want)) << c.name << ": " << s.error().message();
  }
  auto blank = Session::Open("  ", "", {"sh"}, 80, 24, false);
  EXPECT_EQ(blank.error().message(), "orvproto: workdir escapes root");
}

// A shell on the terminal: input reaches it, output reaches every reader key
// independently, the working folder is the root and secrets are not passed.
TEST(Session, ShellEchoReadersAndEnvironment) {
  TempDir dir;
  ::setenv("ORV_VAULT_KEY", "vault-secret", 1);
  ::setenv("ORV_HUB_SESSION", "hub-secret", 1);
  ::setenv("ORV_RELAY_TICKET", "relay-secret", 1);
  ::setenv("LOCAL_TOKEN", "local-secret", 1);
  auto s = Session::Open(dir.path(), " ", {"/bin/sh"}, 80, 24, false);
  ::unsetenv("ORV_VAULT_KEY");
  ::unsetenv("ORV_HUB_SESSION");
  ::unsetenv("ORV_RELAY_TICKET");
  ::unsetenv("LOCAL_TOKEN");
  ASSERT_TRUE(s) << s.error().message();
  auto& sess = **s;
  ASSERT_TRUE(sess.Write("echo hi-$((40+2)); pwd; env | grep -c -e -secret; tty\n"));
  std::string a = ReadUntil(sess, "", Has("/dev/"));
  EXPECT_NE(a.find("hi-42"), std::string::npos) << a;
  EXPECT_NE(a.find(dir.path()), std::string::npos) << a;
  EXPECT_NE(a.find("\r\n0\r\n"), std::string::npos) << a;
  // "" and "local" share one cursor (nothing read is read again; the shell's
  // next prompt may follow); another key starts from the beginning.
  EXPECT_EQ(sess.ReadCursor("local").find("hi-42"), std::string::npos);
  std::string b = ReadUntil(sess, "dev-1", Has("/dev/"));
  EXPECT_NE(b.find("hi-42"), std::string::npos);
  EXPECT_EQ(sess.ReadCursor("dev-1").find("hi-42"), std::string::npos);
  // The terminal type is set for full-screen programs.
  ASSERT_TRUE(sess.Write("echo term=$TERM\n"));
  EXPECT_NE(ReadUntil(sess, "local", Has("term=xterm")).find("term=xterm"), std::string::npos);
  const int pid = sess.Pid();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sess.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_FALSE(GroupAlive(pid));
}

TEST(Session, ResizeIsVisibleToTheCommand) {
  TempDir dir;
  auto s = Session::Open(dir.path(), "", {"/bin/sh"}, 80, 24, false);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Write("stty size\n"));
  EXPECT_NE(ReadUntil(**s, "k", Has("24 80")).find("24 80"), std::string::npos);
  ASSERT_TRUE((*s)->Resize(132, 50));
  ASSERT_TRUE((*s)->Write("stty size\n"));
  EXPECT_NE(ReadUntil(**s, "k", Has("50 132")).find("50 132"), std::string::npos);
  for (auto [c, r] : {std::pair{0, 10}, {10, 513}}) {
    auto bad = (*s)->Resize(c, r);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::IsExactly(bad.error(), kInvalidSize));
  }
}

// An interactive shell runs each job in its own group: SIGINT must reach the
// foreground job, not only the shell.
TEST(Session, InterruptReachesForegroundJob) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "no bash";
  TempDir dir;
  auto s = Session::Open(dir.path(), "", {"/bin/bash", "--norc", "--noprofile", "-i"}, 80, 24, false);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Write("sleep 60; echo after-$((2+3))\n"));
  // Wait until the sleep holds the foreground, then interrupt it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool sleeping = false;
  while (!sleeping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    sleeping = std::system(("pgrep -s " + std::to_string((*s)->Pid()) + " -x sleep >/dev/null").c_str()) == 0;
  }
  ASSERT_TRUE(sleeping);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*s)->Signal("int"));
  ASSERT_TRUE((*s)->Write("echo done-$((3+4))\n"));
  std::string out = ReadUntil(**s, "k", Has("done-7"));
  EXPECT_NE(out.find("done-7"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST(Session, SignalNamesAndExit) {
  TempDir dir;
  auto s = Session::Open(dir.path(), "", {"sh", "-c", "printf last-words; sleep 30"}, 80, 24, false);
  ASSERT_TRUE(s) << s.error().message();
  std::atomic<bool> called{false};
  (*s)->OnDone([&] { called = true; });
  for (const char* bad : {"USR1", "9", "", "SIGSIGINT", "sigquit"}) {
    auto r = (*s)->Signal(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::IsExactly(r.error(), kUnknownSignal)) << bad;
  }
  EXPECT_NE(ReadUntil(**s, "k", Has("last-words")).find("last-words"), std::string::npos);
  ASSERT_TRUE((*s)->Signal("sIgTeRm"));
  ASSERT_TRUE((*s)->WaitDone(5s));
  // The callback runs on the session's thread just after the end is marked.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!called.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called.load());
  // After the exit: unknown names are still refused first, then "closed".
  EXPECT_TRUE(base::IsExactly((*s)->Signal("bogus").error(), kUnknownSignal));
  EXPECT_TRUE(base::IsExactly((*s)->Signal("HUP").error(), kClosed));
  // The output stays readable.
  EXPECT_NE((*s)->ReadCursor("late").find("last-words"), std::string::npos);
  // A callback set after the end runs at once.
  bool late = false;
  (*s)->OnDone([&] { late = true; });
  EXPECT_TRUE(late);
}

// A command that ignores hang-up and termination is killed with its group
// within the close bound; a second Close returns at once.
TEST(Session, CloseKillsStubbornGroup) {
  TempDir dir;
  auto s = Session::Open(dir.path(), "",
                         {"sh", "-c", "trap '' HUP TERM; sleep 60 & while :; do sleep 1; done"}, 80, 24,
                         false);
  ASSERT_TRUE(s) << s.error().message();
  const int pid = (*s)->Pid();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(GroupAlive(pid));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE((*s)->Done());
  // Killed children are reaped by init; give it a moment.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (GroupAlive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(GroupAlive(pid));
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(base::IsExactly((*s)->Write("x").error(), kClosed));
}

TEST(Session, HumanTakeoverAndBlockedWriterWokenByClose) {
  TempDir dir;
  auto h = Session::Open(dir.path(), "", {"cat"}, 80, 24, true);
  ASSERT_TRUE(h) << h.error().message();
  auto r = (*h)->Write("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsExactly(r.error(), kHumanTakeover));
  (*h)->SetHumanTakeover(false);
  EXPECT_TRUE((*h)->Write("x"));

  // A command that never reads (in raw mode, where a full input queue holds
  // the writer back instead of dropping bytes): the writer waits until Close
  // wakes it.
  auto s = Session::Open(dir.path(), "", {"sh", "-c", "stty raw -echo; echo ready; exec sleep 60"}, 80, 24,
                         false);
  ASSERT_TRUE(s) << s.error().message();
  for (int i = 0; i < 500 && (*s)->ReadCursor("probe").find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::atomic<bool> returned{false};
  base::Result<std::size_t> wr = std::size_t{0};
  std::thread writer([&] {
    wr = (*s)->Write(std::string(1 << 20, 'y'));
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Close());
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  ASSERT_FALSE(wr);
  EXPECT_TRUE(base::Is(wr.error(), kClosed));
}

int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Each open terminal costs one thread of the node at most: its child-process
// loop reads the output and sees the exit.
// Children of this process, alive or not yet reaped.
int ChildCount() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::FILE* f = std::fopen((task.path() / "children").c_str(), "r");
    if (f == nullptr) continue;
    int pid = 0;
    while (std::fscanf(f, "%d", &pid) == 1) ++n;
    std::fclose(f);
  }
  return n;
}

TEST(Session, OpenWithoutAThreadLeavesNoCommandBehind) {
  if (!std::filesystem::exists("/proc/self/task/" + std::to_string(::getpid()) + "/children")) {
    GTEST_SKIP() << "no /proc children lists";
  }
  TempDir dir;
  const int before = ChildCount();
  {
    base::ThreadStartFault no_threads;
    auto s = Session::Open(dir.path(), "", {"sleep", "30"}, 80, 24, false);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::kNoThread)) << s.error().message();
  }
  // The command was killed and reaped before Open returned.
  EXPECT_EQ(ChildCount(), before);
  auto again = Session::Open(dir.path(), "", {"cat"}, 80, 24, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->Close());
}

TEST(Session, OneThreadPerTerminal) {
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc";
  TempDir dir;
  {
    // One terminal first, so that threads a runtime starts once (a
    // sanitizer's background thread) are already there when counting.
    auto warm = Session::Open(dir.path(), "", {"cat"}, 80, 24, false);
    ASSERT_TRUE(warm) << warm.error().message();
    EXPECT_TRUE((*warm)->Close());
  }
  const int before = ThreadCount();
  std::vector<std::shared_ptr<Session>> open;
  for (int i = 0; i < 6; ++i) {
    auto s = Session::Open(dir.path(), "", {"cat"}, 80, 24, false);
    ASSERT_TRUE(s) << s.error().message();
    open.push_back(*s);
  }
  const int per = (ThreadCount() - before) / 6;
  std::printf("threads per terminal: %d\n", per);
  EXPECT_LE(ThreadCount() - before, 6);
  for (auto& s : open) EXPECT_TRUE(s->Close());
  open.clear();
  EXPECT_EQ(ThreadCount(), before);
}

TEST(Session, FloodKeepsNewestRingAndCountsTrims) {
  TempDir dir;
  auto s = Session::Open(dir.path(), "", {"sh", "-c", "head -c 600000 /dev/zero | tr '\\0' z"}, 80, 24,
                         false);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->WaitDone(10s));
  // The reader may still be draining the terminal: wait for quiet.
  for (int quiet = 0; quiet < 20;) {
    quiet = (*s)->ReadCursor("probe").empty() ? quiet + 1 : 0;
    std::this_thread::sleep_for(10ms);
  }
  std::string got = (*s)->ReadCursor("k");
  EXPECT_EQ(got.size(), Ring::kCapacity);
  EXPECT_EQ(got, std::string(Ring::kCapacity, 'z'));
  EXPECT_GE((*s)->Dropped(), 1u);
  // A limited read moves the cursor by what it returned only.
  EXPECT_EQ((*s)->ReadCursor("m", 1000).size(), 1000u);
  EXPECT_EQ((*s)->ReadCursor("m").size(), Ring::kCapacity - 1000);
}

}  // namespace
}  // namespace orv::pty
