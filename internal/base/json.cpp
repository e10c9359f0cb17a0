/*
 * Reads and writes JSON text without recursing on nesting: one scanner checks the grammar, and
 * open containers are tracked in explicit stacks. ParseJson drives the scanner token by token to
 * build a boost::json tree, while ScanObject and Validate use it to step over whole values. In the
 * other direction JsonWriter appends text piece by piece and records misuse in a flag that Take
 * reports at the end. The indenting and compacting passes work on the text directly and rely on
 * its being valid. The getters at the end read typed fields out of a parsed object.
 */
#include "internal/base/json.h"

#include <locale.h>  // newlocale, for strtod_l where from_chars lacks doubles
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/base/text.h"

namespace orv::base {
namespace json = boost::json;

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Byte classes for string escaping: 0 = written as is, 1 = needs work
// (escape or UTF-8 check). One table per mode.
struct EscapeTables {
  // Bytes from 0x80 up are marked in both tables because they may belong to an invalid sequence or
  // a line separator; the html table adds just < > and &.
  bool plain[256];
  bool html[256];
  constexpr EscapeTables() : plain(), html() {
    for (int c = 0; c < 256; ++c) {
      const bool special = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      plain[c] = special;
      html[c] = special || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr EscapeTables kEscape;

inline bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a plain run inside a string literal.
struct StringStopTable {
  bool stop[256];
  constexpr StringStopTable() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\';
  }
};
constexpr StringStopTable kStringStopTable;
constexpr const bool* kStringStop = kStringStopTable.stop;

// True when any of the eight bytes is '"', '\\' or below 0x20 (may also be
// true otherwise; callers then look byte by byte).
inline bool HasStringSpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // Subtracting 1 from each byte sets the high bit of a zero byte, and & ~v drops bytes that had
  // it already. XOR with a repeated character turns its matches into zero bytes, so one test
  // covers eight bytes. A borrow can also mark the byte above a match, so the word tells that
  // there is a match, not where.
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// True when any of the eight bytes needs escaping or a UTF-8 check in a
// written string.
inline bool HasEscapeSpecial(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  if (w & kHighs) return true;
  if (HasStringSpecial(w)) return true;
  if (!html) return false;
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return (zero_byte(w ^ (kOnes * '<')) | zero_byte(w ^ (kOnes * '>')) | zero_byte(w ^ (kOnes * '&'))) != 0;
}

std::string Describe(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return "unexpected end of input";
  const auto c = static_cast<unsigned char>(s[pos]);
  std::string out = "invalid character ";
  if (c >= 0x20 && c < 0x7F) {
    out += '\'';
    out += static_cast<char>(c);
    out += '\'';
  } else {
    out += "0x";
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0xF];
  }
  out += " at offset ";
  out += std::to_string(pos);
  return out;
}

// An iterative validating scanner over JSON text. It never recurses, so any
// nesting costs heap, not stack, and the depth cap bounds even that.
class Scanner {
 public:
  Scanner(std::string_view s, int max_depth) : s_(s), max_depth_(max_depth) {}

  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }
  const std::string& error() const { return error_; }

