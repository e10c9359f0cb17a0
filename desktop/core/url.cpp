/*
 * Turns address text into a ParsedUrl: ParseUrl cleans the text, cuts it into scheme, authority,
 * path, query and fragment, and rebuilds href from the normalised parts instead of copying the
 * input. The host goes to ParseUrlHost, which takes brackets as IPv6 and otherwise
 * percent-decodes, maps the name to ASCII and only then chooses between IPv4 and domain, so a
 * number in disguise is judged in its final form. The formatters at the end of that path give each
 * address a single spelling, which makes hosts comparable as text.
 */
#include "desktop/core/url.h"

#include <unicode/uidna.h>

#include <vector>

#include "internal/base/text.h"

namespace orv::desktop {

namespace {

std::unexpected<base::Error> Invalid(std::string_view why) { return base::Fail(kUrlInvalid, why); }

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Doubles as the list of schemes that are read in full: an empty result makes ParseUrl stop after
// the scheme.
std::optional<uint16_t> DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets: which ASCII bytes are written as %XX (every byte
// of a non-ASCII character always is).
enum class EncodeSet { kPath, kQuery, kFragment, kUserinfo };

// '%' is in none of the sets, so an escape already present in the input passes through as it is
// instead of turning into %25. The first test takes control bytes, DEL and everything above ASCII,
// which leaves only printable characters for the switch.
bool InSet(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return true;
}

std::string PercentEncode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (InSet(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits behind it is kept literally, so "%4" and "%zz" come out
    // unchanged. Decoded output is not scanned again: "%2541" gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x-hex (digits may be absent) or 0-octal.
std::optional<uint64_t> ParseIPv4Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    const int d = HexValue(c);
    // HexValue accepts a to f whatever the radix, so this bound is what refuses "08" as octal and
    // "1a" as decimal.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // stays out of range, no overflow
  }
  return v;
}

// Keeps empty parts and returns at least one, so callers can use back() without a check: "a..b."
// gives "a", "", "b" and "".
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool EndsInNumber(std::string_view s) {
  auto parts = SplitDots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ParseIPv4Number(last).has_value();
}

std::optional<uint32_t> ParseIPv4(std::string_view s) {
  auto parts = SplitDots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ParseIPv4Number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // The last part fills all the bytes the earlier parts leave over, so with n parts it must stay
  // below 2^(8*(5-n)). For "0x7f.1" n is 2 and the limit is 2^24; 127 shifted left by 24 plus 1
  // gives 0x7F000001. With four parts the limit is 256.
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return std::nullopt;
  uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

bool IsForbiddenDomainByte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// UTS 46 ToASCII, non-transitional, with the bidi and joiner checks; the
// hyphen and length checks are off (DNS may still refuse such names, a URL
// does not). The ICU object is made once and is thread-safe.
std::optional<std::string> DomainToAscii(std::string_view utf8) {
  // ASCII names without an "xn--" label only need lower-casing and skip ICU. A label with that
  // prefix must still go through it, because its Punycode has to be validated.
  bool plain = true;
  for (unsigned char c : utf8) plain = plain && c < 0x80;
  if (plain) {
    std::string lower = base::AsciiLower(utf8);
    bool punycode = false;
    for (std::string_view label : SplitDots(lower)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lower;
  }
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
    return U_FAILURE(err) ? nullptr : u;
  }();
  if (idna == nullptr) return std::nullopt;
  // The first size is a guess. On overflow ICU returns the length it needs, and the second attempt
  // uses that plus one for the terminator. The error code is reset for each attempt because ICU
  // functions do nothing when handed one that already signals failure.
  std::string out(utf8.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, utf8.data(), static_cast<int32_t>(utf8.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Faults in the name itself arrive in info.errors while err still reports success, so both
    // have to be tested.
    if ((info.errors & ~kIgnored) != 0 || n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::string Hex16(uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int d = (v >> shift) & 15;
    // Leading zeros are skipped but the last digit is always written: 0x0101 gives "101" and 0
    // gives "0".
    if (d != 0 || started || shift == 0) {
      s += kHex[d];
      started = true;
    }
  }
  return s;
}

// Writes eight 16-bit pieces in hex, or the first six followed by the last four bytes in dotted
// decimal. In the dotted form the search for zeros stops at the sixth piece, so a run cannot
// swallow part of the tail.
std::string FormatPieces(const std::array<uint8_t, 16>& a, bool dotted_tail) {
  uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  const int count = dotted_tail ? 6 : 8;
  int best = -1, best_len = 0;
  for (int i = 0; i < count;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < count && pieces[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a single zero piece
    // stays written out.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i == best) {
      // A preceding piece has already written its own colon, so one more completes the "::"; at
      // the start both are needed. The index then moves to the last zero of the run and the loop's
      // increment steps past it.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += Hex16(pieces[i]);
    if (i != count - 1) out += ':';
  }
  if (dotted_tail) {
    if (!out.ends_with(':')) out += ':';
    out += std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
           std::to_string(a[15]);
  }
  return out;
}

}  // namespace

std::string FormatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

std::string FormatIPv6Canonical(const std::array<uint8_t, 16>& a) { return FormatPieces(a, false); }

std::string FormatIPv6Text(const std::array<uint8_t, 16>& a) {
  bool mapped = a[10] == 0xFF && a[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  return FormatPieces(a, mapped);
}

// Fills address from the left and keeps in compress the index just after the "::", which takes up
// one piece itself. Once the input is used up, the pieces behind that index are moved to the right
// end. Without a "::" exactly eight pieces are required.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  uint16_t address[8] = {};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, so looking ahead needs no length check. Bytes are widened as
  // unsigned so that none can be mistaken for that mark.
  const auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // The colon before this one is already consumed, so this is the second half of a "::". Only
      // one is allowed, as two would leave the length of each gap open.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && HexValue(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + HexValue(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number of an IPv4 tail, so the
      // position goes back to read them again. The tail fills two pieces, which is why it may
      // start at piece 6 at the latest.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !IsDigit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && IsDigit(static_cast<char>(at(p)))) {
          const int d = at(p) - '0';
          if (v4 == -1) {
            v4 = d;
          } else if (v4 == 0) {
            // v4 is 0 here only after a leading zero, so "01" is refused instead of being taken as
            // octal or decimal.
            return std::nullopt;
          } else {
            v4 = v4 * 10 + d;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 169 and then 254 give 169 * 256 + 254, which is 0xA9FE. The
        // index moves on after the second and the fourth number.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end announces a piece that never comes. "1::" still passes, because
      // its second colon is handled at the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces behind the "::" to the end, last one first, while the zeros swapped back
    // form the gap. For "1::2:3" piece is 4 and compress is 2, so address[3] goes to index 7 and
    // address[2] to index 6.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(address[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(address[i] & 0xFF);
  }
  return out;
}

base::Result<ParsedUrl> ParseUrlHost(std::string_view input) {
  ParsedUrl u;
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return (Invalid("unclosed IPv6 host"));
    auto a = ParseIPv6(input.substr(1, input.size() - 2));
    if (!a) return (Invalid("invalid IPv6 host"));
    u.host_kind = UrlHostKind::kIPv6;
    u.ipv6 = *a;
    u.host = "[" + FormatIPv6Canonical(*a) + "]";
    return u;
  }
  // Percent-decoded bytes read as UTF-8, a bad sequence as U+FFFD (which
  // IDNA then refuses).
  const std::string decoded = base::ToValidUtf8(PercentDecode(input));
  auto ascii = DomainToAscii(decoded);
  if (!ascii || ascii->empty()) return (Invalid("invalid domain"));
  // This runs after decoding and IDNA, so an escaped delimiter such as "%2F" or "%40" is caught as
  // the byte it stands for. Checking the raw input would let it through.
  for (unsigned char c : *ascii) {
    if (IsForbiddenDomainByte(c)) return (Invalid("forbidden character in host"));
  }
  // Testing the ASCII form means that escaped digits ("%31") and full-width digits, which IDNA
  // maps to plain ones, are recognised as a number too.
  if (EndsInNumber(*ascii)) {
    auto v4 = ParseIPv4(*ascii);
    if (!v4) return (Invalid("invalid IPv4 host"));
    u.host_kind = UrlHostKind::kIPv4;
    u.ipv4 = *v4;
    u.host = FormatIPv4(*v4);
    return u;
  }
  u.host_kind = UrlHostKind::kDomain;
  u.host = std::move(*ascii);
  return u;
}

base::Result<ParsedUrl> ParseUrl(std::string_view raw) {
  // C0 controls and spaces at the ends go; tabs and line breaks go anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  text = base::ToValidUtf8(text);
  // s and the views cut from it point into text, so text must not be modified from here on.
  const std::string_view s = text;

  if (s.empty() || !IsAsciiAlpha(s[0])) return (Invalid("missing scheme"));
  std::size_t colon = 1;
  while (colon < s.size() && (IsAsciiAlpha(s[colon]) || IsDigit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return (Invalid("missing scheme"));

  ParsedUrl u;
  u.scheme = base::AsciiLower(s.substr(0, colon));
  const auto default_port = DefaultPort(u.scheme);
  if (!default_port) return u;  // scheme only, see the header
  u.special = true;

  // Any run of slashes and backslashes is skipped, even an empty one: "http:example.com" has the
  // host example.com.
  std::size_t p = colon + 1;
  while (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
  // A search without a match gives npos, which min turns into the end of the text; the path and
  // its segments below rely on the same step.
  const std::size_t auth_end = std::min(s.find_first_of("/\\?#", p), s.size());
  std::string_view authority = s.substr(p, auth_end - p);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto sep = userinfo.find(':');
    u.username = PercentEncode(userinfo.substr(0, sep), EncodeSet::kUserinfo);
    if (sep != std::string_view::npos) u.password = PercentEncode(userinfo.substr(sep + 1), EncodeSet::kUserinfo);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return (Invalid("missing host"));
  }

  // Colons inside brackets belong to an IPv6 literal; only one outside them starts the port.
  bool in_brackets = false;
  std::size_t port_sep = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_sep = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_sep);
  if (host_text.empty()) return (Invalid("missing host"));
  auto host = ParseUrlHost(host_text);
  if (!host) return base::Fail(host.error());
  u.host_kind = host->host_kind;
  u.host = std::move(host->host);
  u.ipv4 = host->ipv4;
  u.ipv6 = host->ipv6;

  if (port_sep != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_sep + 1);
    uint32_t port = 0;
    for (char c : port_text) {
      if (!IsDigit(c)) return (Invalid("invalid port"));
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return (Invalid("port out of range"));
    }
    if (!port_text.empty() && port != *default_port) u.port = static_cast<uint16_t>(port);
  }

  const std::size_t path_end = std::min(s.find_first_of("?#", auth_end), s.size());
  std::string_view path = s.substr(auth_end, path_end - auth_end);
  if (!path.empty()) path.remove_prefix(1);  // the "/" or "\" that ended the authority
  std::vector<std::string> segments;
  // Resolves dot segments while splitting, also when the dots are written %2e. ".." drops the
  // segment before it and does nothing at the root, so "/../a" gives "/a". In last place "." and
  // ".." leave an empty segment that keeps the trailing slash: "/a/b/.." becomes "/a/".
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    const std::string lower = base::AsciiLower(seg);
    const bool dot = lower == "." || lower == "%2e";
    const bool dotdot = lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
    if (dotdot) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (dot) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(PercentEncode(seg, EncodeSet::kPath));
    }
    if (last) break;
    start = end + 1;
  }
  for (const std::string& seg : segments) u.path += "/" + seg;
  if (u.path.empty()) u.path = "/";

  // A '?' behind a '#' belongs to the fragment: in "/a#b?c" path_end stops at the '#', so no query
  // is set. A bare '?' sets an empty query, which differs from none and stays visible in href.
  if (path_end < s.size() && s[path_end] == '?') {
    const std::size_t hash = std::min(s.find('#', path_end), s.size());
    u.query = PercentEncode(s.substr(path_end + 1, hash - path_end - 1), EncodeSet::kQuery);
  }
  if (const auto hash = s.find('#', auth_end); hash != std::string_view::npos) {
    u.fragment = PercentEncode(s.substr(hash + 1), EncodeSet::kFragment);
  }

  u.href = u.scheme + "://";
  if (!u.username.empty() || !u.password.empty()) {
    u.href += u.username;
    if (!u.password.empty()) u.href += ":" + u.password;
    u.href += "@";
  }
  u.href += u.host;
  if (u.port) u.href += ":" + std::to_string(*u.port);
  u.href += u.path;
  if (u.query) u.href += "?" + *u.query;
  if (u.fragment) u.href += "#" + *u.fragment;
  return u;
}

}  // namespace orv::desktop
