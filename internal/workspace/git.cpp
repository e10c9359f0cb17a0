/*
 * Runs git and gh as child processes for a project root and turns their output into results. Git
 * and GitNetwork both go through RunGit, which builds the arguments and environment, applies time
 * and output limits and redacts error texts. Operations resolve the root with DirInside and check
 * branch names and paths before a command that changes something runs; GitCommit checks once more
 * between staging and committing. Nothing is kept between calls, so facts such as the current
 * branch are asked of git afresh.
 */
#include "internal/workspace/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/redact/redact.h"
#include "internal/workspace/child.h"
#include "internal/workspace/confined.h"
#include "internal/workspace/files.h"

namespace orv::workspace {

namespace {

// Joined without quoting, so the result is good for error texts alone. The child receives the
// argument vector itself, where a space inside an argument does no harm.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += ' ';
    s += args[i];
  }
  return s;
}

std::string Redacted(std::string_view text) { return redact::Apply(nullptr, base::TrimSpace(text)); }

// "<what>: <process error>: <output>", every part redacted with one map: the
// command's arguments (a remote URL with its credentials, a message) may hold
// the same secrets as its output.
base::Error CommandError(std::string_view what, const base::Error& process_error, std::string_view output) {
  redact::Map m;
  std::string t = m.Apply(what);
  t += ": ";
  t += m.Apply(process_error.message());
  t += ": ";
  t += m.Apply(base::TrimSpace(output));
  return process_error.WithText(std::move(t));
}

