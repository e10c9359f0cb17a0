// Address rules of the desktop shell that work on text alone (no name is
// looked up, no connection made).
//
// The rules are lexical: a host name that resolves to a private address is
// judged by its name. Filtering of the requests a page makes belongs to the
// preview window, not here.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace orv::desktop
