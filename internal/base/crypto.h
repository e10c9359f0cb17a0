// Ed25519 keys and signatures over OpenSSL's EVP interface: the node's one
// place that holds OpenSSL key objects for signing. Keys travel as raw bytes:
// a 32-byte public key and the 64-byte private form (32-byte seed, then the
// public key).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::base {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

inline const Sentinel kCrypto{"crypto: operation failed"};

// A fresh key pair in the 64-byte private form.
[[nodiscard]] Result<std::string> Ed25519Generate();
// The public key that belongs to a 32-byte seed.
[[nodiscard]] Result<std::string> Ed25519PublicFromSeed(std::string_view seed);
// Plain Ed25519 (no context, no pre-hash) with a 64-byte private key, or a
// bare 32-byte seed. The signature is 64 bytes.
[[nodiscard]] Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// Whether signature is a valid plain Ed25519 signature of message under the
// 32-byte public key. Wrong sizes are simply false.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// Overwrites bytes so that a secret does not linger in freed memory.
void Cleanse(std::string& secret);

}  // namespace orv::base
