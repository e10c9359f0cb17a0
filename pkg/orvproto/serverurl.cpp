#include "pkg/orvproto/serverurl.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/codec.h"
#include "internal/base/text.h"

namespace orv::orvproto {
namespace {

using base::Error;
using base::Result;

constexpr std::size_t kMaxURLBytes = 2048;

std::unexpected<Error> Refuse(std::string_view detail) {
  return base::Fail(kInvalidServerURL, detail);
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return base::HexDigitValue(c) >= 0; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

std::string CharText(char c) {
  std::string s(1, c);
  return base::Quote(s);
}

// The parts of a URL in the generic syntax (RFC 3986), as written.
struct URLParts {
  std::string_view scheme;  // empty when the text has none
  bool has_authority = false;
  bool has_userinfo = false;
  std::string_view hostport;  // authority without user information
  std::string_view host;      // brackets included for IP literals
  bool has_port = false;
  std::string_view port;
  std::string_view path;
  bool has_query = false;
  bool has_fragment = false;
  std::string hostname;  // host with escapes decoded and brackets removed
  bool bracketed = false;
};

// Host of the bracket form: an IPv6 address, optionally with a zone written
// as "%25" and the zone (RFC 6874).
Result<std::string> ParseBracketHost(std::string_view inner) {
  std::string_view addr = inner;
  std::string zone;
  if (auto pct = inner.find('%'); pct != std::string_view::npos) {
    if (inner.substr(pct, 3) != "%25") return Refuse("malformed url: invalid zone in host");
    addr = inner.substr(0, pct);
    std::string_view z = inner.substr(pct + 3);
    if (z.empty()) return Refuse("malformed url: empty zone in host");
    for (std::size_t i = 0; i < z.size(); ++i) {
      char c = z[i];
      if (c == '%') {
        if (i + 2 >= z.size() || !IsHex(z[i + 1]) || !IsHex(z[i + 2])) {
          return Refuse("malformed url: invalid escape in host");
        }
        zone.push_back(static_cast<char>(base::HexDigitValue(z[i + 1]) * 16 + base::HexDigitValue(z[i + 2])));
        i += 2;
      } else if (IsUnreserved(c) || static_cast<unsigned char>(c) >= 0x80) {
        zone.push_back(c);
      } else {
        return Refuse("malformed url: invalid character " + CharText(c) + " in host");
      }
    }
  }
  std::string a(addr);
  in6_addr tmp{};
  if (a.empty() || inet_pton(AF_INET6, a.c_str(), &tmp) != 1) {
    return Refuse("malformed url: invalid IPv6 address in host");
  }
  if (!zone.empty()) {
    a += '%';
    a += zone;
  }
  return a;
}

// A registered name: unreserved characters, sub-delimiters, and bytes outside
// ASCII (raw or percent-encoded; they are refused by a later rule with their
// own message). Percent-encoded ASCII is refused: resolvers differ on it.
Result<std::string> ParseRegName(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) {
        return Refuse("malformed url: invalid escape in host");
      }
      int v = base::HexDigitValue(host[i + 1]) * 16 + base::HexDigitValue(host[i + 2]);
      if (v < 0x80) return Refuse("malformed url: invalid escape in host");
      out.push_back(static_cast<char>(v));
      i += 2;
    } else if (IsUnreserved(c) || IsSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) {
      out.push_back(c);
    } else {
      return Refuse("malformed url: invalid character " + CharText(c) + " in host");
    }
  }
  return out;
}

