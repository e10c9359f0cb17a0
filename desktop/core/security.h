// Address rules of the desktop shell that work on text alone (no name is
// looked up, no connection made).
//
// The rules are lexical: a host name that resolves to a private address is
// judged by its name. Filtering of the requests a page makes belongs to the
// preview window, not here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/core/url.h"
#include "internal/base/error.h"

namespace orv::desktop {

// Accepts only "127.0.0.1:<port>" with a non-zero port (after trimming white
// space) and returns the port. The address is read strictly: a dotted quad or
// a bracketed IPv6 address, a colon and decimal digits up to 65535. Errors are
// the texts shown to the user:
//   "sidecar address contains disallowed control characters"
//   "invalid sidecar socket address: <text as passed>"
//   "sidecar address must bind strictly to 127.0.0.1, refused: <address>"
//   "sidecar loopback port must be non-zero"
base::Result<uint16_t> validate_loopback_addr(std::string_view addr);

// Which addresses the preview window may show: https, or plain http to this
// machine (127.0.0.0/8, [::1], localhost); never with credentials; never to a
// private, shared, link-local, multicast, broadcast, unspecified or
// instance-metadata host. Numeric shorthands are judged as the addresses a
// browser reads them as (http://167772161/ is 10.0.0.1). Returns the
// normalised address, or the refusal text shown to the user.
base::Result<std::string> validate_preview_url(std::string_view url);
// The host rules of validate_preview_url, on a parsed special-scheme URL.
bool is_blocked_preview_host(const ParsedUrl& u);
bool is_loopback_preview_host(const ParsedUrl& u);

}  // namespace orv::desktop
