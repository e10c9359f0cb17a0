// Command lines of the supported agent tools: the factory that turns one
// attempt's SpawnSpec into a process command ready to be started, and the
// normalisation of agent-kind names.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace orv::agentrun {

// What the engine asks a factory for, once per attempt.
struct SpawnSpec {
  std::string AgentKind;   // normalised agent kind
  std::string Prompt;      // the user's prompt, free of NUL characters
  std::string Workdir;     // folder the tool runs in
  std::string SessionID;   // the session the run belongs to
  std::string SlotID;      // account slot of this attempt, empty without slots
  std::string ConfigDir;   // the slot's configuration folder, empty without slots
  base::Environment Env;   // the tool's complete environment ("NAME=value")
  int Attempt = 1;         // attempt number, from 1
};

// A child process not yet started.
struct ProcessCommand {
  std::string name;               // the program as named in the table ("claude")
  std::string path;               // absolute path found on the node's PATH; empty when not found
  std::vector<std::string> args;  // arguments after the program, each passed as is (no shell)
  std::string dir;                // working folder
  base::Environment env;          // the whole environment of the child
  // How long to wait for the pipes after the process ended or was killed;
  // unset lets the engine choose.
  std::optional<std::chrono::milliseconds> wait_delay;
  // When set, cancelling this scope before the process has ended kills the
  // process at once with SIGKILL.
  std::optional<base::Context> scope;
  // The tool gets an empty standard input, closed from the start, instead
  // of the approval reply channel: tools that read their input to its end
  // before they begin. Their approval requests are recorded, never waited on.
  bool stdin_closed = false;
  // Set when the program could not be resolved: starting the command must
  // fail with this error (it names the program and carries
  // base::kNotFoundOnPath).
  std::optional<base::Error> start_error;

  // path followed by args: the argv to execute (no PATH lookup needed).
  std::vector<std::string> Argv() const;
};

using CommandFactory = std::function<base::Result<ProcessCommand>(
    const std::optional<base::Context>& scope, const SpawnSpec& spec)>;

// The agent kind for a user-given name ("Claude-Code " -> "claude"), or ""
// when the name is no supported tool. White space is trimmed and ASCII
// letters lowered before the alias table is consulted.
std::string normalizeAgentKind(std::string_view kind);

// Builds the tool's command line. Fails only for a NUL in the prompt
// (kPromptContainsNUL) or an unknown kind (kUnsupportedAgentKind wrapped
// with the kind as given, quoted). A program missing from the node's PATH is
// not a failure: the command carries start_error. SessionID, SlotID, ConfigDir
// and Attempt are not used; the slot reaches the tool through Env only.
[[nodiscard]] base::Result<ProcessCommand> DefaultCommandFactory(const std::optional<base::Context>& scope,
                                                   const SpawnSpec& spec);

// DefaultCommandFactory resolving programs on the PATH of search_env instead
// of the node's own environment (tests, or a caller with its own view).
[[nodiscard]] base::Result<ProcessCommand> BuildCommand(const std::optional<base::Context>& scope,
                                          const SpawnSpec& spec,
                                          const base::Environment& search_env);

}  // namespace orv::agentrun
