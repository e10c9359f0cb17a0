// Runs, attempts and failover: the attempt loop of a run, one child process
// per attempt with its output readers and its killer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <thread>
#include <utility>

#include "internal/accounts/provider.h"
#include "internal/accounts/service.h"
#include "internal/agentrun/engine.h"
#include "internal/agentrun/engine_internal.h"
#include "internal/agentrun/parse.h"
#include "internal/base/text.h"
#include "internal/nodestore/nodestore.h"

namespace orv::agentrun {

namespace json = boost::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

bool SetNonBlocking(int fd) {
  if (fd < 0) return false;
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

// ---- PipeDeadline ----

PipeDeadline::PipeDeadline() {
#if defined(__APPLE__)
  if (::pipe(wake_) == 0) {
    for (int fd : wake_) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  } else {
    wake_[0] = wake_[1] = -1;
  }
#else
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
#endif
}

PipeDeadline::~PipeDeadline() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void PipeDeadline::Trigger(milliseconds delay) {
  int64_t expected = 0;
  const int64_t at = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  if (!at_ns_.compare_exchange_strong(expected, at, std::memory_order_acq_rel)) return;
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

// ---- LineReader ----

LineReader::LineReader(int fd, std::size_t buffer_bytes, std::size_t max_line,
                       const PipeDeadline& deadline)
    : fd_(fd), buf_(buffer_bytes), max_line_(max_line), deadline_(deadline) {}

bool LineReader::Fill() {
  if (ended_) return false;
  start_ = end_ = 0;
  for (;;) {
    const int64_t at = deadline_.At();
    int timeout_ms = -1;
    bool late = false;
    if (at != 0) {
      const int64_t left = at - NowNs();
      if (left <= 0) {
        // Past the deadline: only what is ready now, and not without end.
        late = true;
        timeout_ms = 0;
        if (late_bytes_ >= kLateReadBytes) break;
      } else {
        timeout_ms = static_cast<int>((left + 999999) / 1000000);
      }
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {deadline_.wake_fd(), POLLIN, 0}};
    const nfds_t n = (at == 0 && deadline_.wake_fd() >= 0) ? 2 : 1;
    int rc = ::poll(p, n, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) {
      if (late) break;
      continue;
    }
    if (p[0].revents == 0) continue;  // the deadline was set: look again
    ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got > 0) {
      end_ = static_cast<std::size_t>(got);
      if (late) late_bytes_ += end_;
      return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    at_end_ = true;  // end of stream or a read error
    break;
  }
  ended_ = true;
  return false;
}

bool LineReader::ReadLine(std::string& line) {
  line.clear();
  std::size_t full = 0;
  for (;;) {
    if (start_ < end_) {
      const char* b = buf_.data() + start_;
      const auto* nl = static_cast<const char*>(std::memchr(b, '\n', end_ - start_));
      const std::size_t n = nl ? static_cast<std::size_t>(nl - b) : end_ - start_;
      if (line.size() < max_line_) line.append(b, std::min(n, max_line_ - line.size()));
      full += n;
      start_ += n;
      if (nl) {
        ++start_;
        if (line.size() == full && !line.empty() && line.back() == '\r') line.pop_back();
        return false;
      }
    }
    if (!Fill()) return true;
  }
}

void LineReader::Drain() {
  start_ = end_ = 0;
  while (Fill()) {
  }
}

// ---- ProcGuard ----

void ProcGuard::Kill() {
  if (proc_ == nullptr) return;
  const bool gone = leaderExited_.load(std::memory_order_acquire);
  {
    std::lock_guard lk(mu_);
    if (reaping_) return;
    if (proc_->pid() <= 0) return;
    proc_->Signal(SIGTERM, true);
  }
  // The grace lets descendants end cleanly; the group's SIGKILL follows in
  // every case. The tool's own process stays unreaped until then, so the
  // group id cannot have been given to anyone else.
  if (!gone) std::this_thread::sleep_for(kKillGrace);
  std::lock_guard lk(mu_);
  if (!reaping_) proc_->Signal(SIGKILL, true);
}

void ProcGuard::MarkReaping() {
  std::lock_guard lk(mu_);
  reaping_ = true;
}

// ---- the attempt loop ----

void Engine::FinishError(Run& run, std::string_view code, std::string_view message) {
  json::object p;
  p["code"] = code;
  p["message"] = message;
  (void)Emit(run.req.SessionID, "error", std::move(p));
  SetStatus(run.req.SessionID, "error");
}

void Engine::FinishCancelled(Run& run) {
  json::object p;
  p["cancelled"] = true;
  (void)Emit(run.req.SessionID, "done", std::move(p));
  SetStatus(run.req.SessionID, "cancelled");
}

void Engine::FinishBudgetExceeded(Run& run, const base::Error& err) {
  FinishError(run, "budget_exceeded", sanitizeErrorText(err.message()));
}

void Engine::Execute(Run& run) {
  const DispatchRequest& req = run.req;
  const std::string provider = accounts::NormalizeProvider(req.AgentKind);
  const bool has_slots = accts_ != nullptr && accts_->HasProviderSlots(provider);
  const int attempts = has_slots ? maxFailover_ + 1 : 1;
  std::set<std::string> tried;
  std::string prev_slot;
  std::string last_err_text;

  for (int n = 1; n <= attempts; ++n) {
    if (run.scope.Done()) {
      FinishCancelled(run);
      return;
    }
    if (accts_ != nullptr) {
      if (auto room = accts_->Room(req.SessionID, 0); !room) {
        FinishBudgetExceeded(run, room.error());
        return;
      }
    }

    Attempt at;
    at.spec.AgentKind = req.AgentKind;
    at.spec.Prompt = req.Prompt;
    at.spec.Workdir = req.Workdir;
    at.spec.SessionID = req.SessionID;
    at.spec.Attempt = n;
    std::string slot_secret;
    if (has_slots) {
      auto slot = accts_->PickSlotForProvider(provider, tried);
      if (!slot) {
        FinishError(run, "rate_limit_exhausted",
                    prev_slot.empty() ? "no healthy account slot available"
                                      : "all account slots rate limited");
        return;
      }
      tried.insert(slot->ID);
      if (!prev_slot.empty() && prev_slot != slot->ID) {
        json::object p;
        p["attempt"] = n;
        p["from_slot"] = prev_slot;
        p["reason"] = "rate_limit_429";
        p["to_slot"] = slot->ID;
        (void)Emit(req.SessionID, "account_failover", std::move(p));
      }
      if (store_ != nullptr) {
        (void)store_->UpdateSessionSlot(base::Context::Background(), req.SessionID, slot->ID);
      }
      if (auto secret = accts_->Secret(slot->ID); secret && !secret->empty()) {
        slot_secret = std::move(*secret);
      }
      auto env = accts_->BuildSlotEnv(*slot, base::CurrentEnvironment());
      if (!env) {
        FinishError(run, "slot_env_error", "failed to prepare isolated account slot environment");
        return;
      }
      at.spec.SlotID = slot->ID;
      at.spec.ConfigDir = slot->ConfigDir;
      at.spec.Env = std::move(*env);
    } else {
      at.spec.Env = accounts::CleanBaseEnv(base::CurrentEnvironment());
    }
    at.scrub = std::make_unique<secretScrubber>(slot_secret);
    // A failed-over attempt may follow one that waited for an approval.
    if (n > 1) SetStatus(req.SessionID, "running");

    RunAttempt(run, at);
    const attemptResult& res = at.result;
    if (res.budgetErr) {
      FinishBudgetExceeded(run, *res.budgetErr);
      return;
    }
    if (res.cancelled || run.scope.Done()) {
      FinishCancelled(run);
      return;
    }
    if (res.rateLimited) {
      last_err_text = res.errText;
      if (!has_slots || at.spec.SlotID.empty()) break;
      accts_->MarkRateLimited(at.spec.SlotID, res.retryAfter);
      prev_slot = at.spec.SlotID;
      if (accts_->Strategy() == accounts::kStrategyPinned) break;
      continue;
    }
    if (res.err) {
      FinishError(run, "process_error", sanitizeErrorText(res.errText));
      return;
    }
    if (!res.doneSeen) {
      json::object p;
      p["ok"] = true;
      (void)Emit(req.SessionID, "done", std::move(p));
    }
    SetStatus(req.SessionID, "completed");
    return;
  }
  FinishError(run, "rate_limit_exceeded", sanitizeErrorText(last_err_text));
}

// ---- one attempt ----

void Engine::RunAttempt(Run& run, Attempt& at) {
  attemptResult& res = at.result;
  at.scope = run.scope.WithCancel();
  at.waitScope = at.scope.WithCancel();
  struct CancelOnExit {
    base::Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{at.scope};

  auto failed = [&](const base::Error& err) {
    res.err = err;
    res.errText = at.scrub->String(err.message());
    std::lock_guard lk(at.mu);
    res.doneSeen = at.doneSeen;
  };

  CommandFactory factory = FactoryCopy();
  auto built = factory(std::optional<base::Context>(at.scope), at.spec);
  if (!built) return failed(built.error());
  ProcessCommand& cmd = *built;
  if (cmd.dir.empty()) cmd.dir = at.spec.Workdir;
  if (cmd.env.empty()) cmd.env = at.spec.Env;
  const milliseconds wait_delay = cmd.wait_delay.value_or(kDefaultWaitDelay);
  if (cmd.start_error) return failed(*cmd.start_error);
  if (!at.pipes.ok()) return failed(base::Error::Text("agentrun: cannot create wake pipe"));

  base::ProcessOptions po;
  po.argv = cmd.Argv();
  po.env = std::move(cmd.env);
  po.dir = cmd.dir;
  po.new_process_group = true;
  po.pipe_stdin = !cmd.stdin_closed;  // else /dev/null: read to its end at once
  at.stdinOpen = po.pipe_stdin;
  auto started = base::Process::Start(std::move(po));
  if (!started) return failed(started.error());
  std::unique_ptr<base::Process> proc = std::move(*started);
  at.proc = proc.get();
  SetNonBlocking(proc->stdout_fd());
  SetNonBlocking(proc->stderr_fd());

  ProcGuard guard(proc.get());
  std::mutex kill_mu;
  std::condition_variable kill_cv;
  bool stop_killer = false;

  // Cancelling the attempt (or the factory's own scope) kills the tool's own
  // process at once, starts the pipes' wait delay and wakes the killer.
  auto on_cancel = [&] {
    proc->Signal(SIGKILL, false);
    at.pipes.Trigger(wait_delay);
    std::lock_guard lk(kill_mu);
    kill_cv.notify_all();
  };
  const int bind_id = at.scope.OnCancel(on_cancel);
  std::optional<int> cmd_bind_id;
  if (cmd.scope) cmd_bind_id = cmd.scope->OnCancel(on_cancel);

  // Observes the exit of the tool's own process without reaping it, so the
  // process group stays safe to signal until the owner reaps below.
  const pid_t pid = proc->pid();
  std::thread watcher([&, pid] {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    guard.LeaderExited();
    at.waitScope.Cancel();
    at.pipes.Trigger(wait_delay);
  });
  std::thread killer([&] {
    {
      std::unique_lock lk(kill_mu);
      kill_cv.wait(lk, [&] { return stop_killer || at.scope.Done(); });
    }
    if (at.scope.Done()) guard.Kill();
  });
  // A reader that fails on a programming error stops the attempt rather
  // than the node.
  auto guarded = [&at](auto&& f) {
    try {
      f();
    } catch (const std::exception&) {
      at.scope.Cancel();
    }
  };
  std::thread err_reader([&] { guarded([&] { StderrReader(at); }); });
  guarded([&] { StdoutReader(run, at); });
  err_reader.join();

  proc->CloseStdin();
  {
    std::lock_guard lk(kill_mu);
    stop_killer = true;
  }
  kill_cv.notify_all();
  killer.join();
  guard.MarkReaping();
  // The tool's process has ended, or ends when the attempt is cancelled (a
  // tool that closed its output but keeps running is stopped by the run's
  // deadline).
  watcher.join();
  const int status = proc->Wait();
  at.scope.RemoveOnCancel(bind_id);
  if (cmd_bind_id) cmd.scope->RemoveOnCancel(*cmd_bind_id);
  proc->CloseOutput();
  at.proc = nullptr;

  std::lock_guard lk(at.mu);
  res.doneSeen = at.doneSeen;
  // The kept standard-error lines are redacted as one text, so that a secret
  // spread over lines is found as well, and then joined for the message.
  std::string joined;
  for (const auto& l : at.errLines) {
    if (!joined.empty()) joined += '\n';
    joined += l;
  }
  joined = at.scrub->String(joined);
  for (std::size_t pos = 0; (pos = joined.find('\n', pos)) != std::string::npos; pos += 3) {
    joined.replace(pos, 1, " | ");
  }
  // The tool's own account of its failure comes first; stderr is the
  // fallback.
  const std::string& cause = at.resultError.empty() ? joined : at.resultError;
  if (at.budgetErr) {
    res.budgetErr = at.budgetErr;
  } else if (at.rateLimited) {
    res.rateLimited = true;
    res.retryAfter = at.retryAfter;
    res.errText = cause.empty() ? std::string("rate limit exceeded (HTTP 429)") : cause;
  } else if (run.scope.Done()) {
    res.cancelled = true;
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.err = base::Error::Text(base::ExitText(status));
    res.errText = cause.empty() ? at.scrub->String(res.err->message()) : cause;
  } else if (!at.resultError.empty()) {
    // A tool that reports a failed result yet exits with status 0 failed.
    res.err = base::Error::Text("agent reported an error");
    res.errText = at.resultError;
  }
}

// ---- readers ----

void Engine::StdoutReader(Run& run, Attempt& at) {
  const std::string& sid = run.req.SessionID;
  LineReader lr(at.proc->stdout_fd(), kStdoutBufferBytes, maxLineBytes_, at.pipes);
  struct Ended {
    LineReader& lr;
    bool& at_end;
    ~Ended() { at_end = lr.AtEnd(); }
  } ended_guard{lr, at.stdoutAtEnd};
  std::string line;
  secretScrubber::PemState pem;
  for (;;) {
    const bool ended = lr.ReadLine(line);
    // Lines of a PEM block printed line by line never leave as they are.
    at.scrub->PemLine(pem, line);
    // Once the run is cancelled and the pipes' delay has passed, what is
    // still buffered is dropped: a tool that flooded its output cannot hold
    // the end of a cancelled run for as long as storing it takes.
    if (const int64_t stop = at.pipes.At(); stop != 0 && NowNs() >= stop && run.scope.Done()) {
      lr.Drain();
      return;
    }
    if (!line.empty()) {
      ParseResult pr = parseStdoutLine(line);
      if (pr.ok) {
        if (pr.costCents > 0) {
          if (auto ok = RecordCost(sid, pr.costCents); !ok) {
            {
              std::lock_guard lk(at.mu);
              at.budgetErr = ok.error();
            }
            at.scope.Cancel();
            lr.Drain();
            return;
          }
        }
        if (pr.rateLimited) {
          {
            std::lock_guard lk(at.mu);
            at.rateLimited = true;
            at.retryAfter = std::max(at.retryAfter, pr.retryAfter);
          }
          at.scope.Cancel();
          lr.Drain();
          return;
        }
        if (!pr.errorText.empty()) {
          std::string text = at.scrub->String(stripAnsi(base::TrimSpace(pr.errorText)));
          std::lock_guard lk(at.mu);
          at.resultError = std::move(text);
        }
        json::object payload = at.scrub->Map(pr.payload);
        if (pr.approval) {
          HITLOutcome out = HandleHITL(run, at, *pr.approval, payload);
          if (out.taken && at.stdinOpen) {
            std::lock_guard lk(at.stdinMu);
            (void)at.proc->WriteStdin(hitlReplyLine(out.decision, out.note));
          }
          if (isRejection(out.decision)) {
            at.scope.Cancel();
            lr.Drain();
            return;
          }
        } else {
          const bool is_done = pr.kind == "done";
          // A done event counts only once it is stored and published.
          if (Emit(sid, pr.kind, std::move(payload)) && is_done) {
            std::lock_guard lk(at.mu);
            at.doneSeen = true;
          }
        }
      }
    }
    if (ended) return;
  }
}

void Engine::StderrReader(Attempt& at) {
  LineReader lr(at.proc->stderr_fd(), kStderrBufferBytes, kStderrLineBytes, at.pipes);
  struct Ended {
    LineReader& lr;
    bool& at_end;
    ~Ended() { at_end = lr.AtEnd(); }
  } ended_guard{lr, at.stderrAtEnd};
  std::string line;
  secretScrubber::PemState pem;
  for (;;) {
    const bool ended = lr.ReadLine(line);
    line = stripAnsi(line);
    const bool in_block = at.scrub->PemLine(pem, line);
    const std::string_view t = base::TrimSpace(line);
    if (!t.empty()) {
      auto [limited, retry] = in_block ? std::pair{false, std::chrono::seconds(0)}
                                       : detectRateLimitText(t);
      bool cancel = false;
      {
        std::lock_guard lk(at.mu);
        if (limited) {
          at.rateLimited = true;
          at.retryAfter = std::max(at.retryAfter, retry);
          cancel = true;
        }
        if (at.errLines.size() < kKeptStderrLines) at.errLines.emplace_back(t);
      }
      if (cancel) at.scope.Cancel();
    }
    if (ended) return;
  }
}

}  // namespace orv::agentrun
