// Strict field readers over parsed JSON objects, and the reading of a
// request's params as an object.
#include <boost/json.hpp>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orv::base {
namespace json = boost::json;

namespace {

// The result converts to a failed Result of whichever getter returns it; GetInt on "count" holding
// 1.5 yields the detail "count: want an integer".
std::unexpected<Error> WrongType(std::string_view key, std::string_view want) {
  std::string detail(key);
  detail += ": want ";
  detail += want;
  return Fail(kJsonType, detail);
}

}  // namespace

// An absent key and an explicit null both give an empty optional, which lets ReadValue leave the
// field's default in place; only a present value of another type is an error.
Result<std::optional<int64_t>> GetInt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (v->is_int64()) return std::optional<int64_t>(v->get_int64());
  // PushNumber stores uint64 only when int64 cannot hold the literal, so 9223372036854775808 lands
  // here and is reported as a range problem.
  if (v->is_uint64()) return WrongType(key, "an integer in range");
  // PushNumber makes a double of any literal with a point or exponent, so 1.0 and 1e3 are refused
  // although whole, as are integers too large for uint64.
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
  // Stays distinct from [], which yields an engaged, empty vector.
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return WrongType(key, "a list of strings");
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    // A null element fails the whole list, unlike a null in place of the list.
    if (!e.is_string()) return WrongType(key, "a list of strings");
    out.emplace_back(e.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<json::object> ParseParamsObject(std::string_view params) {
  std::string_view trimmed = TrimSpace(params);
  // Blank params count as {}; ParseJson would reject empty text as an unexpected end of input.
  if (trimmed.empty()) return json::object{};
  // Offsets in syntax errors count from the trimmed text, not from params.
  auto v = ParseJson(trimmed);
  if (!v) return Fail(v.error());
  if (v->is_null()) return json::object{};
  if (!v->is_object()) return Fail(kJsonType, "params must be an object");
  return std::move(v->as_object());
}

}  // namespace orv::base
