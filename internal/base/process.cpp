#include "internal/base/process.h"

#include "internal/base/process_tracking.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

extern char** environ;

namespace orv::base {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the child exits, its output is read at most this long: descendants
// may hold the pipes open for ever.
constexpr milliseconds kDrainLimit{200};
// How long the output callbacks may keep the loop before it looks at the
// child's exit, the time-out and the context again.
constexpr milliseconds kTurnBudget{20};
// How long killing a child's tracked descendants may take: SIGKILL cannot
// be refused, but a process in an uninterruptible wait ends late.
constexpr milliseconds kJobKillLimit{5000};

void IgnorePipe(int) {}

}  // namespace

void HandleSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa{};
      sa.sa_handler = IgnorePipe;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

namespace {

std::string_view VarName(std::string_view kv) {
  // A name may itself start with '=' on some systems; look past the first byte.
  auto eq = kv.find('=', kv.empty() ? 0 : 1);
  return eq == std::string_view::npos ? kv : kv.substr(0, eq);
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves fd above the standard descriptors so the child's dup2 steps cannot
// clobber one another.
int AboveStd(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// A close-on-exec pipe. Where pipe2 is missing (macOS), the flags are set
// right after; the child is then protected by POSIX_SPAWN_CLOEXEC_DEFAULT.
int MakePipe(int p[2], int extra_flags) {
#if defined(__APPLE__)
  if (::pipe(p) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(p[i], F_SETFD, FD_CLOEXEC);
    if (extra_flags & O_NONBLOCK) ::fcntl(p[i], F_SETFL, ::fcntl(p[i], F_GETFL) | O_NONBLOCK);
  }
  return 0;
#else
  return ::pipe2(p, O_CLOEXEC | extra_flags);
#endif
}

bool SetNonBlocking(int fd) {
  if (fd < 0) return true;
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

int OpenPidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#else
  (void)pid;
#endif
  return -1;
}

bool IsExecutableFile(const std::string& p, int* err) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if (::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Error NotFound(std::string_view name, std::string_view why) {
  return Error(kNotFoundOnPath).WithText("exec: " + Quoted(name) + ": " + std::string(why));
}

// Signal names as people read them in exit texts.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return "signal " + std::to_string(sig);
  }
}

// A new pseudo-terminal of the given size: the controlling side
// (close-on-exec, not our controlling terminal) and the subordinate's path.
Result<std::pair<int, std::string>> OpenTerminal(unsigned short cols, unsigned short rows) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(kTerminalFailed, std::strerror(errno));
  auto fail = [&fd](const char* what) {
    int e = errno;
    ::close(fd);
    return Fail(kTerminalFailed, std::string(what) + ": " + std::strerror(e));
  };
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (::grantpt(fd) != 0) return fail("grantpt");
  if (::unlockpt(fd) != 0) return fail("unlockpt");
  std::string name;
#if defined(__linux__)
  char buf[128];
  if (::ptsname_r(fd, buf, sizeof buf) != 0) return fail("ptsname");
  name = buf;
#else
  {
    static std::mutex ptsname_mu;  // ptsname returns a shared buffer
    std::lock_guard lk(ptsname_mu);
    const char* n = ::ptsname(fd);
    if (n == nullptr) return fail("ptsname");
    name = n;
  }
#endif
  if (auto r = SetTerminalSize(fd, cols, rows); !r) {
    ::close(fd);
    return Fail(r.error());
  }
  return std::pair<int, std::string>{AboveStd(fd), std::move(name)};
}

}  // namespace

Result<> SetTerminalSize(int fd, unsigned short cols, unsigned short rows) {
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return Fail(kTerminalFailed, std::string("set size: ") + std::strerror(errno));
  return {};
}

// ---- environment ----------------------------------------------------------

Environment CurrentEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool IsNodeSecretVar(std::string_view name_or_entry) {
  const std::string_view name = VarName(name_or_entry);
  for (const auto& n : NodeSecretVars()) {
    if (name == n) return true;
  }
  return false;
}

Environment ChildEnvironment(const Environment& env,
                             const std::vector<std::pair<std::string, std::string>>& force) {
  std::vector<std::string> drop = NodeSecretVars();
  for (const auto& [k, v] : force) drop.push_back(k);
  Environment out = WithoutVars(env, drop);
  for (const auto& [k, v] : force) out.push_back(k + "=" + v);
  return out;
}

Environment ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& force) {
  return ChildEnvironment(CurrentEnvironment(), force);
}

