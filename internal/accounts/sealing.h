// Sealing of slot secrets: AES-256-GCM under the vault master key, with the
// slot's id and provider bound in as associated data.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::accounts::detail {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Fixed label of the vault format, version 1, then id, a zero byte, provider.
std::string SlotAAD(std::string_view id, std::string_view provider);

struct Sealed {
  std::string nonce;       // raw 12 bytes
  std::string ciphertext;  // raw, tag appended
};

[[nodiscard]] base::Result<Sealed> Seal(std::string_view key, std::string_view aad, std::string_view plaintext);
[[nodiscard]] base::Result<std::string> Open(std::string_view key, std::string_view aad, std::string_view nonce,
                               std::string_view ciphertext);

}  // namespace orv::accounts::detail
