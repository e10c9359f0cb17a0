#include "internal/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orv::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Environment kPathOnly = {"PATH=/usr/bin:/bin"};

RunOptions Shell(std::string script) {
  RunOptions o;
  o.process.argv = {"sh", "-c", std::move(script)};
  o.process.env = kPathOnly;
  return o;
}

RunResult MustRun(RunOptions o) {
  auto r = orv::base::Run(std::move(o));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : RunResult{};
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Whether pid is gone (or only a zombie, when no init reaps orphans here).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return Gone(pid);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orv-proc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  void Executable(const fs::path& p, unsigned mode = 0755) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\necho " << p.filename().string() << "\n";
    fs::permissions(p, static_cast<fs::perms>(mode));
  }

 private:
  fs::path path_;
};

TEST(Environment, Helpers) {
  Environment env = {"A=1", "B=2", "A=3", "AB=4", "EMPTY="};
  EXPECT_EQ(GetVar(env, "A"), "3");  // the last entry wins, as for the child
  EXPECT_EQ(GetVar(env, "EMPTY"), "");
  EXPECT_EQ(GetVar(env, "C"), std::nullopt);
  EXPECT_EQ(GetVar(env, "AB"), "4");
  EXPECT_EQ(WithoutVars(env, {"A", "EMPTY"}), (Environment{"B=2", "AB=4"}));
  SetVar(env, "A", "x=y");
  EXPECT_EQ(env, (Environment{"A=x=y", "B=2", "AB=4", "EMPTY="}));
  SetVar(env, "NEW", "");
  EXPECT_EQ(env.back(), "NEW=");
  ::setenv("ORV_PROCESS_TEST_VAR", "v1", 1);
  EXPECT_EQ(GetVar(CurrentEnvironment(), "ORV_PROCESS_TEST_VAR"), "v1");
  ::unsetenv("ORV_PROCESS_TEST_VAR");
}

TEST(LookPath, SkipsEmptyAndRelativeEntries) {
  TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b";
  t.Executable(a / "tool");
  t.Executable(b / "tool");
  t.Executable(b / "only-b");
  t.Executable(a / "plain", 0644);  // not executable: skipped
  t.Executable(b / "plain");
  fs::create_directories(a / "dir-tool");  // a folder is no program
  t.Executable(b / "dir-tool");
  t.Executable(t.path() / "here");  // in the working folder only

  const fs::path cwd = fs::current_path();
  fs::current_path(t.path());
  struct Case {
    std::string path;
    std::string name;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {a.string() + ":" + b.string(), "tool", (a / "tool").string()},
      {b.string() + ":" + a.string(), "tool", (b / "tool").string()},
      {a.string() + ":" + b.string(), "only-b", (b / "only-b").string()},
      {a.string() + ":" + b.string(), "plain", (b / "plain").string()},
      {a.string() + ":" + b.string(), "dir-tool", (b / "dir-tool").string()},
      {a.string() + "/:" + b.string(), "tool", (a / "tool").string()},
      {"", "here", ""},
      {":", "here", ""},
      {".", "here", ""},
      {"::.:a:" + b.string(), "tool", (b / "tool").string()},  // "a" is relative: skipped
      {a.string(), "here", ""},
      {a.string(), "", ""},
      {a.string(), (b / "tool").string(), (b / "tool").string()},  // a path is taken as is
      {a.string(), "./here", "./here"},
      {a.string(), (a / "plain").string(), ""},
      {a.string(), (a / "missing").string(), ""},
  };
  for (const auto& c : cases) {
    auto r = LookPath(c.name, {"PATH=" + c.path});
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.path << " " << c.name << " -> " << *r;
      EXPECT_TRUE(Is(r.error(), kNotFoundOnPath));
    } else {
      ASSERT_TRUE(r) << c.path << " " << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
  EXPECT_FALSE(LookPath("tool", {}));  // no PATH at all
  fs::current_path(cwd);

  auto missing = LookPath("orv-no-such-program", kPathOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"orv-no-such-program\": executable file not found in $PATH");
}

TEST(Process, EnvironmentIsExactlyWhatWasGiven) {
  RunOptions o;
  o.process.argv = {"/usr/bin/env"};
  o.process.env = {"A=1", "B=x y", "A=2", "WEIRD=a=b"};
  auto r = MustRun(o);
  auto lines = Lines(r.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"A=2", "B=x y", "WEIRD=a=b"}));
  EXPECT_EQ(r.exit_code, 0);

  o.process.env = {};
  EXPECT_EQ(MustRun(o).out, "");
}