  void SkipWs() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsWs(s_[pos_])) ++pos_;
    blanks_ += pos_ - start;
  }
  // Insignificant white space bytes skipped so far.
  std::size_t blanks() const { return blanks_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The NUL given at the end matches no token, so callers need no separate end check. A real NUL
  // byte in the text fails the same way.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  bool Expect(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return Fail();
  }

  bool Fail() {
    // The first message wins, so outer calls can fail again without hiding the exact offset.
    if (error_.empty()) error_ = Describe(s_, pos_);
    return false;
  }
  bool Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  // A string literal at pos; decoded into out when out is not null. Escaped
  // surrogates must pair up. Raw bytes are kept as they are (the caller
  // repairs invalid UTF-8).
  bool String(std::string* out, bool* escaped = nullptr) {
    if (!Expect('"')) return false;
    // start marks the plain run not yet copied to out. Each turn of the loop copies one run and
    // then handles the quote or escape that ended it.
    std::size_t start = pos_;
    const char* const base = s_.data();
    const char* const end = base + s_.size();
    while (true) {
      // Fast run over plain bytes, eight at a time while none is special.
      const char* p = base + pos_;
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (HasStringSpecial(w)) break;
        p += 8;
      }
      while (p < end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
      pos_ = static_cast<std::size_t>(p - base);
      if (pos_ >= s_.size()) return Fail();
      if (out != nullptr) out->append(s_.data() + start, pos_ - start);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return Fail();
      if (escaped != nullptr) *escaped = true;
      ++pos_;
      if (pos_ >= s_.size()) return Fail();
      const char e = s_[pos_];
      switch (e) {
        case '"': case '\\': case '/':
          if (out != nullptr) *out += e;
          ++pos_;
          break;
        case 'b': if (out != nullptr) *out += '\b'; ++pos_; break;
        case 'f': if (out != nullptr) *out += '\f'; ++pos_; break;
        case 'n': if (out != nullptr) *out += '\n'; ++pos_; break;
        case 'r': if (out != nullptr) *out += '\r'; ++pos_; break;
        case 't': if (out != nullptr) *out += '\t'; ++pos_; break;
        case 'u': {
          ++pos_;
          char32_t cp = 0;
          if (!Hex4(&cp)) return false;
          // Hex4 has moved past four digits, so the escape's backslash lies 6 bytes back. A low
          // surrogate is valid only right after a high one, which is handled below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone surrogate escape at offset " + std::to_string(pos_ - 6));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t lo = 0;
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return Fail("lone surrogate escape at offset " + std::to_string(pos_ - 6));
            }
            pos_ += 2;
            if (!Hex4(&lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return Fail("lone surrogate escape at offset " + std::to_string(pos_ - 12));
            // For the pair d83d and de00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out != nullptr) AppendRune(*out, cp);
          break;
        }
        default:
          return Fail();
      }
      start = pos_;
    }
  }

  bool Number() {
    // Follows the JSON grammar, which is stricter than strtod. After a leading 0 the integer part
    // ends, so 01 leaves the 1 for the caller to reject; 1. and 1e fail here for want of a digit.
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return Fail();
    }
    if (Peek() == '.') {
      ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail();
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail();
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    // Moves one character at a time so that the error points at the mismatch: trux fails at offset
    // 3.
    for (const char c : word) {
      if (Peek() != c) return Fail();
      ++pos_;
    }
    return true;
  }

  // One complete value at pos (leading white space skipped, trailing not).
  bool Value() {
    stack_.clear();
    // Alternates between two states: the outer loop reads the start of a value, the inner one runs
    // after a complete value. stack_ holds one bracket per open container and is all the state
    // that nesting needs.
    while (true) {
      SkipWs();
      // A value is expected here.
      switch (Peek()) {
        case '{':
        case '[': {
          const char open = Peek();
          // Checked before the push, so a limit of 2 allows [[1]] and refuses [[[1]]] at offset 2.
          if (static_cast<int>(stack_.size()) >= max_depth_) {
            return Fail("exceeded max depth at offset " + std::to_string(pos_));
          }
          ++pos_;
          stack_.push_back(open);
          SkipWs();
          // An empty container is finished at once; leaving the switch takes it to the closing
          // loop as a complete value. Otherwise continue reads the first element, and an object
          // has its key consumed first.
          if (Peek() == (open == '{' ? '}' : ']')) {
            ++pos_;
            stack_.pop_back();
            break;
          }
          if (open == '{' && !MemberKey()) return false;
          continue;
        }
        case '"':
          if (!String(nullptr)) return false;
          break;
        case 't':
          if (!Literal("true")) return false;
          break;
        case 'f':
          if (!Literal("false")) return false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          break;
        default:
          if (!Number()) return false;
          break;
      }
      // After a complete value: close containers or move to the next element.
      while (true) {
        // pos_ stays just past the value, so that ScanObject can cut out its exact text.
        if (stack_.empty()) return true;
        SkipWs();
        const char top = stack_.back();
        const char c = Peek();
        if (c == ',') {
          ++pos_;
          if (top == '{') {
            SkipWs();
            if (!MemberKey()) return false;
          }
          // Leaves the inner loop to read the next value. In [1,] the bracket then fails as a
          // number, which rejects trailing commas.
          break;
        }
        if (c == (top == '{' ? '}' : ']')) {
          ++pos_;
          stack_.pop_back();
          continue;
        }
        return Fail();
      }
    }
  }

 private:
  bool Hex4(char32_t* cp) {
    if (pos_ + 4 > s_.size()) {
      // Fewer than four bytes remain; moving to the end makes the message say unexpected end of
      // input.
      pos_ = s_.size();
      return Fail();
    }
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(s_[pos_]);
      if (d < 0) return Fail();
      v = (v << 4) | static_cast<char32_t>(d);
      ++pos_;
    }
    *cp = v;
    return true;
  }

  // "key" : (with white space) inside an object.
  bool MemberKey() {
    if (Peek() != '"') return Fail();
    if (!String(nullptr)) return false;
    SkipWs();
    return Expect(':');
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int max_depth_;
  std::string error_;
  std::size_t blanks_ = 0;
  std::string stack_;  // open containers; short nesting needs no allocation
};

