// Agent tool discovery: which of the known agent command-line tools are
// installed, their versions, and whether each has a configuration folder in
// the user's home folder. Only executables and folders are looked at; each
// tool's "--version" runs with the node's environment cleaned of secrets, and
// the version text handed out is redacted.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::discover {

// Finds an executable by name: its path, or an error when it is not found.
using LookPathFunc = std::function<base::Result<std::string>(const std::string& name)>;
// Runs program with args under ctx and returns its output. Called from
// several threads at once during one discovery.
using RunVersionFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

struct CLIOptions {
  std::string HomeDir;                   // blank: the user's home folder ($HOME)
  std::chrono::milliseconds Timeout{0};  // per probe; <= 0: 8.5 s; at most 8.5 s
  LookPathFunc LookPath;                 // empty: the node's own PATH search
  RunVersionFunc RunVersion;             // empty: DefaultRunVersion
};

// One known tool as discovered.
struct CLIInfo {
  std::string Name;
  std::string Provider;
  bool Installed = false;
  std::string Version;  // omitted from JSON when empty
  bool ConfigDirExists = false;
};

// {"name","provider","installed","version"?,"config_dir_exists"}.
void WriteJson(base::JsonWriter& w, const CLIInfo& c);
// The JSON array of a discovery (an empty list is []).
std::string CLIListJson(const std::vector<CLIInfo>& list, base::JsonMode mode);

// Probes run side by side, so the whole discovery takes about one probe
// limit. On a loaded machine a node-based tool takes 5-6 s to print its
// version, one that unpacks itself on its first run up to 7 s.
inline constexpr std::chrono::milliseconds kDefaultProbeTimeout{8500};
inline constexpr std::chrono::milliseconds kMaxProbeTimeout{8500};
// The bound of a whole discovery, whatever the caller's scope allows.
inline constexpr std::chrono::milliseconds kDiscoveryBound{9000};
// Bytes of version output kept per stream.
inline constexpr std::size_t kVersionOutputCap = 4096;
// Bytes of the sanitised version line.
inline constexpr std::size_t kMaxVersionBytes = 128;

// The eight known tools, always in table order (claude, codex, gemini,
// cursor, opencode, aider, copilot, gh). Never fails. The probes of the
// installed tools run concurrently, each under its own time limit derived
// from ctx and all within kDiscoveryBound, so a discovery takes about as long
// as its slowest probe. A probe that gives no version keeps the last version
// this process saw for the same program file (path, modification time and
// size): a slow probe on a busy machine does not lose a known version.
std::vector<CLIInfo> DiscoverCLIs(const base::Context& ctx, const CLIOptions& opts);

// Runs the program in its own process group with the node's environment
// without secret variables. Standard output is returned when it holds a line
// that is not blank, else standard error (tools print warnings there before
// their version); at most 4096 bytes of each are kept and the rest is read
// and dropped, so the tool never blocks. Any output counts as success
// whatever the exit status, also output printed before the time limit ended
// the probe (a partial line included); without output the run's failure
// (start failure, time-out, failing exit) is returned.
[[nodiscard]] base::Result<std::string> DefaultRunVersion(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args);

// The first line of text that is not blank, trimmed, with invalid UTF-8 bytes
// as U+FFFD, redacted with a fresh redactor, then cut to 128 bytes on a
// character boundary. "" when there is no such line.
std::string SanitizeVersion(std::string_view text);

// True when one of rels, joined to home, exists (links followed); false for
// an empty home.
bool AnyPathExists(std::string_view home, const std::vector<std::string>& rels);

// $HOME, or "" when unset.
std::string UserHomeDir();

}  // namespace orv::discover
