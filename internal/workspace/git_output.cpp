#include "internal/workspace/git_output.h"

#include <optional>

#include "internal/base/text.h"

namespace orv::workspace {

namespace {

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

// ---- Parsers ----

GitStatusResult ParseStatus(std::string_view text) {
  GitStatusResult r;
  auto add_xy = [&](std::string_view xy, std::string_view path) {
    if (xy[0] != '.') r.staged.emplace_back(path);
    if (xy[1] != '.') r.unstaged.emplace_back(path);
  };
  for (std::string_view line : base::SplitLines(text)) {
    if (line.starts_with("# branch.head ")) {
      r.branch = std::string(base::TrimSpace(line.substr(14)));
    } else if (line.starts_with("# branch.upstream ")) {
      r.upstream = std::string(base::TrimSpace(line.substr(18)));
    } else if (line.starts_with("# branch.ab ")) {
      auto f = base::AsciiFields(line.substr(12));
      if (f.size() >= 2) {
        std::string_view a = f[0], b = f[1];
        if (a.starts_with('+')) a.remove_prefix(1);
        if (b.starts_with('-')) b.remove_prefix(1);
        r.ahead = base::ParseInt64(a).value_or(0);
        r.behind = base::ParseInt64(b).value_or(0);
      }
    } else if (line.starts_with("? ")) {
      r.untracked.emplace_back(line.substr(2));
    } else if (line.starts_with("u ")) {
      auto parts = base::SplitN(line, ' ', 11);
      if (parts.size() == 11) r.conflicted.emplace_back(parts[10]);
    } else if (line.starts_with("1 ")) {
      auto parts = base::SplitN(line, ' ', 9);
      if (parts.size() == 9 && parts[1].size() == 2) add_xy(parts[1], parts[8]);
    } else if (line.starts_with("2 ")) {
      auto parts = base::SplitN(line, ' ', 10);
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
      start = base::ParseInt64(f).value_or(0);
      count = 1;
    } else {
      start = base::ParseInt64(f.substr(0, comma)).value_or(0);
      count = base::ParseInt64(f.substr(comma + 1)).value_or(0);
    }
  };
  for (std::string_view line : base::SplitLines(text)) {
    if (line.starts_with("diff --git ")) {
      finish_file();
      have_file = true;
      auto f = base::AsciiFields(line);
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
      auto f = base::AsciiFields(line);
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
  for (std::string_view line : base::SplitLines(text)) {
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
  for (std::string_view line : base::SplitLines(text)) {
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
  for (std::string_view f : base::AsciiFields(text)) {
    if (f.starts_with("https://") || f.starts_with("http://")) {
      while (!f.empty() && (f.back() == '.' || f.back() == ',' || f.back() == ';' || f.back() == ')')) {
        f.remove_suffix(1);
      }
      return std::string(f);
    }
  }
  return "";
}

}  // namespace orv::workspace
