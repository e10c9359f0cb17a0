/*
 * Lower-cases text and detects control characters, with ASCII bytes handled directly and the rest
 * decoded rune by rune.
 */
#include "internal/accounts/textutil.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace orv::accounts::detail {

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t c = base::DecodeRune(s, i, &len);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    // Steps at least one byte even when the decoder reports a length of 0, so the loop cannot
    // stall.
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string TrimLower(std::string_view s) { return LowerUnicode(base::TrimSpace(s)); }

bool HasControlChars(std::string_view s) {
  for (char ch : s) {
    // Unsigned, so that UTF-8 bytes of 128 and above are not taken for values below 32.
    unsigned char b = static_cast<unsigned char>(ch);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

}  // namespace orv::accounts::detail
