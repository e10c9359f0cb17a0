// Compact JSON encoding of wire values: the writer used for every outgoing
// response and relay message ("<", ">" and "&" are written unescaped).
//
// A type is encodable when an overload `void WriteJson(base::JsonWriter&,
// const T&)` is visible: the ones below for scalars and standard containers,
// and one beside each record (found by argument-dependent lookup), which
// writes the record's keys in field order and applies its omission rules.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::orvproto {

// JSON bytes produced elsewhere or kept as received, written verbatim
// (compacted). The bytes must hold one valid JSON value; empty writes null.
struct RawJSON {
  std::string bytes;
};

// JSON the node's own writer produced in plain mode (JsonWriter::Take's
// text: one complete, compact value), spliced without a second look.
struct EncodedJSON {
  std::string bytes;
};
std::size_t JsonSizeHint(const EncodedJSON& e);

// Scalars.
void WriteJson(base::JsonWriter& w, std::string_view s);
void WriteJson(base::JsonWriter& w, const std::string& s);
void WriteJson(base::JsonWriter& w, const char* s);
void WriteJson(base::JsonWriter& w, bool b);
void WriteJson(base::JsonWriter& w, double d);
void WriteJson(base::JsonWriter& w, std::nullptr_t);
void WriteJson(base::JsonWriter& w, const RawJSON& raw);
void WriteJson(base::JsonWriter& w, const EncodedJSON& e);
void WriteJson(base::JsonWriter& w, const boost::json::value& v);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void WriteJson(base::JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Uint(static_cast<uint64_t>(v));
  }
}

// Containers (declared first so they can nest in any order).
template <class T>
void WriteJson(base::JsonWriter& w, const std::vector<T>& list);
template <class T>
void WriteJson(base::JsonWriter& w, const std::optional<T>& v);
template <class T>
void WriteJson(base::JsonWriter& w, const std::map<std::string, T>& m);

template <class T>
concept JsonWritable = requires(base::JsonWriter& w, const T& v) { WriteJson(w, v); };

// A list is written as an array (an empty list as []).
template <class T>
void WriteJson(base::JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteJson(w, item);
  w.EndArray();
}

// An absent optional is written as null.
template <class T>
void WriteJson(base::JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    WriteJson(w, *v);
  } else {
    w.Null();
  }
}

// A free-form map: keys in ascending byte order (std::map's own order).
template <class T>
void WriteJson(base::JsonWriter& w, const std::map<std::string, T>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteJson(w, v);
  }
  w.EndObject();
}

// A value of any encodable type, or none. Copies share the held value. The
// dispatcher returns one of these as a request's result.
class Value {
  // Texts given as pointers or views are held as owned strings.
  template <class T>
  using Stored = std::conditional_t<std::is_same_v<std::decay_t<T>, const char*> ||
                                        std::is_same_v<std::decay_t<T>, char*> ||
                                        std::is_same_v<std::decay_t<T>, std::string_view>,
                                    std::string, std::decay_t<T>>;

 public:
  Value() = default;
  // A result (a value or an error) is never a value itself: leaving it out
  // first keeps the check from asking about itself through the result's own
  // converting constructors.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value> &&
             !std::same_as<std::remove_cvref_t<T>, base::Result<Value>> && JsonWritable<Stored<T>>)
  Value(T&& v)  // NOLINT: implicit on purpose, any encodable value converts
      : held_(std::make_shared<Holder<Stored<T>>>(std::forward<T>(v))) {}

  bool has_value() const { return held_ != nullptr; }
  // About how many bytes the held value encodes to, when its type tells
  // (an overload `std::size_t JsonSizeHint(const T&)` beside it); else 0.
  // Lets a response reserve its buffer once.
  std::size_t SizeHint() const { return held_ ? held_->SizeHint() : 0; }
  // Writes the held value, or null when there is none.
  void Write(base::JsonWriter& w) const {
    if (held_) {
      held_->Write(w);
    } else {
      w.Null();
    }
  }
  // Found only by argument-dependent lookup, so other types never convert.
  friend void WriteJson(base::JsonWriter& w, const Value& v) { v.Write(w); }
  // The held value when it is a T (exact type), else null.
  template <class T>
  const T* Get() const {
    auto* h = dynamic_cast<const Holder<T>*>(held_.get());
    return h ? &h->value : nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Write(base::JsonWriter& w) const = 0;
    virtual std::size_t SizeHint() const = 0;
  };
  template <class T>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    void Write(base::JsonWriter& w) const override { WriteJson(w, value); }
    std::size_t SizeHint() const override {
      if constexpr (requires { JsonSizeHint(value); }) {
        return JsonSizeHint(value);
      } else {
        return 0;
      }
    }
    T value;
  };
  std::shared_ptr<const Base> held_;
};


// The compact JSON form of v with "<", ">" and "&" unescaped and no trailing
// line feed. Fails (base::kJsonEncode) when v holds something JSON cannot
// express, such as a non-finite number.
template <JsonWritable T>
[[nodiscard]] base::Result<std::string> Encode(const T& v) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, v);
  auto out = w.Take();
  if (out) {
    while (!out->empty() && out->back() == '\n') out->pop_back();
  }
  return out;
}

// Whether text is exactly one well-formed JSON value (white space around it
// allowed): base::ValidJson, the scanner requests are decoded with, so that
// an id accepted on the way in is never refused in the answer.
bool ValidJSON(std::string_view text, int max_depth = base::kDefaultMaxDepth);

}  // namespace orv::orvproto
