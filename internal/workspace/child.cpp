#include "internal/workspace/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/workspace/confined.h"

namespace orv::workspace {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kGroupKillDelay{150};
constexpr milliseconds kAfterExitWait{200};
constexpr milliseconds kMaxTick{50};

// A pipe that a cancellation callback writes to, to wake the reading poll.
struct WakePipe {
  UniqueFd r, w;
  bool Open() {
    int p[2];
    if (::pipe(p) != 0) return false;  // no pipe2 on macOS
    r = UniqueFd(p[0]);
    w = UniqueFd(p[1]);
    for (int fd : {p[0], p[1]}) {
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
      int fl = ::fcntl(fd, F_GETFL);
      if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return false;
    }
    return true;
  }
};

}  // namespace

base::Environment ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& force) {
  std::vector<std::string> drop = {"ORV_VAULT_KEY", "LOCAL_TOKEN", "ORV_HUB_SESSION",
                                   "ORV_RELAY_TICKET"};
  for (const auto& [k, v] : force) drop.push_back(k);
  base::Environment env = base::WithoutVars(base::CurrentEnvironment(), drop);
  for (const auto& [k, v] : force) env.push_back(k + "=" + v);
  return env;
}

base::Error ProcessError(const ChildOutcome& o) {
  if (o.canceled) return base::Error(base::kCanceled);
  if (o.timed_out) return base::Error(base::kDeadlineExceeded);
  return base::Error(kExitError).WithText(base::ExitText(o.wait_status));
}

base::Result<ChildOutcome> RunChild(const base::Context& ctx, ChildSpec spec) {
  ChildOutcome o;
  const auto start = Clock::now();
  if (ctx.Done()) {
    o.canceled = true;
    return o;
  }
  base::ProcessOptions po;
  po.argv = std::move(spec.argv);
  po.env = std::move(spec.env);
  po.dir = std::move(spec.dir);
  po.new_process_group = true;
  po.merge_stderr = true;
  auto started = base::Process::Start(std::move(po));
  if (!started) return base::Fail(started.error());
  base::Process& p = **started;

  WakePipe wake;
  if (!wake.Open()) return base::Fail(PathError("pipe", "", errno));
  const int wfd = wake.w.get();
  const int cb = ctx.OnCancel([wfd] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wfd, &c, 1);
  });

  const int out = p.stdout_fd();
  if (out >= 0) {
    int fl = ::fcntl(out, F_GETFL);
    if (fl >= 0) ::fcntl(out, F_SETFL, fl | O_NONBLOCK);
  }
  bool out_open = out >= 0;
  std::optional<Clock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = start + spec.timeout;
  std::optional<Clock::time_point> exit_seen, kill_at;
  bool group_killed = false;
  milliseconds tick{1};
  std::string buf(64 * 1024, '\0');

  for (;;) {
    auto now = Clock::now();
    if (!kill_at) {
      bool stop = false;
      if (ctx.Done()) {
        o.canceled = true;
        stop = true;
      } else if (deadline && now >= *deadline) {
        o.timed_out = true;
        stop = true;
      }
      if (stop) {
        // The process itself at once; its group (which may hold the output)
        // politely, then firmly unless the output has ended by then.
        p.Signal(SIGKILL, false);
        p.Signal(SIGTERM, true);
        kill_at = now;
      }
    }
    if (kill_at && !group_killed && out_open && now >= *kill_at + kGroupKillDelay) {
      p.Signal(SIGKILL, true);
      group_killed = true;
    }
    if (!exit_seen && p.Exited()) exit_seen = now;
    if (exit_seen && (!out_open || now >= *exit_seen + kAfterExitWait)) break;

    auto until = now + tick;
    if (deadline && !kill_at) until = std::min(until, *deadline);
    if (kill_at && !group_killed) until = std::min(until, *kill_at + kGroupKillDelay);
    if (exit_seen) until = std::min(until, *exit_seen + kAfterExitWait);
    auto wait_ms = std::chrono::duration_cast<milliseconds>(until - now);
    if (wait_ms.count() < 0) wait_ms = milliseconds(0);
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = pollfd{wake.r.get(), POLLIN, 0};
    if (out_open) fds[n++] = pollfd{out, POLLIN, 0};
    int pr = ::poll(fds, n, static_cast<int>(wait_ms.count()) + (wait_ms.count() == 0 ? 0 : 1));
    if (pr < 0) pr = 0;
    bool activity = false;
    if (pr > 0 && (fds[0].revents & POLLIN)) {
      char drain[16];
      while (::read(wake.r.get(), drain, sizeof drain) > 0) {
      }
      activity = true;
    }
    if (out_open && pr > 0 && fds[n - 1].revents != 0) {
      for (;;) {
        ssize_t got = ::read(out, buf.data(), buf.size());
        if (got > 0) {
          std::size_t g = static_cast<std::size_t>(got);
          if (spec.max_output == 0) {
            o.output.append(buf.data(), g);
          } else {
            std::size_t room = spec.max_output > o.output.size() ? spec.max_output - o.output.size() : 0;
            if (g > room) o.truncated = true;
            o.output.append(buf.data(), std::min(g, room));
          }
          activity = true;
          continue;
        }
        if (got == 0) {
          out_open = false;
          activity = true;
          break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          out_open = false;
        }
        break;
      }
    }
    tick = activity ? milliseconds(1) : std::min(kMaxTick, tick * 2);
  }
  ctx.RemoveOnCancel(cb);
  p.CloseOutput();
  const int st = p.Wait();
  o.duration = Clock::now() - start;
  o.wait_status = st;
  if (WIFEXITED(st)) {
    o.exited = true;
    o.exit_status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    o.signal = WTERMSIG(st);
  }
  return o;
}

}  // namespace orv::workspace
