// The pairing methods of the dispatcher: pair.list, pair.create and
// pair.revoke (local callers only) over the pairing store, and pair.redeem,
// the one method a device may send before it is paired.
#pragma once

#include <string_view>

namespace orv::runtime {

bool IsPairingMethod(std::string_view method);

}  // namespace orv::runtime
