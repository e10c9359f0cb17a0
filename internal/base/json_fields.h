// A record's JSON form written down once: a table of its fields (key, member,
// whether an empty value is left out), walked by the writer and the reader,
// so that a record's keys and their order stand in one place.
//
// A record type R takes part by declaring, in its own namespace:
//   constexpr auto JsonFieldsOf(const R*) { return std::tuple{JsonField("id", &R::ID), ...}; }
//   constexpr std::string_view JsonRecordName(const R*) { return "thing"; }
// (the name is used in the error for a list element that is not an object).
// Member types: std::string, bool, int64_t, std::vector<std::string>, and a
// list of another such record. A member whose JSON form differs from its
// form in memory names a codec: JsonFieldAs<Base64StdText>("key", &R::Bytes).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace orv::base {

// kEmpty: the key is left out when the value is "", false, 0 or an empty
// list; kNullWhenEmpty: such a value is written as null.
enum class Omit { kNever, kEmpty, kNullWhenEmpty };

// Codec (void: the member's own JSON form) is a type with
//   static void Write(JsonWriter&, const T&);
//   static Result<> Read(const boost::json::object&, std::string_view key, T*);
// whose Read leaves *out as it is for an absent or null member.
template <class R, class T, class Codec = void>
struct JsonFieldOf {
  using codec = Codec;
  std::string_view key;
  T R::*member;
  Omit omit = Omit::kNever;
};

template <class R, class T>
constexpr JsonFieldOf<R, T> JsonField(std::string_view key, T R::*member, Omit omit = Omit::kNever) {
  return {key, member, omit};
}

template <class Codec, class R, class T>
constexpr JsonFieldOf<R, T, Codec> JsonFieldAs(std::string_view key, T R::*member,
                                               Omit omit = Omit::kNever) {
  return {key, member, omit};
}

// Bytes held as standard padded Base64 text; reading is strict.
struct Base64StdText {
  static void Write(JsonWriter& w, const std::string& bytes) { w.String(Base64Std(bytes)); }
  static Result<> Read(const boost::json::object& o, std::string_view key, std::string* out) {
    ORV_TRY(v, GetString(o, key));
    if (!v) return {};
    auto b = DecodeBase64Std(*v);
    if (!b) return Fail(b.error().Prefix(key));
    *out = std::move(*b);
    return {};
  }
};

// A time as RFC 3339 text in local time with trimmed nanoseconds; any
// RFC 3339 text reads.
struct RFC3339LocalNanoText {
  static void Write(JsonWriter& w, SysTime t) { w.String(FormatRFC3339LocalNano(t)); }
  static Result<> Read(const boost::json::object& o, std::string_view key, SysTime* out) {
    ORV_TRY(v, GetString(o, key));
    if (!v) return {};
    auto t = ParseRFC3339(*v);
    if (!t) return Fail(t.error().Prefix(key));
    *out = *t;
    return {};
  }
};

template <class R>
concept JsonRecord = requires(const R* r) {
  JsonFieldsOf(r);
  { JsonRecordName(r) } -> std::convertible_to<std::string_view>;
};

template <JsonRecord R>
void WriteFields(JsonWriter& w, const R& r);
template <JsonRecord R>
[[nodiscard]] Result<> ReadFields(const boost::json::object& o, R& r);
template <JsonRecord R>
[[nodiscard]] Result<R> ReadRecord(const boost::json::value& v);

namespace json_fields_detail {

template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

inline void WriteValue(JsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteValue(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteValue(JsonWriter& w, int64_t v) { w.Int(v); }
template <JsonRecord R>
void WriteValue(JsonWriter& w, const R& r) {
  w.BeginObject();
  WriteFields(w, r);
  w.EndObject();
}
template <class T>
void WriteValue(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteValue(w, item);
  w.EndArray();
}

// Absent and null leave *out as it is.
inline Result<> ReadValue(const boost::json::object& o, std::string_view key, std::string* out) {
  ORV_TRY(v, GetString(o, key));
  if (v) *out = std::move(*v);
  return {};
}
inline Result<> ReadValue(const boost::json::object& o, std::string_view key, bool* out) {
  ORV_TRY(v, GetBool(o, key));
  if (v) *out = *v;
  return {};
}
inline Result<> ReadValue(const boost::json::object& o, std::string_view key, int64_t* out) {
  ORV_TRY(v, GetInt(o, key));
  if (v) *out = *v;
  return {};
}
inline Result<> ReadValue(const boost::json::object& o, std::string_view key, std::vector<std::string>* out) {
  ORV_TRY(v, GetStringList(o, key));
  if (v) *out = std::move(*v);
  return {};
}
template <JsonRecord R>
Result<> ReadValue(const boost::json::object& o, std::string_view key, std::vector<R>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  const auto* arr = it->value().if_array();
  if (arr == nullptr) return Fail(Error(kJsonType).Wrap(key));
  std::vector<R> list;
  list.reserve(arr->size());
  for (const auto& item : *arr) {
    ORV_TRY(r, ReadRecord<R>(item));
    list.push_back(std::move(r));
  }
  *out = std::move(list);
  return {};
}

}  // namespace json_fields_detail

// The members of r in table order, without the braces (a caller may add
// members of its own around them).
template <JsonRecord R>
void WriteFields(JsonWriter& w, const R& r) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = r.*(f.member);
              if (f.omit != Omit::kNever && json_fields_detail::Empty(v)) {
                if (f.omit == Omit::kNullWhenEmpty) w.Key(f.key).Null();
                return;
              }
              w.Key(f.key);
              using Codec = typename std::remove_cvref_t<decltype(f)>::codec;
              if constexpr (std::is_void_v<Codec>) {
                json_fields_detail::WriteValue(w, v);
              } else {
                Codec::Write(w, v);
              }
            }(),
            ...);
      },
      JsonFieldsOf(static_cast<const R*>(nullptr)));
}

// r as a JSON object, keys in table order.
template <JsonRecord R>
void WriteRecord(JsonWriter& w, const R& r) {
  json_fields_detail::WriteValue(w, r);
}

// Reads every field of the table from o into r: absent and null members
// leave their field as it is, a member of the wrong type fails (kJsonType
// wrapped with the key), unknown members are ignored.
template <JsonRecord R>
Result<> ReadFields(const boost::json::object& o, R& r) {
  Result<> out;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!out) return;
              using Codec = typename std::remove_cvref_t<decltype(f)>::codec;
              if constexpr (std::is_void_v<Codec>) {
                out = json_fields_detail::ReadValue(o, f.key, &(r.*(f.member)));
              } else {
                out = Codec::Read(o, f.key, &(r.*(f.member)));
              }
            }(),
            ...);
      },
      JsonFieldsOf(static_cast<const R*>(nullptr)));
  return out;
}

// A record from a parsed value, which must be an object.
template <JsonRecord R>
Result<R> ReadRecord(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) {
    std::string what(JsonRecordName(static_cast<const R*>(nullptr)));
    return Fail(Error(kJsonType).Wrap(what + " must be an object"));
  }
  R r;
  ORV_RETURN_IF_ERROR(ReadFields(*o, r));
  return r;
}

// The list of records under key: absent or null is an empty list; anything
// but an array fails (kJsonType wrapped with the key), as does an element
// that is not an object.
template <JsonRecord R>
Result<std::vector<R>> ReadRecordList(const boost::json::object& o, std::string_view key) {
  std::vector<R> out;
  ORV_RETURN_IF_ERROR(json_fields_detail::ReadValue(o, key, &out));
  return out;
}

}  // namespace orv::base