// Splits text (already free of controls, blanks and backslashes) into the
// parts of the generic syntax. Query and fragment are not examined further:
// any of them is refused by the caller.
Result<URLParts> ParseURL(std::string_view s) {
  URLParts u;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    u.has_fragment = true;
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    s = s.substr(0, q);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  if (!s.empty() && s[0] == ':') return Refuse("malformed url: missing protocol scheme");
  if (!s.empty() && IsAlpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' ||
                            s[i] == '.')) {
      ++i;
    }
    if (i < s.size() && s[i] == ':') {
      u.scheme = s.substr(0, i);
      s = s.substr(i + 1);
    }
  }
  if (u.scheme.empty()) {
    // No scheme: a relative reference; the scheme rule refuses it.
    u.path = s;
    return u;
  }
  if (s.starts_with("//")) {
    u.has_authority = true;
    s = s.substr(2);
    std::size_t end = s.find('/');
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    u.hostport = authority;
    if (authority.starts_with('[')) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return Refuse("malformed url: missing ']' in host");
      u.host = authority.substr(0, close + 1);
      std::string_view rest = authority.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return Refuse("malformed url: unexpected text after ']' in host");
        u.has_port = true;
        u.port = rest.substr(1);
      }
      auto name = ParseBracketHost(authority.substr(1, close - 1));
      if (!name) return std::unexpected(name.error());
      u.hostname = std::move(*name);
      u.bracketed = true;
    } else {
      std::size_t colon = authority.find(':');
      u.host = authority.substr(0, colon);
      if (colon != std::string_view::npos) {
        u.has_port = true;
        u.port = authority.substr(colon + 1);
      }
      auto name = ParseRegName(u.host);
      if (!name) return std::unexpected(name.error());
      u.hostname = std::move(*name);
    }
  }
  // Path: segments of pchar (RFC 3986); other characters are refused rather
  // than guessed at.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Refuse("malformed url: invalid escape in path");
      }
      i += 2;
    } else if (!(IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/')) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        return Refuse("malformed url: non-ascii character in path");
      }
      return Refuse("malformed url: invalid character " + CharText(c) + " in path");
    }
  }
  u.path = s;
  return u;
}

