// The fixed ASCII labels at the head of every signed message the node and
// its devices exchange. Node and devices must use the same bytes: changing
// one invalidates every signature made with it.
#pragma once

#include <string_view>

namespace orv::orvproto {

// Signed requests of a paired device (method, device id, timestamp, nonce,
// params).
inline constexpr std::string_view kRequestSigLabel = "orv-req-v1";
// The canonical signing bytes of a pairing offer, format version 1.
inline constexpr std::string_view kPairOfferLabel = "orv-pair-offer-v1";
// A device's redemption of a pairing offer (node key, nonce, permissions).
inline constexpr std::string_view kPairRedeemLabel = "orv-pair-redeem-v1";
// The node's signature over its Direct TLS certificate pin.
inline constexpr std::string_view kDirectPinLabel = "orv-direct-tls-pin-v1";

static_assert(kRequestSigLabel.size() == 10);
static_assert(kPairOfferLabel.size() == 17);
static_assert(kPairRedeemLabel.size() == 18);
static_assert(kDirectPinLabel.size() == 21);

}  // namespace orv::orvproto
