// Native session import: the conversation logs that claude
// (~/.claude/projects) and codex (~/.codex/sessions) keep as JSON-lines files,
// listed and read into a neutral message list. Read-only, confined to the two
// source folders (neither ".." nor links can leave them), bounded in depth,
// count and size; every text handed out is redacted with one redactor per
// file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::discover {

inline const base::Sentinel kPathEscapes{"discover: path escapes confined root"};
inline const base::Sentinel kSessionFileTooLarge{"discover: session file too large"};
inline const base::Sentinel kSpecialFileRejected{"discover: special file rejected"};
// Wrapped with the normalised source: `...: "cursor"`.
inline const base::Sentinel kUnsupportedNativeSource{
    "discover: unsupported native session source"};

// Zero or negative numbers take their defaults.
struct NativeOptions {
  std::string HomeDir;         // blank: $HOME
  int MaxWalkDepth = 0;        // 6: "/" in a path relative to a source root
  int MaxFiles = 0;            // 100 sessions per listing
  int64_t MaxFileBytes = 0;    // 2 MiB per file
  int MaxEntries = 0;          // 500 messages per file
  int MaxLineBytes = 0;        // 64 KiB per line
};

// The options with defaults filled in and the home folder resolved.
NativeOptions Normalized(const NativeOptions& o);

struct NativeMessage {
  std::string Role;  // "user" or "assistant"
  std::string Kind;  // "text_delta"
  std::string Text;
  std::string Timestamp;  // omitted from JSON when empty
};

struct NativeSessionSummary {
  std::string ID;        // source + "_" + 16 lowercase hex digits
  std::string Source;    // "claude" or "codex"
  std::string NativeID;  // the tool's own session id
  std::string RelPath;   // as requested (cleaned), never a link's target
  std::string Title;     // at most 120 bytes
  std::string Preview;   // at most 240 bytes
  int64_t MessageCount = 0;
  int64_t UpdatedAt = 0;  // modification time, Unix milliseconds
};

struct NativeSessionDetail {
  NativeSessionSummary Summary;
  std::vector<NativeMessage> Messages;
};

void WriteJson(base::JsonWriter& w, const NativeMessage& m);
void WriteJson(base::JsonWriter& w, const NativeSessionSummary& s);
// The summary's keys followed by "messages" (an array, [] when none).
void WriteJson(base::JsonWriter& w, const NativeSessionDetail& d);

inline constexpr std::size_t kMaxTitleBytes = 120;
inline constexpr std::size_t kMaxPreviewBytes = 240;
inline constexpr std::size_t kMaxTimestampBytes = 64;
// Session files looked at per source before the newest are read, and folder
// entries visited per source: a walk ends at either bound.
inline constexpr std::size_t kMaxCandidatesPerSource = 20000;
inline constexpr std::size_t kMaxEntriesPerSource = 200000;

// The native sessions of both sources, newest first (equal times by id).
// The candidate files of both sources are found first (lexical depth-first
// walk, at most MaxWalkDepth deep, links only to regular files inside the
// source root); then the newest are read until MaxFiles sessions were read.
// Never fails: unreadable, oversized, special and undecodable files are
// skipped. A cancelled ctx ends the listing early.
std::vector<NativeSessionSummary> DiscoverNativeSessions(const base::Context& ctx,
                                                         const NativeOptions& opts);

// Reads one native session. source is trimmed and lowered ("claude" or
// "codex", else kUnsupportedNativeSource); rel_path must be a relative
// ".jsonl" path that stays inside the source root (kPathEscapes), naming a
// regular file (kSpecialFileRejected) of at most MaxFileBytes
// (kSessionFileTooLarge). A link is followed only to a regular file inside
// the root. Other failures (a missing file or root) come as the system
// reports them.
[[nodiscard]] base::Result<NativeSessionDetail> ReadNativeSession(const NativeOptions& opts,
                                                    std::string_view source,
                                                    std::string_view rel_path);

// ---- Steps exposed for tests ----

// The clean relative path of a session file, or kPathEscapes for blank or
// NUL-holding paths, paths that leave the root and names not ending in
// ".jsonl" (any case). The result keeps its case.
[[nodiscard]] base::Result<std::string> ConfineRelJSONL(std::string_view rel);

// source + "_" + hex of the first 8 bytes of SHA-256(source, 0x00, rel).
std::string NativeSessionID(std::string_view source, std::string_view rel);

}  // namespace orv::discover
