// The JSON writer: string escaping under the two modes, JsonWriter, the
// encoding of parsed values, the float text layout, and the compaction of
// raw JSON that is spliced into the output.
#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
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

// Byte classes for string escaping: 0 = written as is, 1 = needs work
// (escape or UTF-8 check). One table per mode.
struct EscapeTables {
  // Both arrays are indexed by the unsigned byte value, so a char must be cast before the lookup,
  // as a signed char of 0x80 or above would give a negative index.
  bool plain[256];
  bool html[256];
  constexpr EscapeTables() : plain(), html() {
    for (int c = 0; c < 256; ++c) {
      // Bytes from 0x80 up are marked although they may be written unchanged, because the slow
      // path has to decode them first to tell valid UTF-8 from stray bytes.
      const bool special = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      plain[c] = special;
      html[c] = special || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr EscapeTables kEscape;

// True when any of the eight bytes needs escaping or a UTF-8 check in a
// written string.
inline bool HasEscapeSpecial(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // A set high bit means a non-ASCII byte, which AppendJsonString must decode. This word test has
  // to flag at least what the table for the same mode flags, since a word that passes is skipped
  // without a table lookup.
  if (w & kHighs) return true;
  if (HasStringSpecial(w)) return true;
  if (!html) return false;
  // XOR with a repeated character turns matching bytes into zero, and the subtraction then borrows
  // into the high bit of a zero byte. The result is non-zero exactly when some byte matched, which
  // is all the caller asks.
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return (zero_byte(w ^ (kOnes * '<')) | zero_byte(w ^ (kOnes * '>')) | zero_byte(w ^ (kOnes * '&'))) != 0;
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
    // 0xE2 is the lead byte of U+2028 and U+2029 but also of other characters. A hit on one of
    // those, such as the euro sign (E2 82 AC), only costs a pass through CompactInto, which copies
    // it unchanged.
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
  // Quotes alone drive this flag, so the input must already be valid JSON. Outside strings only
  // white space is dropped, and valid JSON cannot hold < > & there.
  bool in_string = false;
  std::size_t i = 0;
  const std::size_t n = src.size();
  while (i < n) {
    const char c = src[i];
    if (!in_string) {
      if (IsBlank(c)) {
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
    // Finds the longest run that can be copied in one append; the byte that stops it is handled
    // below.
    while (j < n) {
      const char d = src[j];
      if (d == '"' || d == '\\') break;
      if (html && (d == '<' || d == '>' || d == '&' || d == '\xE2')) break;
      ++j;
    }
    out.append(src.data() + i, j - i);
    i = j;
    // The text ended inside a string, so there is no stopping byte to look at.
    if (i >= n) break;
    const char d = src[i];
    if (d == '"') {
      in_string = false;
      out += d;
      ++i;
    } else if (d == '\\') {
      // The backslash and the byte after it go out together, so an escaped quote does not end the
      // string. The min keeps the copy inside src when the backslash is the last byte.
      out.append(src.data() + i, std::min<std::size_t>(2, n - i));
      i += 2;
    } else if (d == '\xE2') {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. For another character only the lead byte is
      // copied here, and its remaining bytes join the next run.
      if (i + 2 < n && src[i + 1] == '\x80' && (src[i + 2] == '\xA8' || src[i + 2] == '\xA9')) {
        out += src[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out += d;
        ++i;
      }
    } else {
      out += "\\u00";
      out += kLowerHexDigits[static_cast<unsigned char>(d) >> 4];
      out += kLowerHexDigits[static_cast<unsigned char>(d) & 0xF];
      ++i;
    }
  }
}

// The node's number text: shortest digits that read back the same; plain
// notation for 1e-6 <= |v| < 1e21, else exponent form with the exponent's
// leading zero dropped (1e-7, 1e+21). Stored files and replies keep this one
// form, so equal values always write equal bytes.
void AppendDouble(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, although it is below 1e-6, so that it prints as 0.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Shortest digits come from the scientific form; the plain form is laid
  // out from them (to_chars' own fixed form prints every digit of large
  // values: 12345678901234567168 where the shortest form is 12345678901234567000).
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (exp) {
    // to_chars writes at least two exponent digits, so 1e-7 arrives as 1e-07 and the last digit
    // moves over the zero. Exponents such as -10 do not match, and positive ones start at 21 here,
    // so they have no leading zero.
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
  // Collects the digits without sign or point. The shortest form of a double has at most 17 of
  // them, so they fit.
  char digits[24];
  std::size_t nd = 0;
  for (; i < n && buf[i] != 'e'; ++i) {
    if (buf[i] != '.') digits[nd++] = buf[i];
  }
  int e10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(buf + i + 1 + (buf[i + 1] == '+' ? 1 : 0), buf + n, e10);
  const int point = e10 + 1;  // digits before the decimal point
  // Three layouts follow from point. 0.00123 is 1.23e-03, so point is -2 and two zeros go before
  // 123. 1500 is 1.5e+03, so point is 4 and 15 is padded with two zeros. 12.5 is 1.25e+01, so
  // point is 2 and splits 125 after the 12.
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

// The longest 64-bit values take 20 characters, sign included, so the buffer cannot run out and
// the result needs no check.
template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonMode mode) {
  const bool* table = mode == JsonMode::kHtmlSafe ? kEscape.html : kEscape.plain;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  const bool html = mode == JsonMode::kHtmlSafe;
  while (i < n) {
    // Skips eight clean bytes at once. When the word holds something special, the code below
    // handles one character and the next pass tries a full word again.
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
      // A valid character starting at 0x80 or above takes at least two bytes, so a length of one
      // can only mean an invalid one.
      if (len == 1) {  // invalid byte
        out.append(s.data() + start, i - start);
        out += "\\ufffd";
        ++i;
        start = i;
      } else if (c == 0x2028 || c == 0x2029) {
        out.append(s.data() + start, i - start);
        out += c == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    // The pending run has to go out before the escape, or the bytes would change order.
    out.append(s.data() + start, i - start);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kLowerHexDigits[b >> 4];
        out += kLowerHexDigits[b & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

// first_ holds one flag per open container, true until that container gets its first element. An
// empty first_ therefore means the top level.
JsonWriter::JsonWriter(JsonMode mode) : mode_(mode) {
  out_.reserve(256);
  first_.reserve(8);
}

// Runs before every key and value and decides on the comma. A value right after its key takes
// none, since Key already went through here for the pair. Misuse only clears ok_, which no method
// here sets again, so calls can be chained and the error surfaces in Take.
void JsonWriter::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) {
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
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // Nothing is open, or a key still waits for its value. Nothing is written or popped, and Take
  // will fail.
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
  // This test must come before Sep, which clears after_key_ and would hide a key that follows
  // another key.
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
  // JSON has no form for NaN or infinity. The null keeps the text well formed, but Take still
  // reports the failure.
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

// Splices JSON text in as one value. Empty input counts as null without an error, while invalid
// input also writes null but makes Take fail.
JsonWriter& JsonWriter::Raw(std::string_view raw) {
  Sep();
  if (raw.empty()) {
    out_ += "null";
    return *this;
  }
  std::size_t blanks = 0;
  if (!json_internal::Validate(raw, std::numeric_limits<int>::max(), &blanks)) {
    ok_ = false;
    out_ += "null";
    return *this;
  }
  const bool html = mode_ == JsonMode::kHtmlSafe;
  if (blanks == 0 && (!html || !HasHtmlSpecial(raw))) {
    out_.append(raw);  // already compact and safe: the common case
  } else {
    CompactInto(out_, raw, html);
  }
  return *this;
}

// In the plain mode non-empty text is appended unchecked, so the caller must pass one complete,
// valid JSON value. The HTML-safe mode goes through Raw, which validates and escapes it.
JsonWriter& JsonWriter::Encoded(std::string_view json) {
  if (mode_ == JsonMode::kHtmlSafe || json.empty()) return Raw(json);
  Sep();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::Base64(std::string_view bytes) {
  Sep();
  out_.reserve(out_.size() + Base64StdLen(bytes.size()) + 2);
  // The quotes are written directly because no character of the standard Base64 alphabet needs
  // escaping in either mode.
  out_ += '"';
  AppendBase64Std(out_, bytes);
  out_ += '"';
  return *this;
}

// Writes a parsed value with object members sorted by key, so member order in the input does not
// affect the output: {"b":1,"a":[2]} gives {"a":[2],"b":1}. The frames point into root, which must
// not change during the call.
JsonWriter& JsonWriter::Value(const json::value& root) {
  // Iterative so that nesting depth never reaches the call stack.
  struct Frame {
    const json::array* arr = nullptr;
    std::vector<const json::key_value_pair*> members;  // sorted by key bytes
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  const json::value* v = &root;
  while (true) {
    // A non-null v is a value still to be written. Once it is written, or its container opened, v
    // is cleared and the loop goes on with the innermost open container.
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
        // next moves on before the child is visited, because a nested container pushes a frame and
        // may reallocate the stack, which leaves top dangling.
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
  // Catches every recorded misuse, plus containers left open and a key without a value. On success
  // the buffer is moved out, so the writer is finished.
  if (!ok_ || !first_.empty() || after_key_) return Fail(kJsonEncode);
  return std::move(out_);
}

// Value closes every container it opens, so a non-finite double is what can make this fail.
Result<std::string> EncodeJson(const json::value& v, JsonMode mode) {
  JsonWriter w(mode);
  w.Value(v);
  return w.Take();
}

// Does not validate, so text must be valid JSON already. Nothing is escaped here, so the result is
// never longer than the input and one reserve is enough.
std::string CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  CompactInto(out, text, false);
  return out;
}

}  // namespace orv::base
