#include "internal/base/codec.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <vector>

namespace orv::base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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

std::size_t EncodedLen(std::size_t n, bool pad) {
  const std::size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// The two characters of every 12-bit value, per alphabet: a group of three
// bytes is two lookups.
struct PairTables {
  std::array<char, 8192> std_, url;
  constexpr PairTables() : std_(), url() {
    for (int v = 0; v < 4096; ++v) {
      std_[2 * v] = kStdAlphabet[v >> 6];
      std_[2 * v + 1] = kStdAlphabet[v & 63];
      url[2 * v] = kUrlAlphabet[v >> 6];
      url[2 * v + 1] = kUrlAlphabet[v & 63];
    }
  }
};
constexpr PairTables kPairs;

// Writes the encoding of in to o, which has room for EncodedLen bytes.
void EncodeTo(char* o, std::string_view in, const char* alphabet, bool pad) {
  const std::size_t full = in.size() / 3;
  const std::size_t rest = in.size() % 3;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const char* pairs = alphabet == kStdAlphabet ? kPairs.std_.data() : kPairs.url.data();
  for (std::size_t g = 0; g < full; ++g, p += 3, o += 4) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  if (rest == 1) {
    const uint32_t v = uint32_t{p[0]} << 16;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
}

// The output is sized once and written in place, without filling it first.
// The callbacks return the length they wrote, not the size they are given:
// some library versions pass the grown capacity there.
std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  const std::size_t len = EncodedLen(in.size(), pad);
  out.resize_and_overwrite(len, [&](char* o, std::size_t) {
    EncodeTo(o, in, alphabet, pad);
    return len;
  });
  return out;
}

std::unexpected<Error> BadAt(std::size_t pos) {
  return Fail(kBadBase64, "at input byte " + std::to_string(pos));
}

// Decodes s with the table. padded: the length must be a multiple of four
// with one or two '=' closing a short group; otherwise no '=' may appear and
// a final group of two or three characters stands for one or two bytes. With
// zero_tail the bits below the last full byte must be zero. A failure is the
// offset of the offending byte.
std::expected<std::string, std::size_t> Decode(std::string_view s, const std::array<uint8_t, 256>& table,
                                               bool padded, bool zero_tail = true) {
  std::size_t n = s.size();
  if (padded) {
    if (n % 4 != 0) return std::unexpected(n - n % 4);
    if (n >= 1 && s[n - 1] == '=') --n;
    if (n >= 1 && s[n - 1] == '=') --n;
  }
  if (n % 4 == 1) return std::unexpected(n - 1);
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  std::size_t bad = std::string::npos;  // offset of the first refused byte
  uint32_t acc = 0;
  out.resize_and_overwrite(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1), [&](char* o, std::size_t) {
    char* const begin = o;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4, o += 3) {
      const uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
      if (((a | b | c | d) & 0x80) != 0) {  // kBad has the top bit, no value does
        for (std::size_t k = i; k < i + 4; ++k) {
          if (table[in[k]] == kBad) {
            bad = k;
            return std::size_t{0};
          }
        }
      }
      const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
    }
    // A short last group: two characters give one byte, three give two.
    int bits = 0;
    for (; i < n; ++i) {
      const uint8_t v = table[in[i]];
      if (v == kBad) {
        bad = i;
        return std::size_t{0};
      }
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        *o++ = static_cast<char>((acc >> bits) & 0xFF);
        acc &= (1u << bits) - 1;
      }
    }
    return static_cast<std::size_t>(o - begin);
  });
  if (bad != std::string::npos) return std::unexpected(bad);
  if (zero_tail && acc != 0) return std::unexpected(n - 1);
  return out;
}

Result<std::string> Strict(std::string_view s, const std::array<uint8_t, 256>& table, bool padded) {
  auto r = Decode(s, table, padded);
  if (!r) return BadAt(r.error());
  return std::move(*r);
}

}  // namespace

std::string Base64Std(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

void AppendBase64Std(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  const std::size_t len = at + EncodedLen(bytes.size(), true);
  out.resize_and_overwrite(len, [&](char* o, std::size_t) {
    EncodeTo(o + at, bytes, kStdAlphabet, true);
    return len;
  });
}

std::size_t Base64StdLen(std::size_t n) { return EncodedLen(n, true); }

std::string Base64URL(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, false); }

Result<std::string> DecodeBase64Std(std::string_view s) { return Strict(s, kTables.std_, true); }

Result<std::string> DecodeBase64URL(std::string_view s) { return Strict(s, kTables.url, false); }

Result<std::string> DecodeBase64Std(std::string_view s, Base64Leniency lenient) {
  if (!lenient.skip_line_breaks || s.find_first_of("\r\n") == std::string_view::npos) {
    auto r = Decode(s, kTables.std_, true, !lenient.any_trailing_bits);
    if (!r) return BadAt(r.error());
    return std::move(*r);
  }
  // The text without its line breaks, and where each kept byte stood.
  std::string kept;
  std::vector<std::size_t> at;
  kept.reserve(s.size());
  at.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') continue;
    kept += s[i];
    at.push_back(i);
  }
  auto r = Decode(kept, kTables.std_, true, !lenient.any_trailing_bits);
  if (!r) return BadAt(r.error() < at.size() ? at[r.error()] : s.size());
  return std::move(*r);
}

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
  return Strict(s, url_only ? kTables.url : kTables.std_, padded);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.resize_and_overwrite(bytes.size() * 2, [&](char* o, std::size_t) {
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      *o++ = kLowerHexDigits[b >> 4];
      *o++ = kLowerHexDigits[b & 0xF];
    }
    return bytes.size() * 2;
  });
  return out;
}

Result<std::string> DecodeHex(std::string_view s) {
  std::string out(s.size() / 2, '\0');
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = HexDigitValue(s[i]);
    if (hi < 0) return Fail(kBadHex, "at input byte " + std::to_string(i));
    const int lo = HexDigitValue(s[i + 1]);
    if (lo < 0) return Fail(kBadHex, "at input byte " + std::to_string(i + 1));
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  if (s.size() % 2 != 0) {
    if (HexDigitValue(s.back()) < 0) return Fail(kBadHex, "at input byte " + std::to_string(s.size() - 1));
    return Fail(kBadHex, "odd length");
  }
  return out;
}

}  // namespace orv::base
