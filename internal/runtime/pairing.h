// The pairing methods of the dispatcher: pair.list, pair.create and
// pair.revoke (local callers only) over the pairing store, and pair.redeem,
// the one method a device may send before it is paired.
#pragma once

#include <span>
#include <string_view>

#include "internal/runtime/method_table.h"

namespace orv::runtime {

// The four methods without a permission, with their handlers; list, create
// and revoke local only.
std::span<const RuntimeMethod> PairingMethods();

}  // namespace orv::runtime
