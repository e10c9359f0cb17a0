#include "internal/workspace/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/base/text.h"
#include "internal/redact/redact.h"
#include "internal/workspace/child.h"
#include "internal/workspace/confined.h"
#include "internal/workspace/files.h"

namespace orv::workspace {

namespace {

std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Split at single blanks into at most n parts (the last keeps the rest).
std::vector<std::string_view> SplitN(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    std::size_t j = s.find(sep);
    if (j == std::string_view::npos) break;
    out.push_back(s.substr(0, j));
    s = s.substr(j + 1);
  }
  out.push_back(s);
  return out;
}

// Fields separated by runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !ws(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::int64_t Atoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += ' ';
    s += args[i];
  }
  return s;
}

std::string Redacted(std::string_view text) { return redact::Apply(nullptr, Trim(text)); }

base::Error CommandError(std::string_view what, const base::Error& process_error, std::string_view output) {
  std::string t(what);
  t += ": ";
  t += process_error.message();
  t += ": ";
  t += Redacted(output);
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
  if (out->out_truncated) return base::Fail(base::Error(kGitOutputTooLarge).Wrap("git " + JoinArgs(args)));
  return std::move(out->out);
}

// The root's folder relative to the top of its repository ("" at the top).
base::Result<std::string> RepoPrefix(const base::Context& ctx, std::string_view root) {
  auto out = Git(ctx, root, {"rev-parse", "--show-prefix"});
  if (!out) return base::Fail(out.error());
  std::string p(Trim(*out));
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// A path relative to the repository top made relative to the root.
std::string RootRelative(const std::string& prefix, std::string_view path) {
  if (prefix.empty()) return std::string(path);
  if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
    return std::string(path.substr(prefix.size() + 1));
  }
  auto r = Rel(prefix, path);
  return r ? *r : std::string(path);
}

bool IsLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

base::Result<> MakeDirs(const std::string& dir) {
  if (dir == "/" || dir == ".") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  auto parent = MakeDirs(DirName(dir));
  if (!parent) return parent;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(PathError("mkdir", dir, errno));
  return {};
}

