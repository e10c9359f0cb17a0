// The pairing methods of the dispatcher: pair.list, pair.create and
// pair.revoke (local callers only) over the pairing store, and pair.redeem,
// the one method a device may send before it is paired.
#pragma once

#include <span>
#include <string_view>

#include "pkg/orvproto/methods.h"

namespace orv::runtime {

// The four methods without a permission; list, create and revoke local only.
std::span<const orvproto::MethodSpec> PairingMethods();
bool IsPairingMethod(std::string_view method);

}  // namespace orv::runtime
