// Small text helpers private to the accounts package.
#pragma once

#include <string>
#include <string_view>

namespace orv::accounts::detail {

// Unicode simple lower-case mapping rune by rune; invalid bytes become U+FFFD.
std::string LowerUnicode(std::string_view s);
// TrimSpace then LowerUnicode.
std::string TrimLower(std::string_view s);
// A byte below 32 or equal to 127.
bool HasControlChars(std::string_view s);

}  // namespace orv::accounts::detail
