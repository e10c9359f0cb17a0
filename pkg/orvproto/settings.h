// Build settings of the wire package that the node shares with the hub. A
// build may replace each with a compile definition of the same name.
#pragma once

#include <string_view>

// Prefix of the product's own gateway tokens: six characters, the product
// word, two letters and an underscore.
#ifndef ORV_GATEWAY_TOKEN_PREFIX
#define ORV_GATEWAY_TOKEN_PREFIX "orvgw_"
#endif

namespace orv::orvproto {

inline constexpr std::string_view kGatewayTokenPrefix = ORV_GATEWAY_TOKEN_PREFIX;
static_assert(kGatewayTokenPrefix.size() == 6 && kGatewayTokenPrefix.back() == '_',
              "the gateway token prefix is six characters ending in an underscore");

}  // namespace orv::orvproto
