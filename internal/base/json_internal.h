// Pieces shared by the JSON files of base (json_write.cpp, json_scan.cpp,
// json_get.cpp). Not for use outside them: the public API is json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace orv::base::json_internal {

// Insignificant white space between JSON tokens.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when any of the eight bytes is '"', '\\' or below 0x20 (may also be
// true otherwise; callers then look byte by byte).
inline bool HasStringSpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// Checks text as exactly one JSON value with optional surrounding blanks, by
// the scanner in json_scan.cpp (validating mode). blanks, when given,
// receives the number of insignificant white space bytes.
[[nodiscard]] Result<void> Validate(std::string_view text, int max_depth, std::size_t* blanks = nullptr);

}  // namespace orv::base::json_internal
