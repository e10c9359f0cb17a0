// The child environment and process errors of git, gh, test and terminal
// commands; the commands themselves run through base::Run.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace orv::workspace {

// The process error of a command that exited with a non-zero status or was
// ended by a signal ("exit status N", "signal: killed").
inline const base::Sentinel kExitError{"exit status"};

// The node's environment for a git, gh, test or terminal command: the node's
// own variables without the node's secrets (base::NodeSecretVars) and
// without the names in force, which are then appended with their forced
// values (so no inherited duplicate can win).
base::Environment ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& force = {});

// Runs a command as the workspace does: own process group, stderr merged
// into stdout in arrival order, output read until the pipe ends or at most
// 200 ms after the exit (a descendant holding the pipe does not keep the
// call open), timeout (0: none) and max_output (0: unlimited) as given.
// With track_descendants, whatever the command starts in other groups or
// sessions is killed with it as well (see base::ProcessOptions).
[[nodiscard]] base::Result<base::RunResult> RunCommand(const base::Context& ctx, std::vector<std::string> argv,
                                         std::string dir, base::Environment env,
                                         std::chrono::milliseconds timeout, std::size_t max_output,
                                         bool track_descendants = false);

// Exited normally with status 0, neither timed out nor cancelled.
bool Succeeded(const base::RunResult& r);

// The process error of a result that did not succeed: base::kCanceled,
// base::kDeadlineExceeded (the run's own time-out), or kExitError worded
// "exit status N" or "signal: <name>".
base::Error ProcessError(const base::RunResult& r);

}  // namespace orv::workspace
