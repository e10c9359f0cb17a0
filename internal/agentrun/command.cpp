#include "internal/agentrun/command.h"

#include <array>
#include <utility>

#include "internal/agentrun/errors.h"
#include "internal/base/text.h"

namespace orv::agentrun {
namespace {

struct Alias {
  std::string_view text;
  std::string_view kind;
};

constexpr std::array<Alias, 14> kAliases{{
    {"claude", "claude"},     {"claude-code", "claude"}, {"claude_code", "claude"},
    {"codex", "codex"},       {"cursor", "cursor"},      {"cursor-cli", "cursor"},
    {"cursor_cli", "cursor"}, {"gemini", "gemini"},      {"gemini-cli", "gemini"},
    {"gemini_cli", "gemini"}, {"copilot", "copilot"},    {"opencode", "opencode"},
    {"aider", "aider"},       {"acp", "acp"},
}};

std::string Glued(std::string_view option, const std::string& prompt) {
  std::string s(option);
  s += prompt;
  return s;
}

}  // namespace

std::vector<std::string> ProcessCommand::Argv() const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path.empty() ? name : path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string normalizeAgentKind(std::string_view kind) {
  const std::string lowered = base::AsciiLower(base::TrimSpace(kind));
  if (lowered.empty()) return {};
  for (const auto& a : kAliases) {
    if (a.text == lowered) return std::string(a.kind);
  }
  return {};
}

base::Result<ProcessCommand> BuildCommand(const std::optional<base::Context>& scope,
                                          const SpawnSpec& spec,
                                          const base::Environment& search_env) {
  if (spec.Prompt.find('\0') != std::string::npos) return base::Fail(kPromptContainsNUL);
  const std::string kind = normalizeAgentKind(spec.AgentKind);
  if (kind.empty()) return base::Fail(kUnsupportedAgentKind, base::Quote(spec.AgentKind));

  const std::string& p = spec.Prompt;
  ProcessCommand cmd;
  if (kind == "claude") {
    cmd.name = "claude";
    cmd.args = {"-p", "--output-format", "stream-json", "--verbose", "--", p};
  } else if (kind == "codex") {
    cmd.name = "codex";
    cmd.args = {"exec", "--json", "--", p};
    cmd.stdin_closed = true;
  } else if (kind == "cursor") {
    cmd.name = base::LookPath("cursor-agent", search_env) ? "cursor-agent" : "cursor";
    cmd.args = {"-p", "--output-format", "stream-json", "--", p};
  } else if (kind == "gemini") {
    cmd.name = "gemini";
    cmd.args = {"--output-format", "stream-json", Glued("--prompt=", p)};
  } else if (kind == "copilot") {
    cmd.name = "copilot";
    // The tool refuses "-p -- P"; the glued option takes any prompt, one
    // starting with "-" as well.
    cmd.args = {Glued("--prompt=", p)};
  } else if (kind == "opencode") {
    cmd.name = "opencode";
    cmd.args = {"run", "--format", "json", "--", p};
    cmd.stdin_closed = true;
  } else if (kind == "aider") {
    cmd.name = "aider";
    cmd.args = {"--yes-always", "--no-auto-commits", Glued("--message=", p)};
  } else {  // acp
    cmd.name = "acp";
    cmd.args = {Glued("--prompt=", p)};
  }

  // Resolved now, on the given search path (only absolute entries count),
  // never on the PATH of the tool's own environment.
  if (auto path = base::LookPath(cmd.name, search_env)) {
    cmd.path = std::move(*path);
  } else {
    cmd.start_error = std::move(path.error());
  }
  cmd.dir = spec.Workdir;
  cmd.env = spec.Env;
  cmd.scope = scope;
  return cmd;
}

base::Result<ProcessCommand> DefaultCommandFactory(const std::optional<base::Context>& scope,
                                                   const SpawnSpec& spec) {
  return BuildCommand(scope, spec, base::CurrentEnvironment());
}

}  // namespace orv::agentrun