Environment WithoutVars(const Environment& env, const std::vector<std::string>& names) {
  Environment out;
  out.reserve(env.size());
  for (const auto& kv : env) {
    std::string_view n = VarName(kv);
    bool drop = false;
    for (const auto& name : names) {
      if (n == name) {
        drop = true;
        break;
      }
    }
    if (!drop) out.push_back(kv);
  }
  return out;
}

std::optional<std::string> GetVar(const Environment& env, std::string_view name) {
  // The last entry wins, as in the environment a child is given.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    if (VarName(kv) == name && kv.size() > name.size()) return std::string(kv.substr(name.size() + 1));
  }
  return std::nullopt;
}

void SetVar(Environment& env, std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  bool placed = false;
  for (auto it = env.begin(); it != env.end();) {
    if (VarName(*it) == name) {
      if (!placed) {
        *it = entry;
        placed = true;
        ++it;
      } else {
        it = env.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) env.push_back(std::move(entry));
}

Result<std::string> LookPath(std::string_view name, const Environment& env) {
  if (name.empty()) return Fail(NotFound(name, "executable file not found in $PATH"));
  if (name.find('\0') != std::string_view::npos) return Fail(NotFound(name, "invalid name"));
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    int err = 0;
    if (IsExecutableFile(p, &err)) return p;
    return Fail(NotFound(name, std::strerror(err)));
  }
  std::string path = GetVar(env, "PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    start = end + 1;
    // Empty and relative entries would search the current folder: never.
    if (dir.empty() || dir[0] != '/') continue;
    std::string cand(dir);
    if (cand.back() != '/') cand += '/';
    cand += name;
    int err = 0;
    if (IsExecutableFile(cand, &err)) return cand;
  }
  return Fail(NotFound(name, "executable file not found in $PATH"));
}

// ---- process ----------------------------------------------------------------

struct Process::Impl {
  pid_t pid = -1;
  bool group = false;
  int pidfd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
  int term_fd = -1;  // controlling side of a terminal child, until taken
  // Every process the child starts, with track_descendants.
  std::unique_ptr<tracking::Job> job;

  std::mutex mu;  // reaping state; held while signalling so no signal follows the reap
  bool reaping = false;
  bool reaped = false;
  int status = 0;

  std::mutex in_mu;    // stdin writes and close
  std::mutex wait_mu;  // one waiter at a time
  std::mutex out_mu;   // closing the output pipes against OutputEnded

  ~Impl() {
    CloseFd(pidfd);
    CloseFd(term_fd);
  }

  void CloseOut(int& fd) {
    std::lock_guard lk(out_mu);
    CloseFd(fd);
  }

  // Whether the child has exited, waiting at most timeout (negative: for
  // ever). Never reaps.
  bool ObserveExit(milliseconds timeout) {
    {
      std::lock_guard lk(mu);
      if (reaped) return true;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const auto until = SteadyClock::now() + timeout;
      for (;;) {
        int ms = -1;
        if (timeout.count() >= 0) {
          auto left = std::chrono::ceil<milliseconds>(until - SteadyClock::now());
          ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        int rc = ::poll(&p, 1, ms);
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) break;
      }
    }
    // Without a pidfd: waitid with WNOWAIT, polled.
    const auto until = SteadyClock::now() + timeout;
    milliseconds step{1};
    for (;;) {
      siginfo_t info{};
      int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                        WEXITED | WNOWAIT | (timeout.count() < 0 ? 0 : WNOHANG));
      if (rc == 0 && info.si_pid != 0) return true;
      if (rc != 0 && errno == ECHILD) return true;
      if (rc != 0 && errno == EINTR) continue;
      if (timeout.count() >= 0 && SteadyClock::now() >= until) return false;
      std::this_thread::sleep_for(step);
      if (step < milliseconds(10)) step *= 2;
    }
  }

  int Reap() {
    std::lock_guard lk(mu);
    if (reaped) return status;
    reaping = true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    // Should another reaper have taken the child, its status is unknown:
    // report a failure (exit status 255), never a success.
    status = r == pid ? st : (255 << 8);
    reaped = true;
    tracking::DropOwned(pid);
    return status;
  }

  void SignalLocked(int sig, bool whole_group) {
    if (reaping || reaped || pid <= 0) return;
    ::kill(whole_group && group ? -pid : pid, sig);
  }

  // sig to every tracked descendant, whatever group they are in.
  void SignalJob(int sig) {
    if (job) tracking::SignalJob(*job, sig);
  }

  void KillJob() {
    if (job) tracking::KillJob(*job, kJobKillLimit);
  }

  bool OutputEnded() {
    std::lock_guard lk(out_mu);
    pollfd p[2];
    nfds_t n = 0;
    if (out_fd >= 0) p[n++] = pollfd{out_fd, 0, 0};
    if (err_fd >= 0) p[n++] = pollfd{err_fd, 0, 0};
    if (n == 0) return true;
    if (::poll(p, n, 0) < 0) return false;
    for (nfds_t i = 0; i < n; ++i) {
      if ((p[i].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
    }
    return true;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->SignalLocked(SIGKILL, true);
  }
  CloseStdin();
  CloseOutput();
  impl_->KillJob();
  Wait();
  if (impl_->job) tracking::RemoveJob(*impl_->job, kJobKillLimit);
}

#if defined(__linux__)
namespace {

// The child's half of ForkWithParentDeath: only async-signal-safe calls, as
// the parent may have other threads. Reports errno on the report pipe and
// ends when a step fails.
[[noreturn]] void ChildFail(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts program by fork and exec with the parent-death signal set between
// the two: the child sets it first, then checks that its parent is still
// the process that forked it (had the parent ended in between, the signal
// would never come). stdin_fd may be -1 (the child reads /dev/null).
Result<pid_t> ForkWithParentDeath(const ProcessOptions& opts, const std::string& program,
                                  const std::vector<char*>& argvp, const std::vector<char*>& envp, int stdin_fd,
                                  int stdout_fd, int stderr_fd) {
  int report[2] = {-1, -1};
  if (MakePipe(report, 0) != 0) return Fail(kStartFailed, opts.argv[0] + ": pipe: " + std::strerror(errno));
  report[0] = AboveStd(report[0]);
  report[1] = AboveStd(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    CloseFd(report[0]);
    CloseFd(report[1]);
    return Fail(kStartFailed, opts.argv[0] + ": pipe: " + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  sigset_t none;
  sigemptyset(&none);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    CloseFd(report[0]);
    CloseFd(report[1]);
    return Fail(kStartFailed, program + ": fork: " + std::strerror(e));
  }
  if (pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report[1], errno);
    if (::getppid() != parent) ::_exit(127);
    if (opts.new_process_group && ::setpgid(0, 0) != 0) ChildFail(report[1], errno);
    int in = stdin_fd;
    if (in < 0) {
      in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in < 0) ChildFail(report[1], errno);
    }
    if (::dup2(in, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) ChildFail(report[1], errno);
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) ChildFail(report[1], errno);
    // Every inherited descriptor above the three ends at exec (the report
    // pipe too, which tells the parent the exec happened).
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argvp.data(), envp.data());
    ChildFail(report[1], errno);
  }
  CloseFd(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(kStartFailed, program + ": " + std::strerror(child_errno));
  }
  return pid;
}

}  // namespace
#endif

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  HandleSigpipe();
  if (opts.argv.empty()) return Fail(kStartFailed, "empty command line");
  for (const auto& a : opts.argv) {
    if (a.find('\0') != std::string::npos) return Fail(kStartFailed, opts.argv[0] + ": argument contains NUL");
  }

  // The program: as given when it names a path, else found on PATH.
  std::string program = opts.argv[0];
  if (program.find('/') == std::string::npos) {
    Environment lookup_env;
    if (auto p = GetVar(opts.env, "PATH")) {
      lookup_env.push_back("PATH=" + *p);
    } else if (const char* node_path = ::getenv("PATH")) {
      lookup_env.push_back(std::string("PATH=") + node_path);
    }
    auto found = LookPath(program, lookup_env);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }
  if (!opts.dir.empty()) {
    struct stat st{};
    if (::stat(opts.dir.c_str(), &st) != 0) {
      return Fail(kStartFailed, "chdir " + opts.dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(kStartFailed, "chdir " + opts.dir + ": " + std::strerror(ENOTDIR));
  }

  // The environment with the last duplicate winning, in order of last entry.
  std::vector<std::string> env;
  {
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < opts.env.size(); ++i) {
      if (opts.env[i].find('\0') != std::string::npos) {
        return Fail(kStartFailed, opts.argv[0] + ": environment entry contains NUL");
      }
      last[VarName(opts.env[i])] = i;
    }
    for (std::size_t i = 0; i < opts.env.size(); ++i) {
      if (last[VarName(opts.env[i])] == i) env.push_back(opts.env[i]);
    }
  }
  std::unique_ptr<tracking::Job> job;
  if (opts.track_descendants) {
    job = tracking::NewJob();
    std::erase_if(env, [&](const std::string& kv) { return VarName(kv) == job->marker_name; });
    env.push_back(job->marker_name + "=" + job->marker_value);
  }
  std::vector<char*> argvp;
  for (auto& a : opts.argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1]}) CloseFd(*fd);
  };
  auto make_pipe = [&](int (&p)[2]) -> bool {
    if (MakePipe(p, 0) != 0) return false;
    p[0] = AboveStd(p[0]);
    p[1] = AboveStd(p[1]);
    return p[0] >= 0 && p[1] >= 0;
  };
  const bool terminal = opts.terminal.has_value();
  int term = -1;
  std::string term_name;
  if (terminal) {
#if !defined(POSIX_SPAWN_SETSID)
    return Fail(kTerminalFailed, "new sessions are not supported here");
#else
    auto t = OpenTerminal(opts.terminal->cols, opts.terminal->rows);
    if (!t) return Fail(t.error());
    term = t->first;
    term_name = std::move(t->second);
    // The output side of the terminal: its own descriptor, so that the
    // reader and the writer of the terminal can close theirs apart.
    out[0] = ::fcntl(term, F_DUPFD_CLOEXEC, 3);
    if (out[0] < 0) {
      int e = errno;
      CloseFd(term);
      return Fail(kTerminalFailed, std::string("dup: ") + std::strerror(e));
    }
#endif
  } else if (!make_pipe(out) || (!opts.merge_stderr && !make_pipe(err)) || (opts.pipe_stdin && !make_pipe(in))) {
    int e = errno;
    close_all();
    return Fail(kStartFailed, opts.argv[0] + ": pipe: " + std::strerror(e));
  }