TEST(Process, WorkingFolderAndArgv0) {
  TempDir t;
  auto o = Shell("pwd; echo \"$0\"");
  o.process.dir = t.path().string();
  auto r = MustRun(o);
  EXPECT_EQ(r.out, fs::canonical(t.path()).string() + "\nsh\n");

  o.process.dir = (t.path() / "missing").string();
  auto bad = orv::base::Run(o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kStartFailed));
  EXPECT_NE(bad.error().message().find("chdir"), std::string::npos) << bad.error().message();
}

TEST(Process, StartFailuresNameTheProgram) {
  TempDir t;
  t.Executable(t.path() / "noexec", 0644);
  const std::pair<std::string, const Sentinel*> cases[] = {
      {(t.path() / "missing").string(), &kStartFailed},
      {(t.path() / "noexec").string(), &kStartFailed},
      {t.path().string(), &kStartFailed},
      {"orv-no-such-program", &kNotFoundOnPath},
  };
  for (const auto& [prog, want] : cases) {
    ProcessOptions o;
    o.argv = {prog};
    o.env = kPathOnly;
    auto p = Process::Start(o);
    ASSERT_FALSE(p) << prog;
    EXPECT_TRUE(Is(p.error(), *want)) << p.error().message();
    EXPECT_NE(p.error().message().find(prog), std::string::npos) << p.error().message();
  }
  EXPECT_FALSE(Process::Start(ProcessOptions{}));
}

TEST(Process, ExitCodesAndSignals) {
  const std::tuple<std::string, int, std::string> cases[] = {
      {"exit 0", 0, "exit status 0"},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -TERM $$", 143, "signal: terminated"},
      {"kill -KILL $$", 137, "signal: killed"},
      {"kill -INT $$", 130, "signal: interrupt"},
  };
  for (const auto& [script, code, text] : cases) {
    ProcessOptions o;
    o.argv = {"sh", "-c", script};
    o.env = kPathOnly;
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    int st = (*p)->Wait();
    EXPECT_EQ(ExitCode(st), code) << script;
    EXPECT_EQ(ExitText(st), text) << script;
    EXPECT_EQ((*p)->Wait(), st) << "Wait is idempotent";
    EXPECT_EQ((*p)->WaitFor(0ms), st);
    EXPECT_TRUE((*p)->Exited());
  }
}