// literal_paths false: the caller marks every pathspec with its own magic
// (":(literal)" for names, ":(exclude,...)" for what is left out).
base::Result<std::string> RunGit(const base::Context& ctx, std::string_view dir,
                                 const std::vector<std::string>& args, bool network,
                                 bool literal_paths = true) {
  // Paths given to git are names, never pathspec magic or globs.
  auto env = ChildEnvironment(
      {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_LITERAL_PATHSPECS", literal_paths ? "1" : "0"}});
  const std::string what = "workspace: git " + JoinArgs(args);
  auto out = RunCommand(ctx, GitArgv(args, network), std::string(dir), std::move(env),
                        network ? kNetworkTimeout : kGitTimeout, kMaxGitOutput);
  if (!out) return base::Fail(CommandError(what, out.error(), ""));
  if (!Succeeded(*out)) return base::Fail(CommandError(what, ProcessError(*out), out->out));
  // Cut-off output is an error, since a parser would take a shortened list for the whole one. The
  // exit status is tested first, so a failed command reports its own error.
  if (out->out_truncated) {
    return base::Fail(base::Error(kGitOutputTooLarge).Wrap(redact::Apply(nullptr, "git " + JoinArgs(args))));
  }
  return std::move(out->out);
}

// The root's folder relative to the top of its repository ("" at the top).
base::Result<std::string> RepoPrefix(const base::Context& ctx, std::string_view root) {
  auto out = Git(ctx, root, {"rev-parse", "--show-prefix"});
  if (!out) return base::Fail(out.error());
  // For a root two folders down git prints "sub/dir/" and a newline, which becomes "sub/dir".
  // RootRelative compares against the form without the final slash.
  std::string p(base::TrimSpace(*out));
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// A path relative to the repository top made relative to the root.
std::string RootRelative(const std::string& prefix, std::string_view path) {
  if (prefix.empty()) return std::string(path);
  // With prefix "sub", "sub/a.txt" becomes "a.txt". The test for "/" keeps "sub2/a.txt" from
  // matching; it goes on to RelativePath and becomes "../sub2/a.txt".
  if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
    return std::string(path.substr(prefix.size() + 1));
  }
  auto r = base::RelativePath(prefix, path);
  return r ? *r : std::string(path);
}

// lstat looks at the link itself, where stat would describe its target. A path that cannot be
// examined counts as no link.
bool IsLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A dangling link counts as existing because lstat does not follow it, so CreateWorktree refuses a
// target whose name is taken by one.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// ---- Runners ----

std::vector<std::string> GitArgv(const std::vector<std::string>& args, bool network) {
  // Options given with -c override the repository's own configuration. These four keep git from
  // starting programs named there: a file monitor, hooks, the ext transport and an external diff
  // tool.
  std::vector<std::string> v = {"git",
                                "-c", "core.fsmonitor=false",
                                "-c", "core.hooksPath=/dev/null",
                                "-c", "protocol.ext.allow=never",
                                "-c", "diff.external="};
  // Commands meant to stay local get the program "false" as their ssh command, so an attempt to
  // connect over ssh fails at once. GitNetwork leaves the user's ssh setting in force.
  if (!network) {
    v.push_back("-c");
    v.push_back("core.sshCommand=false");
  }
  v.push_back("-c");
  v.push_back("commit.gpgsign=false");
  if (!network) {
    // Paths come back as they are (UTF-8 names unquoted), and status paths
    // relative to the folder git runs in whatever the user's settings.
    v.push_back("-c");
    v.push_back("core.quotePath=false");
    v.push_back("-c");
    v.push_back("status.relativePaths=true");
  }
  // The caller's arguments go last because git reads these -c options only ahead of the
  // subcommand.
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

base::Result<std::string> Git(const base::Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args) {
  return RunGit(ctx, dir, args, false);
}

base::Result<std::string> GitNetwork(const base::Context& ctx, std::string_view dir,
                                     const std::vector<std::string>& args) {
  return RunGit(ctx, dir, args, true);
}

base::Result<std::string> DefaultGHRunner(const base::Context& ctx, const std::string& dir,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gh"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only the subcommand is named: titles and bodies never reach an error.
  std::string what = "workspace: gh";
  // For "pr create" the text becomes "workspace: gh pr create". This relies on callers placing
  // titles and bodies after the first two arguments, as GitCreatePR does.
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
    what += ' ';
    what += args[i];
  }
  auto out = RunCommand(ctx, std::move(argv), dir,
                        ChildEnvironment({{"GH_PROMPT_DISABLED", "1"}, {"GIT_TERMINAL_PROMPT", "0"}}),
                        kNetworkTimeout, kMaxGitOutput);
  if (!out) return base::Fail(CommandError(what, out.error(), ""));
  if (!Succeeded(*out)) return base::Fail(CommandError(what, ProcessError(*out), out->out));
  return std::move(out->out);
}

// ---- Branch rules ----

base::Result<> GuardBranch(std::string_view name, bool allow_main) {
  std::string s = base::AsciiLower(base::TrimSpace(name));
  std::string_view v = s;
  // Prefixes can be stacked in different orders, so stripping repeats until a pass removes
  // nothing. "heads/+Main" is lowered, loses "heads/" in the first pass and "+" in the second, and
  // ends as "main". v points into s, so s must stay unchanged meanwhile.
  for (bool changed = true; changed;) {
    changed = false;
    while (v.starts_with('+')) {
      v.remove_prefix(1);
      changed = true;
    }
    if (v.starts_with("refs/heads/")) {
      v.remove_prefix(11);
      changed = true;
    }
    if (v.starts_with("heads/")) {
      v.remove_prefix(6);
      changed = true;
    }
  }
  // Only the whole remaining name counts: "feature/main" and "main2" pass. An empty name passes
  // too and is left to ValidBranch.
  if ((v == "main" || v == "master") && !allow_main) return base::Fail(kBranchProtected);
  return {};
}

base::Result<> ValidBranch(std::string_view n) {
  auto bad = [] { return base::Fail(kBadBranch); };
  if (n.empty()) return bad();
  if (n.find("..") != std::string_view::npos || n.find("@{") != std::string_view::npos ||
      n.find("//") != std::string_view::npos) {
    return bad();
  }
  const char first = n.front(), last = n.back();
  // A leading '-' would read as an option and a leading '+' as a forced refspec. The name is not
  // trimmed here, so callers that accept padded input trim it first.
  if (first == '-' || first == '+' || first == '/' || first == '.') return bad();
  if (last == '/' || last == '.') return bad();
  // The length test comes first because size() - 5 would wrap around for shorter names.
  if (n.size() >= 5 && base::AsciiLower(n.substr(n.size() - 5)) == ".lock") return bad();
  // As unsigned char, the bytes of UTF-8 letters are 128 or more and pass; as signed char they
  // would be negative and fall under the test for control characters.
  for (unsigned char c : n) {
    if (c < 32 || c == 127) return bad();
    switch (c) {
      case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
        return bad();
      default:
        break;
    }
  }
  return {};
}

base::Result<std::string> CurrentBranch(const base::Context& ctx, std::string_view dir) {
  // symbolic-ref also names the branch of a repository without commits, where rev-parse fails.
  // With a detached HEAD it is the other way round: the first call fails and the second yields the
  // word "HEAD".
  auto a = Git(ctx, dir, {"symbolic-ref", "--short", "HEAD"});
  if (a) return std::string(base::TrimSpace(*a));
  auto b = Git(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (b) return std::string(base::TrimSpace(*b));
  return base::Fail(b.error());
}

// Climbs from the folder to "/", so a root deep inside a repository is recognised. For "/r/a" it
// looks for /r/a/.git, /r/.git and /.git. A .git that is a file counts as well, which is what
// linked worktrees have.
bool IsGitWorkdir(std::string_view dir) {
  std::string p = base::CleanPath(base::AbsolutePath(dir));
  for (;;) {
    if (Exists(base::JoinPath(p, ".git"))) return true;
    if (p == "/" || p == ".") return false;
    p = base::PathDir(p);
  }
}

base::Result<> GuardWorkdirBranch(const base::Context& ctx, std::string_view root, bool allow_main) {
  // Permission to write on main settles the matter without running git. That is why the last line
  // can pass false.
  if (allow_main) return {};
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  if (!IsGitWorkdir(*r)) return {};
  // Fail closed: inside a work tree whose branch cannot be told, the write
  // might land on a protected branch.
  auto branch = CurrentBranch(ctx, *r);
  if (!branch) return base::Fail(branch.error());
  return GuardBranch(*branch, false);
}

// ---- Operations ----

base::Result<GitStatusResult> GitStatus(const base::Context& ctx, std::string_view root) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  // Status paths are relative to the folder git runs in (the root).
  auto out = Git(ctx, *r, {"status", "--porcelain=v2", "--branch"});
  if (!out) return base::Fail(out.error());
  return ParseStatus(*out);
}

base::Result<std::vector<ConflictFile>> GitConflicts(const base::Context& ctx, std::string_view root) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  // The filter U selects unmerged files. Their names come relative to the top of the repository,
  // so RepoPrefix is needed before they can be opened below the root.
  auto out = Git(ctx, *r, {"diff", "--name-only", "--diff-filter=U", "--"});
  if (!out) return base::Fail(out.error());
  auto prefix = RepoPrefix(ctx, *r);
  if (!prefix) return base::Fail(prefix.error());
  std::vector<ConflictFile> files;
  for (std::string_view line : base::SplitLines(*out)) {
    std::string_view p = base::TrimSpace(line);
    if (p.empty() || HasGitSegment(p)) continue;
    if (files.size() >= kMaxConflictFiles) break;
    std::string rp = RootRelative(*prefix, p);
    auto data = ReadFile(*r, rp);
    // A conflicted file that cannot be read is left out and the rest are still reported. This
    // covers files deleted on one side, files over the size limit and those outside the root,
    // whose path starts with "..".
    if (!data) continue;
    files.push_back(ConflictFile{rp, ParseConflictHunks(*data)});
  }
  return files;
}

base::Result<CommitResult> GitCommit(const base::Context& ctx, std::string_view root,
                                     std::string_view message, const std::vector<std::string>& paths,
                                     bool allow_main, const HiddenPaths& hidden) {
  std::string msg(base::TrimSpace(message));
  // The limit counts bytes after trimming, and a message of blanks is empty by then. A NUL would
  // end the argument early when it is handed to the child.
  if (msg.empty() || msg.size() > kMaxCommitMessage || msg.find('\0') != std::string::npos) {
    return base::Fail(kInvalidArgument, "commit message required");
  }
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  auto branch = CurrentBranch(ctx, *r);
  if (!branch) return base::Fail(branch.error());
  if (auto g = GuardBranch(*branch, allow_main); !g) return base::Fail(g.error());
  // An empty std::function throws when called, so uses of hidden.hide depend on this flag.
  const bool guarded = static_cast<bool>(hidden.hide);
  if (guarded && hidden.hide(*r)) return base::Fail(kSensitivePath);
  // Host secret folders inside the root are never added for such a caller:
  // they are excluded pathspecs, and every other pathspec is then marked
  // literal explicitly (the runner's literal mode would read the exclusion
  // as a name).
  std::vector<std::string> excludes;
  if (guarded) {
    for (const auto& d : hidden.excluded) excludes.push_back(":(exclude,icase,literal)" + d);
  }
  // Git's literal mode and pathspec magic exclude each other. Without exclusions the name "a*.txt"
  // is passed as it is in literal mode; with them it becomes ":(literal)a*.txt" and literal mode
  // is off. Both ways it means one file, not a pattern.
  const bool magic = !excludes.empty();
  auto name_spec = [&](const std::string& p) { return magic ? ":(literal)" + p : p; };
  auto add = [&](std::vector<std::string> args) -> base::Result<std::string> {
    args.insert(args.end(), excludes.begin(), excludes.end());
    return RunGit(ctx, *r, args, false, !magic);
  };

  if (!paths.empty()) {
    std::vector<std::string> args = {"add", "--"};
    for (const auto& raw : paths) {
      std::string_view t = base::TrimSpace(raw);
      if (t.starts_with('-')) return base::Fail(kInvalidArgument, "path may not start with '-'");
      auto rel = RelInside(*r, t);
      if (!rel) return base::Fail(rel.error());
      if (HasGitSegment(*rel)) return base::Fail(kGitPathRejected);
      // RelInside sees the path as written. Resolving the parent catches a folder link: with
      // "link" pointing to .git, "link/x" has no .git segment until its parent is resolved.
      auto parent = ValidateWorkdir(*r, base::PathDir(base::JoinPath(*r, *rel)));
      if (!parent) return base::Fail(parent.error());
      auto prel = base::RelativePath(*r, *parent);
      if (!prel || HasGitSegment(*prel)) return base::Fail(kGitPathRejected);
      const std::string full = base::JoinPath(*r, *rel);
      if (guarded && hidden.hide(full)) return base::Fail(kSensitivePath);
      // Git would store the link's text, yet the target must still lie inside the root and outside
      // .git. A link whose target cannot be resolved is refused as an escape.
      if (IsLink(full)) {
        auto target = EvalSymlinks(full);
        if (!target || !base::PathInside(*r, *target)) return base::Fail(kEscapesRoot);
        auto trel = base::RelativePath(*r, *target);
        if (!trel || HasGitSegment(*trel)) return base::Fail(kGitPathRejected);
      }
      args.push_back(name_spec(*rel));
    }
    if (auto a = add(std::move(args)); !a) return base::Fail(a.error());
  } else {
    // With "." the -A option stages new, changed and deleted files below the root only, even when
    // the repository starts higher up.
    if (auto a = add({"add", "-A", "--", name_spec(".")}); !a) return base::Fail(a.error());
  }
  if (guarded) {
    // Whatever is staged goes into the commit, also files staged before.
    auto top = Git(ctx, *r, {"rev-parse", "--show-toplevel"});
    if (!top) return base::Fail(top.error());
    auto staged = Git(ctx, *r, {"diff", "--cached", "--name-only", "-z", "--"});
    if (!staged) return base::Fail(staged.error());
    // Staged names are relative to the top of the repository, which may lie above the root, so
    // they are joined to that folder before being judged.
    const std::string top_dir(base::TrimSpace(*top));
    std::string_view rest = *staged;
    while (!rest.empty()) {
      // With -z names end in NUL and are not quoted, so "a\0b\0" gives "a", then "b", and a
      // newline in a name does no harm. Without a final NUL, substr takes the remainder and the
      // loop ends.
      const std::size_t nul = rest.find('\0');
      std::string_view name = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      if (name.empty()) continue;
      // A link is committed as the text of its target, never the target's
      // bytes: the folder it sits in is judged.
      const std::string full = base::JoinPath(top_dir, name);
      if (hidden.hide(IsLink(full) ? base::PathDir(full) : full)) return base::Fail(kSensitivePath);
    }
  }
  // No path follows "--", so the commit takes the whole index, which is why the staged names were
  // checked above.
  auto summary = Git(ctx, *r, {"commit", "-m", msg, "--"});
  if (!summary) return base::Fail(summary.error());
  auto hash = Git(ctx, *r, {"rev-parse", "HEAD"});
  if (!hash) return base::Fail(hash.error());
  return CommitResult{std::string(base::TrimSpace(*hash)), *branch, msg,
                      std::string(base::TrimSpace(*summary))};
}

base::Result<std::vector<FileDiff>> Diff(const base::Context& ctx, std::string_view root) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  // This shows unstaged changes, the work tree against the index. The two options keep configured
  // diff and text conversion programs from running.
  auto out = Git(ctx, *r, {"diff", "--no-ext-diff", "--no-textconv", "--"});
  if (!out) return base::Fail(out.error());
  auto files = ParseDiff(*out);
  if (files.empty()) return files;
  auto prefix = RepoPrefix(ctx, *r);
  if (!prefix) return base::Fail(prefix.error());
  for (auto& f : files) f.path = RootRelative(*prefix, f.path);
  return files;
}

