#include "desktop/core/bounded_command.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing.h"

namespace orv::desktop {
namespace {
using base::testing::FileText;
using base::testing::ProcessGone;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHalted = "Computer-Use halted: Emergency Stop is active";
constexpr std::string_view kHaltedMid = "Computer-Use halted mid-operation: Emergency Stop triggered";

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (ProcessGone(pid)) return true;
  }
  return ProcessGone(pid);
}

std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(std::stoi(l));
  }
  return out;
}

// Fake tools as shell scripts at absolute paths, a private temporary folder
// (TMPDIR) that must be empty again after every call, and a fresh halt flag.
class BoundedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "no temporary file is left";
  }

  std::string Tool(const std::string& name, const std::string& body) {
    const std::string path = tools_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  std::string Scratch(const std::string& name) const { return tools_ / name; }

  base::Result<std::string> Run(const std::string& tool, std::vector<std::string> args = {}) {
    return run_bounded_command(tool, args, halt_);
  }

  base::testing::TempDir tools_{"orv-cu-tools"};
  base::testing::TempDir tmp_{"orv-cu-tmp"};
  std::optional<std::string> old_tmpdir_;
  HaltHandle halt_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(BoundedCommand, ResultsAndErrorTexts) {
  const std::string echo = Tool("echo", "printf '%s|' \"$@\"; printf ' \\n'");
  auto r = Run(echo, {"-e x", "", "$HOME", "a b"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "-e x||$HOME|a b| \n") << "arguments as given, output untrimmed";

  const std::string fail = Tool("fail", "printf '  boom\\n  \\n' >&2; exit 1");
  r = Run(fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fail + " exited with exit status: 1: boom");

  const std::string quiet = Tool("quiet", "exit 4");
  r = Run(quiet);
  EXPECT_EQ(r.error().message(), quiet + " exited with exit status: 4: ");

  const std::string killed = Tool("killed", "kill -TERM $$");
  r = Run(killed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), killed + " exited with signal: 15 (SIGTERM): ");

  // Invalid UTF-8 comes back as U+FFFD.
  const std::string bad = Tool("bad", "printf 'a\\377b\\342\\202c'");
  r = Run(bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");

  // Standard input is the null device; the environment is the shell's.
  ::setenv("ORV_CU_TEST_VAR", "seen", 1);
  const std::string probe = Tool("probe", "read line; echo \"read=$? var=$ORV_CU_TEST_VAR\"");
  r = Run(probe);
  ::unsetenv("ORV_CU_TEST_VAR");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "read=1 var=seen\n");

  // Only an absolute path; a missing program names the system's reason.
  r = Run("sh", {"-c", "echo no"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed spawning sh: program path is not absolute");
  r = Run("./tools/echo");
  EXPECT_EQ(r.error().message(), "failed spawning ./tools/echo: program path is not absolute");
  r = Run("/nonexistent/orv-tool");
  EXPECT_EQ(r.error().message(), "failed spawning /nonexistent/orv-tool: No such file or directory");
  const std::string plain = Scratch("not-executable");
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  r = Run(plain);
  EXPECT_EQ(r.error().message(), "failed spawning " + plain + ": Permission denied");
}

TEST_F(BoundedCommand, HaltBeforeTheStartRunsNothing) {
  const std::string marker = Scratch("ran");
  const std::string tool = Tool("touch", "touch '" + marker + "'");
  halt_->store(true);
  auto r = Run(tool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kHalted);
  EXPECT_FALSE(base::Is(r.error(), kHaltedAfterExit));
  std::this_thread::sleep_for(50ms);  // a started tool would have touched it by now
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(check_emergency_stop(halt_).error().message(), kHalted);
  halt_->store(false);
  EXPECT_TRUE(check_emergency_stop(halt_));
  EXPECT_TRUE(check_emergency_stop(nullptr));
}

TEST_F(BoundedCommand, HaltOneSecondInKillsAndReapsAtOnce) {
  // The tool and a grandchild both record themselves, then wait.
  const std::string pids = Scratch("pids");
  const std::string tool = Tool("hang", "echo $$ >> '" + pids + "'; sleep 30 & echo $! >> '" + pids + "'; wait");
  auto frame = TempFileGuard::create_secure("orv-cu-frame", "jpg");
  ASSERT_TRUE(frame);
  std::atomic<int64_t> raised{0};
  std::thread raiser([&] {
    std::this_thread::sleep_for(1s);
    raised = Clock::now().time_since_epoch().count();
    halt_->store(true);
  });
  auto r = Run(tool, {frame->path()});
  const auto returned = Clock::now();
  raiser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kHaltedMid);
  EXPECT_LT(returned - Clock::time_point(Clock::duration(raised.load())), 100ms);
  const auto p = Pids(FileText(pids));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(ProcessGone(p[0])) << "the tool was reaped before the call returned";
  EXPECT_TRUE(GoneWithin(p[1], 2s)) << "its grandchild was killed with it";
}

TEST_F(BoundedCommand, HangTimesOutAfterThreeSeconds) {
  const std::string pids = Scratch("pids");
  const std::string tool = Tool("hang", "echo $$ >> '" + pids + "'; sleep 30 & echo $! >> '" + pids + "'; wait");
  const auto t0 = Clock::now();
  auto r = Run(tool);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), tool + " timed out after 3s");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms);
  const auto p = Pids(FileText(pids));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(ProcessGone(p[0]));
  EXPECT_TRUE(GoneWithin(p[1], 2s));
}

