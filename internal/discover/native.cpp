#include "internal/discover/native.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/codec.h"
#include "internal/base/crypto_box.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/discover/discover.h"
#include "internal/redact/redact.h"
#include "internal/workspace/confined.h"

namespace orv::discover {

namespace json = boost::json;
using workspace::ConfinedRoot;
using workspace::UniqueFd;

namespace {

constexpr int kDefaultMaxWalkDepth = 6;
constexpr int kDefaultMaxFiles = 100;
constexpr int64_t kDefaultMaxFileBytes = 2 * 1024 * 1024;
constexpr int kDefaultMaxEntries = 500;
constexpr int kDefaultMaxLineBytes = 64 * 1024;
constexpr std::size_t kReadBuffer = 32 * 1024;

constexpr std::array<std::string_view, 2> kSources = {"claude", "codex"};

// ---- Source roots ----

base::Result<std::string> SourceRoot(std::string_view home, std::string_view source) {
  if (base::TrimSpace(home).empty()) return base::Fail(kPathEscapes);
  if (source == "claude") return base::JoinPath(home, ".claude/projects");
  if (source == "codex") return base::JoinPath(home, ".codex/sessions");
  return base::Fail(kUnsupportedNativeSource, base::Quote(source));
}

// The source root with its links resolved, opened for confined access.
// Resolution failures come as the system reports them; a root that is no
// folder escapes.
base::Result<ConfinedRoot> OpenSourceRoot(const std::string& root) {
  ORV_TRY(resolved, workspace::EvalSymlinks(root));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(kPathEscapes);
  auto r = ConfinedRoot::Open(resolved);
  if (!r) {
    if (base::Is(r.error(), workspace::kEscapesRoot)) return base::Fail(kPathEscapes);
    return base::Fail(r.error());
  }
  return r;
}

base::Error MapConfined(const base::Error& e) {
  if (base::Is(e, workspace::kEscapesRoot)) return base::Error(kPathEscapes);
  return e;
}

int64_t MTimeMS(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// ---- Bounded line reading ----

// Lines of a descriptor read through one buffer: each line's first limit
// bytes are kept and the rest of an overlong line is read and dropped; the
// terminator ("\n" or "\r\n") is not part of the line. At most budget bytes
// of the stream are read.
class LineReader {
 public:
  LineReader(int fd, int64_t budget, std::size_t limit)
      : fd_(fd), budget_(budget), limit_(limit), buf_(kReadBuffer) {}

  // The next line; false at the end of the stream (or a read error) when no
  // byte was left. cut tells that the line was longer than the limit.
  bool Next(std::string& line, bool& cut) {
    line.clear();
    cut = false;
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !Fill()) return any;
      any = true;
      const char* start = buf_.data() + pos_;
      const std::size_t avail = len_ - pos_;
      const void* nl = std::memchr(start, '\n', avail);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
      const std::size_t room = line.size() < limit_ ? limit_ - line.size() : 0;
      if (take > room) {
        line.append(start, room);
        cut = true;
      } else {
        line.append(start, take);
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
  }

 private:
  bool Fill() {
    pos_ = len_ = 0;
    if (budget_ <= 0) return false;
    const std::size_t want = static_cast<std::size_t>(
        std::min<int64_t>(budget_, static_cast<int64_t>(buf_.size())));
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      len_ = static_cast<std::size_t>(n);
      budget_ -= n;
      return true;
    }
  }

  int fd_;
  int64_t budget_;
  std::size_t limit_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// ---- Extraction ----

// The member as a string, or null.
const json::string* Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

std::string_view View(const json::string& s) { return {s.data(), s.size()}; }

// The member when it is a non-empty string, else "".
std::string_view NonEmpty(const json::object& o, std::string_view key) {
  const json::string* s = Str(o, key);
  return s && !s->empty() ? View(*s) : std::string_view();
}

const json::object* Obj(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

std::string ExtractNativeID(const json::object& o) {
  auto first = [](const json::object& from, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
      if (const json::string* s = Str(from, k)) {
        std::string_view t = base::TrimSpace(View(*s));
        if (!t.empty()) return std::string(t);
      }
    }
    return std::string();
  };
  std::string id = first(o, {"sessionId", "session_id", "id"});
  if (!id.empty()) return id;
  if (const json::object* p = Obj(o, "payload")) return first(*p, {"id", "session_id"});
  return "";
}

std::string ExtractClaudeContent(const json::value* v) {
  if (v == nullptr || !v->is_object()) return "";
  const json::object& o = v->get_object();
  auto it = o.find("content");
  if (it == o.end()) return "";
  if (it->value().is_string()) return std::string(View(it->value().get_string()));
  if (!it->value().is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& item : it->value().get_array()) {
    if (!item.is_object()) continue;
    std::string_view t = NonEmpty(item.get_object(), "text");
    if (t.empty()) continue;
    if (!first) out += '\n';
    out += t;
    first = false;
  }
  return out;
}

std::string ExtractCodexContent(const json::object& o) {
  if (auto s = NonEmpty(o, "message"); !s.empty()) return std::string(s);
  if (auto s = NonEmpty(o, "text"); !s.empty()) return std::string(s);
  auto it = o.find("content");
  if (it == o.end()) return "";
  if (it->value().is_string()) return std::string(View(it->value().get_string()));
  if (!it->value().is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& item : it->value().get_array()) {
    if (!item.is_object()) continue;
    const json::object& io = item.get_object();
    std::string_view t;
    for (auto k : {"text", "input_text", "output_text"}) {
      t = NonEmpty(io, k);
      if (!t.empty()) break;
    }
    if (t.empty()) continue;
    if (!first) out += '\n';
    out += t;
    first = false;
  }
  return out;
}

std::string Bound(redact::Map& m, std::string_view text, std::size_t max) {
  return redact::RedactAndCut(m, text, max);
}

std::optional<NativeMessage> ExtractNativeMessage(std::string_view source, const json::object& o,
                                                  redact::Map& m) {
  std::string ts;
  if (const json::string* s = Str(o, "timestamp")) {
    ts = Bound(m, base::TrimSpace(View(*s)), kMaxTimestampBytes);
  }
  auto make = [&](std::string_view role, std::string_view text) -> std::optional<NativeMessage> {
    std::string_view t = base::TrimSpace(text);
    if (t.empty()) return std::nullopt;
    return NativeMessage{std::string(role), "text_delta", m.Apply(t), ts};
  };
  auto speaker = [](std::string_view r) { return r == "user" || r == "assistant"; };

  if (source == "claude") {
    const json::string* type = Str(o, "type");
    if (type == nullptr || !speaker(View(*type))) return std::nullopt;
    auto it = o.find("message");
    std::string text = ExtractClaudeContent(it == o.end() ? nullptr : &it->value());
    if (text.empty()) {
      if (const json::string* c = Str(o, "content")) text = std::string(View(*c));
    }
    return make(View(*type), text);
  }

  if (const json::object* p = Obj(o, "payload")) {
    std::string_view role = NonEmpty(*p, "role");
    if (role.empty()) {
      if (const json::string* t = Str(*p, "type")) {
        if (*t == "user_message") role = "user";
        if (*t == "agent_message") role = "assistant";
      }
    }
    if (speaker(role)) {
      if (auto msg = make(role, ExtractCodexContent(*p))) return msg;
    }
  }
  std::string_view role = NonEmpty(o, "role");
  if (speaker(role)) return make(role, ExtractCodexContent(o));
  return std::nullopt;
}

std::string FirstLine(std::string_view s) {
  return std::string(base::TrimSpace(s.substr(0, s.find('\n'))));
}

NativeSessionDetail ParseNativeFile(std::string_view source, const std::string& rel,
                                    int64_t mtime_ms, LineReader& reader,
                                    const NativeOptions& opts) {
  redact::Map m;  // one per file: one secret, one placeholder throughout
  NativeSessionDetail d;
  std::string native_id;
  std::string line;
  bool cut = false;
  while (d.Messages.size() < static_cast<std::size_t>(opts.MaxEntries) && reader.Next(line, cut)) {
    if (cut) continue;  // a cut line is never taken for a whole one
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t.front() != '{') continue;
    // Invalid UTF-8 inside strings reads as U+FFFD; elsewhere the line is
    // not JSON and is skipped.
    auto v = base::ParseJson(t);
    if (!v || !v->is_object()) continue;
    const json::object& o = v->get_object();
    if (native_id.empty()) native_id = ExtractNativeID(o);
    if (auto msg = ExtractNativeMessage(source, o, m)) d.Messages.push_back(std::move(*msg));
  }
  if (native_id.empty()) {
    std::string base = base::PathBase(rel);
    native_id = base.substr(0, base.rfind('.'));
  }

  std::string title_src = native_id;
  for (const auto& msg : d.Messages) {
    if (msg.Role == "user" && !msg.Text.empty()) {
      title_src = FirstLine(msg.Text);
      break;
    }
  }
  NativeSessionSummary& s = d.Summary;
  s.ID = NativeSessionID(source, rel);
  s.Source = std::string(source);
  s.NativeID = m.Apply(native_id);
  // A file is named by its tool, often after the session's first words:
  // scrubbed on its own, so that the listed name is a function of the file's
  // name alone and import can find the file again (FindListedRel).
  s.RelPath = redact::Apply(nullptr, rel);
  s.Title = Bound(m, title_src, kMaxTitleBytes);
  s.Preview = d.Messages.empty() ? "" : Bound(m, d.Messages.back().Text, kMaxPreviewBytes);
  s.MessageCount = static_cast<int64_t>(d.Messages.size());
  s.UpdatedAt = mtime_ms;
  return d;
}

base::Result<> CheckEntry(const struct stat& st, const NativeOptions& opts) {
  if (!S_ISREG(st.st_mode)) return base::Fail(kSpecialFileRejected);
  if (static_cast<int64_t>(st.st_size) > opts.MaxFileBytes) return base::Fail(kSessionFileTooLarge);
  return {};
}

// Reads the session file at the clean relative path rel under root.
base::Result<NativeSessionDetail> ReadConfined(const ConfinedRoot& root, std::string_view source,
                                               const std::string& rel, const NativeOptions& opts) {
  auto loc = root.Locate(rel, false);
  if (!loc) return base::Fail(MapConfined(loc.error()));
  if (!loc->exists) return base::Fail(workspace::PathError("lstat", rel, ENOENT));
  std::string open_rel = loc->rel;
  struct stat st = loc->st;
  if (S_ISLNK(st.st_mode)) {
    // Followed only to an existing entry inside the root; the session keeps
    // the requested path.
    auto target = root.Locate(rel, true);
    if (!target || !target->exists) return base::Fail(kPathEscapes);
    open_rel = target->rel;
    st = target->st;
  }
  ORV_RETURN_IF_ERROR(CheckEntry(st, opts));

  // O_NONBLOCK: a named pipe swapped in after the check must not block the
  // open; it is refused by the check of the opened file.
  auto fd = root.OpenAt(open_rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(MapConfined(fd.error()));
  struct stat fst {};
  if (::fstat(fd->get(), &fst) != 0) return base::Fail(workspace::PathError("stat", rel, errno));
  ORV_RETURN_IF_ERROR(CheckEntry(fst, opts));
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);

  LineReader reader(fd->get(), opts.MaxFileBytes, static_cast<std::size_t>(opts.MaxLineBytes));
  return ParseNativeFile(source, rel, MTimeMS(fst), reader, opts);
}

// ---- Listing ----

struct Candidate {
  std::size_t source;  // index into kSources
  std::string rel;
  int64_t mtime = 0;
};

bool HasJSONLName(std::string_view name) {
  return base::AsciiLower(name).ends_with(".jsonl");
}

// Names of a folder's entries (no "." and ".."), in ascending byte order.
std::vector<std::string> SortedNames(int dirfd) {
  std::vector<std::string> names;
  int d = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return names;
  DIR* dir = ::fdopendir(d);
  if (dir == nullptr) {
    ::close(d);
    return names;
  }
  ::rewinddir(dir);
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class Walker {
 public:
  Walker(const base::Context& ctx, const ConfinedRoot& root, std::size_t source,
         const NativeOptions& opts, std::vector<Candidate>& out)
      : ctx_(ctx), root_(root), source_(source), opts_(opts), out_(out) {}

  void Run() { Folder(root_.fd(), ""); }

 private:
  // Walks one folder; false ends the whole walk.
  bool Folder(int dirfd, const std::string& prefix) {
    for (const std::string& name : SortedNames(dirfd)) {
      if (ctx_.Done()) return false;
      if (found_ >= kMaxCandidatesPerSource || ++visited_ > kMaxEntriesPerSource) return false;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (std::count(rel.begin(), rel.end(), '/') > opts_.MaxWalkDepth) continue;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        auto target = root_.Locate(rel, true);
        if (!target || !target->exists || !S_ISREG(target->st.st_mode)) continue;
        st = target->st;
      }
      if (S_ISDIR(st.st_mode)) {
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        UniqueFd sub(fd);
        if (!Folder(sub.get(), rel)) return false;
        continue;
      }
      if (!S_ISREG(st.st_mode) || !HasJSONLName(name)) continue;
      if (static_cast<int64_t>(st.st_size) > opts_.MaxFileBytes) continue;
      out_.push_back(Candidate{source_, rel, MTimeMS(st)});
      ++found_;
    }
    return true;
  }

  const base::Context& ctx_;
  const ConfinedRoot& root_;
  std::size_t source_;
  const NativeOptions& opts_;
  std::vector<Candidate>& out_;
  std::size_t found_ = 0;
  std::size_t visited_ = 0;
};

// The file of a source whose listed (scrubbed) name is listed; "" when none
// or more than one is (two secrets in the same place of two names).
std::string FindListedRel(const ConfinedRoot& root, std::size_t source, const NativeOptions& opts,
                          const std::string& listed) {
  std::vector<Candidate> cands;
  const base::Context ctx = base::Context::Background();
  Walker(ctx, root, source, opts, cands).Run();
  std::string found;
  for (const Candidate& c : cands) {
    if (redact::Apply(nullptr, c.rel) != listed) continue;
    if (!found.empty()) return "";
    found = c.rel;
  }
  return found;
}

}  // namespace

// ---- Public ----

NativeOptions Normalized(const NativeOptions& o) {
  NativeOptions n = o;
  n.HomeDir = std::string(base::TrimSpace(o.HomeDir));
  if (n.HomeDir.empty()) n.HomeDir = std::string(base::TrimSpace(UserHomeDir()));
  if (n.MaxWalkDepth <= 0) n.MaxWalkDepth = kDefaultMaxWalkDepth;
  if (n.MaxFiles <= 0) n.MaxFiles = kDefaultMaxFiles;
  if (n.MaxFileBytes <= 0) n.MaxFileBytes = kDefaultMaxFileBytes;
  if (n.MaxEntries <= 0) n.MaxEntries = kDefaultMaxEntries;
  if (n.MaxLineBytes <= 0) n.MaxLineBytes = kDefaultMaxLineBytes;
  return n;
}

std::string NativeSessionID(std::string_view source, std::string_view rel) {
  std::string in(source);
  in += '\0';
  in += rel;
  const std::string md = base::Sha256(in);
  return std::string(source) + "_" + base::Hex(std::string_view(md).substr(0, 8));
}

base::Result<std::string> ConfineRelJSONL(std::string_view rel) {
  if (base::TrimSpace(rel).empty() || rel.find('\0') != std::string_view::npos) {
    return base::Fail(kPathEscapes);
  }
  std::string c = base::CleanPath(rel);
  if (c.starts_with("/") || c == "." || c == ".." || c.starts_with("../")) {
    return base::Fail(kPathEscapes);
  }
  if (!HasJSONLName(c)) return base::Fail(kPathEscapes);
  return c;
}

base::Result<NativeSessionDetail> ReadNativeSession(const NativeOptions& in, std::string_view source,
                                                    std::string_view rel_path) {
  const NativeOptions opts = Normalized(in);
  const std::string src = base::AsciiLower(base::TrimSpace(source));
  ORV_TRY(root_path, SourceRoot(opts.HomeDir, src));
  ORV_TRY(root, OpenSourceRoot(root_path));
  ORV_TRY(rel, ConfineRelJSONL(rel_path));
  // A name as listed, with a secret in it replaced: the file it stands for.
  if (rel.find("[orv:") != std::string::npos) {
    for (std::size_t i = 0; i < kSources.size(); ++i) {
      if (kSources[i] != src) continue;
      if (std::string real = FindListedRel(root, i, opts, rel); !real.empty()) {
        return ReadConfined(root, src, real, opts);
      }
    }
  }
  return ReadConfined(root, src, rel, opts);
}

std::vector<NativeSessionSummary> DiscoverNativeSessions(const base::Context& ctx,
                                                         const NativeOptions& in) {
  const NativeOptions opts = Normalized(in);
  std::vector<NativeSessionSummary> out;
  if (opts.HomeDir.empty()) return out;

  std::vector<std::optional<ConfinedRoot>> roots(kSources.size());
  std::vector<Candidate> cands;
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    if (ctx.Done()) break;
    auto path = SourceRoot(opts.HomeDir, kSources[i]);
    if (!path) continue;
    auto root = OpenSourceRoot(*path);
    if (!root) continue;
    roots[i].emplace(std::move(*root));
    Walker(ctx, *roots[i], i, opts, cands).Run();
  }
  // The newest files are read first, so the listing holds the most recent
  // sessions of both tools whatever their folder names.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    if (a.source != b.source) return a.source < b.source;
    return a.rel < b.rel;
  });
  for (const Candidate& c : cands) {
    if (out.size() >= static_cast<std::size_t>(opts.MaxFiles) || ctx.Done()) break;
    auto d = ReadConfined(*roots[c.source], kSources[c.source], c.rel, opts);
    if (d) out.push_back(std::move(d->Summary));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NativeSessionSummary& a, const NativeSessionSummary& b) {
                     if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
                     return a.ID < b.ID;
                   });
  return out;
}

// ---- JSON ----

void WriteJson(base::JsonWriter& w, const NativeMessage& m) {
  w.BeginObject();
  w.Field("role", m.Role);
  w.Field("kind", m.Kind);
  w.Field("text", m.Text);
  if (!m.Timestamp.empty()) w.Field("timestamp", m.Timestamp);
  w.EndObject();
}

namespace {
void WriteSummaryFields(base::JsonWriter& w, const NativeSessionSummary& s) {
  w.Field("id", s.ID);
  w.Field("source", s.Source);
  w.Field("native_id", s.NativeID);
  w.Field("rel_path", s.RelPath);
  w.Field("title", s.Title);
  w.Field("preview", s.Preview);
  w.Key("message_count").Int(s.MessageCount);
  w.Key("updated_at").Int(s.UpdatedAt);
}
}  // namespace

void WriteJson(base::JsonWriter& w, const NativeSessionSummary& s) {
  w.BeginObject();
  WriteSummaryFields(w, s);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NativeSessionDetail& d) {
  w.BeginObject();
  WriteSummaryFields(w, d.Summary);
  w.Key("messages").BeginArray();
  for (const auto& m : d.Messages) WriteJson(w, m);
  w.EndArray();
  w.EndObject();
}

}  // namespace orv::discover
