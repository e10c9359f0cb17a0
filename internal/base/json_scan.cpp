// The one scanner over the JSON grammar and the four ways it is used:
// parsing into values (ParseJson), scanning the raw member spans of an
// object (ScanObject), validating (ValidJson, the writer's Raw) and
// re-laying text in the indented form (IndentJson). Each use is a mode: a
// small class whose members the walk calls as it meets each part of the
// text, so the grammar, the depth cap and the error texts exist once.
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

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/text.h"

namespace orv::base {
namespace json = boost::json;

namespace {

using json_internal::HasStringSpecial;
using json_internal::IsBlank;

// Bytes that end a plain run inside a string literal.
struct StringStopTable {
  bool stop[256];
  constexpr StringStopTable() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\';
  }
};
constexpr StringStopTable kStringStopTable;
constexpr const bool* kStringStop = kStringStopTable.stop;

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
    out += kLowerHexDigits[c >> 4];
    out += kLowerHexDigits[c & 0xF];
  }
  out += " at offset ";
  out += std::to_string(pos);
  return out;
}

// An iterative validating scanner over JSON text. It never recurses, so any
// nesting costs heap, not stack, and the depth cap bounds even that.
//
// Walk drives a mode through one value. A mode is any class with these
// members (all called with byte offsets into the text):
//   bool Begin(Scanner& sc, char c, size_t depth)
//       a value starts at sc.pos() with byte c, inside depth open
//       containers; false refuses it (the mode calls sc.Fail first)
//   void Open(char kind, size_t depth)
//       a non-empty '{' or '[' opened; depth counts it
//   void Empty(char kind)
//       an empty container ({} or [], blanks inside allowed)
//   void Close(char kind, size_t depth)
//       a container closed; depth counts those still open
//   void Comma(size_t depth)
//       a comma between elements of the container at depth
//   void Key(size_t start, size_t end, bool escaped, size_t depth)
//       a member key's literal, quotes included, in the object at depth
//       (escaped: it holds a backslash escape); the colon follows
//   void String(size_t start, size_t end, bool escaped)
//       a string value's literal, quotes included
//   bool Number(Scanner& sc, size_t start, size_t end)
//       a number's text (syntax checked); false refuses it after sc.Fail
//   void Literal(char first, size_t start, size_t end)
//       true, false or null
//   void End(size_t end, size_t depth)
//       a value (scalar or container) completed, inside depth open
//       containers
// The calls are resolved at compile time, so an empty member costs nothing.
class Scanner {
 public:
  Scanner(std::string_view s, int max_depth) : s_(s), max_depth_(max_depth) {}

  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }
  const std::string& error() const { return error_; }

  void SkipWs() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
    blanks_ += pos_ - start;
  }
  // Insignificant white space bytes skipped so far.
  std::size_t blanks() const { return blanks_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  bool Expect(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return Fail();
  }

  bool Fail() {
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
    std::size_t start = pos_;
    const char* const base = s_.data();
    const char* const end = base + s_.size();
    while (true) {
      // Fast run over plain bytes, eight at a time while none is special;
      // once a run has proved long (four clean words), sixteen at a time.
      const char* p = base + pos_;
      int clean_words = 0;
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (HasStringSpecial(w)) break;
        p += 8;
        if (++clean_words == 4) {
          while (end - p >= 16) {
            uint64_t w0;
            uint64_t w1;
            std::memcpy(&w0, p, 8);
            std::memcpy(&w1, p + 8, 8);
            if ((static_cast<unsigned>(HasStringSpecial(w0)) | static_cast<unsigned>(HasStringSpecial(w1))) != 0) break;
            p += 16;
          }
        }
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
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone surrogate escape at offset " + std::to_string(pos_ - 6));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t lo = 0;
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return Fail("lone surrogate escape at offset " + std::to_string(pos_ - 6));
            }
            pos_ += 2;
            if (!Hex4(&lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return Fail("lone surrogate escape at offset " + std::to_string(pos_ - 12));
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
    for (const char c : word) {
      if (Peek() != c) return Fail();
      ++pos_;
    }
    return true;
  }

  // One complete value at pos (leading white space skipped, trailing not),
  // reported to mode as it is met.
  template <class Mode>
  bool Walk(Mode& mode) {
    stack_.clear();
    while (true) {
      SkipWs();
      // A value is expected here.
      const std::size_t start = pos_;
      const char c = Peek();
      if (!mode.Begin(*this, c, stack_.size())) return false;
      switch (c) {
        case '{':
        case '[': {
          if (static_cast<int>(stack_.size()) >= max_depth_) {
            return Fail("exceeded max depth at offset " + std::to_string(pos_));
          }
          ++pos_;
          SkipWs();
          if (Peek() == (c == '{' ? '}' : ']')) {
            ++pos_;
            mode.Empty(c);
            break;
          }
          stack_.push_back(c);
          mode.Open(c, stack_.size());
          if (c == '{' && !MemberKey(mode)) return false;
          continue;
        }
        case '"': {
          bool escaped = false;
          if (!String(nullptr, &escaped)) return false;
          mode.String(start, pos_, escaped);
          break;
        }
        case 't':
          if (!Literal("true")) return false;
          mode.Literal(c, start, pos_);
          break;
        case 'f':
          if (!Literal("false")) return false;
          mode.Literal(c, start, pos_);
          break;
        case 'n':
          if (!Literal("null")) return false;
          mode.Literal(c, start, pos_);
          break;
        default:
          if (!Number()) return false;
          if (!mode.Number(*this, start, pos_)) return false;
          break;
      }
      // After a complete value: close containers or move to the next element.
      while (true) {
        mode.End(pos_, stack_.size());
        if (stack_.empty()) return true;
        SkipWs();
        const char top = stack_.back();
        const char d = Peek();
        if (d == ',') {
          ++pos_;
          mode.Comma(stack_.size());
          if (top == '{') {
            SkipWs();
            if (!MemberKey(mode)) return false;
          }
          break;
        }
        if (d == (top == '{' ? '}' : ']')) {
          ++pos_;
          stack_.pop_back();
          mode.Close(top, stack_.size());
          continue;
        }
        return Fail();
      }
    }
  }

  // After the value: only white space may follow.
  bool Finish() {
    SkipWs();
    if (!AtEnd()) return Fail(Describe(s_, pos_) + " after top-level value");
    return true;
  }

  // Decodes the string literal at start, which the scanner has accepted,
  // appending its text to out (raw bytes as they are).
  static void DecodeString(std::string_view text, std::size_t start, std::string* out) {
    Scanner sc(text, 0);
    sc.set_pos(start);
    sc.String(out);
  }

 private:
  bool Hex4(char32_t* cp) {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return Fail();
    }
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigitValue(s_[pos_]);
      if (d < 0) return Fail();
      v = (v << 4) | static_cast<char32_t>(d);
      ++pos_;
    }
    *cp = v;
    return true;
  }

  // "key" : (with white space) inside an object.
  template <class Mode>
  bool MemberKey(Mode& mode) {
    if (Peek() != '"') return Fail();
    const std::size_t start = pos_;
    bool escaped = false;
    if (!String(nullptr, &escaped)) return false;
    mode.Key(start, pos_, escaped, stack_.size());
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

// A mode that reports nothing: the walk alone checks the text.
struct ValidateMode {
  bool Begin(Scanner&, char, std::size_t) { return true; }
  void Open(char, std::size_t) {}
  void Empty(char) {}
  void Close(char, std::size_t) {}
  void Comma(std::size_t) {}
  void Key(std::size_t, std::size_t, bool, std::size_t) {}
  void String(std::size_t, std::size_t, bool) {}
  bool Number(Scanner&, std::size_t, std::size_t) { return true; }
  void Literal(char, std::size_t, std::size_t) {}
  void End(std::size_t, std::size_t) {}
};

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
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}
#endif

// Converts the text of a JSON number the scanner accepted. Integer literals
// become int64 (or uint64 past the int64 range); everything else a double,
// correctly rounded. A number past the double range fails; one below it
// reads as zero (with its sign): a tiny value is still a value.
bool PushNumber(json::value_stack& st, std::string_view num) {
  const char* first = num.data();
  const char* last = num.data() + num.size();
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

// Builds the document bottom-up on a value stack while the walk goes over
// the text, so nesting never reaches the call stack (Boost's own parser
// recurses once per level, which overflows small thread stacks well before
// the depth cap).
class ParseMode {
 public:
  explicit ParseMode(std::string_view text) : text_(text), valid_utf8_(ValidUtf8(text)) { st_.reset(); }

  bool Begin(Scanner&, char, std::size_t) { return true; }
  void Open(char, std::size_t depth) {
    if (depth > kSmallLevels) more_counts_.push_back(0);
    Count(depth - 1) = 0;
  }
  void Empty(char kind) {
    if (kind == '{') {
      st_.push_object(0);
    } else {
      st_.push_array(0);
    }
  }
  void Close(char kind, std::size_t depth) {
    const std::size_t n = Count(depth);
    if (kind == '{') {
      st_.push_object(n);
    } else {
      st_.push_array(n);
    }
    if (depth + 1 > kSmallLevels) more_counts_.pop_back();
  }
  void Comma(std::size_t) {}
  void Key(std::size_t start, std::size_t end, bool escaped, std::size_t) {
    st_.push_key(Text(start, end, escaped));
  }
  void String(std::size_t start, std::size_t end, bool escaped) { st_.push_string(Text(start, end, escaped)); }
  bool Number(Scanner& sc, std::size_t start, std::size_t end) {
    if (!PushNumber(st_, text_.substr(start, end - start))) {
      return sc.Fail("number out of range at offset " + std::to_string(start));
    }
    return true;
  }
  void Literal(char first, std::size_t, std::size_t) {
    if (first == 'n') {
      st_.push_null();
    } else {
      st_.push_bool(first == 't');
    }
  }
  void End(std::size_t, std::size_t depth) {
    if (depth > 0) ++Count(depth - 1);
  }

  json::value Release() { return st_.release(); }

 private:
  static constexpr std::size_t kSmallLevels = 32;

  // Values completed so far in the open container at level (0 = outermost).
  std::size_t& Count(std::size_t level) {
    return level < kSmallLevels ? small_counts_[level] : more_counts_[level - kSmallLevels];
  }

  // The text of a string literal: a view into the input when it holds no
  // escape, else decoded into buf_; invalid UTF-8 repaired.
  std::string_view Text(std::size_t start, std::size_t end, bool escaped) {
    std::string_view body = text_.substr(start + 1, end - start - 2);
    if (escaped) {
      buf_.clear();
      Scanner::DecodeString(text_, start, &buf_);
      body = buf_;
    }
    if (!valid_utf8_ && !ValidUtf8(body)) {
      buf_ = ToValidUtf8(body);
      body = buf_;
    }
    return body;
  }

  std::string_view text_;
  bool valid_utf8_;
  json::value_stack st_;
  std::size_t small_counts_[kSmallLevels];
  std::vector<std::size_t> more_counts_;  // past kSmallLevels levels
  std::string buf_;
};

// Collects the members of the top-level object: decoded key and the raw
// span of each value. Anything but an object at the top is refused.
class SpanMode {
 public:
  SpanMode(std::string_view text, std::vector<RawMember>& members) : text_(text), members_(members) {}

  bool Begin(Scanner& sc, char c, std::size_t depth) {
    if (depth == 0) return c == '{' || sc.Fail();
    if (depth == 1) value_start_ = sc.pos();
    return true;
  }
  void Open(char, std::size_t) {}
  void Empty(char) {}
  void Close(char, std::size_t) {}
  void Comma(std::size_t) {}
  void Key(std::size_t start, std::size_t end, bool escaped, std::size_t depth) {
    if (depth != 1) return;
    RawMember m;
    if (escaped) {
      Scanner::DecodeString(text_, start, &m.key);
    } else {
      m.key.assign(text_.substr(start + 1, end - start - 2));
    }
    if (!ValidUtf8(m.key)) m.key = ToValidUtf8(m.key);
    members_.push_back(std::move(m));
  }
  void String(std::size_t, std::size_t, bool) {}
  bool Number(Scanner&, std::size_t, std::size_t) { return true; }
  void Literal(char, std::size_t, std::size_t) {}
  void End(std::size_t end, std::size_t depth) {
    if (depth == 1) members_.back().raw = text_.substr(value_start_, end - value_start_);
  }

 private:
  std::string_view text_;
  std::vector<RawMember>& members_;
  std::size_t value_start_ = 0;
};

// Writes the indented file form as the walk goes: two blanks per level,
// "key": value, [] and {} when empty. Scalars are copied as their bytes.
// Once the output passes limit the walk stops (stopped() tells it from a
// syntax error).
class IndentMode {
 public:
  IndentMode(std::string_view text, std::string& out, std::size_t limit)
      : text_(text), out_(out), limit_(limit) {}

  bool stopped() const { return stopped_; }

  bool Begin(Scanner&, char, std::size_t) {
    stopped_ = out_.size() > limit_;
    return !stopped_;
  }
  void Open(char kind, std::size_t depth) {
    out_ += kind;
    NewLine(depth);
  }
  void Empty(char kind) {
    out_ += kind;
    out_ += kind == '{' ? '}' : ']';
  }
  void Close(char kind, std::size_t depth) {
    NewLine(depth);
    out_ += kind == '{' ? '}' : ']';
  }
  void Comma(std::size_t depth) {
    out_ += ',';
    NewLine(depth);
  }
  void Key(std::size_t start, std::size_t end, bool, std::size_t) {
    Copy(start, end);
    out_ += ": ";
  }
  void String(std::size_t start, std::size_t end, bool) { Copy(start, end); }
  bool Number(Scanner&, std::size_t start, std::size_t end) {
    Copy(start, end);
    return true;
  }
  void Literal(char, std::size_t start, std::size_t end) { Copy(start, end); }
  void End(std::size_t, std::size_t) {}

 private:
  void NewLine(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }
  void Copy(std::size_t start, std::size_t end) { out_.append(text_.data() + start, end - start); }

  std::string_view text_;
  std::string& out_;
  std::size_t limit_;
  bool stopped_ = false;
};

}  // namespace

namespace json_internal {

Result<void> Validate(std::string_view text, int max_depth, std::size_t* blanks) {
  Scanner sc(text, max_depth);
  ValidateMode mode;
  if (!sc.Walk(mode) || !sc.Finish()) return Fail(kJsonSyntax, sc.error());
  if (blanks != nullptr) *blanks = sc.blanks();
  return {};
}

}  // namespace json_internal

Result<json::value> ParseJson(std::string_view text, int max_depth) {
  Scanner sc(text, std::max(max_depth, 0));
  ParseMode mode(text);
  if (!sc.Walk(mode)) return Fail(kJsonSyntax, sc.error());
  json::value v = mode.Release();
  if (!sc.Finish()) {
    DestroyJson(v);  // may be as deep as the cap
    return Fail(kJsonSyntax, sc.error());
  }
  return v;
}

Result<std::vector<RawMember>> ScanObject(std::string_view text, int max_depth) {
  if (max_depth < 1) return Fail(kJsonSyntax, "exceeded max depth at offset 0");
  std::vector<RawMember> members;
  members.reserve(8);
  Scanner sc(text, max_depth);
  SpanMode mode(text, members);
  if (!sc.Walk(mode) || !sc.Finish()) return Fail(kJsonSyntax, sc.error());
  return members;
}

Result<std::vector<RawMember>> ScanLeadingObject(std::string_view text, std::size_t* end, int max_depth) {
  if (max_depth < 1) return Fail(kJsonSyntax, "exceeded max depth at offset 0");
  std::vector<RawMember> members;
  members.reserve(8);
  Scanner sc(text, max_depth);
  SpanMode mode(text, members);
  if (!sc.Walk(mode)) return Fail(kJsonSyntax, sc.error());
  *end = sc.pos();
  return members;
}

Result<std::string> DecodeJsonString(std::string_view literal) {
  Scanner sc(literal, 1);
  sc.SkipWs();
  std::string out;
  if (!sc.String(&out) || !sc.Finish()) return Fail(kJsonSyntax, sc.error());
  if (!ValidUtf8(out)) return ToValidUtf8(out);
  return out;
}

bool ValidJson(std::string_view text, int max_depth) {
  return json_internal::Validate(text, max_depth < 1 ? 1 : max_depth).has_value();
}

Result<std::string> IndentJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2 + 1);
  {
    Scanner sc(text, std::numeric_limits<int>::max());
    IndentMode mode(text, out, 8 * text.size() + 64 * 1024);
    if (sc.Walk(mode) && sc.Finish()) {
      out += '\n';
      return out;
    }
    if (!mode.stopped()) return Fail(kJsonSyntax, sc.error());
  }
  // The layout outgrew the text: deep nesting, whose indented form grows
  // with the square of the depth. Such a text is checked whole before it is
  // laid out, so that one found invalid at its end (a megabyte of '[') is
  // refused without building gigabytes first.
  if (auto ok = json_internal::Validate(text, std::numeric_limits<int>::max()); !ok) {
    return std::unexpected(ok.error());
  }
  out.clear();
  Scanner sc(text, std::numeric_limits<int>::max());
  IndentMode mode(text, out, std::numeric_limits<std::size_t>::max());
  if (!sc.Walk(mode) || !sc.Finish()) return Fail(kJsonSyntax, sc.error());
  out += '\n';
  return out;
}

void DestroyJson(json::value& v) noexcept {
  // Moves the structured children of a container out (a moved-from value is
  // null) and empties it; then the container is flat and dies shallowly.
  std::vector<json::value> pending;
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
    json::value c = std::move(pending.back());
    pending.pop_back();
    take(c);
  }
}

}  // namespace orv::base
