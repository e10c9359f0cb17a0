#include "internal/redact/pem.h"

#include <array>

namespace orv::redact {
namespace {

constexpr std::string_view kDashes = "-----";
// Longest label a marker may carry: a capital and up to 40 more characters.
constexpr std::size_t kMaxLabel = 41;
// Longest marker: dashes, "BEGIN ", label, dashes.
constexpr std::size_t kMaxMarker = 5 + 6 + kMaxLabel + 5;
// Chunks of a key printed on one line are this long at least, except the last.
constexpr std::size_t kMinChunk = 16;

// Headers RFC 1421 and the PGP armour put before the base64 lines.
constexpr std::array<std::string_view, 7> kHeaders = {
    "Proc-Type", "DEK-Info", "Version", "Comment", "Hash", "Charset", "MessageID"};

bool IsB64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLabel(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The end of the marker "-----" word " " label "-----" starting at pos.
std::optional<std::size_t> ParseMarker(std::string_view text, std::size_t pos,
                                       std::string_view word) {
  std::string_view s = text.substr(pos);
  if (s.size() < 2 * kDashes.size() + word.size() + 2 || !s.starts_with(kDashes)) return {};
  s.remove_prefix(kDashes.size());
  if (!s.starts_with(word) || s[word.size()] != ' ') return {};
  std::size_t i = kDashes.size() + word.size() + 1;
  const std::size_t label = i;
  if (!(text[pos + i] >= 'A' && text[pos + i] <= 'Z')) return {};
  while (pos + i < text.size() && i - label < kMaxLabel && IsLabel(text[pos + i])) ++i;
  if (text.substr(pos + i, kDashes.size()) != kDashes) return {};
  return pos + i + kDashes.size();
}

// Whether s is the start of such a marker that more text could complete.
bool MarkerPrefix(std::string_view s, std::string_view word) {
  std::string head(kDashes);
  head += word;
  head += ' ';
  if (s.size() <= head.size()) return std::string_view(head).starts_with(s);
  if (!s.starts_with(head)) return false;
  std::size_t i = head.size();
  if (!(s[i] >= 'A' && s[i] <= 'Z')) return false;
  const std::size_t label = i;
  while (i < s.size() && i - label < kMaxLabel && IsLabel(s[i])) ++i;
  std::size_t dashes = 0;
  while (i < s.size() && s[i] == '-' && dashes < kDashes.size()) {
    ++i;
    ++dashes;
  }
  return i == s.size() && dashes < kDashes.size();
}

// The first line separator at or after pos: a line feed, a carriage return,
// or one or more backslashes before n or r. {npos, npos} when none.
std::pair<std::size_t, std::size_t> NextSeparator(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') return {i, i + 1};
    if (c != '\\') continue;
    std::size_t j = i;
    while (j < text.size() && text[j] == '\\') ++j;
    if (j < text.size() && (text[j] == 'n' || text[j] == 'r')) return {i, j + 1};
    i = j - 1;
  }
  return {std::string_view::npos, std::string_view::npos};
}

// Whether s is made of base64 words separated by blanks, all but the last
// `free` of them at least kMinChunk long. A backslash may escape a slash,
// and an unfinished line may end in backslashes (an escape cut in two).
bool BodyWords(std::string_view s, std::size_t free, bool unfinished) {
  std::size_t words = 0, first_short = 0;
  std::size_t len = 0;
  auto end_word = [&] {
    if (len == 0) return;
    ++words;
    if (len < kMinChunk && first_short == 0) first_short = words;
    len = 0;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsBlank(c)) {
      end_word();
    } else if (IsB64(c)) {
      ++len;
    } else if (c == '\\') {
      std::size_t j = i;
      while (j < s.size() && s[j] == '\\') ++j;
      if (j == s.size() ? !unfinished : s[j] != '/') return false;
      i = j - 1;
    } else {
      return false;
    }
  }
  end_word();
  // Every short word must be one of the last `free` words.
  return first_short == 0 || first_short + free > words;
}

bool HeaderLine(std::string_view t) {
  for (auto h : kHeaders) {
    if (t.size() > h.size() && t.starts_with(h) && t[h.size()] == ':') return true;
  }
  return false;
}

// Whether an unfinished line can still become a header line.
bool HeaderStart(std::string_view t) {
  for (auto h : kHeaders) {
    if (t.size() <= h.size() ? h.starts_with(t) : HeaderLine(t)) return true;
  }
  return false;
}

// Whether an unfinished line can still become a body line, or a body line
// followed by the END marker.
bool PlausibleTail(std::string_view seg) {
  const std::size_t from = seg.size() > kMaxMarker ? seg.size() - kMaxMarker : 0;
  for (std::size_t k = from; k < seg.size(); ++k) {
    if (seg[k] == '-' && MarkerPrefix(seg.substr(k), "END")) {
      seg = seg.substr(0, k);
      break;
    }
  }
  const std::string_view t = Trim(seg);
  if (t.empty() || HeaderStart(t)) return true;
  // The last word may still grow and the one before it may be the last of
  // the body, followed by the END marker.
  return BodyWords(t, 2, true);
}

// The offset in held of an unfinished BEGIN marker at its end; npos if none.
std::size_t TrailingBeginPrefix(std::string_view held) {
  const std::size_t from = held.size() > kMaxMarker ? held.size() - kMaxMarker : 0;
  for (std::size_t k = from; k < held.size(); ++k) {
    if (held[k] == '-' && MarkerPrefix(held.substr(k), "BEGIN")) return k;
  }
  return std::string_view::npos;
}

// Where a block whose END marker ends at end stops: there, or before the
// marker's closing dashes when they are the opening dashes of a BEGIN marker
// ("-----END A-----BEGIN B-----"); npos when more text must tell.
std::size_t EndOfEndMarker(std::string_view text, std::size_t end, bool complete) {
  const std::size_t dashes = end - kDashes.size();
  if (ParseMarker(text, dashes, "BEGIN")) return dashes;
  if (!complete && MarkerPrefix(text.substr(dashes), "BEGIN")) return std::string_view::npos;
  return end;
}

}  // namespace

