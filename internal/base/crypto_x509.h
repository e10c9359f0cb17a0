// Self-signed X.509 server certificates on ECDSA P-256 keys (OpenSSL), for
// TLS listeners whose clients trust a pinned certificate digest instead of
// a certificate authority. Keys and certificates travel as DER bytes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::base {

// A certificate and the private key it was made for.
struct SelfSigned {
  std::string cert_der;  // X.509 v3 certificate, DER
  std::string key_der;   // the ECDSA private key, DER (RFC 5915 / SEC1)
};

struct SelfSignedSpec {
  std::string common_name;  // subject and issuer: CN only
  std::string dns_name;     // one subjectAltName DNS entry
  std::string ip;           // one subjectAltName IP entry ("127.0.0.1")
  std::chrono::seconds not_before_offset{3600};  // valid from now minus this
  std::chrono::seconds lifetime{365LL * 24 * 3600};  // valid until now plus this
};

// A fresh P-256 key and a certificate signed by it with ECDSA-SHA256:
// version 3, a uniformly random 128-bit serial, keyUsage digitalSignature
// and keyEncipherment, extendedKeyUsage serverAuth, the two alternative
// names, no basic constraints. Errors wrap kCrypto.
[[nodiscard]] Result<SelfSigned> NewSelfSignedP256(const SelfSignedSpec& spec);

}  // namespace orv::base
