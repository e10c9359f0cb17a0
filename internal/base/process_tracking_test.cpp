// Tracked children: whatever session or group their descendants move to,
// none outlives the stop, the end of the loop or a later start. Survivors
// are looked for among every process on the machine (/proc), by a command
// line unique to the test, never by group.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/codec.h"

namespace orv::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sleep length no other process on the machine has: "600.<digits>".
std::string UniqueSleep() {
  static std::atomic<int> n{0};
  return "600." + std::to_string(::getpid()) + std::to_string(++n);
}

// A /proc entry, empty when unreadable: the process may end while it is
// read, and the read then fails.
std::string ReadProc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Live (not zombie) processes on the machine whose command line holds word
// as one of its arguments.
std::vector<pid_t> Live(const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadProc(e.path().string() + "/cmdline");
    if (cmd.empty()) continue;
    std::string stat = ReadProc(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    std::stringstream parts(cmd);
    for (std::string arg; std::getline(parts, arg, '\0');) {
      if (arg == word) {
        out.push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
    }
  }
  return out;
}

// Waits until n processes with word run (the script has started them).
bool WaitLive(const std::string& word, std::size_t n, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (Live(word).size() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool WaitGone(const std::string& word, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    ReapOrphans();
    if (Live(word).empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void KillAll(const std::string& word) {
  for (pid_t p : Live(word)) ::kill(p, SIGKILL);
  WaitGone(word);
}

// Starts three processes that leave the tool's group: a setsid one, a
// double-forked one (its parent gone at once) and one that ignores the
// hang-up; then prints "ready" and waits.
std::string EscapingScript(const std::string& len) {
  return "setsid sleep " + len + " </dev/null >/dev/null 2>&1 &\n"
         "( sleep " + len + " </dev/null >/dev/null 2>&1 & ) \n"
         "nohup sleep " + len + " </dev/null >/dev/null 2>&1 &\n"
         "echo ready\n"
         "exec sleep " + len + "\n";
}

enum class Mode { kMarker, kCgroup };

class Tracking : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    EndProcessTracking();
    TrackingOptions o;
    o.cgroup = GetParam() == Mode::kCgroup;
    auto r = SetUpProcessTracking(o);
    ASSERT_TRUE(r) << r.error().message();
    if (GetParam() == Mode::kCgroup && r->cgroup.empty()) {
      GTEST_SKIP() << "no cgroup v2 folder of our own here";
    }
    if (GetParam() == Mode::kMarker) {
      ASSERT_TRUE(r->cgroup.empty());
    }
    cgroup_ = r->cgroup;
    marker_ = r->marker;
  }
  void TearDown() override {
    EndProcessTracking();
    if (!cgroup_.empty()) {
      for (const auto& e : fs::directory_iterator(cgroup_)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("orv-" + marker_.substr(8)))
            << e.path() << " stays behind";
      }
    }
  }

  std::unique_ptr<Process> StartEscaping(const std::string& len) {
    ProcessOptions po;
    po.argv = {"sh", "-c", EscapingScript(len)};
    po.env = ChildEnvironment(CurrentEnvironment());
    po.new_process_group = true;
    po.track_descendants = true;
    auto p = Process::Start(std::move(po));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  std::string cgroup_, marker_;
};

// Every way a tracked child's work ends: its loop stopped by the context or
// the time-out, its loop ending on the child's own exit, the Process let go,
// Terminate.
TEST_P(Tracking, NoDescendantOutlivesTheChild) {
  enum class End { kCancel, kTimeout, kOwnExit, kDestroy, kTerminate };
  for (End end : {End::kCancel, End::kTimeout, End::kOwnExit, End::kDestroy, End::kTerminate}) {
    SCOPED_TRACE(static_cast<int>(end));
    const std::string len = UniqueSleep();
    auto p = StartEscaping(len);
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitLive(len, 4)) << "the script did not start its sleeps";
    switch (end) {
      case End::kCancel:
      case End::kTimeout: {
        Context ctx;
        PumpOptions o;
        o.kill_group_always = true;
        if (end == End::kCancel) {
          o.ctx = ctx;
          ctx.Cancel();
        } else {
          o.timeout = 20ms;
        }
        Pump pump(*p, std::move(o));
        PumpResult r = pump.Run();
        EXPECT_TRUE(r.cancelled || r.timed_out);
        break;
      }
      case End::kOwnExit: {
        // The child itself ends; what it started must go with it.
        ::kill(p->pid(), SIGKILL);
        Pump pump(*p, PumpOptions{});
        pump.Run();
        break;
      }
      case End::kDestroy:
        p.reset();
        break;
      case End::kTerminate:
        p->Terminate(50ms);
        p->KillDescendants();
        p->Wait();
        break;
    }
    EXPECT_TRUE(WaitGone(len)) << Live(len).size() << " processes survived";
    KillAll(len);
  }
}

// Two tracked children: stopping one leaves the other's work alone.
TEST_P(Tracking, KillsOnlyItsOwnChildsWork) {
  const std::string a = UniqueSleep(), b = UniqueSleep();
  auto pa = StartEscaping(a);
  auto pb = StartEscaping(b);
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(WaitLive(a, 4) && WaitLive(b, 4));
  pa.reset();
  EXPECT_TRUE(WaitGone(a));
  // b's four stay (or come: a setsid that forks is counted twice for a
  // moment, so the first count may have been reached early).
  EXPECT_TRUE(WaitLive(b, 4));
  pb.reset();
  EXPECT_TRUE(WaitGone(b));
}

INSTANTIATE_TEST_SUITE_P(Modes, Tracking, ::testing::Values(Mode::kMarker, Mode::kCgroup),
                         [](const auto& info) { return info.param == Mode::kMarker ? "Marker" : "Cgroup"; });

// A start with the record of an earlier process ends what that one left
// running (whatever it carries as the job value), and nothing else: not a
// process without the marker, not one with another node's marker.
TEST(TrackingStart, EndsWhatAnEarlierProcessLeftAndNothingElse) {
  EndProcessTracking();
  const fs::path dir = fs::temp_directory_path() / ("orv-track-" + Hex(RandomBytes(6)));
  ASSERT_TRUE(MakeAll(dir, 0700));
  const std::string old_marker = "ORV_JOB_" + Hex(RandomBytes(8));
  const std::string other_marker = "ORV_JOB_" + Hex(RandomBytes(8));
  const std::string state = (dir / "procs.json").string();
  ASSERT_TRUE(Write0600(state, "{\"cgroup\":\"\",\"marker\":\"" + old_marker + "\"}"));

  const std::string left = UniqueSleep(), other = UniqueSleep(), plain = UniqueSleep();
  auto spawn = [](const std::string& script, const std::string& var) {
    RunOptions o;
    o.process.argv = {"sh", "-c", script};
    o.process.env = ChildEnvironment(CurrentEnvironment(), var.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                                       : std::vector<std::pair<std::string, std::string>>{{var, "1f"}});
    auto r = orv::base::Run(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
  };
  // Detached from this process as a killed node's work is: setsid and a
  // double fork, the starting shell gone.
  spawn("setsid sleep " + left + " </dev/null >/dev/null 2>&1 & ( sleep " + left + " </dev/null >/dev/null 2>&1 & )",
        old_marker);
  spawn("setsid sleep " + other + " </dev/null >/dev/null 2>&1 &", other_marker);
  spawn("setsid sleep " + plain + " </dev/null >/dev/null 2>&1 &", "");
  ASSERT_TRUE(WaitLive(left, 2) && WaitLive(other, 1) && WaitLive(plain, 1));

  TrackingOptions o;
  o.state_file = state;
  auto r = SetUpProcessTracking(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->marker, old_marker) << "the recorded marker is kept";
  EXPECT_GE(r->ended_leftovers, 2);
  EXPECT_TRUE(WaitGone(left));
  EXPECT_EQ(Live(other).size(), 1u);
  EXPECT_EQ(Live(plain).size(), 1u);
  // The record names this start's marker (and cgroup) for the next one.
  auto text = ReadFile(state);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(old_marker), std::string::npos);
  if (!r->cgroup.empty()) {
    EXPECT_NE(text->find(r->cgroup), std::string::npos);
  }

  KillAll(other);
  KillAll(plain);
  EndProcessTracking();
  fs::remove_all(dir);
}

// As subreaper the node adopts orphans and reaps them once they exit, while
// the exit status of every child a Process owns still reaches its owner.
TEST(TrackingReaper, ReapsOrphansAndNeverAnOwnedChild) {
  ASSERT_TRUE(SetUpProcessTracking(TrackingOptions{.state_file = {}, .subreaper = true, .cgroup = false}));
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop.load()) ReapOrphans();
  });
  // Owned children with a known status, started and waited for while the
  // reaper runs flat out.
  for (int i = 0; i < 40; ++i) {
    RunOptions o;
    o.process.argv = {"sh", "-c", "exit 7"};
    o.process.env = {"PATH=/usr/bin:/bin"};
    auto r = orv::base::Run(std::move(o));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 7) << "run " << i;
  }
  stop.store(true);
  reaper.join();

  // An orphan: its parent ends at once, it ends a little later and is then
  // ours to reap.
  // Its pid goes through a file: the parent's output may be read to its end
  // before the orphan has written anything.
  const fs::path dir = fs::temp_directory_path() / ("orv-reaper-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path pid_file = dir / "pid";
  RunOptions o;
  o.process.argv = {"sh", "-c", "sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 0.1' \"$0\" &",
                    pid_file.string()};
  o.process.env = {"PATH=/usr/bin:/bin"};
  auto r = orv::base::Run(std::move(o));
  ASSERT_TRUE(r);
  pid_t orphan = 0;
  const auto until = Clock::now() + 10s;
  while (orphan == 0 && Clock::now() < until) {
    std::ifstream in(pid_file);
    if (!(in >> orphan)) {
      orphan = 0;
      std::this_thread::sleep_for(5ms);
    }
  }
  fs::remove_all(dir);
  ASSERT_GT(orphan, 0) << "the orphan never wrote its pid";
  bool gone = false;
  while (!gone && Clock::now() < until) {
    ReapOrphans();
    gone = !fs::exists("/proc/" + std::to_string(orphan));
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone) << "the orphan stays a zombie";
}

}  // namespace
}  // namespace orv::base
