/*
 * Keeps a machine awake by running a platform tool as a child process and recording that child's
 * pid. set_enabled asks the backend for a command line built around this process's id and hands it
 * to Spawn. When the backend has a settle time, EndedWithin then decides whether the child stayed
 * up, and only after that is the pid recorded. release kills and reaps the child, and the
 * destructor and move assignment go through it too. The two backends differ only in data, so both
 * share one start and stop path.
 */
#include "desktop/core/sleep_inhibitor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <utility>

#include "desktop/core/app_context.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

extern char** environ;

namespace orv::desktop {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Standard error kept from a child that did not take hold.
constexpr std::size_t kMaxReasonBytes = 1024;

// The caller takes over both members: the pid has to be reaped and err_fd, when not -1, closed.
struct SpawnResult {
  int pid = -1;
  int err_fd = -1;  // read end of the child's standard error, or -1
};

// Starts argv in a process group of its own with every standard stream on
// the null device (standard error on a pipe when want_stderr), all signals
// at their defaults and none blocked. The errno of a failure.
std::expected<SpawnResult, int> Spawn(const std::vector<std::string>& argv, bool want_stderr) {
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the tool. The dup2 action below makes a copy without
  // that flag, so only standard error survives the exec.
  if (want_stderr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (want_stderr) {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid. That is what lets kill(-pid) reach
  // helpers the tool starts, such as tail.
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above take effect only when their flags are named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; posix_spawn wants char* but does not
  // write to the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. It takes args[0] as a path
  // without searching PATH, so argv must not be empty.
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent has to drop its write end, or reading the pipe would never reach end of file.
  if (want_stderr) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (want_stderr) ::close(pipe_fds[0]);
    return std::unexpected(rc);
  }
  return SpawnResult{pid, want_stderr ? pipe_fds[0] : -1};
}

// Signals the group first for any helpers, then the child itself. The wait leaves no zombie behind
// and is repeated only when a signal interrupts it.
void KillAndReap(int pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits up to settle for the child to end by itself. The child's standard
// error when it ended (it did not take hold), nullopt while it runs.
std::optional<std::string> EndedWithin(int pid, int err_fd, milliseconds settle) {
  std::string err;
  const auto deadline = Clock::now() + settle;
  bool eof = false;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. Once it returns the pid, the child is reaped and
    // must not be waited for again.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Whatever it still wrote.
      if (!eof) {
        ::fcntl(err_fd, F_SETFL, O_NONBLOCK);
        // Reads must not block here: a helper of the child may still hold the write end, and end
        // of file would then not come.
        char buf[512];
        ssize_t n;
        while (err.size() < kMaxReasonBytes && (n = ::read(err_fd, buf, sizeof(buf))) > 0) {
          err.append(buf, static_cast<std::size_t>(n));
        }
      }
      // A read can add 512 bytes to 1023 already kept, giving 1535, so the text is cut to the
      // limit here.
      std::string reason(base::TrimSpace(base::ToValidUtf8(base::CutUtf8(err, kMaxReasonBytes))));
      if (reason.empty()) {
        reason = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                   : "ended by signal " + std::to_string(WTERMSIG(status));
      }
      return reason;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Wake on output (an error text comes before the exit), else poll the
    // exit every 10 ms.
    pollfd p{err_fd, POLLIN, 0};
    // With 200 ms left this waits 10, with 4 left it waits 4, so the last round keeps to the
    // deadline.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 10));
    if (!eof && ::poll(&p, 1, wait_ms) > 0) {
      char buf[512];
      const ssize_t n = ::read(err_fd, buf, sizeof(buf));
      // Output past the limit is still read and dropped, so a talkative child does not stall on a
      // full pipe.
      if (n > 0 && err.size() < kMaxReasonBytes) err.append(buf, static_cast<std::size_t>(n));
      // A pipe at its end polls as ready at once; from here on the loop sleeps instead of
      // spinning.
      if (n == 0) eof = true;
    } else if (eof) {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }
}

}  // namespace

std::string SleepInhibitorStatus::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  // Key leaves its value open, so exactly one of the branches below has to write it.
  w.BeginObject().Field("active", active).Field("backend", backend).Key("pid");
  if (pid) {
    w.Uint(*pid);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.str();
}

// settle stays zero, so set_enabled makes no pipe and counts the start as good once the spawn
// succeeds.
SleepInhibitorBackend caffeinate_backend(std::string tool) {
  SleepInhibitorBackend b;
  b.name = "macos-caffeinate";
  b.argv = [tool = std::move(tool)](int pid) {
    return std::vector<std::string>{tool, "-i", "-w", std::to_string(pid)};
  };
  b.start_failure = "failed to start macOS caffeinate sleep inhibitor: ";
  return b;
}

// Everything from tail onward is the command systemd-inhibit runs while it holds the lock, so its
// own options have to come first.
SleepInhibitorBackend systemd_inhibit_backend(std::string tool, std::string tail) {
  SleepInhibitorBackend b;
  b.name = "systemd-inhibit";
  b.argv = [tool = std::move(tool), tail = std::move(tail)](int pid) {
    return std::vector<std::string>{tool,
                                    "--what=sleep:idle",
                                    "--who=" + std::string(kProductName),
                                    "--why=Remote devices are connected to the orv node",
                                    "--mode=block",
                                    tail,
                                    "--pid=" + std::to_string(pid),
                                    "-f",
                                    "/dev/null"};
  };
  b.start_failure = "failed to start systemd-inhibit sleep inhibitor: ";
  // The login manager answers in milliseconds; without one, systemd-inhibit
  // reports so and ends at once.
  b.settle = milliseconds(250);
  return b;
}

SleepInhibitorBackend platform_sleep_backend() {
#if defined(__APPLE__)
  return caffeinate_backend();
#else
  return systemd_inhibit_backend();
#endif
}

SleepInhibitor::SleepInhibitor(SleepInhibitorBackend backend) : backend_(std::move(backend)) {}

SleepInhibitor::~SleepInhibitor() { release(); }

// exchange empties the source. A plain move would leave its optional<int> holding the pid, and
// both destructors would kill the same child.
SleepInhibitor::SleepInhibitor(SleepInhibitor&& other) noexcept
    : backend_(std::move(other.backend_)), child_(std::exchange(other.child_, std::nullopt)),
      enabled_(std::exchange(other.enabled_, false)) {}

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  if (this != &other) {
    // The own child has to go before child_ is overwritten, or its pid would be lost while it runs
    // on.
    release();
    backend_ = std::move(other.backend_);
    child_ = std::exchange(other.child_, std::nullopt);
    enabled_ = std::exchange(other.enabled_, false);
  }
  return *this;
}

base::Result<SleepInhibitorStatus> SleepInhibitor::set_enabled(bool on) {
  if (on == enabled_) return status();
  if (!on) {
    release();
    return status();
  }
  // One flag decides both the pipe and the wait, so err_fd is valid wherever it is used below.
  const bool settle = backend_.settle.count() > 0;
  auto spawned = Spawn(backend_.argv(static_cast<int>(::getpid())), settle);
  if (!spawned) return base::FailText(backend_.start_failure + std::strerror(spawned.error()));
  if (settle) {
    auto ended = EndedWithin(spawned->pid, spawned->err_fd, backend_.settle);
    ::close(spawned->err_fd);
    if (ended) {
      // Reaped already; the rest of its group goes too.
      ::kill(-spawned->pid, SIGKILL);
      return base::FailText(backend_.start_failure + *ended);
    }
  }
  child_ = spawned->pid;
  enabled_ = true;
  return status();
}

// With no child this only resets the fields, so callers need not check first.
void SleepInhibitor::release() {
  if (child_) KillAndReap(*child_);
  child_.reset();
  enabled_ = false;
}

SleepInhibitorStatus SleepInhibitor::status() const {
  SleepInhibitorStatus s;
  s.active = enabled_;
  s.backend = backend_.name;
  if (child_) s.pid = static_cast<uint32_t>(*child_);
  return s;
}

}  // namespace orv::desktop