TEST_F(BoundedCommand, FloodsAndHeldPipes) {
  // 20 MB on each pipe at once: both drained while the tool runs, the
  // first 256 KiB of stdout kept.
  const std::string flood =
      Tool("flood", "head -c 20000000 /dev/zero | tr '\\0' o & head -c 20000000 /dev/zero | tr '\\0' e >&2; wait");
  auto t0 = Clock::now();
  auto r = Run(flood);
  ASSERT_TRUE(r) << r.error().message().substr(0, 300);
  EXPECT_EQ(*r, std::string(kBoundedStdoutCap, 'o'));
  EXPECT_LT(Clock::now() - t0, 3s);

  // Huge stderr of a failing tool: only its first 16 KiB reach the message.
  const std::string loud = Tool("loud", "head -c 10000000 /dev/zero | tr '\\0' e >&2; exit 3");
  r = Run(loud);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), loud + " exited with exit status: 3: " + std::string(kBoundedStderrCap, 'e'));

  // A grandchild that keeps both pipes open neither hangs the call nor
  // outlives it.
  const std::string holder = Tool("holder", "sleep 30 & echo $!; echo started >&2; exit 0");
  t0 = Clock::now();
  r = Run(holder);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(Clock::now() - t0, 2s);
  const auto p = Pids(*r);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(GoneWithin(p[0], 2s));
}

// The tool raises the halt itself (through a signal to this process) just
// before it exits 0: whichever check sees it, the call fails as halted and
// its output is dropped; never a success. A signal reaches this process some
// time after `kill` returns (later still under a thread sanitizer, which
// defers handlers), so the handler leaves a mark and the tool exits only once
// it is there: the halt is raised before the exit, as the case says.
std::atomic<bool>* g_halt_for_signal = nullptr;
const char* g_halt_mark = nullptr;
void RaiseHalt(int) {
  if (g_halt_for_signal != nullptr) g_halt_for_signal->store(true);
  if (g_halt_mark != nullptr) {
    const int fd = ::open(g_halt_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(BoundedCommand, HaltRaisedAsTheToolExits) {
  const std::string mark = Scratch("halt-seen");
  struct sigaction sa{}, old{};
  sa.sa_handler = RaiseHalt;
  sigemptyset(&sa.sa_mask);
  g_halt_for_signal = halt_.get();
  g_halt_mark = mark.c_str();
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  const std::string tool = Tool("stop-then-exit",
                                "echo typed; kill -USR1 $PPID\n"
                                "i=0; while [ ! -e '" + mark + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                "exit 0");
  auto r = Run(tool);
  ::sigaction(SIGUSR1, &old, nullptr);
  g_halt_for_signal = nullptr;
  g_halt_mark = nullptr;
  ASSERT_FALSE(r);
  if (base::Is(r.error(), kHaltedAfterExit)) {
    EXPECT_EQ(r.error().message(), kHalted);
  } else {
    EXPECT_EQ(r.error().message(), kHaltedMid);
  }
}

TEST_F(BoundedCommand, ConcurrentCallsAreIndependent) {
  const std::string tool = Tool("id", "echo \"$1\"");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto r = run_bounded_command(tool, std::vector<std::string>{std::to_string(i)}, halt_);
      if (r && *r == std::to_string(i) + "\n") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
}

TEST(LossyUtf8, MaximalInvalidSequencesBecomeOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                    // a cut sequence: one replacement
      {"\xE2\x82" "a", r + "a"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                // overlong lead, then a lone continuation
      {"\xED\xA0\x80", r + r + r},        // a surrogate is never valid
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x80\x80", r + r},
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(LossyUtf8(c.in), c.want);
}

TEST_F(BoundedCommand, TempFileGuard) {
  std::set<std::string> names;
  {
    std::vector<TempFileGuard> guards;
    const mode_t old_mask = ::umask(0);
    for (int i = 0; i < 20; ++i) {
      auto g = TempFileGuard::create_secure("orv-cu-frame", "jpg");
      ASSERT_TRUE(g) << g.error().message();
      guards.push_back(std::move(*g));
    }
    ::umask(old_mask);
    for (const auto& g : guards) {
      const fs::path p = g.path();
      EXPECT_EQ(p.parent_path(), fs::path(tmp_.path()));
      EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("orv-cu-frame-[0-9a-f]{24}\\.jpg")))
          << p.filename();
      struct stat st{};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "private whatever the umask";
      EXPECT_EQ(st.st_size, 0);
      names.insert(g.path());
    }
    EXPECT_EQ(names.size(), 20u);
    // A move hands the file over; the moved-from guard removes nothing.
    TempFileGuard moved = std::move(guards.back());
    guards.pop_back();
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  for (const auto& n : names) EXPECT_FALSE(fs::exists(n));

  // A temporary folder that cannot take the file: the creation error.
  ::setenv("TMPDIR", Scratch("missing-folder").c_str(), 1);
  auto g = TempFileGuard::create_secure("orv-cu-frame", "jpg");
  ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with("failed creating secure temp file: ")) << g.error().message();
}

TEST(NowUnixMs, FollowsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t now = now_unix_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LE(now, static_cast<uint64_t>(after));
}

}  // namespace
}  // namespace orv::desktop
