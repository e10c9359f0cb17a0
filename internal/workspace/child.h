// Running git, gh and test commands: the shared child environment and one
// bounded runner (own process group, deadline, cancellation, combined output
// with a cap, exit observed apart from pipe end-of-file).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace orv::workspace {

// The process error of a command that exited with a non-zero status or was
// ended by a signal ("exit status N", "signal: killed").
inline const base::Sentinel kExitError{"exit status"};

// The node's environment for a git, gh, test or terminal command: the node's
// own variables without the node's secrets (ORV_VAULT_KEY, LOCAL_TOKEN,
// ORV_HUB_SESSION, ORV_RELAY_TICKET) and without the names in force, which
// are then appended with their forced values (so no inherited duplicate can
// win).
base::Environment ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& force = {});

struct ChildSpec {
  std::vector<std::string> argv;
  std::string dir;
  base::Environment env;
  std::chrono::milliseconds timeout{0};  // 0: no deadline of its own
  std::size_t max_output = 0;            // 0: unlimited; beyond it output is drained and dropped
};

struct ChildOutcome {
  std::string output;  // stdout and stderr interleaved in arrival order
  bool truncated = false;
  bool exited = false;  // exited normally (exit_status valid)
  int exit_status = -1;
  int wait_status = 0;
  int signal = 0;          // the ending signal when not exited
  bool timed_out = false;  // stopped by spec.timeout
  bool canceled = false;   // stopped because ctx ended
  std::chrono::steady_clock::duration duration{};
  bool ok() const { return exited && exit_status == 0 && !timed_out && !canceled; }
};

// Starts argv in its own process group and reads its output until the pipe
// ends, or at most 200 ms after the process exits (a descendant holding the
// pipe does not keep the call open). When ctx ends or the deadline passes,
// the process is killed, its group gets SIGTERM and, 150 ms later unless the
// output has ended, SIGKILL; no signal is sent once reaping has begun. A
// start failure is the only error.
base::Result<ChildOutcome> RunChild(const base::Context& ctx, ChildSpec spec);

// The process error of an outcome that is not ok: base::kCanceled,
// base::kDeadlineExceeded (the run's own time-out), or kExitError worded
// "exit status N" or "signal: <name>".
base::Error ProcessError(const ChildOutcome& o);

}  // namespace orv::workspace