// Validates text as exactly one value with optional surrounding blanks.
// blanks, when given, receives the number of insignificant white space bytes.
Result<void> Validate(std::string_view text, int max_depth, std::size_t* blanks = nullptr) {
  Scanner sc(text, max_depth);
  if (!sc.Value()) return Fail(kJsonSyntax, sc.error());
  // Value stops after one value, so the text 1 2 passes it and is rejected by the end check, which
  // names the second number's offset.
  sc.SkipWs();
  if (!sc.AtEnd()) return Fail(kJsonSyntax, Describe(text, sc.pos()) + " after top-level value");
  if (blanks != nullptr) *blanks = sc.blanks();
  return {};
}

// True when text holds a byte the HTML-safe compaction rewrites.
bool HasHtmlSpecial(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // 0xE2 is the first byte of U+2028 and U+2029 in UTF-8 (E2 80 A8 and E2 80 A9). Other
    // characters share it, such as the euro sign (E2 82 AC); they only cause an extra CompactInto,
    // which copies them unchanged.
    if (zero_byte(w ^ (kOnes * '<')) | zero_byte(w ^ (kOnes * '>')) | zero_byte(w ^ (kOnes * '&')) |
        zero_byte(w ^ (kOnes * 0xE2))) {
      return true;
    }
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '>' || c == '&' || c == '\xE2') return true;
  }
  return false;
}

