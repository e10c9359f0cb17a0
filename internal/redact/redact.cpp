#include "internal/redact/redact.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace orv::redact {
namespace {

struct Pattern {
  std::string_view kind;
  const char* regex;
};

// Table order matters: at equal start and length the earlier row wins.
// Every class is ASCII; see Patterns() for how other bytes are matched.
constexpr std::array<Pattern, 13> kPatterns{{
    // RFC 7468 block: begin line, shortest body, end line (labels need not agree).
    {"pem",
     R"(-----BEGIN [A-Z][A-Z ]{0,40}-----\r?\n(?s:.*?)\r?\n-----END [A-Z][A-Z ]{0,40}-----)"},
    // A private key whatever separates its lines: line breaks, blanks, or the
    // \n escapes of a JSON string shown as text (any number of backslashes).
    // Up to the nearest END marker; without one, the encapsulated headers and
    // base64 chunks that follow the BEGIN marker (a key cut short).
    {"pem",
     R"(-----BEGIN (?:[A-Z0-9]+ ){0,3}PRIVATE KEY(?: BLOCK)?-----(?:(?s:.*?)-----END [A-Z][A-Z0-9 ]{0,40}-----|)"
     R"((?:(?:[ \t\r\n]|\\+[nr])+(?:Proc-Type|DEK-Info|Version|Comment|Hash|Charset):[^\r\n\\]*)*)"
     R"((?:(?:[ \t\r\n]|\\+[nr])+(?:[A-Za-z0-9+=]|\\*/){16,})+)"
     R"((?:(?:[ \t\r\n]|\\+[nr])+(?:[A-Za-z0-9+=]|\\*/)+)?))"},
    // Every encoded JSON header starts with {" plus a letter, i.e. "eyJ".
    {"jwt", R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{8,}\b)"},
    // sk-, sk-proj-..., sk-ant-api03-...: the marker and the inner word are
    // optional so that legacy keys without them are caught as well.
    {"openai", R"(\bsk-(?:(?:proj|ant)-)?(?:[A-Za-z0-9_-]+-)?[A-Za-z0-9_-]{16,}\b)"},
    // Fine-grained tokens, then the classic ghp_/gho_/ghu_/ghs_/ghr_ kinds.
    {"github", R"(\b(?:github_pat_[A-Za-z0-9_]{20,}|gh[pousr]_[A-Za-z0-9]{16,})\b)"},
    {"creem", R"(\bcreem_(?:live_|test_)?[A-Za-z0-9_-]{8,}\b)"},
    // Long-term (AKIA) and temporary (ASIA) access key ids.
    {"aws", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"google", R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
    // Bot, app, user, refresh and legacy session tokens.
    {"slack", R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)"},
    {"email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)"},
    {"phone",
     R"((?:\+\d{1,3}[-.\s](?:\(\d{2,4}\)|\d{2,4})[-.\s]\d{3,4}[-.\s]\d{4}\b|\+\d{8,15}\b|\b\d{3}[-.\s]\d{3}[-.\s]\d{4}\b))"},
    {"ip", R"(\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b)"},
    {"ipv6", R"((?i)(?:::1\b|\b(?:fc|fd|fe[89ab])[0-9a-f]{0,2}:[0-9a-f:]+))"},
}};

constexpr std::size_t Row(std::string_view kind) {
  std::size_t i = 0;
  while (i < kPatterns.size() && kPatterns[i].kind != kind) ++i;
  return i;
}
constexpr std::size_t kIP = Row("ip");
constexpr std::size_t kPemDashes = 5;
constexpr std::size_t kIPv6 = Row("ipv6");
static_assert(kIPv6 < kPatterns.size());

// Compiled once, read-only afterwards. Latin-1 mode: every byte is one
// character, so invalid UTF-8 never hides a secret from a pattern (a PEM body
// holding a stray byte still matches) and the ASCII classes behave the same.
const std::array<std::unique_ptr<const RE2>, kPatterns.size()>& Patterns() {
  static const auto* table = [] {
    auto* t = new std::array<std::unique_ptr<const RE2>, kPatterns.size()>;
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_never_capture(true);
    opts.set_log_errors(false);
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      (*t)[i] = std::make_unique<const RE2>(kPatterns[i].regex, opts);
      if (!(*t)[i]->ok()) std::abort();  // a broken built-in pattern is a programming error
    }
    return t;
  }();
  return *table;
}

// All patterns in one automaton: one pass tells which of them match
// anywhere, so that a text without secrets costs a single scan.
const RE2::Set& Prefilter() {
  static const auto* set = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_never_capture(true);
    opts.set_log_errors(false);
    auto* s = new RE2::Set(opts, RE2::UNANCHORED);
    for (const auto& p : kPatterns) {
      if (s->Add(p.regex, nullptr) < 0) std::abort();
    }
    if (!s->Compile()) std::abort();
    return s;
  }();
  return *set;
}

}  // namespace

