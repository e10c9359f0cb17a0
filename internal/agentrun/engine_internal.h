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
// After the pipes' wait delay the attempt still takes what is ready at once,
// but no more than this per stream: a descendant flooding an escaped pipe
// cannot hold it.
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

// The outcome of one attempt, read by the attempt loop.
struct AttemptResult {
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
  std::unique_ptr<SecretScrubber> scrub;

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
  // The line that first reported a rate limit (scrubbed), from either stream.
  std::string limitCause;
  // The tool's latest own error line on standard output (scrubbed).
  std::string toolError;
  // The approval items this attempt waited on; those still pending when it
  // ends are closed (the tool got no answer: for it they were refused). An
  // item the tool did not wait on stays as it is: the tool went on by itself.
  std::vector<std::string> hitlItems;

  std::mutex stdinMu;
  base::Process* proc = nullptr;
  // The attempt's event loop while the tool runs (its callbacks and
  // approval waits run on the run's thread).
  base::Pump* pump = nullptr;
  // PEM blocks in progress on each stream.
  SecretScrubber::PemState outPem, errPem;
  // The message whose text chunks standard output is streaming.
  SecretScrubber::DeltaState delta;
  // Set as the attempt ends: each stream reached its end.
  bool stdoutAtEnd = false;
  bool stderrAtEnd = false;

  AttemptResult result;  // set by RunAttempt
};

// The reply line written to a tool's standard input for an approval.
std::string HitlReplyLine(std::string_view decision, std::string_view note);
bool IsRejection(std::string_view decision);
bool IsApproval(std::string_view decision);

}  // namespace orv::agentrun