base::Result<std::vector<Worktree>> ListWorktrees(const base::Context& ctx, std::string_view root) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  auto out = Git(ctx, *r, {"worktree", "list", "--porcelain"});
  if (!out) return base::Fail(out.error());
  return ParseWorktrees(*out);
}

base::Result<> CreateWorktree(const base::Context& ctx, std::string_view root, std::string_view branch,
                              std::string_view path, bool allow_main) {
  // The branch and path are checked before MakeAll touches the disk, so a refused request leaves
  // no folders behind.
  if (auto g = GuardBranch(branch, allow_main); !g) return g;
  if (auto v = ValidBranch(branch); !v) return v;
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  // The target need not exist yet, hence false; RemoveWorktree passes true for the same argument.
  auto target = FileInside(*r, path, false);
  if (!target) return base::Fail(target.error());
  auto rel = base::RelativePath(*r, *target);
  if (!rel || HasGitSegment(*rel)) return base::Fail(kGitPathRejected);
  if (Exists(*target)) return base::Fail(kWorktreeExists);
  if (auto m = base::MakeAll(base::PathDir(*target), 0755); !m) return m;
  // The -b option creates the branch, so git fails when one of that name already exists.
  auto out = Git(ctx, *r, {"worktree", "add", "-b", std::string(branch), *target});
  if (!out) return base::Fail(out.error());
  return {};
}

