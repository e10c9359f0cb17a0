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
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  *port = v;
  return true;
}

}  // namespace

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
