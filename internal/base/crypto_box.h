// Key agreement, key derivation, digests and authenticated encryption over
// OpenSSL's EVP interface: X25519, HKDF-SHA256, SHA-256 and AES-256-GCM. The
// companion of crypto.h (Ed25519); secrets travel as raw byte strings and are
// cleansed by their owners.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/error.h"

namespace orv::base {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;

// A fresh X25519 key pair from the system's secure random source.
struct X25519KeyPair {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};
[[nodiscard]] Result<X25519KeyPair> X25519Generate();
// The public key of a 32-byte private key.
[[nodiscard]] Result<std::string> X25519PublicFromPrivate(std::string_view private_key);
// The 32-byte shared secret. Fails for wrong sizes and for a peer key that
// yields the all-zero secret (a low-order point).
[[nodiscard]] Result<std::string> X25519Shared(std::string_view private_key, std::string_view peer_public);

// HKDF with SHA-256: extract with salt over ikm, then expand info to length bytes.
[[nodiscard]] Result<std::string> HkdfSha256(std::string_view salt, std::string_view ikm, std::string_view info,
                               std::size_t length);

std::string Sha256(std::string_view data);

// n bytes from the system's secure random source, or an error when it fails.
[[nodiscard]] Result<std::string> SecureRandom(std::size_t n);

// Overwrites n bytes at p (which must not be optimised away).
void CleanseBytes(void* p, std::size_t n);

// Whether the n bytes at a and b are equal, in time that does not depend on
// where they differ.
bool ConstantTimeEqualBytes(const void* a, const void* b, std::size_t n);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext. The key schedule is computed once; one object is not safe for
// concurrent use (callers hold their own lock).
class AesGcm {
 public:
  [[nodiscard]] static Result<AesGcm> New(std::string_view key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  [[nodiscard]] Result<std::string> Seal(std::string_view nonce, std::string_view plaintext,
                           std::string_view aad);
  // Fails with kCrypto on a wrong nonce size, a short input or a tag mismatch.
  [[nodiscard]] Result<std::string> Open(std::string_view nonce, std::string_view ciphertext,
                           std::string_view aad);

  struct Impl;

 private:
  explicit AesGcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::base
