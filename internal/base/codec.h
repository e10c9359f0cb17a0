// Base64 (standard padded, URL-safe unpadded; strict unless asked otherwise)
// and hex digits.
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
// The length of Base64Std of n bytes.
std::size_t Base64StdLen(std::size_t n);
// Strict: no white space (not even CR or LF), correct padding, zero trailing
// bits. Errors wrap kBadBase64 with the offending offset.
[[nodiscard]] Result<std::string> DecodeBase64Std(std::string_view s);
[[nodiscard]] Result<std::string> DecodeBase64URL(std::string_view s);
// What a decoder forgives beyond the strict form, for texts that clients
// wrap into lines or produce with encoders that leave the spare bits set.
struct Base64Leniency {
  bool skip_line_breaks = false;   // CR and LF anywhere are passed over
  bool any_trailing_bits = false;  // the bits below the last byte may be set
};
// DecodeBase64Std with the given leniency; error offsets count the input as
// given (line breaks included).
[[nodiscard]] Result<std::string> DecodeBase64Std(std::string_view s, Base64Leniency lenient);
// Either alphabet, padded or not (signatures and ciphertexts). One alphabet
// per text ('+' or '/' next to '-' or '_' is refused); padding, when present,
// must be complete; trailing bits must be zero, as above.
[[nodiscard]] Result<std::string> DecodeBase64Any(std::string_view s);

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
// The value of one hex digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Hex(std::string_view bytes);
[[nodiscard]] Result<std::string> DecodeHex(std::string_view s);

}  // namespace orv::base
