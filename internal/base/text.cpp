#include "internal/base/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "internal/base/codec.h"

namespace orv::base {
namespace {

inline unsigned char Byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space; every other code point (controls, format characters, other spaces,
// unassigned) is escaped by Quote so that it is seen.
bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHexDigits[(v >> shift) & 0xF];
}

}  // namespace

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  const std::size_t n = s.size() - i;
  const unsigned char b0 = Byte(s, i);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  *len = 1;
  if (b0 < 0xC2 || b0 > 0xF4) return 0xFFFD;
  if (b0 < 0xE0) {
    if (n < 2) return 0xFFFD;
    const unsigned char b1 = Byte(s, i + 1);
    if ((b1 & 0xC0) != 0x80) return 0xFFFD;
    *len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
  }
  if (b0 < 0xF0) {
    if (n < 3) return 0xFFFD;
    const unsigned char b1 = Byte(s, i + 1);
    const unsigned char b2 = Byte(s, i + 2);
    // Second-byte ranges exclude overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || (b2 & 0xC0) != 0x80) return 0xFFFD;
    *len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
  }
  if (n < 4) return 0xFFFD;
  const unsigned char b1 = Byte(s, i + 1);
  const unsigned char b2 = Byte(s, i + 2);
  const unsigned char b3 = Byte(s, i + 3);
  const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
  if (b1 < lo || b1 > hi || (b2 & 0xC0) != 0x80 || (b3 & 0xC0) != 0x80) return 0xFFFD;
  *len = 4;
  return (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) |
         (b3 & 0x3F);
}

void AppendRune(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = DecodeRune(s, i, &len);
    if (len == 1 && c == 0xFFFD) {
      out += "\\x";
      AppendHex(out, Byte(s, i), 2);
      ++i;
      continue;
    }
    i += len;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (IsPrint(c)) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out.append(s.data() + i - len, len);
      }
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHex(out, c, 4);
        } else {
          out += "\\U";
          AppendHex(out, c, 8);
        }
    }
  }
  out += '"';
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 1;
    const char32_t c = DecodeRune(s, begin, &len);
    if (!IsUnicodeSpace(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const unsigned char last = Byte(s, end - 1);
    if (last < 0x80) {
      if (!IsUnicodeSpace(last)) break;
      --end;
      continue;
    }
    // Every non-ASCII space is a two- or three-byte sequence: try both.
    std::size_t len = 0;
    if (end - begin >= 2 && Byte(s, end - 2) >= 0xC0 &&
        IsUnicodeSpace(DecodeRune(s, end - 2, &len)) && len == 2) {
      end -= 2;
      continue;
    }
    if (end - begin >= 3 && Byte(s, end - 3) >= 0xC0 &&
        IsUnicodeSpace(DecodeRune(s, end - 3, &len)) && len == 3) {
      end -= 3;
      continue;
    }
    break;
  }
  return s.substr(begin, end - begin);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view CutUtf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  const std::size_t p = max_bytes;
  if ((Byte(s, p) & 0xC0) != 0x80) return s.substr(0, p);
  // s[p] continues a sequence: find where it starts (at most three bytes back).
  for (std::size_t k = 1; k <= 3 && k <= p; ++k) {
    const std::size_t q = p - k;
    if ((Byte(s, q) & 0xC0) == 0x80) continue;
    std::size_t len = 1;
    DecodeRune(s, q, &len);
    return s.substr(0, q + len > p ? q : p);
  }
  return s.substr(0, p);
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (Byte(s, i) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (DecodeRune(s, i, &len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const char32_t c = DecodeRune(s, i, &len);
    if (c == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  return out;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    if (Byte(s, i) >= 0x80) DecodeRune(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = CodePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string_view> SplitN(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t j = s.find(sep);
    if (j == std::string_view::npos) break;
    out.push_back(s.substr(0, j));
    s.remove_prefix(j + 1);
  }
  out.push_back(s);
  return out;
}

std::vector<std::string_view> AsciiFields(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes the "-" itself and refuses a "+".
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace orv::base
