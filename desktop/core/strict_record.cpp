/*
 * Turns raw JSON text into typed field values in two stages. RecordFieldsDynamic checks the whole
 * text and slices it into one span per declared field, by position from an array or by key from an
 * object. The Read functions then parse one span each and refuse a wrong type instead of
 * converting it. Spans are views, so the text they came from has to outlive them.
 */
#include "desktop/core/strict_record.h"

#include <boost/json.hpp>

#include <limits>
#include <utility>

#include "internal/base/text.h"

namespace orv::desktop::record {

namespace json = boost::json;

namespace {

// How a JSON value of the wrong type is named in a reader error.
std::string Describe(const json::value& v) {
  // Scalars are named with their value, arrays and objects by kind alone, which keeps errors about
  // large values short.
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: {
      base::JsonWriter w(base::JsonMode::kPlain);
      w.Double(v.get_double());
      return "floating point `" + w.str() + "`";
    }
    case json::kind::string: return "string " + base::Quote(std::string_view(v.get_string()));
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  // Not reached for the kinds listed above; it gives the function a return on every path.
  return "value";
}

// An integer field within [lo, hi]; `name` is the type as errors name it.
base::Result<int64_t> ReadBoundedInt(std::string_view raw, int64_t lo, int64_t hi, std::string_view name) {
  ORV_TRY(v, ParseRaw(raw));
  if (v.is_int64()) {
    const int64_t n = v.get_int64();
    // Both bounds are inclusive. For -1 read as u32 the error is "invalid value: integer `-1`,
    // expected u32".
    if (n < lo || n > hi) {
      return base::FailText("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
    }
    return n;
  }
  // The parser uses this kind only for integers above the int64 maximum, such as
  // 9223372036854775808. Both callers' ranges end far below that, so no comparison is needed.
  if (v.is_uint64()) {
    return base::FailText("invalid value: integer `" + std::to_string(v.get_uint64()) + "`, expected " +
                          std::string(name));
  }
  if (v.is_double()) {
    // The number as it was sent: 1.0 names itself, not its reading.
    return base::FailText("invalid type: floating point `" + std::string(base::TrimSpace(raw)) + "`, expected " +
                          std::string(name));
  }
  return base::FailText(InvalidType(v, name));
}

}  // namespace

base::Result<json::value> ParseRaw(std::string_view raw) {
  auto v = base::ParseJson(raw);
  if (!v) return base::Fail(v.error());
  return std::move(*v);
}

std::string MissingField(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string DuplicateField(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// For the value true and expected "i32" this gives "invalid type: boolean `true`, expected i32".
std::string InvalidType(const json::value& v, std::string_view expected) {
  return "invalid type: " + Describe(v) + ", expected " + std::string(expected);
}

// Splits in one pass at the commas that lie outside strings and nested values, without parsing the
// elements. Blanks around an element stay in its span: [1, [2,3], "a,b"] gives three spans, the
// second being " [2,3]" with its leading space.
std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> out;
  std::size_t start = i;
  int depth = 0;
  bool in_string = false;
  // Tells an empty array from one with a single element: for [ ] it stays false and no span is
  // added.
  bool any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      any = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      any = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Tested before the array's own end, so a ] closes a nested value while depth is above 0.
      // Bracket kinds are not matched up, since the text is already known to be valid.
      --depth;
    } else if (c == ']' && depth == 0) {
      if (any) out.push_back(text.substr(start, i - start));
      return out;
    } else if (c == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (!blank(c)) {
      any = true;
    }
  }
  // Valid JSON returns at its closing bracket, so only text without one gets here.
  return out;
}

base::Result<std::vector<std::string_view>> RecordFieldsDynamic(std::string_view json_text,
                                                                const std::string_view* keys, std::size_t n,
                                                                std::size_t optional, std::string_view record) {
  // Comes first because ArrayElements relies on valid text. The second parse serves to get an
  // error message, and the fixed text covers a parser that accepts what the check refused.
  if (!base::ValidJson(json_text)) {
    auto parsed = base::ParseJson(json_text);
    if (!parsed) return base::Fail(parsed.error());
    return base::FailText("invalid JSON");
  }
  if (auto elements = ArrayElements(json_text)) {
    // Position alone assigns the fields here, so `optional` plays no part: three elements for a
    // record of four fail with "invalid length 3".
    if (elements->size() != n) {
      return base::FailText("invalid length " + std::to_string(elements->size()) + ", expected struct " +
                            std::string(record) + " with " + std::to_string(n) + " elements");
    }
    return std::move(*elements);
  }
  auto members = base::ScanObject(json_text);
  // The text is valid and not an array, so a failed scan points to a scalar. It is parsed only to
  // name it in the error.
  if (!members) {
    ORV_TRY(v, ParseRaw(json_text));
    return base::FailText(InvalidType(v, "struct " + std::string(record)));
  }
  std::vector<std::string_view> raw(n);
  std::vector<bool> seen(n);
  // Walks the members in text order and before the check for missing keys. With keys a and b,
  // {"a":1,"a":2} therefore fails on the duplicate a, not on the missing b.
  for (const auto& m : *members) {
    for (std::size_t i = 0; i < n; ++i) {
      if (m.key != keys[i]) continue;
      if (seen[i]) return base::FailText(DuplicateField(keys[i]));
      seen[i] = true;
      raw[i] = m.raw;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // An `optional` equal to n matches no index, which makes every field required. The first
    // missing key in declared order is the one reported.
    if (!seen[i] && i != optional) return base::FailText(MissingField(keys[i]));
  }
  return raw;
}

base::Result<int32_t> ReadInt32(std::string_view raw) {
  // The bounds are the target type's own limits, so the narrowing cast below cannot change the
  // value.
  ORV_TRY(n, ReadBoundedInt(raw, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32"));
  return static_cast<int32_t>(n);
}

base::Result<uint32_t> ReadUint32(std::string_view raw) {
  ORV_TRY(n, ReadBoundedInt(raw, 0, std::numeric_limits<uint32_t>::max(), "u32"));
  return static_cast<uint32_t>(n);
}

base::Result<std::string> ReadString(std::string_view raw) {
  ORV_TRY(v, ParseRaw(raw));
  if (!v.is_string()) return base::FailText(InvalidType(v, "a string"));
  // The result owns its text with escapes decoded, unlike the raw span, which still has its
  // quotes.
  return std::string(v.get_string());
}

base::Result<std::optional<std::string>> ReadOptionalString(std::string_view raw) {
  ORV_TRY(v, ParseRaw(raw));
  // null is a success holding an empty optional, distinct from the error that other non-strings
  // give.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return base::FailText(InvalidType(v, "a string"));
  return std::optional<std::string>(std::string(v.get_string()));
}

base::Result<std::vector<std::string>> ReadStringList(std::string_view raw) {
  ORV_TRY(v, ParseRaw(raw));
  if (!v.is_array()) return base::FailText(InvalidType(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    // One wrong element refuses the whole list, and the error names that element: ["a",1] gives
    // "invalid type: integer `1`, expected a string". An empty array gives an empty list.
    if (!e.is_string()) return base::FailText(InvalidType(e, "a string"));
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace orv::desktop::record
