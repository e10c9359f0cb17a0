// Terminal sessions: one command on a new pseudo-terminal inside a project
// folder, its recent output kept in a replay ring from which several readers
// (each a key with its own cursor) take what is new to them.
//
// Each session has one thread, running the node's child-process loop
// (base::Pump) for its command: terminal output into the ring, the exit seen
// through the process descriptor, a bounded drain, the reap, then Done. It
// blocks without timers, so an idle terminal costs no CPU. Every method may
// be called from any thread; none holds a lock during terminal I/O.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/pty/ring.h"

namespace orv::pty {

inline const base::Sentinel kArgvRequired{"pty: argv required"};
inline const base::Sentinel kInvalidSize{"pty: invalid size"};
inline const base::Sentinel kHumanTakeover{"pty: human takeover"};
inline const base::Sentinel kUnknownSignal{"pty: unknown signal"};
inline const base::Sentinel kClosed{"pty: closed"};
inline const base::Sentinel kProcessMissing{"pty: process missing"};
// A write the command did not take within kWriteTimeout; the text says how
// much of it was written.
inline const base::Sentinel kWriteTimedOut{"pty: write timed out"};

inline constexpr int kMaxSize = 512;
inline constexpr std::chrono::seconds kWriteTimeout{5};
// Close: how long the command gets to end after the hang-up, and how long
// Close waits for it at most.
inline constexpr std::chrono::milliseconds kHangupGrace{50};
inline constexpr std::chrono::seconds kCloseWait{2};

// The signal number of a name (ASCII case ignored): HUP, INT, KILL, TERM, with
// or without the SIG prefix; kUnknownSignal otherwise.
[[nodiscard]] base::Result<int> LookupSignal(std::string_view name);

// The working folder of a terminal: a blank root is refused with
// orvproto::kWorkdirEscapesRoot; a blank dir means the root itself;
// otherwise orvproto::ValidateWorkdir.
[[nodiscard]] base::Result<std::string> ResolveDir(std::string_view root, std::string_view dir);

// The environment of a terminal command: env in order without the hidden
// entries, with TERM=xterm-256color added when TERM is absent.
base::Environment TerminalEnvironment(const base::Environment& env);

class Session {
 public:
  // Checks in order: argv (non-empty, no element empty or holding NUL) else
  // kArgvRequired; cols and rows in 1..512 else kInvalidSize; ResolveDir;
  // then starts the command. Errors of ResolveDir and of the start pass
  // through unchanged.
  [[nodiscard]] static base::Result<std::shared_ptr<Session>> Open(std::string_view root, std::string_view dir,
                                                     const std::vector<std::string>& argv, int cols,
                                                     int rows, bool human_takeover);

  // Closes the session and joins its threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes every byte to the terminal, waiting at most kWriteTimeout for the
  // command to take them. kHumanTakeover (nothing written) while human
  // takeover is set; kClosed once Close has begun.
  [[nodiscard]] base::Result<std::size_t> Write(std::string_view data);
  void SetHumanTakeover(bool on);

  // What is new for the reader key ("" reads as "local"), at most max bytes
  // when max > 0; the key's cursor moves past exactly the bytes returned.
  std::string ReadCursor(std::string_view key, std::size_t max = 0);
  std::string ReadAvailable() { return ReadCursor("local"); }

  // Sets the window size; both in 1..512 else kInvalidSize.
  [[nodiscard]] base::Result<> Resize(int cols, int rows);

  // Sends the named signal to the command's process group and, when another
  // group holds the terminal's foreground (a job of an interactive shell),
  // to that group too. kUnknownSignal for other names (checked first),
  // kClosed once the command has ended.
  [[nodiscard]] base::Result<> Signal(std::string_view name);

  // Whether the command has ended and been reaped.
  bool Done() const;
  // Waits at most timeout for Done.
  bool WaitDone(std::chrono::milliseconds timeout) const;
  // Calls fn once after the command has ended (at once, on this thread, when
  // it has already ended; else on the session's thread). One callback at most;
  // fn must not call Close or destroy the session.
  void OnDone(std::function<void()> fn);

  uint64_t Dropped() const { return ring_.Dropped(); }
  int Pid() const { return pid_; }

  // The first call hangs up the terminal, gives the command kHangupGrace to
  // end, then kills its process group (and the foreground group) unless it
  // has ended. Every call then waits up to kCloseWait for the end. Never
  // fails.
  base::Result<> Close();

 private:
  Session() = default;
  void Loop();
  void OutputEnded();
  void Wake();
  // Marks one use of the terminal descriptor; false once Close has begun.
  bool Enter();
  void Leave();

  std::unique_ptr<base::Process> proc_;
  std::unique_ptr<base::Pump> pump_;  // reads the terminal's output side
  int pid_ = -1;
  int master_ = -1;         // the terminal's input side: writes, size, foreground
  int wake_[2] = {-1, -1};  // written once by Close; wakes blocked writers
  Ring ring_;

  // Lock order: mu_ before the ring's lock; io_mu_ and done_mu_ stand alone.
  mutable std::mutex mu_;
  bool human_ = false;
  bool exited_ = false;  // set by the session's thread after the reap
  std::map<std::string, int64_t, std::less<>> cursors_;

  std::mutex io_mu_;  // users of master_
  std::condition_variable io_cv_;
  int users_ = 0;
  bool closing_ = false;

  mutable std::mutex done_mu_;
  mutable std::condition_variable done_cv_;
  bool done_ = false;
  bool output_ended_ = false;  // the loop has closed its side of the terminal
  std::function<void()> on_done_;

  std::once_flag close_once_;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace orv::pty
