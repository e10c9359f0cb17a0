#include "internal/base/codec.h"

#include <array>
#include <cstdint>

namespace orv::base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kLowerHex[] = "0123456789abcdef";

constexpr uint8_t kBad = 0xFF;

// Decoding tables: 6-bit value per byte, kBad for bytes outside the alphabet.
// The "any" table takes both alphabets.
struct Tables {
  std::array<uint8_t, 256> std_, url, any;
  constexpr Tables() : std_(), url(), any() {
    for (int i = 0; i < 256; ++i) std_[i] = url[i] = any[i] = kBad;
    for (int i = 0; i < 64; ++i) {
      std_[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<uint8_t>(i);
      url[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<uint8_t>(i);
      any[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<uint8_t>(i);
      any[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<uint8_t>(i);
    }
  }
};
constexpr Tables kTables;

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::unexpected<Error> BadAt(std::size_t pos) {
  return Fail(kBadBase64, "at input byte " + std::to_string(pos));
}

// Decodes s with the table. padded: the length must be a multiple of four
// with one or two '=' closing a short group; otherwise no '=' may appear and
// a final group of two or three characters stands for one or two bytes. The
// bits below the last full byte must be zero.
Result<std::string> Decode(std::string_view s, const std::array<uint8_t, 256>& table, bool padded) {
  std::size_t n = s.size();
  if (padded) {
    if (n % 4 != 0) return BadAt(n - n % 4);
    if (n >= 1 && s[n - 1] == '=') --n;
    if (n >= 1 && s[n - 1] == '=') --n;
  }
  if (n % 4 == 1) return BadAt(n - 1);
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t v = table[static_cast<unsigned char>(s[i])];
    if (v == kBad) return BadAt(i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return BadAt(n - 1);
  return out;
}

}  // namespace

std::string Base64Std(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

std::string Base64URL(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, false); }

Result<std::string> DecodeBase64Std(std::string_view s) { return Decode(s, kTables.std_, true); }

Result<std::string> DecodeBase64URL(std::string_view s) { return Decode(s, kTables.url, false); }

Result<std::string> DecodeBase64Any(std::string_view s) {
  // One alphabet per text: '+' or '/' next to '-' or '_' is refused.
  bool std_only = false;
  bool url_only = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' || c == '/') std_only = true;
    if (c == '-' || c == '_') url_only = true;
    if (std_only && url_only) return BadAt(i);
  }
  const bool padded = !s.empty() && s.back() == '=';
  return Decode(s, url_only ? kTables.url : kTables.std_, padded);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = HexValue(s[i]);
    if (hi < 0) return Fail(kBadHex, "at input byte " + std::to_string(i));
    const int lo = HexValue(s[i + 1]);
    if (lo < 0) return Fail(kBadHex, "at input byte " + std::to_string(i + 1));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (s.size() % 2 != 0) {
    if (HexValue(s.back()) < 0) return Fail(kBadHex, "at input byte " + std::to_string(s.size() - 1));
    return Fail(kBadHex, "odd length");
  }
  return out;
}

}  // namespace orv::base