base::Result<> RemoveWorktree(const base::Context& ctx, std::string_view root, std::string_view path) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  auto target = FileInside(*r, path, true);
  if (!target) return base::Fail(target.error());
  auto resolved = EvalSymlinks(*target);
  // Both the written and the resolved path are compared, so a link that points back to the root is
  // refused as well as the root's own name.
  if (base::CleanPath(*target) == *r || (resolved && *resolved == *r)) return base::Fail(kRefuseRemoveRoot);
  // With --force git removes the worktree even if it holds uncommitted changes. The prune that
  // follows clears records of worktrees whose folders are gone.
  if (auto a = Git(ctx, *r, {"worktree", "remove", "--force", *target}); !a) return base::Fail(a.error());
  if (auto b = Git(ctx, *r, {"worktree", "prune"}); !b) return base::Fail(b.error());
  return {};
}

base::Result<PushResult> GitPush(const base::Context& ctx, std::string_view root, std::string_view remote,
                                 std::string_view branch, bool set_upstream, bool force) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  std::string rem(base::TrimSpace(remote));
  if (rem.empty()) rem = "origin";
  if (!ValidRemote(rem)) return base::Fail(kInvalidRefOrRemote, "remote " + base::Quote(rem) + " rejected");
  std::string br(base::TrimSpace(branch));
  if (br.empty()) {
    auto cur = CurrentBranch(ctx, *r);
    if (!cur) return base::Fail(cur.error());
    br = *cur;
  }
  // This has to come before GuardBranch: "x:main" is not equal to "main" and would pass there, yet
  // as a refspec it pushes to main.
  if (br.find(':') != std::string::npos) return base::Fail(kInvalidRefOrRemote, "refspec colon rejected");
  // The false is fixed, so no argument of this call can permit a push to main or master.
  if (!GuardBranch(br, false)) return base::Fail(kPushMainBlocked);
  if (auto v = ValidBranch(br); !v) return base::Fail(kInvalidRefOrRemote, v.error().message());
  std::vector<std::string> args = {"push"};
  if (set_upstream) args.push_back("-u");
  // With a lease git overwrites the remote branch only if it still stands where the local tracking
  // ref last saw it.
  if (force) args.push_back("--force-with-lease");
  args.push_back("--");
  args.push_back(rem);
  // Full names on both sides fix source and destination: "dev" becomes
  // "refs/heads/dev:refs/heads/dev". A tag of the same name or a push setting cannot redirect it.
  args.push_back("refs/heads/" + br + ":refs/heads/" + br);
  auto out = GitNetwork(ctx, *r, args);
  if (!out) return base::Fail(out.error());
  return PushResult{rem, br, Redacted(*out)};
}

