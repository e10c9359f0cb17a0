// git in a project root through one hardened runner: status, conflicts,
// commit, working-tree diff, worktrees, pushes and pull requests (through
// `gh`), with the main-branch rules and redacted errors.
//
// The records these answer with and the pure parsers of git's output live
// in git_output.h.
//
// Every git call runs `git` with fixed safety options (no fsmonitor, no
// hooks, no ext transport, no external diff, no ssh for local calls, no
// signing, unquoted paths), no terminal prompts, in its own process group, and
// under a time-out: kGitTimeout for local calls, kNetworkTimeout for pushes
// and `gh`. Output in errors passes through the secret redactor; so does the
// output of successful pushes and pull requests, which leaves the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/workspace/files.h"
#include "internal/workspace/git_output.h"

namespace orv::workspace {

inline const base::Sentinel kBranchProtected{"workspace: branch protected"};
inline const base::Sentinel kBadBranch{"workspace: bad branch"};
inline const base::Sentinel kInvalidArgument{"workspace: invalid argument"};
inline const base::Sentinel kWorktreeExists{"workspace: worktree exists"};
inline const base::Sentinel kRefuseRemoveRoot{"workspace: refuse to remove root"};
inline const base::Sentinel kInvalidRefOrRemote{"workspace: invalid git ref or remote"};
inline const base::Sentinel kPushMainBlocked{"workspace: pushing to main or master is blocked"};
// git printed more than kMaxGitOutput bytes (a status or diff too large to
// answer).
inline const base::Sentinel kGitOutputTooLarge{"workspace: git output too large"};

inline constexpr std::chrono::minutes kGitTimeout{5};
inline constexpr std::chrono::minutes kNetworkTimeout{10};
inline constexpr std::size_t kMaxGitOutput = 64u << 20;  // 64 MiB
inline constexpr std::size_t kMaxConflictFiles = 100;
inline constexpr std::size_t kMaxCommitMessage = 16384;
inline constexpr std::size_t kMaxPRTitle = 256;
inline constexpr std::size_t kMaxPRBody = 32768;

// ---- Runners ----

// The hardened runner: combined output on success; on failure
// "workspace: git <args>: <process error>: <redacted trimmed output>" with the
// process error (base::kCanceled, base::kDeadlineExceeded, kExitError, a
// start error) kept as the cause.
[[nodiscard]] base::Result<std::string> Git(const base::Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args);
// The runner for network calls (pushes): ssh transports allowed.
[[nodiscard]] base::Result<std::string> GitNetwork(const base::Context& ctx, std::string_view dir,
                                     const std::vector<std::string>& args);
// The full command line each runner uses (for tests and diagnostics).
std::vector<std::string> GitArgv(const std::vector<std::string>& args, bool network);

// Runs the pull-request tool: (context, folder, arguments) -> output.
using GHRunner = std::function<base::Result<std::string>(
    const base::Context&, const std::string&, const std::vector<std::string>&)>;
// `gh` with GH_PROMPT_DISABLED=1; errors name only the first two arguments.
[[nodiscard]] base::Result<std::string> DefaultGHRunner(const base::Context& ctx, const std::string& dir,
                                          const std::vector<std::string>& args);

// ---- Branch rules ----

// kBranchProtected when name is main or master (case, "+", "refs/heads/" and
// "heads/" prefixes ignored) and allow_main is false.
[[nodiscard]] base::Result<> GuardBranch(std::string_view name, bool allow_main);
// Inside a git work tree the current branch must pass GuardBranch; when the
// branch cannot be found the write is refused with that error.
[[nodiscard]] base::Result<> GuardWorkdirBranch(const base::Context& ctx, std::string_view root, bool allow_main);
// kBadBranch for names git or a command line could misread.
[[nodiscard]] base::Result<> ValidBranch(std::string_view name);
[[nodiscard]] base::Result<std::string> CurrentBranch(const base::Context& ctx, std::string_view dir);
// True when dir or a folder above it holds an entry named ".git".
bool IsGitWorkdir(std::string_view dir);

// ---- Operations ----
// Paths in status, conflicts and diffs are relative to the root asked for
// (which may be a subfolder of the repository).

[[nodiscard]] base::Result<GitStatusResult> GitStatus(const base::Context& ctx, std::string_view root);
[[nodiscard]] base::Result<std::vector<ConflictFile>> GitConflicts(const base::Context& ctx, std::string_view root);
// What a caller that is not local may not touch: paths inside host secret
// folders (hide; empty for local callers) and the places of such folders
// inside the root (excluded, relative to the root).
struct HiddenPaths {
  PathFilter hide;
  std::vector<std::string> excluded;
};
// With hidden.hide set, a named path inside a host secret folder fails with
// kSensitivePath, "add -A" leaves the excluded folders out, and a commit
// whose staged files include such a path (staged earlier by someone else) is
// refused with kSensitivePath before it is made.
[[nodiscard]] base::Result<CommitResult> GitCommit(const base::Context& ctx, std::string_view root,
                                     std::string_view message, const std::vector<std::string>& paths,
                                     bool allow_main, const HiddenPaths& hidden = {});
[[nodiscard]] base::Result<std::vector<FileDiff>> Diff(const base::Context& ctx, std::string_view root);
[[nodiscard]] base::Result<std::vector<Worktree>> ListWorktrees(const base::Context& ctx, std::string_view root);
[[nodiscard]] base::Result<> CreateWorktree(const base::Context& ctx, std::string_view root, std::string_view branch,
                              std::string_view path, bool allow_main);
[[nodiscard]] base::Result<> RemoveWorktree(const base::Context& ctx, std::string_view root, std::string_view path);

[[nodiscard]] base::Result<PushResult> GitPush(const base::Context& ctx, std::string_view root, std::string_view remote,
                                 std::string_view branch, bool set_upstream, bool force);
[[nodiscard]] base::Result<PRResult> GitCreatePR(const base::Context& ctx, std::string_view root, std::string_view title,
                                   std::string_view body, std::string_view base_branch, std::string_view head,
                                   bool draft, const GHRunner& gh = {});

}  // namespace orv::workspace
