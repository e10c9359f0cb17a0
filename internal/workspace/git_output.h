// What the git operations answer with: the records (and their JSON form), and
// the pure parsers that read git's output into them. Nothing here runs git or
// touches the file system, so every parser is tested on text alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/workspace/annotations.h"

namespace orv::workspace {

inline constexpr std::size_t kMaxConflictHunks = 200;

// ---- Records (JSON keys in field order) ----

struct GitStatusResult {
  std::string branch;
  std::string upstream;  // omitted when empty
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  std::vector<std::string> staged, unstaged, untracked, conflicted;  // [] when empty
  std::int64_t conflict_count = 0;
};
void WriteJson(base::JsonWriter& w, const GitStatusResult& r);

struct ConflictHunk {
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::vector<std::string> ours;    // [] when empty
  std::vector<std::string> base;    // omitted when empty
  std::vector<std::string> theirs;  // [] when empty
};
struct ConflictFile {
  std::string path;
  std::vector<ConflictHunk> hunks;  // null when none
};
void WriteJson(base::JsonWriter& w, const ConflictHunk& h);
void WriteJson(base::JsonWriter& w, const ConflictFile& f);

struct CommitResult {
  std::string hash, branch, message, summary;
};
void WriteJson(base::JsonWriter& w, const CommitResult& r);

struct Hunk {
  std::int64_t old_start = 0, old_lines = 0, new_start = 0, new_lines = 0;
  std::vector<std::string> lines;  // null when none
};
struct FileDiff {
  std::string path;
  std::vector<Hunk> hunks;               // null when none
  std::vector<Annotation> annotations;   // omitted when empty
};
void WriteJson(base::JsonWriter& w, const Hunk& h);
void WriteJson(base::JsonWriter& w, const FileDiff& f);

// Path "" and branch "" for a detached worktree.
struct Worktree {
  std::string path, branch;
};
void WriteJson(base::JsonWriter& w, const Worktree& t);

struct PushResult {
  std::string remote, branch, output;
};
void WriteJson(base::JsonWriter& w, const PushResult& r);

struct PRResult {
  std::string url, output;
};
void WriteJson(base::JsonWriter& w, const PRResult& r);

// ---- Parsers and name checks (pure) ----

// `git status --porcelain=v2 --branch`: branch, upstream, ahead/behind, and
// the paths by state (renames under their new name).
GitStatusResult ParseStatus(std::string_view porcelain_v2);
// A unified `git diff`: one record per file (the "b/" side's path) with its
// hunks; lines other than context, changes and the no-newline mark are left
// out.
std::vector<FileDiff> ParseDiff(std::string_view diff);
// The conflict blocks of a file's text, at most kMaxConflictHunks, with their
// 1-based first and last line; an unfinished block is dropped.
std::vector<ConflictHunk> ParseConflictHunks(std::string_view text);
// `git worktree list --porcelain`.
std::vector<Worktree> ParseWorktrees(std::string_view porcelain);
// A remote name: letters, digits, ".", "_" and "-", starting with a letter or
// digit, at most 64 bytes.
[[nodiscard]] base::Result<> ValidRemote(std::string_view name);
// The first http(s) address in text, trailing punctuation dropped ("" when
// none).
std::string ExtractFirstURL(std::string_view text);

}  // namespace orv::workspace