base::Result<PRResult> GitCreatePR(const base::Context& ctx, std::string_view root, std::string_view title,
                                   std::string_view body, std::string_view base_branch,
                                   std::string_view head, bool draft, const GHRunner& gh) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  std::string t(base::TrimSpace(title));
  if (t.empty() || t.size() > kMaxPRTitle || t.find('\0') != std::string::npos) {
    return base::Fail(kInvalidArgument, "pr title required");
  }
  if (body.size() > kMaxPRBody || body.find('\0') != std::string_view::npos) {
    return base::Fail(kInvalidArgument, "invalid pr body");
  }
  // Joining option and value with "=" keeps a title or body that starts with "-" from being read
  // as another option.
  std::vector<std::string> args = {"pr", "create", "--title=" + t, "--body=" + std::string(body)};
  std::string b(base::TrimSpace(base_branch));
  if (!b.empty()) {
    // The base is checked for form alone, since main is a normal target for a pull request.
    // GuardBranch applies to the head.
    if (!ValidBranch(b)) return base::Fail(kInvalidRefOrRemote, "bad base branch");
    args.push_back("--base=" + b);
  }
  const auto protected_head = [] {
    return base::Fail(kBranchProtected, "cannot open PR from protected branch");
  };
  std::string h(base::TrimSpace(head));
  if (!h.empty()) {
    if (!GuardBranch(h, false)) return protected_head();
    if (!ValidBranch(h)) return base::Fail(kInvalidRefOrRemote, "bad head branch");
    args.push_back("--head=" + h);
  } else if (IsGitWorkdir(*r)) {
    auto cur = CurrentBranch(ctx, *r);
    // If the current branch cannot be read, the request goes on and gh decides, unlike in
    // GuardWorkdirBranch, where the same failure stops the write.
    if (cur && !GuardBranch(*cur, false)) return protected_head();
  }
  if (draft) args.push_back("--draft");
  auto out = gh ? gh(ctx, *r, args) : DefaultGHRunner(ctx, *r, args);
  if (!out) return base::Fail(out.error());
  return PRResult{ExtractFirstURL(*out), Redacted(*out)};
}

}  // namespace orv::workspace