#ifdef __linux__
TEST(Process, ChildStartsWithCleanSignalsAndDescriptors) {
  // Block and ignore signals here; none of it may reach the child.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign{}, old_int{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ign, &old_int), 0);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);

  // Both ways of starting a child: posix_spawn, and fork and exec for a
  // child that dies with its parent.
  for (const bool die_with_parent : {false, true}) {
    RunOptions o;
    o.process.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    o.process.env = kPathOnly;
    o.process.die_with_parent = die_with_parent;
    auto sig = MustRun(o);
    o.process.argv = {"ls", "/proc/self/fd"};
    auto fds = MustRun(o);

    // Nothing blocked, and none of the standard signals ignored. (glibc's
    // posix_spawn leaves its two internal real-time signals ignored.)
    auto lines = Lines(sig.out);
    ASSERT_EQ(lines.size(), 2u) << sig.out;
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000") << die_with_parent;
    ASSERT_EQ(lines[1].substr(0, 8), "SigIgn:\t");
    EXPECT_EQ(std::stoull(lines[1].substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << lines[1];
    // ls itself holds one descriptor for the folder it lists.
    EXPECT_EQ(Lines(fds.out), (std::vector<std::string>{"0", "1", "2", "3"})) << die_with_parent;
  }

  ::close(leaked);
  ::sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(Process, DieWithParentEndsTheChildWithItsStartingThread) {
  TempDir t;
  t.Executable(t.path() / "noexec", 0644);
  // Start failures read as with posix_spawn and leave no child behind.
  for (const std::string& prog : {(t.path() / "missing").string(), (t.path() / "noexec").string()}) {
    ProcessOptions o;
    o.argv = {prog};
    o.env = kPathOnly;
    o.die_with_parent = true;
    auto p = Process::Start(o);
    ASSERT_FALSE(p) << prog;
    EXPECT_TRUE(Is(p.error(), kStartFailed)) << p.error().message();
    EXPECT_NE(p.error().message().find(prog), std::string::npos) << p.error().message();
  }

  // The child reads and writes its pipes like any other, and is killed when
  // the thread that started it ends.
  std::unique_ptr<Process> child;
  std::thread([&] {
    ProcessOptions o;
    o.argv = {"sh", "-c", "echo up; exec sleep 60"};
    o.env = kPathOnly;
    o.die_with_parent = true;
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    char buf[8];
    ASSERT_EQ(::read((*p)->stdout_fd(), buf, 3), 3);
    EXPECT_EQ(std::string_view(buf, 3), "up\n");
    child = std::move(*p);
  }).join();
  ASSERT_TRUE(child);
  auto st = child->WaitFor(20s);
  ASSERT_TRUE(st.has_value()) << "the child outlived the thread that started it";
  EXPECT_EQ(ExitText(*st), "signal: killed");
}
#endif

TEST(Process, StdinIsDevNullUnlessPiped) {
  auto o = Shell("cat; echo end");
  auto t0 = Clock::now();
  EXPECT_EQ(MustRun(o).out, "end\n");
  EXPECT_LT(Clock::now() - t0, 10s);

  // Several MB each way at once: no deadlock between writing and reading.
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  o.process.argv = {"cat"};
  o.process.pipe_stdin = true;
  o.stdin_data = data;
  auto r = MustRun(o);
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);

  // A child that never reads its input still finishes.
  o = Shell("exit 4");
  o.process.pipe_stdin = true;
  o.stdin_data = std::string(1 << 20, 'x');
  EXPECT_EQ(MustRun(o).exit_code, 4);
}

TEST(Process, WriteStdinAndReadWhileRunning) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "read line; echo \"got $line\"; exit 0"};
  o.env = kPathOnly;
  o.pipe_stdin = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  Process& proc = **p;
  EXPECT_FALSE(proc.WaitFor(10ms).has_value());
  ASSERT_TRUE(proc.WriteStdin("hello\n"));
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(proc.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "got hello\n");
  EXPECT_EQ(ExitCode(proc.Wait()), 0);

  // Writing to a child that has gone fails, and the node survives SIGPIPE.
  auto w = proc.WriteStdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kStdinClosed));
  proc.CloseStdin();
  EXPECT_FALSE(proc.WriteStdin("x"));

  o.pipe_stdin = false;
  auto q = Process::Start(o);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->stderr_fd() >= 0, true);
  EXPECT_FALSE((*q)->WriteStdin("x")) << "stdin is not piped";
}

TEST(Process, BigOutputOnBothStreams) {
  auto r = MustRun(Shell("head -c 6000000 /dev/zero & head -c 5000000 /dev/zero >&2; wait"));
  EXPECT_EQ(r.out.size(), 6000000u);
  EXPECT_EQ(r.err.size(), 5000000u);
  EXPECT_FALSE(r.out_truncated);

  auto o = Shell("head -c 3000000 /dev/zero; echo done >&2");
  o.max_output = 1000;
  r = MustRun(o);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_FALSE(r.err_truncated);
  EXPECT_EQ(r.exit_code, 0) << "the child is drained, never blocked";

  o = Shell("echo a; echo b >&2; echo c");
  o.process.merge_stderr = true;
  r = MustRun(o);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, DescendantsHoldingPipesDoNotHangRun) {
  // A silent descendant and a chatty one, each keeping the pipes open. The
  // chatty one ignores SIGPIPE: once Run has returned, its writes fail and
  // that alone must not end it.
  for (const char* script :
       {"sleep 30 & echo $! >&2; echo done >&2",
        "(trap '' PIPE; while :; do echo tick; sleep 0.01; done) & echo $! >&2; echo done >&2"}) {
    auto t0 = Clock::now();
    auto r = MustRun(Shell(script));
    EXPECT_LT(Clock::now() - t0, 5s) << script;
    EXPECT_EQ(r.exit_code, 0);
    auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[1], "done");
    pid_t pid = std::stoi(lines[0]);
    EXPECT_FALSE(Gone(pid)) << "Run leaves descendants of a finished child alone: " << script;
    ::kill(pid, SIGKILL);
  }
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  auto o = Shell("sleep 30 & echo $!; wait");
  o.process.new_process_group = true;
  o.timeout = 1s;  // room for the shell to start its child on a loaded machine
  auto t0 = Clock::now();
  auto r = MustRun(o);
  EXPECT_LT(Clock::now() - t0, 6s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.exit_code, 137) << "the child itself is killed at once";
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(GoneWithin(std::stoi(lines[0]), 5s));
}

