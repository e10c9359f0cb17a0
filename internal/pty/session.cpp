#include "internal/pty/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "pkg/orvproto/errors.h"
#include "pkg/orvproto/validate.h"

namespace orv::pty {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool SizeOK(int v) { return v >= 1 && v <= kMaxSize; }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int PollMs(SteadyClock::time_point until) {
  auto left = std::chrono::ceil<milliseconds>(until - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

base::Result<int> LookupSignal(std::string_view name) {
  std::string up(name);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view n = up;
  if (n.starts_with("SIG")) n.remove_prefix(3);
  if (n == "HUP") return SIGHUP;
  if (n == "INT") return SIGINT;
  if (n == "KILL") return SIGKILL;
  if (n == "TERM") return SIGTERM;
  return base::Fail(kUnknownSignal);
}

base::Result<std::string> ResolveDir(std::string_view root, std::string_view dir) {
  if (base::TrimSpace(root).empty()) return base::Fail(orvproto::kWorkdirEscapesRoot);
  if (base::TrimSpace(dir).empty()) dir = ".";
  return orvproto::ValidateWorkdir(root, dir);
}

base::Environment TerminalEnvironment(const base::Environment& env) {
  base::Environment out;
  out.reserve(env.size() + 1);
  bool has_term = false;
  for (const auto& kv : env) {
    if (kv.find('=') != std::string::npos && base::IsNodeSecretVar(kv)) continue;
    if (kv.starts_with("TERM=")) has_term = true;
    out.push_back(kv);
  }
  // Full-screen programs need a terminal type; a node started by a service
  // manager or the desktop shell has none.
  if (!has_term) out.emplace_back("TERM=xterm-256color");
  return out;
}

base::Result<std::shared_ptr<Session>> Session::Open(std::string_view root, std::string_view dir,
                                                     const std::vector<std::string>& argv, int cols,
                                                     int rows, bool human_takeover) {
  if (argv.empty()) return base::Fail(kArgvRequired);
  for (const auto& a : argv) {
    if (a.empty() || a.find('\0') != std::string::npos) return base::Fail(kArgvRequired);
  }
  if (!SizeOK(cols) || !SizeOK(rows)) return base::Fail(kInvalidSize);
  auto wd = ResolveDir(root, dir);
  if (!wd) return base::Fail(wd.error());

  base::ProcessOptions po;
  po.argv = argv;
  po.env = TerminalEnvironment(base::CurrentEnvironment());
  po.dir = *wd;
  // Jobs that ignore the hang-up or leave the terminal's session end with
  // the terminal.
  po.track_descendants = true;
  po.terminal = base::ProcessOptions::TerminalSize{static_cast<unsigned short>(cols),
                                                   static_cast<unsigned short>(rows)};
  std::shared_ptr<Session> s(new Session());
  if (::pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(base::Error(base::kStartFailed).Wrap(std::string("pipe: ") + std::strerror(errno)));
  }
  auto proc = base::Process::Start(std::move(po));
  if (!proc) return base::Fail(proc.error());
  s->proc_ = std::move(*proc);
  s->pid_ = s->proc_->pid();
  s->master_ = s->proc_->TakeTerminal();
  ::fcntl(s->master_, F_SETFL, ::fcntl(s->master_, F_GETFL) | O_NONBLOCK);
  s->human_ = human_takeover;
  Session* raw = s.get();
  base::PumpOptions o;
  o.out.on_data = [raw](std::string_view data) { raw->ring_.Push(data); };
  o.on_output_end = [raw] { raw->OutputEnded(); };
  s->pump_ = std::make_unique<base::Pump>(*s->proc_, std::move(o));
  auto started = base::StartThread("terminal", [raw] { raw->Loop(); });
  if (!started) {
    // No thread to serve the terminal: the command goes at once, reaped
    // here, and the session is left as one never started.
    s->proc_->Signal(SIGKILL, true);
    s->proc_->Signal(SIGKILL, false);
    (void)s->proc_->Wait();
    CloseFd(s->master_);
    s->pump_.reset();
    s->proc_.reset();
    return base::Fail(started.error());
  }
  s->thread_ = std::move(*started);
  return s;
}

Session::~Session() {
  (void)Close();
  {
    std::lock_guard lk(join_mu_);
    if (thread_.joinable()) {
      // The last owner letting go from the end callback: the thread is done
      // with everything but its own return.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }
  pump_.reset();
  proc_.reset();  // after the loop: it reaped the child
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void Session::Loop() {
  // Output into the ring until the terminal's output side ends (EIO once
  // the command and everything it left behind have let go of the terminal),
  // or the drain after the exit runs out, or Close ends it; then the reap.
  pump_->Run();
  {
    std::lock_guard lk(mu_);
    exited_ = true;
  }
  std::function<void()> fn;
  {
    std::lock_guard lk(done_mu_);
    done_ = true;
    fn = std::move(on_done_);
    on_done_ = nullptr;
  }
  done_cv_.notify_all();
  if (fn) fn();
}

void Session::OutputEnded() {
  ring_.Close();
  {
    std::lock_guard lk(done_mu_);
    output_ended_ = true;
  }
  done_cv_.notify_all();
}

bool Session::Enter() {
  std::lock_guard lk(io_mu_);
  if (closing_) return false;
  ++users_;
  return true;
}

void Session::Leave() {
  std::lock_guard lk(io_mu_);
  if (--users_ == 0) io_cv_.notify_all();
}

void Session::Wake() {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

base::Result<std::size_t> Session::Write(std::string_view data) {
  {
    std::lock_guard lk(mu_);
    if (human_) return base::Fail(kHumanTakeover);
  }
  if (data.empty()) return std::size_t{0};
  if (!Enter()) return base::Fail(kClosed);
  const auto until = SteadyClock::now() + kWriteTimeout;
  std::size_t done = 0;
  base::Result<std::size_t> out = std::size_t{0};
  while (done < data.size()) {
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      out = base::Fail(base::Error(kClosed).Wrap(std::strerror(errno)));
      break;
    }
    // The command is not reading: wait for room, for Close, or the deadline.
    pollfd pf[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(pf, 2, PollMs(until));
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0 && pf[1].revents != 0) {
      out = base::Fail(kClosed);
      break;
    }
    if (rc == 0) {
      out = base::Fail(base::Error(kWriteTimedOut)
                           .Wrap("wrote " + std::to_string(done) + " of " + std::to_string(data.size()) +
                                 " bytes"));
      break;
    }
  }
  Leave();
  if (!out) return out;
  return done;
}

void Session::SetHumanTakeover(bool on) {
  std::lock_guard lk(mu_);
  human_ = on;
}

std::string Session::ReadCursor(std::string_view key, std::size_t max) {
  if (key.empty()) key = "local";
  std::lock_guard lk(mu_);
  auto it = cursors_.find(key);
  if (it == cursors_.end()) it = cursors_.emplace(std::string(key), 0).first;
  Ring::Read r = ring_.ReadFrom(it->second, max);
  it->second = r.next;
  return std::move(r.data);
}

base::Result<> Session::Resize(int cols, int rows) {
  if (!SizeOK(cols) || !SizeOK(rows)) return base::Fail(kInvalidSize);
  if (!Enter()) return base::Fail(kClosed);
  auto r = base::SetTerminalSize(master_, static_cast<unsigned short>(cols), static_cast<unsigned short>(rows));
  Leave();
  return r;
}

base::Result<> Session::Signal(std::string_view name) {
  auto sig = LookupSignal(name);
  if (!sig) return base::Fail(sig.error());
  // The foreground group of the terminal: an interactive shell runs each job
  // in its own group, which a signal to the shell's group would miss.
  pid_t fg = -1;
  if (Enter()) {
    fg = ::tcgetpgrp(master_);
    Leave();
  }
  std::lock_guard lk(mu_);
  if (exited_) return base::Fail(kClosed);
  if (!proc_ || pid_ <= 0) return base::Fail(kProcessMissing);
  // The process's own lock keeps the signal from following the reap.
  proc_->Signal(*sig, true);
  if (fg > 0 && fg != pid_) ::kill(-fg, *sig);
  return {};
}

bool Session::Done() const {
  std::lock_guard lk(done_mu_);
  return done_;
}

bool Session::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(done_mu_);
  return done_cv_.wait_for(lk, timeout, [this] { return done_; });
}

void Session::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(done_mu_);
    if (!done_) {
      on_done_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

base::Result<> Session::Close() {
  if (!proc_) return {};  // never started
  std::call_once(close_once_, [this] {
    // Who holds the terminal's foreground, taken before the hang-up.
    pid_t fg = -1;
    {
      std::unique_lock lk(io_mu_);
      if (master_ >= 0) fg = ::tcgetpgrp(master_);
      closing_ = true;
      Wake();  // any writer stops using the descriptor
      io_cv_.wait(lk, [this] { return users_ == 0; });
      CloseFd(master_);
    }
    // The hang-up, once the loop has closed the output side as well.
    pump_->EndOutput();
    {
      std::unique_lock lk(done_mu_);
      done_cv_.wait_for(lk, kCloseWait, [this] { return output_ended_; });
    }
    if (!WaitDone(kHangupGrace)) {
      std::lock_guard lk(mu_);
      if (!exited_ && proc_) {
        proc_->Signal(SIGKILL, true);
        proc_->Signal(SIGKILL, false);
      }
    }
    // A job that ignores the hang-up in a group of its own.
    if (fg > 0 && fg != pid_) ::kill(-fg, SIGKILL);
  });
  WaitDone(std::chrono::duration_cast<milliseconds>(kCloseWait));
  return {};
}

}  // namespace orv::pty
