#include <string>

#include "internal/base/text.h"
#include "internal/config/hosted.h"
#include "internal/sidecar/sidecar.h"
#include "pkg/orvproto/origins.h"

namespace orv::sidecar {
namespace {

bool FixedOrigin(std::string_view origin) {
  for (std::string_view fixed :
       {orvproto::kDesktopAppOrigin, orvproto::kDesktopHTTPOrigin, orvproto::kDesktopHTTPSOrigin,
        config::kHostedHubOrigin, config::kHostedMobileOrigin}) {
    if (!fixed.empty() && origin == fixed) return true;
  }
  return false;
}

// http (any letter case) to 127.0.0.1 or localhost, with no port or a
// canonical port from 1 to 65535, and nothing else: no user, path, query or
// fragment.
bool LoopbackOrigin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  if (base::AsciiLower(origin.substr(0, sep)) != "http") return false;
  std::string_view host = origin.substr(sep + 3);
  if (host.find_first_of("/?#@\\") != std::string_view::npos) return false;
  std::string_view name = host;
  std::string_view port;
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  return name == "127.0.0.1" || name == "localhost";
}

}  // namespace

OriginSet::OriginSet(std::span<const std::string> extra) {
  for (const auto& o : extra) {
    std::string_view t = base::TrimSpace(o);
    if (!t.empty()) extra_.emplace(t);
  }
}

bool OriginSet::Allowed(std::string_view origin) const {
  if (origin.empty()) return false;
  return FixedOrigin(origin) || extra_.contains(origin) || LoopbackOrigin(origin);
}

}  // namespace orv::sidecar
