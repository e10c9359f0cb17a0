// Secret redactor: replaces credentials and personal data in text that is
// about to leave its source by numbered placeholders such as [orv:email:1].
// One Map is made per unit of output (an agent attempt, an error text, a
// command's output), so that within it the same raw text always gets the same
// placeholder and different raw texts get different ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::redact {

// Placeholder map. Safe for concurrent use: matching runs outside the lock,
// numbering and output building under it.
class Map {
 public:
  // One kept match (byte offsets into the text, end exclusive) and the index
  // of its pattern; internal to Apply.
  struct Span {
    std::size_t start;
    std::size_t end;
    std::size_t kind;
  };

  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // text with every kept match replaced by its placeholder. Overlapping
  // matches never leave a part of either in clear.
  std::string Apply(std::string_view text);
  // Same as Apply, in place. Returns false, leaving text untouched and
  // allocating nothing, when nothing matched.
  bool ApplyInPlace(std::string& text);

  // The last placeholder number given out (0 in a new map).
  int64_t next() const;
  // The raw text behind a placeholder, empty when unknown. Only for tests and
  // diagnostics inside the process; never send its result anywhere.
  std::string RawFor(std::string_view placeholder) const;
  // The placeholder of raw under kind, numbered like those Apply gives out
  // (for a secret found by other means than the built-in patterns).
  std::string Placeholder(std::string_view kind, std::string_view raw);

 private:
  // Builds the replaced text into out (cleared first); lock held.
  void BuildLocked(std::string_view text, const Span* spans, std::size_t n, std::string& out);
  const std::string& placeholderLocked(std::string_view kind, std::string_view raw);

  mutable std::mutex mu_;
  int64_t next_ = 0;
  std::unordered_map<std::string, std::string> to_ph_;
  std::unordered_map<std::string, std::string> to_raw_;
};

// Apply on m, or on a fresh map for this one call when m is null.
std::string Apply(Map* m, std::string_view text);

// text redacted on m and cut to at most max bytes: the whole text is
// redacted first (a secret crossing the cut never keeps a readable part),
// the cut falls on a character boundary and never inside a placeholder, and
// the cut text is redacted again (a shorter text can match on its own).
std::string RedactAndCut(Map& m, std::string_view text, std::size_t max);

// The longest prefix of text of at most max bytes that ends neither inside
// a UTF-8 character nor inside a placeholder of this package.
std::string_view CutOutsidePlaceholder(std::string_view text, std::size_t max);

// Whether a matched IPv4 text is a dotted-decimal address (no leading zeros)
// in 10/8, 127/8, 100.64/10, 169.254/16, 172.16/12 or 192.168/16.
bool privateIPv4(std::string_view s);
// Whether a matched text is an IPv6 address that is loopback, unique-local
// (fc00::/7), link-local unicast (fe80::/10) or link-local multicast
// (ff02::/16). IPv4 text is refused.
bool privateIPv6(std::string_view s);

}  // namespace orv::redact
