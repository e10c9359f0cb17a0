// Strict Base64 (standard padded, URL-safe unpadded) and lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::base {

inline const Sentinel kBadBase64{"base64: illegal data"};
inline const Sentinel kBadHex{"hex: invalid byte"};

std::string Base64Std(std::string_view bytes);
std::string Base64URL(std::string_view bytes);  // no padding
// Base64Std written at the end of out (a reply being built), with one
// growth of out and no copy of the encoding.
void AppendBase64Std(std::string& out, std::string_view bytes);
// Strict: no white space (not even CR or LF), correct padding, zero trailing
// bits. Errors wrap kBadBase64 with the offending offset.
[[nodiscard]] Result<std::string> DecodeBase64Std(std::string_view s);
[[nodiscard]] Result<std::string> DecodeBase64URL(std::string_view s);
// Either alphabet, padded or not (signatures and ciphertexts). One alphabet
// per text ('+' or '/' next to '-' or '_' is refused); padding, when present,
// must be complete; trailing bits must be zero, as above.
[[nodiscard]] Result<std::string> DecodeBase64Any(std::string_view s);

std::string Hex(std::string_view bytes);
[[nodiscard]] Result<std::string> DecodeHex(std::string_view s);

}  // namespace orv::base