// Strict dotted-quad IPv4: four decimal parts 0..255 without leading zeros.
std::optional<uint32_t> ParseStrictIPv4(std::string_view s) {
  uint32_t addr = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && IsDigit(s[i])) {
      v = v * 10 + static_cast<uint32_t>(s[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    addr = (addr << 8) | v;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return std::nullopt;
    ++i;
  }
  if (parts != 4) return std::nullopt;
  return addr;
}

// Names some resolvers read as IPv4 addresses (127.1, 0x7f.0.0.1, 2130706433,
// 010.0.0.1): one to four dot-separated parts, each decimal digits or 0x and
// hexadecimal digits.
bool NumericOrAmbiguous(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (++parts > 4) return false;
    if (part.empty()) return false;
    bool ok = false;
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      ok = true;
      for (char c : part.substr(2)) ok = ok && IsHex(c);
    } else {
      ok = true;
      for (char c : part) ok = ok && IsDigit(c);
    }
    if (!ok) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

struct V4Range {
  uint32_t base;
  int bits;
  bool Contains(uint32_t a) const {
    if (bits == 0) return true;
    uint32_t mask = bits == 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
    return (a & mask) == (base & mask);
  }
};
constexpr uint32_t V4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Link-local, the instance-metadata address outside link-local (one cloud
// provider's, a single address), "this network", and multicast.
constexpr std::array<V4Range, 4> kRefusedV4{{
    {V4(169, 254, 0, 0), 16},
    {V4(100, 100, 100, 200), 32},
    {V4(0, 0, 0, 0), 8},
    {V4(224, 0, 0, 0), 4},
}};
constexpr std::array<V4Range, 3> kPrivateV4{{
    {V4(10, 0, 0, 0), 8},
    {V4(172, 16, 0, 0), 12},
    {V4(192, 168, 0, 0), 16},
}};

bool RefusedV4(uint32_t a) {
  for (const auto& r : kRefusedV4) {
    if (r.Contains(a)) return true;
  }
  return false;
}

using V6 = std::array<uint8_t, 16>;

bool V6Prefix(const V6& a, const V6& base, int bits) {
  for (int i = 0; i < bits / 8; ++i) {
    if (a[i] != base[i]) return false;
  }
  if (bits % 8 != 0) {
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
    if ((a[bits / 8] & mask) != (base[bits / 8] & mask)) return false;
  }
  return true;
}

constexpr V6 kV6LinkLocal{0xfe, 0x80};
// One cloud provider's instance-metadata address (unique-local range).
constexpr V6 kV6Metadata{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
constexpr V6 kV6Unspecified{};
constexpr V6 kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr V6 kV6Nat64{0x00, 0x64, 0xff, 0x9b};
constexpr V6 kV6SixToFour{0x20, 0x02};

uint32_t V4At(const V6& a, int off) {
  return (uint32_t{a[off]} << 24) | (uint32_t{a[off + 1]} << 16) | (uint32_t{a[off + 2]} << 8) |
         uint32_t{a[off + 3]};
}

bool RefusedV6(const V6& a) {
  if (V6Prefix(a, kV6LinkLocal, 10) || a == kV6Metadata || a == kV6Unspecified) return true;
  if (a[0] == 0xff) return true;  // every multicast scope, link-local included
  // Forms that carry an IPv4 address inside (NAT64, 6to4, IPv4-compatible)
  // are refused when that address is.
  if (V6Prefix(a, kV6Nat64, 96) && RefusedV4(V4At(a, 12))) return true;
  if (V6Prefix(a, kV6SixToFour, 16) && RefusedV4(V4At(a, 2))) return true;
  if (V6Prefix(a, kV6Unspecified, 96) && a[12] != 0 && RefusedV4(V4At(a, 12))) return true;
  return false;
}

// Instance-metadata host names: two names of one provider, refused also as
// the parent domain of any host; one provider's name refused exactly; and a
// single-label name refused exactly.
constexpr std::array<std::string_view, 2> kMetadataDomains{"metadata.google.internal",
                                                           "metadata.goog"};
constexpr std::array<std::string_view, 2> kMetadataExact{"metadata.azure.com", "instance-data"};

bool MetadataHost(std::string_view host) {
  for (std::string_view d : kMetadataDomains) {
    if (host == d) return true;
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') {
      return true;
    }
  }
  for (std::string_view e : kMetadataExact) {
    if (host == e) return true;
  }
  return false;
}

bool HttpHostName(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  return host.size() >= 7 && host.ends_with(".local") && !host.starts_with('.');
}

}  // namespace

Result<std::string> ValidateServerURL(std::string_view url) {
  std::string_view s = base::TrimSpace(url);
  if (s.empty() || s.size() > kMaxURLBytes) return Refuse("empty or too long");
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return Refuse("control characters not allowed");
  }
  for (char c : s) {
    if (c == '\\' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      return Refuse("backslashes or whitespace not allowed");
    }
  }
  auto parsed = ParseURL(s);
  if (!parsed) return std::unexpected(parsed.error());
  URLParts& u = *parsed;
  if (u.has_userinfo) return Refuse("userinfo not allowed");
  if (u.has_query || u.has_fragment || s.find('#') != std::string_view::npos) {
    return Refuse("query and fragment not allowed");
  }
  std::string scheme = base::AsciiLower(u.scheme);
  if (scheme != "http" && scheme != "https") return Refuse("scheme must be http or https");
  if (u.hostport.empty()) return Refuse("host required");
  if (u.has_port) {
    bool ok = !u.port.empty();
    uint32_t port = 0;
    for (char c : u.port) {
      if (!IsDigit(c)) {
        ok = false;
        break;
      }
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) {
        ok = false;
        break;
      }
    }
    if (!ok || port < 1) return Refuse("invalid port");
  }
  std::string host = u.hostname;
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = base::AsciiLower(host);
  if (host.empty()) return Refuse("host required");
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return Refuse("non-ascii host denied");
  }
  if (MetadataHost(host)) return Refuse("metadata host denied");

  const bool http = scheme == "http";
  std::optional<uint32_t> v4;
  std::optional<V6> v6;
  bool zone = false;
  if (u.bracketed) {
    std::string addr = host;
    if (auto pct = addr.find('%'); pct != std::string::npos) {
      zone = true;
      addr.resize(pct);
    }
    V6 a{};
    if (inet_pton(AF_INET6, addr.c_str(), a.data()) != 1) {
      return Refuse("malformed url: invalid IPv6 address in host");
    }
    v6 = a;
  } else {
    v4 = ParseStrictIPv4(host);
  }
  if (!v4 && !v6) {
    if (NumericOrAmbiguous(host)) return Refuse("non-standard numeric ip host denied");
    if (http && !HttpHostName(host)) return Refuse("http allowed only for localhost or .local");
  } else {
    if (zone) return Refuse("ip zone not allowed");
    if (v6) {
      static constexpr V6 kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (V6Prefix(*v6, kMapped, 96)) {
        v4 = V4At(*v6, 12);
        v6.reset();
      }
    }
    bool loopback = false;
    bool private_v4 = false;
    if (v4) {
      if (RefusedV4(*v4)) return Refuse("link-local or metadata ip denied");
      loopback = V4Range{V4(127, 0, 0, 0), 8}.Contains(*v4);
      for (const auto& r : kPrivateV4) private_v4 = private_v4 || r.Contains(*v4);
    } else {
      if (RefusedV6(*v6)) return Refuse("link-local or metadata ip denied");
      loopback = *v6 == kV6Loopback;
    }
    if (http && !loopback && !private_v4) {
      return Refuse("http allowed only for loopback or RFC1918");
    }
  }

  std::string out = scheme;
  out += "://";
  out += base::AsciiLower(u.hostport);
  std::string_view path = u.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out += path;
  return out;
}

}  // namespace orv::orvproto