TEST(Process, CancelReachesAGrandchildThatIgnoresSigterm) {
  // Only the SIGKILL sent to the group after the grace reaches it.
  TempDir t;
  const fs::path pidfile = t.path() / "pid";
  auto o = Shell("trap '' TERM; sleep 30 & echo $! > pid.tmp && mv pid.tmp pid; wait");
  o.process.dir = t.path().string();
  o.process.new_process_group = true;
  Context ctx;
  o.ctx = ctx;
  std::string pid_text;
  std::thread watcher([&] {
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (auto p = std::ifstream(pidfile); p && std::getline(p, pid_text)) break;
    }
    ctx.Cancel();
  });
  auto r = MustRun(o);
  watcher.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.exit_code, 137);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(GoneWithin(std::stoi(pid_text), 5s));
}

TEST(Process, FloodingChildStillTimesOut) {
  auto o = Shell("exec yes");
  o.timeout = 1s;  // room for a slow start on a loaded machine
  o.max_output = 1000;
  auto t0 = Clock::now();
  auto r = MustRun(o);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
}

TEST(Process, CapsPerStream) {
  auto o = Shell("head -c 3000000 /dev/zero & head -c 2000000 /dev/zero >&2; wait");
  o.max_output = 10;
  o.max_stdout = 1000;
  auto r = MustRun(o);
  EXPECT_EQ(r.exit_code, 0) << "both streams are drained to their end";
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err.size(), 10u) << "max_output still caps the stream without its own cap";
  EXPECT_TRUE(r.err_truncated);

  o = Shell("head -c 500 /dev/zero; head -c 3000 /dev/zero >&2");
  o.max_stdout = 100;
  o.max_stderr = 2000;
  r = MustRun(o);
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_EQ(r.err.size(), 2000u);
}

TEST(Process, HaltFlagStopsBeforeAndDuringTheRun) {
  // Raised before the start: nothing runs.
  TempDir t;
  auto o = Shell("touch started");
  o.process.dir = t.path().string();
  o.halt = [] { return true; };
  auto r = MustRun(o);
  EXPECT_TRUE(r.halted);
  EXPECT_EQ(r.wait_status, -1);
  EXPECT_FALSE(fs::exists(t.path() / "started"));

  // Raised while the child runs (a grandchild holds the pipes): the group is
  // killed and reaped within a tick or so, not after a grace.
  std::atomic<bool> flag{false};
  o = Shell("sleep 30 & echo $!; wait");
  o.process.new_process_group = true;
  o.halt = [&flag] { return flag.load(); };
  o.halt_every = 25ms;
  o.kill_grace = 0ms;
  std::atomic<int64_t> raised_ns{0};
  std::thread raiser([&] {
    std::this_thread::sleep_for(300ms);
    raised_ns = Clock::now().time_since_epoch().count();
    flag = true;
  });
  r = MustRun(o);
  const auto done = Clock::now();
  raiser.join();
  EXPECT_TRUE(r.halted);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.exit_code, 137);
  EXPECT_LT(done - Clock::time_point(Clock::duration(raised_ns.load())), 200ms);
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(GoneWithin(std::stoi(lines[0]), 5s));
}

TEST(Process, KillGroupOnExitLeavesNoDescendant) {
  auto o = Shell("sleep 30 & echo $!");
  o.process.new_process_group = true;
  o.kill_group_on_exit = true;
  auto t0 = Clock::now();
  auto r = MustRun(o);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.halted);
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(GoneWithin(std::stoi(lines[0]), 5s));
}

TEST(Process, CancellationStopsRun) {
  Context ctx;
  auto o = Shell("sleep 30");
  o.ctx = ctx;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto t0 = Clock::now();
  auto r = MustRun(o);
  canceller.join();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 137);

  // A context deadline works the same way.
  o.ctx = Context().WithTimeout(50ms);
  r = MustRun(o);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(o.ctx->DeadlineExceeded());

  // Already done: nothing is started.
  TempDir t;
  o = Shell("touch started");
  o.process.dir = t.path().string();
  o.ctx = ctx;
  r = MustRun(o);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(fs::exists(t.path() / "started"));
}

