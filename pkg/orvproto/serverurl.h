// Validation of hub, relay and node endpoint URLs. The rules look at the text
// only (no DNS): they keep the node away from instance-metadata services,
// link-local and multicast addresses, numeric host spellings that resolvers
// read differently, and plain http outside the user's machine and LAN.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "pkg/orvproto/errors.h"

namespace orv::orvproto {

// The normalised URL (scheme and host lowered, trailing "/" of the path
// removed), or an error wrapping kInvalidServerURL whose detail names the
// first rule the text breaks.
[[nodiscard]] base::Result<std::string> ValidateServerURL(std::string_view url);

}  // namespace orv::orvproto