std::optional<PemMarker> FindPemBegin(std::string_view text, std::size_t from) {
  constexpr std::string_view kHead = "-----BEGIN ";
  for (std::size_t at = text.find(kHead, from); at != std::string_view::npos;
       at = text.find(kHead, at + 1)) {
    if (auto end = ParseMarker(text, at, "BEGIN")) return PemMarker{at, *end};
  }
  return std::nullopt;
}

bool PemBodyLine(std::string_view line) {
  const std::string_view t = Trim(line);
  return t.empty() || HeaderLine(t) || BodyWords(t, 1, false);
}

PemBody ScanPemBody(std::string_view text, bool complete_tail) {
  PemBody r;
  std::size_t pos = 0;
  std::size_t body_end = 0;  // the end of the last body line so far
  for (;;) {
    const auto [sep, next] = NextSeparator(text, pos);
    const bool last = sep == std::string_view::npos;
    const std::string_view seg = text.substr(pos, (last ? text.size() : sep) - pos);
    const bool whole = !last || complete_tail;
    auto broken = [&] {
      r.kind = PemBody::kBroken;
      r.end = body_end;
      return r;
    };
    if (const std::size_t e = seg.find("-----END "); e != std::string_view::npos) {
      const std::string_view before = Trim(seg.substr(0, e));
      if (!before.empty() && !BodyWords(before, 1, false)) return broken();
      const bool body = r.has_body || !before.empty();
      if (auto end = ParseMarker(seg, e, "END")) {
        r.has_body = body;
        const std::size_t stop = EndOfEndMarker(text, pos + *end, complete_tail);
        if (stop == std::string_view::npos) {
          r.end = text.size();  // its closing dashes may open the next marker
          return r;
        }
        r.kind = PemBody::kClosed;
        r.end = stop;
        return r;
      }
      if (whole || !MarkerPrefix(seg.substr(e), "END")) return broken();
      r.has_body = body;
      r.kind = PemBody::kOpen;
      r.end = text.size();
      return r;
    }
    if (whole ? !PemBodyLine(seg) : !PlausibleTail(seg)) return broken();
    if (!Trim(seg).empty()) {
      r.has_body = true;
      body_end = pos + seg.size();
    }
    if (last) {
      r.kind = PemBody::kOpen;
      r.end = text.size();
      return r;
    }
    pos = next;
  }
}

bool ChunkJoiner::Swallow(bool at_end) {
  std::size_t i = 0;
  bool closed = false;
  while (i < held_.size()) {
    const char c = held_[i];
    if (c == '-') {
      if (auto end = ParseMarker(held_, i, "END")) {
        const std::size_t stop = EndOfEndMarker(held_, *end, at_end);
        if (stop == std::string::npos) {
          held_.erase(0, i);
          return true;
        }
        i = stop;
        closed = true;
        break;
      }
      if (!at_end && MarkerPrefix(std::string_view(held_).substr(i), "END")) {
        held_.erase(0, i);
        return true;
      }
      break;
    }
    if (!(IsB64(c) || IsBlank(c) || c == '\r' || c == '\n' || c == '\\')) break;
    ++i;
  }
  if (!closed && i == held_.size() && !at_end) {
    held_.clear();
    return true;
  }
  held_.erase(0, i);
  swallowing_ = false;
  return false;
}

std::string ChunkJoiner::Release(Map& m, bool at_end) {
  std::string out;
  for (;;) {
    if (swallowing_ && Swallow(at_end)) return out;
    const auto mk = FindPemBegin(held_);
    if (!mk) {
      const std::size_t k = at_end ? std::string::npos : TrailingBeginPrefix(held_);
      if (k == std::string::npos) {
        out += held_;
        held_.clear();
      } else {
        out.append(held_, 0, k);
        held_.erase(0, k);
      }
      return out;
    }
    out.append(held_, 0, mk->start);
    held_.erase(0, mk->start);
    const std::size_t marker = mk->end - mk->start;
    const PemBody b = ScanPemBody(std::string_view(held_).substr(marker), at_end);
    if (b.kind == PemBody::kOpen && !at_end) {
      if (held_.size() <= max_hold_) return out;
      // Replaced at once, but for dashes at its end that may open the next
      // marker (or close this block).
      std::size_t keep = TrailingBeginPrefix(held_);
      if (keep == std::string::npos || keep == 0) keep = held_.size();
      out += m.Placeholder("pem", std::string_view(held_).substr(0, keep));
      held_.erase(0, keep);
      swallowing_ = true;
      return out;
    }
    std::size_t end = 1;
    if (b.kind == PemBody::kClosed || b.has_body) {
      end = marker + b.end;
      out += m.Placeholder("pem", std::string_view(held_).substr(0, end));
    } else {
      // A marker without a body is a mention; its dashes may still open
      // a marker that overlaps it ("-----BEGIN A-----BEGIN B-----").
      out += held_[0];
    }
    held_.erase(0, end);
  }
}

std::string ChunkJoiner::Push(Map& m, std::string_view chunk) {
  // Nothing held and no dash: nothing can start a block.
  if (!Holding() && chunk.find('-') == std::string_view::npos) return std::string(chunk);
  held_ += chunk;
  return Release(m, false);
}

std::string ChunkJoiner::Flush(Map& m) { return Release(m, true); }

}  // namespace orv::redact