TEST(Process, TerminateEscalatesAndDestructorKillsTheGroup) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "trap '' TERM; sleep 30 & echo $!; while :; do sleep 1; done"};
  o.env = kPathOnly;
  o.new_process_group = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  std::string out;
  char c;
  while (::read((*p)->stdout_fd(), &c, 1) == 1 && c != '\n') out.push_back(c);
  pid_t grandchild = std::stoi(out);
  auto t0 = Clock::now();
  (*p)->Terminate(100ms);
  EXPECT_GE(Clock::now() - t0, 100ms) << "SIGTERM was ignored, so the grace runs out";
  EXPECT_EQ(ExitCode((*p)->Wait()), 137);
  EXPECT_TRUE(GoneWithin(grandchild, 5s));
  (*p)->Terminate();  // after the reap: no signal, no wait
  (*p)->Signal(SIGKILL, true);

  // A child that obeys SIGTERM ends Terminate early.
  o.argv = {"sleep", "30"};
  p = Process::Start(o);
  ASSERT_TRUE(p);
  t0 = Clock::now();
  (*p)->Terminate(10s);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(ExitCode((*p)->Wait()), 143);

  // Destruction kills a running group and reaps.
  o.argv = {"sh", "-c", "sleep 30 & echo $!; sleep 30"};
  p = Process::Start(o);
  ASSERT_TRUE(p);
  out.clear();
  while (::read((*p)->stdout_fd(), &c, 1) == 1 && c != '\n') out.push_back(c);
  pid_t leader = (*p)->pid();
  p->reset();
  EXPECT_TRUE(Gone(std::stoi(out)) || GoneWithin(std::stoi(out), 5s));
  EXPECT_TRUE(Gone(leader));
}

TEST(Process, GroupSignalsNeedAGroupOfItsOwn) {
  // Without its own group the child shares the node's: a "group" signal must
  // reach the child alone (SIGUSR1 would end this test program otherwise).
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  o.env = kPathOnly;
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->Exited());
  EXPECT_FALSE((*p)->WaitFor(20ms).has_value());
  (*p)->Signal(SIGUSR1, true);
  EXPECT_EQ(ExitCode((*p)->Wait()), 128 + SIGUSR1);
  EXPECT_EQ(ExitText((*p)->Wait()), "signal: user defined signal 1");
}

TEST(Process, ManyConcurrentRuns) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto o = Shell("echo " + std::to_string(i * 10 + j) + "; exit " + std::to_string(j));
        auto r = orv::base::Run(o);
        if (r && r->out == std::to_string(i * 10 + j) + "\n" && r->exit_code == j) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 40);
}

// ---- Pump ------------------------------------------------------------------------

