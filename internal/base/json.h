// The node's one JSON writer and its strict JSON reading helpers.
//
// Writing rules: compact; keys in the order written (records) or ascending byte
// order (free-form maps, see WriteValue); U+2028/U+2029 as \u2028/\u2029;
// invalid UTF-8 as \ufffd; controls as \n \r \t or \u00xx (lower-case hex);
// DEL raw; in kHtmlSafe mode < > & as \u003c \u003e \u0026. Integers exactly;
// a non-finite double makes the writer fail (ok() turns false).
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv::base {

inline const Sentinel kJsonEncode{"json: encode"};
inline const Sentinel kJsonSyntax{"json: invalid"};
inline const Sentinel kJsonType{"json: wrong type"};

enum class JsonMode { kHtmlSafe, kPlain };

class JsonWriter {
 public:
  explicit JsonWriter(JsonMode mode = JsonMode::kHtmlSafe);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // Shortest round-trip form ("1", "1.5", "1e-07": the node's number form,
  // see AppendDouble); a non-finite value marks the writer failed.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Splices already-encoded JSON, compacted byte-wise (no re-parse: a stored
  // \u003c stays as it is). Empty raw writes null. The text is validated
  // (invalid JSON marks the writer failed). In kHtmlSafe mode raw < > & and
  // U+2028/U+2029 inside strings become \u escapes, as String writes them, so
  // spliced text is as safe as written text; kPlain keeps every byte except
  // insignificant white space.
  JsonWriter& Raw(std::string_view json);
  // Splices JSON that a JsonWriter in kPlain mode produced (one complete,
  // compact value, as Take returned it) without looking at it again; in
  // kHtmlSafe mode it is spliced as Raw splices. Never give it bytes from
  // outside the node.
  JsonWriter& Encoded(std::string_view json);
  // The standard padded Base64 of bytes as a string, encoded straight into
  // the output (its alphabet needs no escape in either mode): the same bytes
  // as String(Base64Std(bytes)) without the encoding's own copy.
  JsonWriter& Base64(std::string_view bytes);
  // A parsed value; object keys are written in ascending byte order.
  JsonWriter& Value(const boost::json::value& v);

  // Convenience: Key(k) then the value.
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, bool v) { return Key(k).Bool(v); }

  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  // Room for n bytes of output in all, so that a large document grows its
  // buffer once.
  void Reserve(std::size_t n) { out_.reserve(n); }
  // The output, or kJsonEncode when a value could not be encoded.
  [[nodiscard]] Result<std::string> Take();

 private:
  void Sep();
  std::string out_;
  JsonMode mode_;
  bool ok_ = true;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends s as a JSON string literal (quotes included) under the given mode.
void AppendJsonString(std::string& out, std::string_view s, JsonMode mode);

// Encodes a parsed value compactly (object keys sorted by bytes).
[[nodiscard]] Result<std::string> EncodeJson(const boost::json::value& v, JsonMode mode = JsonMode::kHtmlSafe);

// Re-lays compact or loose JSON in the indented file form: two blanks per
// level, "key": value, [] and {} when empty, one final line feed.
[[nodiscard]] Result<std::string> IndentJson(std::string_view json);

// Removes insignificant white space from valid JSON without re-encoding.
std::string CompactJson(std::string_view json);

inline constexpr int kDefaultMaxDepth = 10000;

// Strict parse of exactly one JSON value (surrounding white space allowed).
// Duplicate keys keep the last value. Nesting past max_depth fails with a
// kJsonSyntax wrap, never a stack overflow. max_depth counts containers:
// 1 allows [] but not [[]].
// Decisions: invalid UTF-8 inside strings and keys reads as U+FFFD, one per
// bad byte (text read is always valid UTF-8); an escaped lone surrogate ("\ud800") is refused as
// a syntax error; a number beyond the double range (1e400) is refused, one
// below it reads as zero; doubles are read correctly rounded.
[[nodiscard]] Result<boost::json::value> ParseJson(std::string_view text, int max_depth = kDefaultMaxDepth);

// Empties v (it reads as null afterwards) without recursion: every
// container's children are moved out before the container is destroyed, so
// a value nested to the depth cap can be released on a small thread stack,
// where the plain destructor recurses once per level. Use it where a parsed
// value of outside input may be deep.
void DestroyJson(boost::json::value& v) noexcept;

// One member of a top-level object as received: decoded key and the exact
// bytes of its value.
struct RawMember {
  std::string key;
  std::string_view raw;
};
// Validates text as one JSON object and returns its members in order, each
// value as its raw span inside text (duplicates are all returned, in order).
// Accepts and refuses the same texts as ParseJson (same depth count, the
// top-level object being level one), except that numbers are checked for
// syntax only; keys are decoded with invalid UTF-8 read as U+FFFD.
[[nodiscard]] Result<std::vector<RawMember>> ScanObject(std::string_view text, int max_depth = kDefaultMaxDepth);
// ScanObject of the object that starts text (leading white space allowed),
// whatever follows it: *end receives the offset just past the object, and
// the bytes from there on are not looked at.
[[nodiscard]] Result<std::vector<RawMember>> ScanLeadingObject(std::string_view text, std::size_t* end,
                                                               int max_depth = kDefaultMaxDepth);

// The text of one JSON string literal (quotes included, white space around
// it allowed), read as ParseJson reads strings: escapes decoded, a lone
// surrogate escape refused, invalid UTF-8 as U+FFFD per bad byte. Anything
// else fails with a kJsonSyntax wrap.
[[nodiscard]] Result<std::string> DecodeJsonString(std::string_view literal);

// Whether text is exactly one well-formed JSON value (white space around it
// allowed), by the same scanner as ScanObject: numbers are judged by syntax
// only (1E2147483648 is well-formed), raw bytes inside strings are not judged.
// Every check of JSON text that is passed on as raw bytes uses this one, so
// that text accepted on the way in is never refused on the way out.
bool ValidJson(std::string_view text, int max_depth = kDefaultMaxDepth);

// Strict field readers over a parsed object. Absent and null read as nullopt.
// Wrong types fail with kJsonType wrapped with the key; integers accept only
// integer literals within range (1.0, 1e3 and strings are refused).
[[nodiscard]] Result<std::optional<int64_t>> GetInt(const boost::json::object& o, std::string_view key);
[[nodiscard]] Result<std::optional<std::string>> GetString(const boost::json::object& o, std::string_view key);
[[nodiscard]] Result<std::optional<bool>> GetBool(const boost::json::object& o, std::string_view key);
[[nodiscard]] Result<std::optional<std::vector<std::string>>> GetStringList(const boost::json::object& o,
                                                              std::string_view key);

// The params of a request as an object: absent, blank or null read as {};
// anything but an object fails with a kJsonType wrap.
[[nodiscard]] Result<boost::json::object> ParseParamsObject(std::string_view params);

}  // namespace orv::base
