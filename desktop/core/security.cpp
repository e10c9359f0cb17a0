#include "desktop/core/security.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "internal/base/text.h"

namespace orv::desktop {

namespace {

// Decimal digits only, at most 65535; leading zeros are allowed.
bool ParsePort(std::string_view s, uint32_t* port) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // v is at most 65535 here, so the result is at most 655359 and cannot overflow, however long
    // the input. "00080" gives 80; zero passes and is left to the caller.
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  *port = v;
  return true;
}

bool BlockedIPv4(uint32_t a) {
  const auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x7F000000, 8)) return false;  // loopback always passes
  return a == 0 || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
         in(0x64400000, 10) || in(0xE0000000, 4) || a == 0xFFFFFFFF;
}

bool IsMappedIPv4(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

uint32_t Tail32(const std::array<uint8_t, 16>& a) {
  // The casts precede the shifts because a byte promotes to signed int, which a shift by 24 could
  // overflow.
  return static_cast<uint32_t>(a[12]) << 24 | static_cast<uint32_t>(a[13]) << 16 | static_cast<uint32_t>(a[14]) << 8 |
         a[15];
}

// A domain as judged: trailing dots removed, ASCII folded.
std::string FoldedDomain(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return base::AsciiLower(host);
}

}  // namespace

bool is_blocked_preview_host(const ParsedUrl& u) {
  switch (u.host_kind) {
    case UrlHostKind::kIPv4:
      return BlockedIPv4(u.ipv4);
    case UrlHostKind::kIPv6: {
      const auto& a = u.ipv6;
      if (IsMappedIPv4(a)) return BlockedIPv4(Tail32(a));
      bool zero = true;
      for (uint8_t b : a) zero = zero && b == 0;
      // The masks take in whole ranges: 0xFE covers fc and fd, 0xC0 covers fe80 to febf. ::1 is
      // not all zero and passes.
      return zero || a[0] == 0xFF || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
    }
    case UrlHostKind::kDomain: {
      const std::string d = FoldedDomain(u.host);
      // "instance-data" is the short name of one provider's instance-metadata
      // service; the providers' other metadata names live under .internal.
      return d.ends_with(".internal") || d == "instance-data";
    }
    case UrlHostKind::kNone:
      return false;
  }
  return false;
}

bool is_loopback_preview_host(const ParsedUrl& u) {
  switch (u.host_kind) {
    case UrlHostKind::kIPv4:
      return (u.ipv4 >> 24) == 127;
    case UrlHostKind::kIPv6: {
      bool loopback = u.ipv6[15] == 1;
      for (int i = 0; i < 15; ++i) loopback = loopback && u.ipv6[i] == 0;
      return loopback;
    }
    case UrlHostKind::kDomain:
      return FoldedDomain(u.host) == "localhost";
    case UrlHostKind::kNone:
      return false;
  }
  return false;
}

base::Result<std::string> validate_preview_url(std::string_view url) {
  // Runs before trimming, which could otherwise drop a tab or line break at the ends unnoticed.
  for (unsigned char c : url) {
    if (c < 32 || c == 127) return base::FailText("preview URL contains disallowed ASCII control characters");
  }
  const std::string_view t = base::TrimSpace(url);
  if (t.empty()) return base::FailText("preview URL cannot be empty");
  auto u = ParseUrl(t);
  if (!u) return base::FailText("preview URL is malformed");
  if (u->scheme != "https" && u->scheme != "http") {
    return base::FailText("blocked disallowed preview URL scheme '" + u->scheme +
                          ":' (only http: on loopback and https: are allowed)");
  }
  if (!u->username.empty() || !u->password.empty()) {
    return base::FailText("preview URL must not include embedded credentials");
  }
  if (u->host_kind == UrlHostKind::kNone || u->host.empty()) {
    return base::FailText("preview URL must include a valid host");
  }
  if (is_blocked_preview_host(*u)) {
    return base::FailText("blocked disallowed private, metadata, or unspecified host: " + u->host);
  }
  if (u->scheme == "http" && !is_loopback_preview_host(*u)) {
    return base::FailText("plaintext http: preview is restricted to loopback hosts, use https: for " + u->host);
  }
  return std::move(u->href);
}

base::Result<uint16_t> validate_loopback_addr(std::string_view addr) {
  for (unsigned char c : addr) {
    if (c < 32 || c == 127) return base::FailText("sidecar address contains disallowed control characters");
  }
  const std::string_view s = base::TrimSpace(addr);
  const auto invalid = [&] { return base::FailText("invalid sidecar socket address: " + std::string(addr)); };

  std::string host;  // the address without its port, as shown in a refusal
  bool v6 = false;
  uint32_t port = 0;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return invalid();
    const std::string inner(s.substr(1, close - 1));
    in6_addr a6{};
    // Even a well-formed IPv6 address is refused further down; parsing it here lets that refusal
    // differ from the one for malformed input.
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return invalid();
    if (!ParsePort(s.substr(close + 2), &port)) return invalid();
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    host = buf;
    v6 = true;
  } else {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = std::string(s.substr(0, colon));
    in_addr a4{};
    // inet_pton reads exactly four decimal parts without leading zeros.
    if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return invalid();
    if (!ParsePort(s.substr(colon + 1), &port)) return invalid();
  }
  if (v6 || host != "127.0.0.1") {
    return base::FailText("sidecar address must bind strictly to 127.0.0.1, refused: " + host);
  }
  if (port == 0) return base::FailText("sidecar loopback port must be non-zero");
  return static_cast<uint16_t>(port);
}

}  // namespace orv::desktop