#if defined(__linux__)
  if (opts.die_with_parent && !terminal) {
    auto forked = ForkWithParentDeath(opts, program, argvp, envp, in[0], out[1], opts.merge_stderr ? out[1] : err[1]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    CloseFd(in[0]);
    if (!forked) {
      close_all();
      return Fail(forked.error());
    }
    impl->pid = *forked;
    impl->group = opts.new_process_group;
    impl->pidfd = OpenPidfd(*forked);
    impl->out_fd = std::exchange(out[0], -1);
    impl->err_fd = std::exchange(err[0], -1);
    impl->in_fd = std::exchange(in[1], -1);
    return std::unique_ptr<Process>(new Process(std::move(impl)));
  }
#endif

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (terminal) {
    // The child has become a session leader (before any file action); opening
    // the subordinate without O_NOCTTY makes it the controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 0, term_name.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    if (opts.pipe_stdin) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, opts.merge_stderr ? out[1] : err[1], 2);
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
#if defined(POSIX_SPAWN_SETSID)
  if (terminal) {
    flags |= POSIX_SPAWN_SETSID;
  } else
#endif
  if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc;
  {
    // The child is registered as owned before the orphan reaper can look.
    std::lock_guard owned(tracking::OwnedMutex());
    rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argvp.data(), envp.data());
    if (rc == 0) tracking::AddOwnedLocked(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(in[0]);
  if (rc != 0) {
    close_all();
    CloseFd(term);
    if (job) tracking::RemoveJob(*job, milliseconds(0));
    return Fail(kStartFailed, program + ": " + std::strerror(rc));
  }
  if (job) tracking::Adopt(*job, pid);
  impl->job = std::move(job);
  impl->pid = pid;
  impl->group = opts.new_process_group || terminal;
  impl->term_fd = term;
  impl->pidfd = OpenPidfd(pid);
  impl->out_fd = std::exchange(out[0], -1);
  impl->err_fd = std::exchange(err[0], -1);
  impl->in_fd = std::exchange(in[1], -1);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

int Process::pid() const { return impl_->pid; }
int Process::TakeTerminal() { return std::exchange(impl_->term_fd, -1); }
int Process::stdout_fd() const { return impl_->out_fd; }
int Process::stderr_fd() const { return impl_->err_fd; }

Result<> Process::WriteStdin(std::string_view data) {
  std::lock_guard lk(impl_->in_mu);
  if (impl_->in_fd < 0) return Fail(kStdinClosed, "not open");
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(impl_->in_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf{impl_->in_fd, POLLOUT, 0};
        ::poll(&pf, 1, 100);
        continue;
      }
      return Fail(kStdinClosed, std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

void Process::CloseStdin() {
  std::lock_guard lk(impl_->in_mu);
  CloseFd(impl_->in_fd);
}

void Process::CloseOutput() {
  impl_->CloseOut(impl_->out_fd);
  impl_->CloseOut(impl_->err_fd);
}

bool Process::Exited() { return impl_->ObserveExit(milliseconds(0)); }

void Process::Signal(int sig, bool group) {
  std::lock_guard lk(impl_->mu);
  impl_->SignalLocked(sig, group);
}

void Process::KillDescendants() { impl_->KillJob(); }

void Process::Terminate(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->reaping || impl_->reaped) return;
    impl_->SignalLocked(SIGTERM, true);
    impl_->SignalJob(SIGTERM);
  }
  const auto until = SteadyClock::now() + grace;
  for (;;) {
    auto now = SteadyClock::now();
    if (now >= until) break;
    auto left = std::chrono::ceil<milliseconds>(until - now);
    if (impl_->ObserveExit(std::min(left, milliseconds(5)))) {
      // The child is gone; its group may still hold the output open.
      if ((!impl_->group && !impl_->job) || impl_->OutputEnded()) return;
      std::this_thread::sleep_for(std::min(left, milliseconds(5)));
    }
  }
  std::lock_guard lk(impl_->mu);
  impl_->SignalLocked(SIGKILL, true);
  impl_->SignalJob(SIGKILL);
}

int Process::Wait() {
  std::lock_guard wl(impl_->wait_mu);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->reaped) return impl_->status;
  }
  impl_->ObserveExit(milliseconds(-1));
  return impl_->Reap();
}

std::optional<int> Process::WaitFor(std::chrono::milliseconds timeout) {
  std::lock_guard wl(impl_->wait_mu);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->reaped) return impl_->status;
  }
  if (!impl_->ObserveExit(timeout < milliseconds(0) ? milliseconds(0) : timeout)) return std::nullopt;
  return impl_->Reap();
}