void WriteStrings(base::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

// ---- JSON ----

// Hunk lists are written as null when empty, as clients of the diff expect.
template <class H>
void WriteHunks(base::JsonWriter& w, const std::vector<H>& hunks) {
  if (hunks.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const H& h : hunks) WriteJson(w, h);
  w.EndArray();
}

void WriteJson(base::JsonWriter& w, const GitStatusResult& r) {
  w.BeginObject();
  w.Field("branch", r.branch);
  if (!r.upstream.empty()) w.Field("upstream", r.upstream);
  w.Field("ahead", r.ahead);
  w.Field("behind", r.behind);
  w.Key("staged");
  WriteStrings(w, r.staged);
  w.Key("unstaged");
  WriteStrings(w, r.unstaged);
  w.Key("untracked");
  WriteStrings(w, r.untracked);
  w.Key("conflicted");
  WriteStrings(w, r.conflicted);
  w.Field("conflict_count", r.conflict_count);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ConflictHunk& h) {
  w.BeginObject();
  w.Field("start_line", h.start_line);
  w.Field("end_line", h.end_line);
  w.Key("ours");
  WriteStrings(w, h.ours);
  if (!h.base.empty()) {
    w.Key("base");
    WriteStrings(w, h.base);
  }
  w.Key("theirs");
  WriteStrings(w, h.theirs);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ConflictFile& f) {
  w.BeginObject();
  w.Field("path", f.path);
  w.Key("hunks");
  WriteHunks(w, f.hunks);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const CommitResult& r) {
  w.BeginObject();
  w.Field("hash", r.hash);
  w.Field("branch", r.branch);
  w.Field("message", r.message);
  w.Field("summary", r.summary);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Hunk& h) {
  w.BeginObject();
  w.Field("old_start", h.old_start);
  w.Field("old_lines", h.old_lines);
  w.Field("new_start", h.new_start);
  w.Field("new_lines", h.new_lines);
  w.Key("lines");
  if (h.lines.empty()) {
    w.Null();
  } else {
    WriteStrings(w, h.lines);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const FileDiff& f) {
  w.BeginObject();
  w.Field("path", f.path);
  w.Key("hunks");
  WriteHunks(w, f.hunks);
  if (!f.annotations.empty()) {
    w.Key("annotations");
    w.BeginArray();
    for (const auto& a : f.annotations) WriteJson(w, a);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Worktree& t) {
  w.BeginObject();
  w.Field("path", t.path);
  w.Field("branch", t.branch);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const PushResult& r) {
  w.BeginObject();
  w.Field("remote", r.remote);
  w.Field("branch", r.branch);
  w.Field("output", r.output);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const PRResult& r) {
  w.BeginObject();
  w.Field("url", r.url);
  w.Field("output", r.output);
  w.EndObject();
}

// ---- Runners ----

std::vector<std::string> GitArgv(const std::vector<std::string>& args, bool network) {
  std::vector<std::string> v = {"git",
                                "-c", "core.fsmonitor=false",
                                "-c", "core.hooksPath=/dev/null",
                                "-c", "protocol.ext.allow=never",
                                "-c", "diff.external="};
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
  std::string s = base::AsciiLower(Trim(name));
  std::string_view v = s;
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
  if (first == '-' || first == '+' || first == '/' || first == '.') return bad();
  if (last == '/' || last == '.') return bad();
  if (n.size() >= 5 && base::AsciiLower(n.substr(n.size() - 5)) == ".lock") return bad();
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
  auto a = Git(ctx, dir, {"symbolic-ref", "--short", "HEAD"});
  if (a) return std::string(Trim(*a));
  auto b = Git(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (b) return std::string(Trim(*b));
  return base::Fail(b.error());
}

bool IsGitWorkdir(std::string_view dir) {
  std::string p = Clean(Abs(dir));
  for (;;) {
    if (Exists(Join(p, ".git"))) return true;
    if (p == "/" || p == ".") return false;
    p = DirName(p);
  }
}

base::Result<> GuardWorkdirBranch(const base::Context& ctx, std::string_view root, bool allow_main) {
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

// ---- Parsers ----

GitStatusResult ParseStatus(std::string_view text) {
  GitStatusResult r;
  auto add_xy = [&](std::string_view xy, std::string_view path) {
    if (xy[0] != '.') r.staged.emplace_back(path);
    if (xy[1] != '.') r.unstaged.emplace_back(path);
  };
  for (std::string_view line : SplitLines(text)) {
    if (line.starts_with("# branch.head ")) {
      r.branch = std::string(Trim(line.substr(14)));
    } else if (line.starts_with("# branch.upstream ")) {
      r.upstream = std::string(Trim(line.substr(18)));
    } else if (line.starts_with("# branch.ab ")) {
      auto f = Fields(line.substr(12));
      if (f.size() >= 2) {
        std::string_view a = f[0], b = f[1];
        if (a.starts_with('+')) a.remove_prefix(1);
        if (b.starts_with('-')) b.remove_prefix(1);
        r.ahead = Atoi(a);
        r.behind = Atoi(b);
      }
    } else if (line.starts_with("? ")) {
      r.untracked.emplace_back(line.substr(2));
    } else if (line.starts_with("u ")) {
      auto parts = SplitN(line, ' ', 11);
      if (parts.size() == 11) r.conflicted.emplace_back(parts[10]);
    } else if (line.starts_with("1 ")) {
      auto parts = SplitN(line, ' ', 9);
      if (parts.size() == 9 && parts[1].size() == 2) add_xy(parts[1], parts[8]);
    } else if (line.starts_with("2 ")) {
      auto parts = SplitN(line, ' ', 10);
      if (parts.size() == 10 && parts[1].size() == 2) {
        std::string_view p = parts[9];
        if (auto t = p.find('\t'); t != std::string_view::npos) p = p.substr(0, t);
        add_xy(parts[1], p);
      }
    }
  }
  r.conflict_count = static_cast<std::int64_t>(r.conflicted.size());
  return r;
}

std::vector<FileDiff> ParseDiff(std::string_view text) {
  std::vector<FileDiff> files;
  bool have_file = false, have_hunk = false;
  FileDiff file;
  Hunk hunk;
  bool headers = false;  // before the current file's first "@@ "
  auto finish_hunk = [&] {
    if (have_hunk && have_file) file.hunks.push_back(std::move(hunk));
    hunk = Hunk{};
    have_hunk = false;
  };
  auto finish_file = [&] {
    finish_hunk();
    if (have_file) files.push_back(std::move(file));
    file = FileDiff{};
    have_file = false;
  };
  auto range = [](std::string_view f, std::int64_t& start, std::int64_t& count) {
    if (f.starts_with('-')) f.remove_prefix(1);
    if (f.starts_with('+')) f.remove_prefix(1);
    auto comma = f.find(',');
    if (comma == std::string_view::npos) {
      start = Atoi(f);
      count = 1;
    } else {
      start = Atoi(f.substr(0, comma));
      count = Atoi(f.substr(comma + 1));
    }
  };
  for (std::string_view line : SplitLines(text)) {
    if (line.starts_with("diff --git ")) {
      finish_file();
      have_file = true;
      auto f = Fields(line);
      if (f.size() >= 4) {
        std::string_view p = f.back();
        if (p.starts_with("b/")) p.remove_prefix(2);
        file.path = std::string(p);
      }
      headers = true;
      continue;
    }
    // File headers count only before the file's first hunk; inside a hunk
    // "+++ x" and "--- x" are added and removed lines.
    if (have_file && headers && line.starts_with("+++ ")) {
      std::string_view p = line.substr(4);
      if (p.ends_with('\t')) p.remove_suffix(1);
      if (p != "/dev/null") {
        if (p.starts_with("b/")) p.remove_prefix(2);
        file.path = std::string(p);
      }
      continue;
    }
    if (have_file && headers && line.starts_with("--- ")) continue;
    if (have_file && line.starts_with("@@ ")) {
      finish_hunk();
      headers = false;
      have_hunk = true;
      auto f = Fields(line);
      if (f.size() >= 3) {
        range(f[1], hunk.old_start, hunk.old_lines);
        range(f[2], hunk.new_start, hunk.new_lines);
      }
      continue;
    }
    if (have_hunk && (line.starts_with('+') || line.starts_with('-') || line.starts_with(' ') ||
                      line == "\\ No newline at end of file")) {
      hunk.lines.emplace_back(line);
    }
  }
  finish_file();
  return files;
}

std::vector<ConflictHunk> ParseConflictHunks(std::string_view text) {
  enum class St { kOutside, kOurs, kBase, kTheirs } st = St::kOutside;
  std::vector<ConflictHunk> out;
  ConflictHunk cur;
  std::int64_t n = 0;
  for (std::string_view line : SplitLines(text)) {
    ++n;
    if (line.starts_with("<<<<<<<")) {
      cur = ConflictHunk{};
      cur.start_line = n;
      st = St::kOurs;
      continue;
    }
    switch (st) {
      case St::kOutside:
        break;
      case St::kOurs:
        if (line.starts_with("|||||||")) {
          st = St::kBase;
        } else if (line.starts_with("=======")) {
          st = St::kTheirs;
        } else {
          cur.ours.emplace_back(line);
        }
        break;
      case St::kBase:
        if (line.starts_with("=======")) {
          st = St::kTheirs;
        } else {
          cur.base.emplace_back(line);
        }
        break;
      case St::kTheirs:
        if (line.starts_with(">>>>>>>")) {
          cur.end_line = n;
          out.push_back(std::move(cur));
          cur = ConflictHunk{};
          st = St::kOutside;
          if (out.size() >= kMaxConflictHunks) return out;
        } else {
          cur.theirs.emplace_back(line);
        }
        break;
    }
  }
  return out;
}

std::vector<Worktree> ParseWorktrees(std::string_view text) {
  std::vector<Worktree> out;
  std::optional<Worktree> cur;
  for (std::string_view line : SplitLines(text)) {
    if (line.starts_with("worktree ")) {
      if (cur && !cur->path.empty()) out.push_back(std::move(*cur));
      cur = Worktree{std::string(line.substr(9)), ""};
    } else if (line.starts_with("branch ") && cur) {
      std::string_view b = line.substr(7);
      if (b.starts_with("refs/heads/")) b.remove_prefix(11);
      cur->branch = std::string(b);
    }
  }
  if (cur && !cur->path.empty()) out.push_back(std::move(*cur));
  return out;
}

base::Result<> ValidRemote(std::string_view n) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  bool ok = !n.empty() && n.size() <= 64 && alnum(n[0]);
  for (std::size_t i = 1; ok && i < n.size(); ++i) {
    char c = n[i];
    ok = alnum(c) || c == '.' || c == '_' || c == '-';
  }
  if (!ok) return base::FailText("invalid remote name");
  return {};
}

std::string ExtractFirstURL(std::string_view text) {
  for (std::string_view f : Fields(text)) {
    if (f.starts_with("https://") || f.starts_with("http://")) {
      while (!f.empty() && (f.back() == '.' || f.back() == ',' || f.back() == ';' || f.back() == ')')) {
        f.remove_suffix(1);
      }
      return std::string(f);
    }
  }
  return "";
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
  auto out = Git(ctx, *r, {"diff", "--name-only", "--diff-filter=U", "--"});
  if (!out) return base::Fail(out.error());
  auto prefix = RepoPrefix(ctx, *r);
  if (!prefix) return base::Fail(prefix.error());
  std::vector<ConflictFile> files;
  for (std::string_view line : SplitLines(*out)) {
    std::string_view p = Trim(line);
    if (p.empty() || HasGitSegment(p)) continue;
    if (files.size() >= kMaxConflictFiles) break;
    std::string rp = RootRelative(*prefix, p);
    auto data = ReadFile(*r, rp);
    if (!data) continue;
    files.push_back(ConflictFile{rp, ParseConflictHunks(*data)});
  }
  return files;
}

base::Result<CommitResult> GitCommit(const base::Context& ctx, std::string_view root,
                                     std::string_view message, const std::vector<std::string>& paths,
                                     bool allow_main, const HiddenPaths& hidden) {
  std::string msg(Trim(message));
  if (msg.empty() || msg.size() > kMaxCommitMessage || msg.find('\0') != std::string::npos) {
    return base::Fail(kInvalidArgument, "commit message required");
  }
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  auto branch = CurrentBranch(ctx, *r);
  if (!branch) return base::Fail(branch.error());
  if (auto g = GuardBranch(*branch, allow_main); !g) return base::Fail(g.error());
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
  const bool magic = !excludes.empty();
  auto name_spec = [&](const std::string& p) { return magic ? ":(literal)" + p : p; };
  auto add = [&](std::vector<std::string> args) -> base::Result<std::string> {
    args.insert(args.end(), excludes.begin(), excludes.end());
    return RunGit(ctx, *r, args, false, !magic);
  };

  if (!paths.empty()) {
    std::vector<std::string> args = {"add", "--"};
    for (const auto& raw : paths) {
      std::string_view t = Trim(raw);
      if (t.starts_with('-')) return base::Fail(kInvalidArgument, "path may not start with '-'");
      auto rel = RelInside(*r, t);
      if (!rel) return base::Fail(rel.error());
      if (HasGitSegment(*rel)) return base::Fail(kGitPathRejected);
      auto parent = ValidateWorkdir(*r, DirName(Join(*r, *rel)));
      if (!parent) return base::Fail(parent.error());
      auto prel = Rel(*r, *parent);
      if (!prel || HasGitSegment(*prel)) return base::Fail(kGitPathRejected);
      const std::string full = Join(*r, *rel);
      if (guarded && hidden.hide(full)) return base::Fail(kSensitivePath);
      if (IsLink(full)) {
        auto target = EvalSymlinks(full);
        if (!target || Escapes(*r, *target)) return base::Fail(kEscapesRoot);
        auto trel = Rel(*r, *target);
        if (!trel || HasGitSegment(*trel)) return base::Fail(kGitPathRejected);
      }
      args.push_back(name_spec(*rel));
    }
    if (auto a = add(std::move(args)); !a) return base::Fail(a.error());
  } else {
    if (auto a = add({"add", "-A", "--", name_spec(".")}); !a) return base::Fail(a.error());
  }
  if (guarded) {
    // Whatever is staged goes into the commit, also files staged before.
    auto top = Git(ctx, *r, {"rev-parse", "--show-toplevel"});
    if (!top) return base::Fail(top.error());
    auto staged = Git(ctx, *r, {"diff", "--cached", "--name-only", "-z", "--"});
    if (!staged) return base::Fail(staged.error());
    const std::string top_dir(Trim(*top));
    std::string_view rest = *staged;
    while (!rest.empty()) {
      const std::size_t nul = rest.find('\0');
      std::string_view name = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      if (name.empty()) continue;
      // A link is committed as the text of its target, never the target's
      // bytes: the folder it sits in is judged.
      const std::string full = Join(top_dir, name);
      if (hidden.hide(IsLink(full) ? DirName(full) : full)) return base::Fail(kSensitivePath);
    }
  }
  auto summary = Git(ctx, *r, {"commit", "-m", msg, "--"});
  if (!summary) return base::Fail(summary.error());
  auto hash = Git(ctx, *r, {"rev-parse", "HEAD"});
  if (!hash) return base::Fail(hash.error());
  return CommitResult{std::string(Trim(*hash)), *branch, msg, std::string(Trim(*summary))};
}

base::Result<std::vector<FileDiff>> Diff(const base::Context& ctx, std::string_view root) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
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
  if (auto g = GuardBranch(branch, allow_main); !g) return g;
  if (auto v = ValidBranch(branch); !v) return v;
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  auto target = FileInside(*r, path, false);
  if (!target) return base::Fail(target.error());
  auto rel = Rel(*r, *target);
  if (!rel || HasGitSegment(*rel)) return base::Fail(kGitPathRejected);
  if (Exists(*target)) return base::Fail(kWorktreeExists);
  if (auto m = MakeDirs(DirName(*target)); !m) return m;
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
  if (Clean(*target) == *r || (resolved && *resolved == *r)) return base::Fail(kRefuseRemoveRoot);
  if (auto a = Git(ctx, *r, {"worktree", "remove", "--force", *target}); !a) return base::Fail(a.error());
  if (auto b = Git(ctx, *r, {"worktree", "prune"}); !b) return base::Fail(b.error());
  return {};
}

base::Result<PushResult> GitPush(const base::Context& ctx, std::string_view root, std::string_view remote,
                                 std::string_view branch, bool set_upstream, bool force) {
  auto r = DirInside(root, ".");
  if (!r) return base::Fail(r.error());
  std::string rem(Trim(remote));
  if (rem.empty()) rem = "origin";
  if (!ValidRemote(rem)) return base::Fail(kInvalidRefOrRemote, "remote " + base::Quote(rem) + " rejected");
  std::string br(Trim(branch));
  if (br.empty()) {
    auto cur = CurrentBranch(ctx, *r);
    if (!cur) return base::Fail(cur.error());
    br = *cur;
  }
  if (br.find(':') != std::string::npos) return base::Fail(kInvalidRefOrRemote, "refspec colon rejected");
  if (!GuardBranch(br, false)) return base::Fail(kPushMainBlocked);
  if (auto v = ValidBranch(br); !v) return base::Fail(kInvalidRefOrRemote, v.error().message());
  std::vector<std::string> args = {"push"};
  if (set_upstream) args.push_back("-u");
  if (force) args.push_back("--force-with-lease");
  args.push_back("--");
  args.push_back(rem);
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
  std::string t(Trim(title));
  if (t.empty() || t.size() > kMaxPRTitle || t.find('\0') != std::string::npos) {
    return base::Fail(kInvalidArgument, "pr title required");
  }
  if (body.size() > kMaxPRBody || body.find('\0') != std::string_view::npos) {
    return base::Fail(kInvalidArgument, "invalid pr body");
  }
  std::vector<std::string> args = {"pr", "create", "--title=" + t, "--body=" + std::string(body)};
  std::string b(Trim(base_branch));
  if (!b.empty()) {
    if (!ValidBranch(b)) return base::Fail(kInvalidRefOrRemote, "bad base branch");
    args.push_back("--base=" + b);
  }
  const auto protected_head = [] {
    return base::Fail(kBranchProtected, "cannot open PR from protected branch");
  };
  std::string h(Trim(head));
  if (!h.empty()) {
    if (!GuardBranch(h, false)) return protected_head();
    if (!ValidBranch(h)) return base::Fail(kInvalidRefOrRemote, "bad head branch");
    args.push_back("--head=" + h);
  } else if (IsGitWorkdir(*r)) {
    auto cur = CurrentBranch(ctx, *r);
    if (cur && !GuardBranch(*cur, false)) return protected_head();
  }
  if (draft) args.push_back("--draft");
  auto out = gh ? gh(ctx, *r, args) : DefaultGHRunner(ctx, *r, args);
  if (!out) return base::Fail(out.error());
  return PRResult{ExtractFirstURL(*out), Redacted(*out)};
}

}  // namespace orv::workspace
