// The fixed labels of the two signatures the relay server checks at
// registration. The hub that issues admission tickets and every client that
// registers in the legacy form must use the same bytes: changing one
// invalidates every ticket and every legacy registration made with it.
#pragma once

#include <string_view>

namespace orv::relaywire {

// The hub's admission ticket: signed over (hub id, node id, node public key).
inline constexpr std::string_view kAdmitLabel = "orv-relay-admit-v1";
// A legacy registration's answer to the relay's challenge: signed over
// (hub id, node id, 32 challenge bytes).
inline constexpr std::string_view kAuthLabel = "orv-relay-auth-v1";

static_assert(kAdmitLabel.size() == 18);
static_assert(kAuthLabel.size() == 17);

}  // namespace orv::relaywire
