// State of one run and one attempt of the agent engine, shared by its units
// (engine.cpp, run.cpp, hitl.cpp). Not for other packages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/accounts/service.h"
#include "internal/agentrun/command.h"
#include "internal/agentrun/engine.h"
#include "internal/agentrun/scrub.h"
#include "internal/base/cancel.h"
#include "internal/base/process.h"

namespace orv::agentrun {

inline constexpr std::chrono::milliseconds kDefaultWaitDelay{200};
inline constexpr std::chrono::milliseconds kKillGrace{150};
inline constexpr std::size_t kStdoutBufferBytes = 65536;
inline constexpr std::size_t kStderrBufferBytes = 16384;
inline constexpr std::size_t kStderrLineBytes = 16384;
inline constexpr std::size_t kKeptStderrLines = 10;
// After the pipes' deadline a reader still takes what is ready at once, but
// no more than this: a descendant flooding an escaped pipe cannot hold it.
inline constexpr std::size_t kLateReadBytes = 4 << 20;

struct Engine::Run {
  DispatchRequest req;  // trimmed, the agent kind normalised
  base::Context scope;
  std::shared_ptr<DoneSignal> done;
  accounts::ReleaseFunc release;
};

struct Engine::Task {
  std::thread thread;
  std::atomic<bool> finished{false};
};

// When the readers stop waiting for the end of the pipes: a wait delay after
// the attempt was cancelled or the tool's own process ended, whichever came
// first. Readers poll the wake pipe, which stays readable once triggered.
class PipeDeadline {
 public:
  PipeDeadline();
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  bool ok() const { return wake_[0] >= 0; }
  // Sets the deadline to now + delay unless one is set.
  void Trigger(std::chrono::milliseconds delay);
  // Steady-clock nanoseconds since epoch of the deadline; 0 while unset.
  int64_t At() const { return at_ns_.load(std::memory_order_acquire); }
  int wake_fd() const { return wake_[0]; }

 private:
  std::atomic<int64_t> at_ns_{0};
  int wake_[2] = {-1, -1};
};

// Reads lines from a non-blocking pipe until its end or the deadline.
class LineReader {
 public:
  LineReader(int fd, std::size_t buffer_bytes, std::size_t max_line, const PipeDeadline& deadline);

  // One line without its "\n" or "\r\n"; only its first max_line bytes are
  // kept, the rest is read and dropped. Returns true when the stream ended
  // (end, read error or deadline); bytes read before come with it.
  bool ReadLine(std::string& line);
  // Reads and drops everything until the stream ends.
  void Drain();
  // The stream reached its end (or failed), rather than the deadline.
  bool AtEnd() const { return at_end_; }

 private:
  bool Fill();

  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  std::size_t max_line_;
  const PipeDeadline& deadline_;
  std::size_t late_bytes_ = 0;
  bool ended_ = false;
  bool at_end_ = false;
};

// Stops the attempt's process group: SIGTERM to the group, then SIGKILL to
// the whole group after the grace period (at once when the tool's own
// process had already ended), so that no descendant survives, whether or
// not it holds the output pipes. Nothing once reaping started.
class ProcGuard {
 public:
  explicit ProcGuard(base::Process* proc) : proc_(proc) {}
  void Kill();
  // The tool's own process has ended (it is not reaped yet).
  void LeaderExited() { leaderExited_.store(true, std::memory_order_release); }
  void MarkReaping();

 private:
  std::mutex mu_;
  base::Process* proc_;
  bool reaping_ = false;
  std::atomic<bool> leaderExited_{false};
};

// The outcome of one attempt, read by the attempt loop.
struct attemptResult {
  std::optional<base::Error> err;
  std::string errText;  // scrubbed
  bool rateLimited = false;
  std::chrono::seconds retryAfter{0};
  std::optional<base::Error> budgetErr;
  bool cancelled = false;
  bool doneSeen = false;
};

struct Engine::Attempt {
  base::Context scope;  // child of the run's scope
  // Child of scope, also cancelled once the tool's own process has ended:
  // an approval wait ends then, since nobody is left to answer.
  base::Context waitScope;
  // The tool reads the approval replies on its standard input.
  bool stdinOpen = true;
  SpawnSpec spec;
  std::unique_ptr<secretScrubber> scrub;

  // Shared by the attempt's tasks, under mu.
  std::mutex mu;
  bool rateLimited = false;
  std::chrono::seconds retryAfter{0};
  bool doneSeen = false;
  std::optional<base::Error> budgetErr;
  // Standard-error lines kept for the error text: trimmed, without escape
  // sequences, PEM blocks replaced; redacted as one text when used.
  std::vector<std::string> errLines;
  // The failure text of the tool's own result line (scrubbed), when any.
  std::string resultError;

  std::mutex stdinMu;
  base::Process* proc = nullptr;
  // Set by each reader as it ends: its stream reached its end.
  bool stdoutAtEnd = false;
  bool stderrAtEnd = false;
  PipeDeadline pipes;

  attemptResult result;  // set by RunAttempt
};

// The reply line written to a tool's standard input for an approval.
std::string hitlReplyLine(std::string_view decision, std::string_view note);
bool isRejection(std::string_view decision);
bool isApproval(std::string_view decision);

}  // namespace orv::agentrun
