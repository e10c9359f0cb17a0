// Errors as values: a sentinel gives an error its identity, wrapping adds
// detail and keeps the chain so callers can test identity without reading text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orv::base {

// A fixed error identity. Declare once per package:
//   inline const Sentinel kNotFound{"nodestore: not found"};
// and compare by address, never by text.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // The bare sentinel.
  Error(const Sentinel& s) : sentinel_(&s), text_(s.text()) {}  // NOLINT: implicit on purpose
  // A text-only error with no identity (matches no sentinel).
  static Error Text(std::string text) { return Error(nullptr, std::move(text), nullptr); }

  const std::string& message() const { return text_; }
  // The sentinel this error is (not wraps); null for wraps and text errors.
  const Sentinel* sentinel() const { return sentinel_; }
  const Error* cause() const { return cause_.get(); }

  // "<this>: <detail>" keeping this error as the cause.
  Error Wrap(std::string_view detail) const {
    std::string t = text_;
    t += ": ";
    t += detail;
    return Error(nullptr, std::move(t), std::make_shared<Error>(*this));
  }
  // "<prefix>: <this>" keeping this error as the cause, so Is still finds it.
  Error Prefix(std::string_view prefix) const {
    std::string t(prefix);
    t += ": ";
    t += text_;
    return Error(nullptr, std::move(t), std::make_shared<Error>(*this));
  }
  // An arbitrary text that still carries this error as its cause.
  Error WithText(std::string text) const {
    return Error(nullptr, std::move(text), std::make_shared<Error>(*this));
  }

 private:
  Error(const Sentinel* s, std::string text, std::shared_ptr<const Error> cause)
      : sentinel_(s), text_(std::move(text)), cause_(std::move(cause)) {}

  const Sentinel* sentinel_;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// True when err or any error it wraps is the sentinel s.
inline bool Is(const Error& err, const Sentinel& s) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &s) return true;
  }
  return false;
}
// True only when err is the bare sentinel itself (no wrapping).
inline bool IsExactly(const Error& err, const Sentinel& s) { return err.sentinel() == &s; }

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline std::unexpected<Error> Fail(const Sentinel& s, std::string_view detail) {
  return std::unexpected<Error>(Error(s).Wrap(detail));
}
inline std::unexpected<Error> FailText(std::string text) {
  return std::unexpected<Error>(Error::Text(std::move(text)));
}

}  // namespace orv::base

// Evaluates a Result-returning expression; on failure returns its error
// unchanged from the enclosing function (which returns some Result), else
// binds `var` to the value held in a local `var##_result` (which lives to the
// end of the scope, so a lock or guard it holds stays held; `var` may go unused):
//   ORV_TRY(row, store.GetSession(ctx, id));
//   Use(row.title);
#define ORV_TRY(var, ...)                                                        \
  auto var##_result = (__VA_ARGS__);                                             \
  if (!var##_result) return ::orv::base::Fail(std::move(var##_result).error()); \
  [[maybe_unused]] auto& var = *var##_result

// Evaluates a Result expression (of any value type) and returns its error
// unchanged on failure; the value, if any, is dropped.
#define ORV_RETURN_IF_ERROR(...)                                      \
  do {                                                                \
    if (auto orv_check_result_ = (__VA_ARGS__); !orv_check_result_)  \
      return ::orv::base::Fail(std::move(orv_check_result_).error()); \
  } while (0)