namespace {

// Appends the kept matches of every pattern, in table order.
void FindSpansIn(std::string_view text, std::vector<Map::Span>& out) {
  if (text.empty()) return;
  const auto& pats = Patterns();
  const re2::StringPiece whole(text.data(), text.size());
  thread_local std::vector<int> hits;
  RE2::Set::ErrorInfo err{};
  if (!Prefilter().Match(whole, &hits, &err)) {
    if (err.kind == RE2::Set::kNoError) return;
    // The combined automaton ran out of memory: try every pattern.
    hits.clear();
    for (std::size_t k = 0; k < pats.size(); ++k) hits.push_back(static_cast<int>(k));
  }
  std::sort(hits.begin(), hits.end());
  for (int hit : hits) {
    const auto k = static_cast<std::size_t>(hit);
    std::size_t pos = 0;
    re2::StringPiece m;
    while (pos <= text.size() &&
           pats[k]->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      const std::size_t s = static_cast<std::size_t>(m.data() - text.data());
      const std::size_t e = s + m.size();
      const std::string_view raw = text.substr(s, e - s);
      bool keep = !raw.empty();
      if (keep && k == kIP) keep = privateIPv4(raw);
      if (keep && k == kIPv6) keep = privateIPv6(raw);
      if (keep) out.push_back(Map::Span{s, e, k});
      pos = e > s ? e : s + 1;
      // The closing dashes of an END marker may open the next block
      // ("-----END A-----BEGIN B-----"): look again from them.
      if (kPatterns[k].kind == "pem" && e - s > kPemDashes) pos = e - kPemDashes;
    }
  }
}

// The length of the terminal escape sequence at text[i] (an ESC byte): CSI
// (ESC [ parameters intermediates final), OSC and the other string
// sequences (ended by BEL or by ESC and a backslash), or ESC and one more byte.
std::size_t EscapeLength(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  if (j >= text.size()) return 1;
  const char c = text[j];
  if (c == '[') {
    ++j;
    while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x3F) ++j;
    if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) ++j;
    return j - i;
  }
  if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
    for (++j; j < text.size(); ++j) {
      if (text[j] == '\a') return j + 1 - i;
      if (text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\') return j + 2 - i;
    }
    return j - i;
  }
  return 2;
}

// Appends the kept matches of every pattern. Terminal escapes inside a
// secret (colour changes, cursor moves) do not hide it from a reader of the
// rendered text, so the text is also searched with them taken out; such a
// match covers the escapes inside it.
void FindSpans(std::string_view text, std::vector<Map::Span>& out) {
  FindSpansIn(text, out);
  if (text.find('\x1b') == std::string_view::npos) return;
  std::string plain;
  std::vector<std::size_t> at;  // original offset of each byte of plain
  plain.reserve(text.size());
  at.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += EscapeLength(text, i);
      continue;
    }
    plain.push_back(text[i]);
    at.push_back(i);
    ++i;
  }
  std::vector<Map::Span> found;
  FindSpansIn(plain, found);
  for (const auto& sp : found) out.push_back(Map::Span{at[sp.start], at[sp.end - 1] + 1, sp.kind});
}

// Per-thread scratch so that a text without matches costs no allocation.
std::vector<Map::Span>& Scratch() {
  thread_local std::vector<Map::Span> spans;
  spans.clear();
  return spans;
}

void SortSpans(std::vector<Map::Span>& spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Map::Span& a, const Map::Span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
}

}  // namespace

const std::string& Map::placeholderLocked(std::string_view kind, std::string_view raw) {
  std::string key(raw);
  if (auto it = to_ph_.find(key); it != to_ph_.end()) return it->second;
  ++next_;
  std::string ph = "[orv:";
  ph += kind;
  ph += ':';
  ph += std::to_string(next_);
  ph += ']';
  to_raw_.emplace(ph, key);
  return to_ph_.emplace(std::move(key), std::move(ph)).first->second;
}