// Copies valid JSON without insignificant white space. With html, < > & and
// U+2028/U+2029 inside strings become \u escapes (the bytes of any existing
// escape are kept as they are).
void CompactInto(std::string& out, std::string_view src, bool html) {
  // The source must be valid already: quotes and backslashes alone decide what is inside a string,
  // and nothing else is checked.
  bool in_string = false;
  std::size_t i = 0;
  const std::size_t n = src.size();
  while (i < n) {
    const char c = src[i];
    if (!in_string) {
      if (IsWs(c)) {
        ++i;
        continue;
      }
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    // Inside a string.
    std::size_t j = i;
    while (j < n) {
      const char d = src[j];
      if (d == '"' || d == '\\') break;
      if (html && (d == '<' || d == '>' || d == '&' || d == '\xE2')) break;
      ++j;
    }
    out.append(src.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const char d = src[i];
    if (d == '"') {
      in_string = false;
      out += d;
      ++i;
    } else if (d == '\\') {
      // Both bytes of an escape go out together, so an escaped quote does not end the string.
      out.append(src.data() + i, std::min<std::size_t>(2, n - i));
      i += 2;
    } else if (d == '\xE2') {
      if (i + 2 < n && src[i + 1] == '\x80' && (src[i + 2] == '\xA8' || src[i + 2] == '\xA9')) {
        out += src[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out += d;
        ++i;
      }
    } else {
      // Only < > and & get here, and only with html set: < is 0x3C, so its two hex digits are 3
      // and c.
      out += "\\u00";
      out += kLowerHex[static_cast<unsigned char>(d) >> 4];
      out += kLowerHex[static_cast<unsigned char>(d) & 0xF];
      ++i;
    }
  }
}

// Go's float64 text: shortest digits that read back the same; plain notation
// for 1e-6 <= |v| < 1e21, else exponent form with the exponent's leading zero
// dropped (1e-7, 1e+21).
void AppendDouble(std::string& out, double v) {
  char buf[64];
  // Zero is kept out of the exponent form although it lies below 1e-6. v must be finite, which
  // JsonWriter::Double checks before the call.
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Shortest digits come from the scientific form; the plain form is laid
  // out from them (to_chars' own fixed form prints every digit of large
  // values: 12345678901234567168 where Go writes 12345678901234567000).
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (exp) {
    // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7 here. Positive exponents
    // in this branch are 21 or more and have no leading zero.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  std::size_t i = 0;
  if (buf[0] == '-') {
    out += '-';
    i = 1;
  }
  char digits[24];
  std::size_t nd = 0;
  // Collects the digits without the point: 123.45 arrives as 1.2345e+02, giving the digits 12345
  // and nd 5. A double needs at most 17 digits, so the buffer has room.
  for (; i < n && buf[i] != 'e'; ++i) {
    if (buf[i] != '.') digits[nd++] = buf[i];
  }
  int e10 = 0;
  std::from_chars(buf + i + 1 + (buf[i + 1] == '+' ? 1 : 0), buf + n, e10);
  const int point = e10 + 1;  // digits before the decimal point
  // Three layouts, by where the point falls. 0.05 (5e-02) has point -1 and gets one zero after the
  // point; 1200 (1.2e+03) has point 4 but two digits, so two zeros are added; 123.45 has point 3
  // and is split into 123 and 45.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, nd - static_cast<std::size_t>(point));
  }
}

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L && !defined(ORV_JSON_USE_STRTOD)
// Reads a JSON number as the nearest double. False when it lies past the
// double range; a magnitude below it reads as zero with its sign.
bool ReadDouble(std::string_view num, double* out) {
  const auto r = std::from_chars(num.data(), num.data() + num.size(), *out);
  if (r.ec == std::errc()) return true;
  // Out of range: too large or too small? Estimate the decimal magnitude as
  // the position of the first non-zero digit plus the exponent.
  std::string_view mant = num;
  int64_t exp10 = 0;
  if (const std::size_t e = num.find_first_of("eE"); e != std::string_view::npos) {
    mant = num.substr(0, e);
    std::string_view ex = num.substr(e + 1);
    const bool neg = !ex.empty() && ex.front() == '-';
    if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
    for (const char c : ex) {
      // The cap stops a long run of exponent digits from overflowing int64; the largest product
      // formed is ten times 2^40 plus 9.
      exp10 = std::min<int64_t>(exp10 * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (neg) exp10 = -exp10;
  }
  const bool negative = !mant.empty() && mant.front() == '-';
  if (negative) mant.remove_prefix(1);
  const std::size_t dot = std::min(mant.find('.'), mant.size());
  int64_t magnitude = 0;  // digits before the point, counted from the first non-zero one
  for (std::size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] == '.' || mant[i] == '0') continue;
    magnitude = i < dot ? static_cast<int64_t>(dot - i) : -static_cast<int64_t>(i - dot - 1);
    break;
  }
  // 1e400 gives 1 + 400 and is too large; 1e-400 gives 1 - 400 and reads as zero. The estimate
  // need not be exact near 0, because numbers of that size are in range and were returned above.
  if (magnitude + exp10 > 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}
#else
// Standard libraries without floating-point from_chars (libc++ before 20):
// strtod in the C locale, which rounds correctly on the supported systems.
bool ReadDouble(std::string_view num, double* out) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string text(num);
  errno = 0;
  const double d = strtod_l(text.c_str(), nullptr, c_locale);
  // ERANGE can also be set for results that are too small, so infinity tells the two apart.
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}
#endif

// Converts the text of a JSON number the scanner accepted. Integer literals
// become int64 (or uint64 past the int64 range); everything else a double,
// correctly rounded. A number past the double range fails; one below it
// reads as zero (with its sign), as Go reads it.
bool PushNumber(json::value_stack& st, std::string_view num) {
  const char* first = num.data();
  const char* last = num.data() + num.size();
  // 9223372036854775807 stays int64, one more becomes uint64, and 18446744073709551616 or anything
  // below the int64 range falls through to double. 1.0 and 1e2 are doubles although they are
  // whole.
  if (num.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
      st.push_int64(i);
      return true;
    }
    uint64_t u = 0;
    if (num.front() != '-') {
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        st.push_uint64(u);
        return true;
      }
    }
  }
  double d = 0;
  if (!ReadDouble(num, &d)) return false;
  st.push_double(d);
  return true;
}

std::unexpected<Error> WrongType(std::string_view key, std::string_view want) {
  std::string detail(key);
  detail += ": want ";
  detail += want;
  return Fail(kJsonType, detail);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonMode mode) {
  const bool* table = mode == JsonMode::kHtmlSafe ? kEscape.html : kEscape.plain;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // The bytes from start to i are a run that can be copied unchanged; it is flushed just before
  // each replacement and once at the end.
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  const bool html = mode == JsonMode::kHtmlSafe;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!HasEscapeSpecial(w, html)) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (!table[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      std::size_t len = 1;
      const char32_t c = DecodeRune(s, i, &len);
      // A well-formed character from 0x80 up has at least two bytes, so length 1 marks an invalid
      // byte. It alone is replaced, and decoding resumes at the next one.
      if (len == 1) {  // invalid byte
        out.append(s.data() + start, i - start);
        out += "\\ufffd";
        ++i;
        start = i;
      } else if (c == 0x2028 || c == 0x2029) {
        // Line separators are escaped in both modes here, whereas CompactInto does it only for
        // html.
        out.append(s.data() + start, i - start);
        out += c == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Takes the other control bytes and, with the html table, < > and &. Byte 0x08 gets the
        // hex digits 0008.
        out += "\\u00";
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

JsonWriter::JsonWriter(JsonMode mode) : mode_(mode) {
  out_.reserve(256);
  first_.reserve(8);
}

void JsonWriter::Sep() {
  // Runs before each key and value and decides on the comma. In {"a":1,"b":2} the key a finds its
  // object's flag true and clears it, the 1 follows a key and needs nothing, and the key b gets
  // the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) {
    // The text still grows after misuse, but ok_ stays false and Take refuses it, so calls can be
    // chained without checks in between.
    if (!out_.empty()) ok_ = false;  // a second top-level value
    return;
  }
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_ += ',';
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Sep();
  out_ += '{';
  // One flag per open container, true until its first element is written; the number of flags is
  // the nesting depth.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // Refused when nothing is open or when a key still waits for its value. The bracket is then not
  // written and first_ is left alone.
  if (first_.empty() || after_key_) {
    ok_ = false;
    return *this;
  }
  first_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (first_.empty() || after_key_) {
    ok_ = false;
    return *this;
  }
  first_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (after_key_ || first_.empty()) ok_ = false;
  Sep();
  AppendJsonString(out_, key, mode_);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Sep();
  AppendJsonString(out_, s, mode_);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Sep();
  AppendInteger(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Sep();
  AppendInteger(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  Sep();
  // JSON has no notation for infinity or NaN. The null fills the value's place, but Take will
  // fail.
  if (!std::isfinite(v)) {
    ok_ = false;
    out_ += "null";
    return *this;
  }
  AppendDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Sep();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view raw) {
  Sep();
  if (raw.empty()) {
    out_ += "null";
    return *this;
  }
  std::size_t blanks = 0;
  // Raw text is checked because a stray bracket in it would break the whole document. The depth is
  // practically unlimited, as the scanner keeps its own stack instead of recursing.
  if (!Validate(raw, std::numeric_limits<int>::max(), &blanks)) {
    ok_ = false;
    out_ += "null";
    return *this;
  }
  const bool html = mode_ == JsonMode::kHtmlSafe;
  // blanks counts white space outside strings only, so zero means there is nothing to strip.
  if (blanks == 0 && (!html || !HasHtmlSpecial(raw))) {
    out_.append(raw);  // already compact and safe: the common case
  } else {
    CompactInto(out_, raw, html);
  }
  return *this;
}

JsonWriter& JsonWriter::Value(const json::value& root) {
  // Iterative so that nesting depth never reaches the call stack.
  struct Frame {
    // A null arr marks an object frame, which uses members instead. The pointers refer into root,
    // which must not change during the walk.
    const json::array* arr = nullptr;
    std::vector<const json::key_value_pair*> members;  // sorted by key bytes
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // v is the value to write next; null means go on with the container on top of the stack.
  const json::value* v = &root;
  while (true) {
    if (v != nullptr) {
      switch (v->kind()) {
        case json::kind::null: Null(); break;
        case json::kind::bool_: Bool(v->get_bool()); break;
        case json::kind::int64: Int(v->get_int64()); break;
        case json::kind::uint64: Uint(v->get_uint64()); break;
        case json::kind::double_: Double(v->get_double()); break;
        case json::kind::string: String(v->get_string()); break;
        case json::kind::array:
          BeginArray();
          stack.push_back(Frame{&v->get_array(), {}, 0});
          break;
        case json::kind::object: {
          BeginObject();
          Frame f;
          const json::object& o = v->get_object();
          f.members.reserve(o.size());
          for (const auto& kv : o) f.members.push_back(&kv);
          std::sort(f.members.begin(), f.members.end(),
                    [](const json::key_value_pair* a, const json::key_value_pair* b) {
                      return a->key() < b->key();
                    });
          stack.push_back(std::move(f));
          break;
        }
      }
      v = nullptr;
    }
    if (stack.empty()) return *this;
    Frame& top = stack.back();
    if (top.arr != nullptr) {
      if (top.next < top.arr->size()) {
        // next moves on before the child is written, because a child container pushes a frame and
        // can invalidate top.
        v = &(*top.arr)[top.next++];
        continue;
      }
      stack.pop_back();
      EndArray();
      continue;
    }
    if (top.next < top.members.size()) {
      const json::key_value_pair* kv = top.members[top.next++];
      Key(kv->key());
      v = &kv->value();
      continue;
    }
    stack.pop_back();
    EndObject();
  }
}

Result<std::string> JsonWriter::Take() {
  // Also fails while a container is open or a key has no value. On success the text is moved out
  // of the writer.
  if (!ok_ || !first_.empty() || after_key_) return Fail(kJsonEncode);
  return std::move(out_);
}

Result<std::string> EncodeJson(const json::value& v, JsonMode mode) {
  JsonWriter w(mode);
  w.Value(v);
  return w.Take();
}

Result<std::string> IndentJson(std::string_view text) {
  // The loop below has no error handling of its own: it relies on matched brackets and closed
  // strings.
  if (auto ok = Validate(text, std::numeric_limits<int>::max()); !ok) return std::unexpected(ok.error());
  std::string out;
  out.reserve(text.size() + text.size() / 2 + 1);
  int depth = 0;
  const auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        ++i;
        break;
      case '{':
      case '[': {
        out += c;
        std::size_t j = i + 1;
        while (j < n && IsWs(text[j])) ++j;
        if (j < n && text[j] == (c == '{' ? '}' : ']')) {
          out += text[j];
          i = j + 1;
        } else {
          ++depth;
          newline(depth);
          i = j;
        }
        break;
      }
      case '}':
      case ']':
        // The depth drops before the newline, so the bracket lines up with the line that opened
        // it. Empty containers do not get here, as they were consumed whole above.
        --depth;
        newline(depth);
        out += c;
        ++i;
        break;
      case ',':
        out += ',';
        newline(depth);
        ++i;
        break;
      case ':':
        out += ": ";
        ++i;
        break;
      case '"': {
        // A backslash skips the next byte too, so an escaped quote does not end the string. The
        // literal is copied with both of its quotes.
        std::size_t j = i + 1;
        while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text.data() + i, j + 1 - i);
        i = j + 1;
        break;
      }
      default:
        out += c;
        ++i;
    }
  }
  out += '\n';
  return out;
}

std::string CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Nothing is validated here: text must already be valid JSON. With html false the strings are
  // copied byte for byte.
  CompactInto(out, text, false);
  return out;
}

void DestroyJson(json::value& v) noexcept {
  // Moves the structured children of a container out (a moved-from value is
  // null) and empties it; then the container is flat and dies shallowly.
  std::vector<json::value> pending;
  // Destroying nested containers directly would recurse once per level. For [[1],2] only [1] is
  // moved to pending; the 2 dies in clear.
  const auto take = [&pending](json::value& c) {
    if (json::array* a = c.if_array()) {
      for (json::value& e : *a) {
        if (e.is_structured()) pending.push_back(std::move(e));
      }
      a->clear();
    } else if (json::object* o = c.if_object()) {
      for (auto& m : *o) {
        if (m.value().is_structured()) pending.push_back(std::move(m.value()));
      }
      o->clear();
    }
  };
  take(v);
  v = nullptr;
  while (!pending.empty()) {
    // c goes out of scope after take has emptied it, so its destructor has no nested values to
    // visit.
    json::value c = std::move(pending.back());
    pending.pop_back();
    take(c);
  }
}

Result<json::value> ParseJson(std::string_view text, int max_depth) {
  // The document is built bottom-up on a value stack while an iterative scan
  // walks the text, so nesting never reaches the call stack (Boost's own
  // parser recurses once per level, which overflows small thread stacks
  // well before the depth cap).
  Scanner sc(text, std::max(max_depth, 0));
  json::value_stack st;
  st.reset();
  std::string kinds;  // open containers: '{' or '['
  // Levels 0 to 31 live here and level 32 is more_counts[0]. The array starts uninitialised; each
  // slot is zeroed when its container opens.
  std::size_t small_counts[32];
  std::vector<std::size_t> more_counts;  // values completed in each, past 32 levels
  const auto count = [&](std::size_t level) -> std::size_t& {
    return level < 32 ? small_counts[level] : more_counts[level - 32];
  };
  std::string buf;
  const bool valid_utf8 = ValidUtf8(text);
  const auto fail = [&]() { return Fail(kJsonSyntax, sc.error()); };
  // The string literal at pos: a view into text when it holds no escape,
  // else decoded into buf; invalid UTF-8 repaired.
  const auto string = [&](std::string_view* out) -> bool {
    const std::size_t start = sc.pos();
    bool escaped = false;
    // The first pass only finds the end and notes any escape; a second pass decodes just those
    // strings that have one. For "ab" starting at 5 the scan ends at 9, and the body is 2 bytes
    // from 6.
    if (!sc.String(nullptr, &escaped)) return false;
    std::string_view body = text.substr(start + 1, sc.pos() - start - 2);
    if (escaped) {
      const std::size_t end = sc.pos();
      sc.set_pos(start);
      buf.clear();
      sc.String(&buf);
      sc.set_pos(end);
      body = buf;
    }
    if (!valid_utf8 && !ValidUtf8(body)) {
      buf = ToValidUtf8(body);
      body = buf;
    }
    *out = body;
    return true;
  };
  // Views either text or buf, so it is good only until the next string is read and is pushed at
  // once.
  std::string_view str;
  const auto key = [&]() -> bool {
    if (sc.Peek() != '"') return sc.Fail();
    if (!string(&str)) return false;
    st.push_key(str);
    sc.SkipWs();
    return sc.Expect(':');
  };
  while (true) {
    sc.SkipWs();
    const std::size_t start = sc.pos();
    const char c = sc.Peek();
    bool done_value = true;
    switch (c) {
      case '{':
      case '[': {
        // The scanner applies its own depth limit only in Scanner::Value, which is not called
        // here, so the cap is enforced separately. With max_depth 0 or less, scalars still parse.
        if (static_cast<int>(kinds.size()) >= max_depth) {
          sc.Fail("exceeded max depth at offset " + std::to_string(start));
          return fail();
        }
        sc.set_pos(start + 1);
        sc.SkipWs();
        if (sc.Peek() == (c == '{' ? '}' : ']')) {
          sc.set_pos(sc.pos() + 1);
          if (c == '{') {
            st.push_object(0);
          } else {
            st.push_array(0);
          }
          break;
        }
        kinds.push_back(c);
        if (kinds.size() > 32) more_counts.push_back(0);
        count(kinds.size() - 1) = 0;
        // The key must be on the value stack before its value, as push_object later takes them in
        // pairs.
        if (c == '{') {
          sc.SkipWs();
          if (!key()) return fail();
        }
        done_value = false;
        break;
      }
      case '"':
        if (!string(&str)) return fail();
        st.push_string(str);
        break;
      case 't':
        if (!sc.Literal("true")) return fail();
        st.push_bool(true);
        break;
      case 'f':
        if (!sc.Literal("false")) return fail();
        st.push_bool(false);
        break;
      case 'n':
        if (!sc.Literal("null")) return fail();
        st.push_null();
        break;
      default:
        if (!sc.Number()) return fail();
        if (!PushNumber(st, text.substr(start, sc.pos() - start))) {
          return Fail(kJsonSyntax, "number out of range at offset " + std::to_string(start));
        }
        break;
    }
    if (!done_value) continue;
    // A value is complete: count it, then close containers or go on.
    bool next = false;
    // Closing a container completes a value of its parent, so the loop repeats. In [1,[2]] the
    // inner bracket pushes an array of 1, the outer count becomes 2, and the outer bracket pushes
    // an array of 2.
    while (!kinds.empty() && !next) {
      std::size_t& n = count(kinds.size() - 1);
      ++n;
      sc.SkipWs();
      const char open = kinds.back();
      const char d = sc.Peek();
      if (d == ',') {
        sc.set_pos(sc.pos() + 1);
        if (open == '{') {
          sc.SkipWs();
          if (!key()) return fail();
        }
        next = true;
      } else if (d == (open == '{' ? '}' : ']')) {
        sc.set_pos(sc.pos() + 1);
        if (open == '{') {
          // n counts members, not keys and values apart. It may refer into more_counts, so it is
          // used before the pop below.
          st.push_object(n);
        } else {
          st.push_array(n);
        }
        if (kinds.size() > 32) more_counts.pop_back();
        kinds.pop_back();
      } else {
        sc.Fail();
        return fail();
      }
    }
    if (!next) break;
  }
  sc.SkipWs();
  // release needs exactly one value on the stack, which holds here because all containers are
  // closed.
  json::value v = st.release();
  if (!sc.AtEnd()) {
    DestroyJson(v);  // may be as deep as the cap
    return Fail(kJsonSyntax, Describe(text, sc.pos()) + " after top-level value");
  }
  return v;
}

Result<std::vector<RawMember>> ScanObject(std::string_view text, int max_depth) {
  std::vector<RawMember> members;
  members.reserve(8);
  // sc reads the outer object's keys and punctuation, while inner steps over whole values. Both
  // scan the same text, so positions can be handed over and error offsets agree. The outer object
  // uses up one level of max_depth.
  Scanner sc(text, max_depth);
  const auto fail = [&]() { return Fail(kJsonSyntax, sc.error()); };
  if (max_depth < 1) return Fail(kJsonSyntax, "exceeded max depth at offset 0");
  sc.SkipWs();
  if (!sc.Expect('{')) return fail();
  sc.SkipWs();
  if (sc.Peek() == '}') {
    sc.set_pos(sc.pos() + 1);
  } else {
    Scanner inner(text, max_depth - 1);
    while (true) {
      RawMember m;
      if (sc.Peek() != '"') {
        sc.Fail();
        return fail();
      }
      if (!sc.String(&m.key)) return fail();
      if (!ValidUtf8(m.key)) m.key = ToValidUtf8(m.key);
      sc.SkipWs();
      if (!sc.Expect(':')) return fail();
      sc.SkipWs();
      const std::size_t start = sc.pos();
      inner.set_pos(start);
      if (!inner.Value()) return Fail(kJsonSyntax, inner.error());
      // A view into text without the blanks around the value: {"a": [1, 2] ,"b":3} gives [1, 2]
      // and 3. It is valid only as long as the characters behind text, and repeated keys are all
      // kept in order.
      m.raw = text.substr(start, inner.pos() - start);
      members.push_back(std::move(m));
      sc.set_pos(inner.pos());
      sc.SkipWs();
      if (sc.Peek() == ',') {
        sc.set_pos(sc.pos() + 1);
        sc.SkipWs();
        continue;
      }
      if (!sc.Expect('}')) return fail();
      break;
    }
  }
  sc.SkipWs();
  if (!sc.AtEnd()) return Fail(kJsonSyntax, Describe(text, sc.pos()) + " after top-level value");
  return members;
}

bool ValidJson(std::string_view text, int max_depth) {
  return Validate(text, max_depth < 1 ? 1 : max_depth).has_value();
}

Result<std::optional<int64_t>> GetInt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Absent and null read alike, as an empty optional and not an error; the other getters do the
  // same.
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (v->is_int64()) return std::optional<int64_t>(v->get_int64());
  // ParseJson makes uint64 only for integers above the int64 range, hence the message about range.
  // A double is refused even when whole, such as 1.0.
  if (v->is_uint64()) return WrongType(key, "an integer in range");
  if (v->is_double()) return WrongType(key, "an integer");
  return WrongType(key, "an integer");
}

Result<std::optional<std::string>> GetString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return WrongType(key, "a string");
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<bool>> GetBool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return WrongType(key, "a boolean");
  return std::optional<bool>(v->get_bool());
}

Result<std::optional<std::vector<std::string>>> GetStringList(const json::object& o,
                                                              std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return WrongType(key, "a list of strings");
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    // One wrong element fails the whole list. An empty array gives an empty vector, which differs
    // from the empty optional for a missing key.
    if (!e.is_string()) return WrongType(key, "a list of strings");
    out.emplace_back(e.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<json::object> ParseParamsObject(std::string_view params) {
  std::string_view trimmed = TrimSpace(params);
  if (trimmed.empty()) return json::object{};
  // Error offsets count from the start of the trimmed text, not from the start of params.
  auto v = ParseJson(trimmed);
  if (!v) return Fail(v.error());
  if (v->is_null()) return json::object{};
  if (!v->is_object()) return Fail(kJsonType, "params must be an object");
  return std::move(v->as_object());
}

}  // namespace orv::base
