// Pairing URIs: "orv://pair?..." offers a node issues to a device, carrying
// the node's identity and key, a single-use nonce, an expiry, the offered
// permissions, the node's endpoints and server mode, and the node's Ed25519
// signature over the offer's canonical bytes. Building signs and renders an
// offer; parsing checks every field strictly; verification recomputes the
// canonical bytes from the parsed, normalised fields. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/orvproto/errors.h"

namespace orv::orvproto {

struct PairOffer {
  std::string Version;             // "v": always "1" (empty means "1" when building)
  std::string NodeID;              // "node_id": 64 hex digits, lowered
  std::string PubKey;              // "pubkey": 32 bytes
  std::string Nonce;               // "nonce": unpadded Base64url, 1-128 characters
  int64_t Exp = 0;                 // "exp": Unix seconds, above 0
  std::vector<std::string> Perms;  // "perms": permission words with ":" for "."
  std::string LAN;                 // "lan"
  std::string VPN;                 // "vpn"
  std::string Public;              // "public"
  std::string Relay;               // "relay"
  std::string ServerMode;          // "server_mode": cloud, selfhost or local_direct
  std::string HubURL;              // "hub_url"
  bool DirectOnly = false;         // "direct_only"
  bool DirectOnlySet = false;      // whether "direct_only" is written
  std::string Sig;                 // "sig": 64 bytes

  bool operator==(const PairOffer&) const = default;
};

// The label, a line feed, then "key=value\n" for every present key but "sig"
// in bytewise key order, values unescaped. Field errors are plain texts
// ("orvproto: pair version", "orvproto: node_id", ...).
[[nodiscard]] base::Result<std::string> CanonicalPairSigningBytes(const PairOffer& offer);

// The signed URI. Without a signature in the offer, private_key (64 bytes)
// signs it; a given signature (64 bytes) is used unchecked.
[[nodiscard]] base::Result<std::string> BuildPairURI(std::string_view private_key, PairOffer offer);

// The strictly checked offer; every refusal wraps kInvalidServerURL (the
// endpoint and hub checks return the server URL errors as they are).
[[nodiscard]] base::Result<PairOffer> ParsePairURI(std::string_view uri);

// Signature, key binding and expiry: the signature must be the offer key's
// over the canonical bytes, node_id must be the hex form of that key, and
// now (Unix seconds) must be before Exp.
[[nodiscard]] base::Result<> VerifyPairURISignature(const PairOffer& offer);
[[nodiscard]] base::Result<> VerifyPairURISignature(const PairOffer& offer, int64_t now_unix);

// The query-component escaping of pairing URIs: a blank as "+", ASCII
// letters, digits and "-_.~" kept, every other byte "%XX" in upper case.
std::string EscapePairQuery(std::string_view s);

}  // namespace orv::orvproto