std::unique_ptr<Process> StartShell(const std::string& script, bool group = true, bool pipe_stdin = false) {
  ProcessOptions po;
  po.argv = {"sh", "-c", script};
  po.env = kPathOnly;
  po.new_process_group = group;
  po.pipe_stdin = pipe_stdin;
  auto p = Process::Start(std::move(po));
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(Pump, LinesTerminatorsCapsAndPartialLastLineAndChunks) {
  // Small reads so that lines and the cap cross read boundaries.
  auto p = StartShell(
      "printf 'one\\r\\ntwo\\n'; printf 'xxxxxxxxxxxxxxxxxxxx\\n'; printf '\\r\\n'; printf 'tail\\r';"
      "printf 'a\\nb' >&2");
  ASSERT_TRUE(p);
  std::vector<std::string> lines;
  std::string err;
  PumpOptions o;
  o.out.lines = true;
  o.out.read_bytes = 8;
  o.out.max_line = 10;
  o.out.on_data = [&](std::string_view l) { lines.emplace_back(l); };
  o.err.read_bytes = 1;
  o.err.on_data = [&](std::string_view c) {
    EXPECT_EQ(c.size(), 1u);
    err.append(c);
  };
  Pump pump(*p, std::move(o));
  PumpResult r = pump.Run();
  EXPECT_EQ(ExitCode(r.wait_status), 0);
  EXPECT_TRUE(r.out_at_end);
  EXPECT_TRUE(r.err_at_end);
  // No line feed after "tail\r": no terminator, kept as it is.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", std::string(10, 'x'), "", "tail\r"}));
  EXPECT_EQ(err, "a\nb");
}

TEST(Pump, DrainEndsAPipeThatADescendantKeepsOpen) {
  // The child exits; a descendant outside its group keeps both pipes open
  // and floods one of them. Reading stops at the drain, then takes at most
  // late_bytes of what is ready.
  TempDir t;
  const fs::path pidfile = t.path() / "pid";
  auto p = StartShell("printf partial; setsid sh -c 'echo $$ > " + pidfile.string() + "; exec yes' >&2 & exit 0");
  ASSERT_TRUE(p);
  std::vector<std::string> lines;
  std::size_t err_bytes = 0;
  bool exit_seen = false, output_end_seen = false;
  PumpOptions o;
  o.out.lines = true;
  o.out.on_data = [&](std::string_view l) { lines.emplace_back(l); };
  o.err.on_data = [&](std::string_view c) { err_bytes += c.size(); };
  o.drain = 100ms;
  o.late_bytes = 1 << 20;
  o.on_exit = [&] { exit_seen = true; };
  o.on_output_end = [&] { output_end_seen = true; };
  auto t0 = Clock::now();
  PumpResult r = Pump(*p, std::move(o)).Run();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(ExitCode(r.wait_status), 0);
  EXPECT_TRUE(exit_seen);
  EXPECT_TRUE(output_end_seen);
  EXPECT_EQ(lines, (std::vector<std::string>{"partial"}));
  EXPECT_FALSE(r.err_at_end);
  (void)err_bytes;  // how much of the flood came depends on when it started
  std::string pid_text;
  for (auto until = Clock::now() + 10s; pid_text.empty() && Clock::now() < until;) {
    if (auto f = std::ifstream(pidfile); f) std::getline(f, pid_text);
    if (pid_text.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(pid_text.empty());
  ::kill(std::stoi(pid_text), SIGKILL);
}

// A terminal child through the loop: its output comes from stdout_fd (a
// read fails with EIO, not end of file, at the hang-up); EndOutput from
// another thread ends the reading, and with the taken side closed as well
// the terminal hangs up, which ends the command.
TEST(Pump, TerminalOutputAndEndOutputFromAnotherThread) {
  ProcessOptions po;
  po.argv = {"sh", "-c", "echo ready-$((6*7)); exec sleep 30"};
  po.env = kPathOnly;
  po.terminal = ProcessOptions::TerminalSize{80, 24};
  auto p = Process::Start(std::move(po));
  ASSERT_TRUE(p) << p.error().message();
  int input = (*p)->TakeTerminal();
  ASSERT_GE(input, 0);
  ASSERT_GE((*p)->stdout_fd(), 0);
  std::string got;
  std::atomic<bool> ready{false};
  bool output_end_seen = false;
  PumpOptions o;
  o.out.on_data = [&](std::string_view c) {
    got.append(c);
    if (got.find("ready-42") != std::string::npos) ready = true;
  };
  o.on_output_end = [&] { output_end_seen = true; };
  Pump pump(**p, std::move(o));
  std::thread closer([&] {
    for (auto until = Clock::now() + 10s; !ready.load() && Clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    ::close(input);
    pump.EndOutput();
  });
  const auto t0 = Clock::now();
  PumpResult r = pump.Run();
  closer.join();
  EXPECT_LT(Clock::now() - t0, 8s);
  EXPECT_NE(got.find("ready-42\r\n"), std::string::npos) << got;
  EXPECT_TRUE(output_end_seen);
  EXPECT_FALSE(r.out_at_end);
  EXPECT_EQ(ExitText(r.wait_status), "signal: hangup");

  // Left alone, the reading ends by itself once the command has gone.
  ProcessOptions po2;
  po2.argv = {"sh", "-c", "printf bye; exit 3"};
  po2.env = kPathOnly;
  po2.terminal = ProcessOptions::TerminalSize{80, 24};
  auto q = Process::Start(std::move(po2));
  ASSERT_TRUE(q) << q.error().message();
  const int input2 = (*q)->TakeTerminal();
  std::string out;
  PumpOptions o2;
  o2.out.on_data = [&](std::string_view c) { out.append(c); };
  PumpResult r2 = Pump(**q, std::move(o2)).Run();
  ::close(input2);
  EXPECT_EQ(out, "bye");
  EXPECT_EQ(ExitCode(r2.wait_status), 3);
}

TEST(Pump, StopKillsTheGroupEvenAfterTheChildExited) {
  // kill_group_always: a grandchild that ignores SIGTERM and holds the pipe
  // is killed after the grace, on cancellation and on the time-out alike.
  for (bool by_timeout : {false, true}) {
    SCOPED_TRACE(by_timeout ? "time-out" : "cancel");
    auto p = StartShell("trap '' TERM; (trap '' TERM; echo $$ >&2; exec sleep 30) & sleep 0.1; echo ready; wait");
    ASSERT_TRUE(p);
    Context ctx;
    std::string grandchild;
    PumpOptions o;
    o.ctx = ctx;
    if (by_timeout) o.timeout = 1s;
    o.kill_group_always = true;
    o.grace = 100ms;
    o.drain = 5s;  // the group's end, not the drain, ends the pipe
    o.out.lines = true;
    o.out.on_data = [&](std::string_view l) {
      if (l == "ready" && !by_timeout) ctx.Cancel();
    };
    o.err.lines = true;
    o.err.on_data = [&](std::string_view l) { grandchild = l; };
    auto t0 = Clock::now();
    PumpResult r = Pump(*p, std::move(o)).Run();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(r.cancelled, !by_timeout);
    EXPECT_EQ(r.timed_out, by_timeout);
    EXPECT_EQ(ExitCode(r.wait_status), 137);
    EXPECT_TRUE(r.out_at_end) << "the pipe ended because the whole group died";
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(GoneWithin(std::stoi(grandchild), 5s));
  }
}

TEST(Pump, HoldKeepsStderrExitAndWakeGoing) {
  // A stdout callback holds until another thread says so; meanwhile stderr
  // lines arrive. A second hold ends with the child's exit.
  auto p = StartShell("echo ask; echo note >&2; read answer; echo \"got $answer\"; echo ask; exit 0", true, true);
  ASSERT_TRUE(p);
  std::atomic<bool> answered{false};
  std::vector<std::string> out, err;
  std::vector<Pump::HoldEnd> ends;
  Pump* pump = nullptr;
  std::thread answerer;
  PumpOptions o;
  o.out.lines = true;
  o.out.on_data = [&](std::string_view l) {
    out.emplace_back(l);
    if (l != "ask") return;
    if (ends.empty()) {
      answerer = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        answered = true;
        pump->Wake();
      });
      ends.push_back(pump->Hold([&] { return answered.load() && !err.empty(); }));
      EXPECT_TRUE(p->WriteStdin("yes\n"));
    } else {
      ends.push_back(pump->Hold([] { return false; }));
    }
  };
  o.err.lines = true;
  o.err.on_data = [&](std::string_view l) { err.emplace_back(l); };
  Pump pp(*p, std::move(o));
  pump = &pp;
  auto t0 = Clock::now();
  PumpResult r = pp.Run();
  answerer.join();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(ExitCode(r.wait_status), 0);
  EXPECT_EQ(out, (std::vector<std::string>{"ask", "got yes", "ask"}));
  EXPECT_EQ(err, (std::vector<std::string>{"note"}));
  EXPECT_EQ(ends, (std::vector<Pump::HoldEnd>{Pump::HoldEnd::kReady, Pump::HoldEnd::kExited}));
}

TEST(Pump, SlowCallbacksDoNotDelayTheStop) {
  // Every line takes a while to handle; the child floods. The cancellation
  // still kills it within a few turns rather than after the backlog.
  auto p = StartShell("exec yes");
  ASSERT_TRUE(p);
  Context ctx;
  std::size_t n = 0;
  bool dropped = false;
  PumpOptions o;
  o.ctx = ctx;
  o.kill_group_always = true;
  o.drain = 50ms;
  o.late_bytes = 4096;
  Pump* pump = nullptr;
  o.out.lines = true;
  o.out.on_data = [&](std::string_view) {
    if (++n == 10) ctx.Cancel();
    if (pump->DrainPassed() && !dropped) {
      dropped = true;
      pump->DropStdout();
    }
    std::this_thread::sleep_for(1ms);
  };
  Pump pp(*p, std::move(o));
  pump = &pp;
  auto t0 = Clock::now();
  PumpResult r = pp.Run();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(ExitCode(r.wait_status), 137);
  EXPECT_LT(n, 2000u) << "a 64 KiB backlog of 2-byte lines is not worked off first";
}

}  // namespace
}  // namespace orv::base
