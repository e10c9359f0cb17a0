// The Direct listener's TLS identity: a self-signed P-256 certificate made
// afresh each time the listener opens, its pin (SHA-256 of the certificate
// as served) and the node's Ed25519 signature of that pin. Devices trust
// the certificate through the signed pin, not through any authority.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::transport {

inline const base::Sentinel kIdentityRequired{"transport: identity required"};

// The one DNS name in the certificate.
inline constexpr std::string_view kDirectHostName = "orv-node.local";

// Everything the listener needs: serve cert_der with key_der, TLS 1.2 or
// newer, no client certificates, no application protocols.
struct DirectTLS {
  std::string cert_der;
  std::string key_der;
  std::string pin;      // 32 bytes: SHA-256 of cert_der
  std::string pin_sig;  // 64 bytes: Ed25519 of PinMessage(node_pub, pin)
};

// The bytes the node signs for a pin: sig::Message over the pin label, the
// node key and the pin. Devices check the pin signature over the same bytes.
std::string PinMessage(std::string_view node_pub, std::string_view pin);

// A fresh identity for the node key pair (32-byte public, 64-byte private);
// other sizes give kIdentityRequired.
[[nodiscard]] base::Result<DirectTLS> NewDirectTLSConfig(std::string_view node_pub, std::string_view node_priv);

}  // namespace orv::transport