void Map::BuildLocked(std::string_view text, const Span* spans, std::size_t n, std::string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Span& sp = spans[i];
    if (sp.end <= cursor) continue;  // wholly inside a replaced region
    // A span that starts inside the replaced region but reaches past it gets
    // its own placeholder too, so no tail of it stays in clear.
    if (sp.start >= cursor) out.append(text.substr(cursor, sp.start - cursor));
    out += placeholderLocked(kPatterns[sp.kind].kind, text.substr(sp.start, sp.end - sp.start));
    cursor = sp.end;
  }
  out.append(text.substr(cursor));
}

bool Map::ApplyInPlace(std::string& text) {
  auto& spans = Scratch();
  FindSpans(text, spans);
  if (spans.empty()) return false;
  SortSpans(spans);
  std::string out;
  {
    std::lock_guard lock(mu_);
    BuildLocked(text, spans.data(), spans.size(), out);
  }
  text.swap(out);
  return true;
}

std::string Map::Apply(std::string_view text) {
  auto& spans = Scratch();
  FindSpans(text, spans);
  if (spans.empty()) return std::string(text);
  SortSpans(spans);
  std::string out;
  std::lock_guard lock(mu_);
  BuildLocked(text, spans.data(), spans.size(), out);
  return out;
}

int64_t Map::next() const {
  std::lock_guard lock(mu_);
  return next_;
}

std::string Map::RawFor(std::string_view placeholder) const {
  std::lock_guard lock(mu_);
  auto it = to_raw_.find(std::string(placeholder));
  return it == to_raw_.end() ? std::string() : it->second;
}

std::string Map::Placeholder(std::string_view kind, std::string_view raw) {
  std::lock_guard lock(mu_);
  return placeholderLocked(kind, raw);
}

std::string_view CutOutsidePlaceholder(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // A placeholder is "[orv:" kind ":" number "]" with no other bracket
  // inside: only the last '[' before the cut can open one the cut would
  // split. Placeholders are short, so an older '[' is not looked at.
  constexpr std::string_view kOpen = "[orv:";
  constexpr std::size_t kLongestPlaceholder = 64;
  if (cut > 0) {
    const std::size_t s = text.rfind('[', cut - 1);
    if (s != std::string_view::npos && cut - s < kLongestPlaceholder &&
        text.substr(s, kOpen.size()) == kOpen) {
      const std::size_t close = text.find(']', s);
      if (close != std::string_view::npos && close >= cut) cut = s;
    }
  }
  return text.substr(0, cut);
}

std::string RedactAndCut(Map& m, std::string_view text, std::size_t max) {
  std::string out = m.Apply(text);
  // Each pass either leaves the text as it is or makes it shorter than max
  // again; placeholders can be longer than what they replace, so repeat
  // until a pass changes nothing (a few passes at most).
  for (int pass = 0; pass < 8; ++pass) {
    const std::string_view cut = CutOutsidePlaceholder(out, max);
    if (cut.size() == out.size() && pass > 0) return out;
    std::string again = m.Apply(cut);
    if (again == cut && cut.size() <= max) return again;
    out = std::move(again);
  }
  // Not settled: keep only what is surely free of a readable part.
  return std::string(CutOutsidePlaceholder(out, 0));
}

std::string Apply(Map* m, std::string_view text) {
  if (m != nullptr) return m->Apply(text);
  Map fresh;
  return fresh.Apply(text);
}

bool privateIPv4(std::string_view s) {
  std::array<unsigned, 4> part{};
  std::size_t i = 0;
  for (int p = 0; p < 4; ++p) {
    if (p > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t begin = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - begin < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t len = i - begin;
    if (len == 0 || v > 255 || (len > 1 && s[begin] == '0')) return false;
    part[p] = v;
  }
  if (i != s.size()) return false;
  const unsigned a = part[0], b = part[1];
  return a == 10 || a == 127 || (a == 100 && (b & 0xC0) == 64) || (a == 169 && b == 254) ||
         (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
}

bool privateIPv6(std::string_view s) {
  char buf[64];
  if (s.empty() || s.size() >= sizeof(buf)) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':') return false;  // no IPv4 text, no zones
  }
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  unsigned char a[16];
  if (inet_pton(AF_INET6, buf, a) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kLoopback, 16) == 0) return true;
  if ((a[0] & 0xFE) == 0xFC) return true;                 // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return a[0] == 0xFF && a[1] == 0x02;                     // ff02::/16
}

}  // namespace orv::redact