int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    std::string t = "signal: " + SignalName(WTERMSIG(wait_status));
#ifdef WCOREDUMP
    if (WCOREDUMP(wait_status)) t += " (core dumped)";
#endif
    return t;
  }
  return "exit status unknown";
}

// ---- Pump ---------------------------------------------------------------------

struct Pump::State {
  struct Stream {
    int* fd = nullptr;  // the Process's descriptor; -1 once reading ended
    PumpStream cfg;
    std::vector<char> buf;
    std::size_t pos = 0, len = 0;  // bytes of buf not yet delivered
    std::string line;
    std::string ready;     // the line being delivered
    std::size_t full = 0;  // bytes of the current line, kept or not
    std::size_t late = 0;  // bytes read after the drain
    bool at_end = false;
    bool drop = false;
  };

  State(Process& p, PumpOptions o)
      : proc(p), im(*p.impl_), opts(std::move(o)) {
    out.fd = &im.out_fd;
    out.cfg = std::move(opts.out);
    err.fd = &im.err_fd;
    err.cfg = std::move(opts.err);
    for (Stream* st : {&out, &err}) {
      if (st->cfg.read_bytes == 0) st->cfg.read_bytes = 65536;
      st->buf.resize(st->cfg.read_bytes);
      SetNonBlocking(*st->fd);
    }
    SetNonBlocking(im.in_fd);
    if (MakePipe(wake, O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    if (opts.ctx && wake[1] >= 0) {
      const int wfd = wake[1];
      cancel_id = opts.ctx->OnCancel([wfd] {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wfd, &c, 1);
      });
    }
    start = last_data = SteadyClock::now();
  }

  ~State() {
    if (opts.ctx && cancel_id != 0) opts.ctx->RemoveOnCancel(cancel_id);
    CloseFd(wake[0]);
    CloseFd(wake[1]);
  }

  Process& proc;
  Process::Impl& im;
  PumpOptions opts;
  Stream out, err;
  int wake[2] = {-1, -1};
  int cancel_id = 0;
  std::size_t in_off = 0;

  SteadyClock::time_point start, last_data, exit_at, kill_at;
  SteadyClock::time_point drain_at = SteadyClock::time_point::max();
  bool exited = false;
  bool ended_by_itself = false;
  bool stopping = false;
  bool killed_hard = false;
  bool output_ended = false;
  bool no_yield = false;
  std::atomic<bool> end_output{false};  // EndOutput was called
  SteadyClock::time_point turn_start;
  PumpResult res;

  bool Reading() const { return *out.fd >= 0 || *err.fd >= 0; }
  bool KillPending() const { return stopping && !killed_hard; }

  void StartDrainClock(SteadyClock::time_point now) {
    drain_at = std::min(drain_at, now + opts.drain);
  }

  void Stop(SteadyClock::time_point now) {
    std::lock_guard lk(im.mu);
    im.SignalLocked(SIGKILL, false);
    if (im.group) im.SignalLocked(SIGTERM, true);
    im.SignalJob(SIGTERM);
    stopping = true;
    kill_at = now + (opts.kill_group_always && exited && ended_by_itself ? milliseconds(0) : opts.grace);
    if (!im.group && !im.job) killed_hard = true;
    StartDrainClock(now);
  }

  // Whether delivering should pause so that the loop can take its turn: a
  // stop is due, or the callbacks have had the loop for a while (slow
  // callbacks on a flooding stream must not delay a kill or an exit).
  bool NeedTurn() {
    if (no_yield) return false;
    if (!stopping && opts.ctx && opts.ctx->Done()) return true;
    return SteadyClock::now() - turn_start >= kTurnBudget;
  }

  static bool Pending(const Stream& st) { return st.pos < st.len; }

  // Hands the buffered bytes to the callback. Returns false when it paused
  // with bytes left.
  bool Deliver(Stream& st) {
    while (st.pos < st.len) {
      if (st.drop || !st.cfg.on_data) {
        st.pos = st.len;
        break;
      }
      const char* p = st.buf.data() + st.pos;
      const std::size_t n = st.len - st.pos;
      if (!st.cfg.lines) {
        st.pos = st.len;
        st.cfg.on_data(std::string_view(p, n));
        break;
      }
      const std::size_t cap = st.cfg.max_line == 0 ? std::string::npos : st.cfg.max_line;
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const std::size_t len = nl ? static_cast<std::size_t>(nl - p) : n;
      if (st.line.size() < cap) st.line.append(p, std::min(len, cap - st.line.size()));
      st.full += len;
      if (!nl) {
        st.pos = st.len;
        break;
      }
      st.pos += len + 1;
      // "\r\n" ends a line as well; a cut line keeps what it has.
      if (st.line.size() == st.full && !st.line.empty() && st.line.back() == '\r') st.line.pop_back();
      // The line is handed over from its own buffer: a callback that holds
      // the loop leaves this stream's state alone.
      st.line.swap(st.ready);
      st.line.clear();
      st.full = 0;
      st.cfg.on_data(st.ready);
      if (NeedTurn() && Pending(st)) return false;
    }
    return true;
  }

  void Close(Stream& st, bool at_end) {
    if (*st.fd < 0) return;
    st.at_end = at_end;
    im.CloseOut(*st.fd);
    // A last line without its line feed.
    if (st.cfg.lines && st.full > 0 && !st.drop && st.cfg.on_data) st.cfg.on_data(st.line);
    st.line.clear();
    st.full = 0;
    st.pos = st.len = 0;
  }

  // Delivers what is buffered, then reads what the stream has now: at most
  // 16 reads, so that a flooding child cannot starve the other stream or
  // the timers. With late set, stops at opts.late_bytes in all.
  void Read(Stream& st, bool late) {
    if (!Deliver(st)) return;
    for (int round = 0; round < 16 && *st.fd >= 0; ++round) {
      ssize_t n = ::read(*st.fd, st.buf.data(), st.buf.size());
      if (n > 0) {
        last_data = SteadyClock::now();
        st.pos = 0;
        st.len = static_cast<std::size_t>(n);
        const bool all = Deliver(st);
        if (late) {
          st.late += static_cast<std::size_t>(n);
          if (st.late >= opts.late_bytes) return;
        }
        if (!all) return;
        continue;
      }
      if (n == 0) return Close(st, true);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return Close(st, true);  // a read error ends the stream as well
    }
  }

  // The drain has run out: what is buffered and what the pipes hold now,
  // then the end of reading.
  void FinishReading(bool hold_out) {
    no_yield = true;
    for (Stream* st : {&out, &err}) {
      if (hold_out && st == &out) continue;
      if (*st->fd < 0) continue;
      Deliver(*st);
      if (opts.late_bytes > 0) {
        while (*st->fd >= 0 && st->late < opts.late_bytes) {
          const std::size_t before = st->late;
          Read(*st, true);
          if (st->late == before) break;  // nothing more ready
        }
      }
      Close(*st, false);
    }
    no_yield = false;
  }

  void FeedStdin() {
    std::lock_guard lk(im.in_mu);
    while (im.in_fd >= 0) {
      if (in_off >= opts.stdin_data.size()) {
        CloseFd(im.in_fd);
        break;
      }
      std::size_t chunk = std::min<std::size_t>(opts.stdin_data.size() - in_off, 65536);
      ssize_t w = ::write(im.in_fd, opts.stdin_data.data() + in_off, chunk);
      if (w > 0) {
        in_off += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      CloseFd(im.in_fd);  // the child stopped reading; the rest is dropped
      break;
    }
  }

  // One turn of the loop. Returns true when the loop is over. With hold_out
  // stdout is neither read nor ended.
  bool Step(bool hold_out) {
    auto now = SteadyClock::now();
    turn_start = now;
    if (!exited && im.ObserveExit(milliseconds(0))) {
      exited = true;
      // An exit seen once the context has ended may be the caller's own
      // kill of the child: its group still gets the grace.
      ended_by_itself = !(opts.ctx && opts.ctx->Done());
      exit_at = now;
      StartDrainClock(now);
      if (opts.kill_group_on_exit) {
        std::lock_guard lk(im.mu);
        if (im.group) im.SignalLocked(SIGKILL, true);
      }
      if (opts.on_exit) opts.on_exit();
    }
    if (!stopping && (opts.kill_group_always || !exited)) {
      if (opts.timeout.count() > 0 && now - start >= opts.timeout) {
        res.timed_out = true;
        Stop(now);
      } else if (opts.ctx && opts.ctx->Done()) {
        res.cancelled = true;
        Stop(now);
      } else if (opts.halt && opts.halt()) {
        res.halted = true;
        Stop(now);
      }
    }
    if (KillPending() && now >= kill_at) {
      killed_hard = true;
      if (opts.kill_group_always || !(exited && !Reading())) {
        std::lock_guard lk(im.mu);
        im.SignalLocked(SIGKILL, true);
        im.SignalJob(SIGKILL);
      }
    }
    // Reading ends at the drain limit; with kill_group_always also before
    // the exit (a stopped child that lingers), otherwise only after it and
    // never while the group's SIGKILL is still due.
    const bool may_end = opts.kill_group_always || (exited && !KillPending());
    if (Reading() && end_output.load()) {
      FinishReading(hold_out);
    } else if (Reading() && may_end) {
      const bool quiet = exited && opts.drain_quiet.count() > 0 &&
                         now - std::max(last_data, exit_at) >= opts.drain_quiet;
      if (now >= drain_at) {
        FinishReading(hold_out);
      } else if (quiet) {
        for (Stream* st : {&out, &err}) {
          if (!(hold_out && st == &out)) Close(*st, false);
        }
      }
    }
    if (!Reading() && !output_ended) {
      output_ended = true;
      if (opts.on_output_end) opts.on_output_end();
    }
    if (exited && !Reading() && !(opts.kill_group_always && KillPending())) return true;

    // What to wait for, and for how long.
    SteadyClock::time_point wake_at = SteadyClock::time_point::max();
    auto sooner = [&](SteadyClock::time_point t) {
      if (t < wake_at) wake_at = t;
    };
    if (!stopping && opts.timeout.count() > 0) sooner(start + opts.timeout);
    if (KillPending()) sooner(kill_at);
    if (Reading() && may_end) {
      sooner(drain_at);
      if (exited && opts.drain_quiet.count() > 0) sooner(std::max(last_data, exit_at) + opts.drain_quiet);
    }
    if (!stopping && opts.ctx) {
      if (auto d = opts.ctx->Deadline()) sooner(*d);
    }
    if (!exited && im.pidfd < 0) sooner(now + milliseconds(10));
    if (!stopping && !exited && opts.halt) sooner(now + opts.halt_every);
    if (wake[0] < 0 && opts.ctx && !stopping) sooner(now + milliseconds(10));

    pollfd pf[6];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1;
    if (*out.fd >= 0 && !hold_out) {
      i_out = static_cast<int>(n);
      pf[n++] = pollfd{*out.fd, POLLIN, 0};
    }
    if (*err.fd >= 0) {
      i_err = static_cast<int>(n);
      pf[n++] = pollfd{*err.fd, POLLIN, 0};
    }
    if (opts.feed_stdin && im.in_fd >= 0) {
      i_in = static_cast<int>(n);
      pf[n++] = pollfd{im.in_fd, POLLOUT, 0};
    }
    if (!exited && im.pidfd >= 0) pf[n++] = pollfd{im.pidfd, POLLIN, 0};
    if (wake[0] >= 0) {
      i_wake = static_cast<int>(n);
      pf[n++] = pollfd{wake[0], POLLIN, 0};
    }

    int ms = -1;
    const bool out_pending = !hold_out && *out.fd >= 0 && Pending(out);
    const bool err_pending = *err.fd >= 0 && Pending(err);
    if (out_pending || err_pending) {
      ms = 0;
    } else if (wake_at != SteadyClock::time_point::max()) {
      auto left = std::chrono::duration_cast<milliseconds>(wake_at - SteadyClock::now()).count();
      ms = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    int rc = ::poll(pf, n, ms);
    if (rc < 0 && errno != EINTR) {
      // Out of resources: keep the time-out and exit checks going.
      std::this_thread::sleep_for(milliseconds(10));
      return false;
    }
    if (rc < 0) rc = 0;
    if (rc == 0 && !out_pending && !err_pending) return false;
    if (i_wake >= 0 && pf[i_wake].revents != 0) {
      char buf[64];
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (out_pending || (i_out >= 0 && pf[i_out].revents != 0)) Read(out, false);
    if (err_pending || (i_err >= 0 && pf[i_err].revents != 0)) Read(err, false);
    if (i_in >= 0 && pf[i_in].revents != 0) FeedStdin();
    return false;
  }
};

Pump::Pump(Process& proc, PumpOptions opts) : s_(std::make_unique<State>(proc, std::move(opts))) {}

Pump::~Pump() = default;

PumpResult Pump::Run() {
  State& s = *s_;
  if (s.opts.feed_stdin) s.FeedStdin();
  while (!s.Step(false)) {
  }
  s.proc.CloseStdin();
  s.proc.CloseOutput();
  // The child's work is over: nothing it started outlives it.
  s.im.KillJob();
  s.res.out_at_end = s.out.at_end;
  s.res.err_at_end = s.err.at_end;
  s.res.wait_status = s.proc.Wait();
  return s.res;
}

void Pump::Wake() {
  if (s_->wake[1] >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(s_->wake[1], &c, 1);
  }
}

Pump::HoldEnd Pump::Hold(const std::function<bool()>& ready) {
  State& s = *s_;
  for (;;) {
    if (ready()) return HoldEnd::kReady;
    if (s.exited) return HoldEnd::kExited;
    if (s.stopping) return HoldEnd::kStopped;
    if (s.Step(true)) return HoldEnd::kExited;
  }
}

void Pump::DropStdout() {
  s_->out.drop = true;
  s_->out.pos = s_->out.len;
  s_->out.line.clear();
  s_->out.full = 0;
}

void Pump::EndOutput() {
  s_->end_output.store(true);
  Wake();
}

bool Pump::DrainPassed() const { return SteadyClock::now() >= s_->drain_at; }

// ---- Run ----------------------------------------------------------------------

Result<RunResult> Run(RunOptions opts) {
  RunResult res;
  if (opts.ctx && opts.ctx->Done()) {
    res.cancelled = true;
    return res;
  }
  if (opts.halt && opts.halt()) {
    res.halted = true;
    return res;
  }
  const auto start = SteadyClock::now();
  const bool want_stdin = opts.process.pipe_stdin;
  auto started = Process::Start(std::move(opts.process));
  if (!started) return Fail(started.error());
  std::unique_ptr<Process> proc = std::move(*started);
  if (want_stdin && opts.stdin_data.empty()) proc->CloseStdin();

  auto collect = [](std::string& to, bool& truncated, std::size_t cap) {
    return [&to, &truncated, cap](std::string_view data) {
      std::size_t take = data.size();
      if (cap > 0 && to.size() + take > cap) {
        take = cap - to.size();
        truncated = true;
      }
      to.append(data.data(), take);
    };
  };
  PumpOptions po;
  po.out.on_data = collect(res.out, res.out_truncated, opts.max_stdout != 0 ? opts.max_stdout : opts.max_output);
  po.err.on_data = collect(res.err, res.err_truncated, opts.max_stderr != 0 ? opts.max_stderr : opts.max_output);
  po.feed_stdin = want_stdin;
  po.stdin_data = std::move(opts.stdin_data);
  po.timeout = opts.timeout;
  po.ctx = std::move(opts.ctx);
  po.grace = opts.kill_grace;
  po.drain = kDrainLimit;
  po.halt = std::move(opts.halt);
  po.halt_every = opts.halt_every;
  po.kill_group_on_exit = opts.kill_group_on_exit;
  po.drain_quiet = opts.drain_quiet;
  Pump pump(*proc, std::move(po));
  PumpResult pr = pump.Run();
  res.timed_out = pr.timed_out;
  res.cancelled = pr.cancelled;
  res.halted = pr.halted;
  res.wait_status = pr.wait_status;
  res.exit_code = ExitCode(pr.wait_status);
  res.duration = SteadyClock::now() - start;
  return res;
}

}  // namespace orv::base
