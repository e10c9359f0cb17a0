#include "pkg/orvproto/encode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

namespace orv::orvproto {

void WriteJson(base::JsonWriter& w, std::string_view s) { w.String(s); }
void WriteJson(base::JsonWriter& w, const std::string& s) { w.String(s); }
void WriteJson(base::JsonWriter& w, const char* s) { w.String(s == nullptr ? "" : s); }
void WriteJson(base::JsonWriter& w, bool b) { w.Bool(b); }
void WriteJson(base::JsonWriter& w, double d) { w.Double(d); }
void WriteJson(base::JsonWriter& w, std::nullptr_t) { w.Null(); }
void WriteJson(base::JsonWriter& w, const RawJSON& raw) { w.Raw(raw.bytes); }
void WriteJson(base::JsonWriter& w, const boost::json::value& v) { w.Value(v); }

namespace {

namespace bj = boost::json;

// Accepts every event: the parser's own grammar checks are the validation.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

bool ValidJSON(std::string_view text, int max_depth) {
  bj::parse_options opts;
  opts.max_depth = max_depth > 0 ? static_cast<std::size_t>(max_depth) : 1;
  // Bytes inside strings are passed through as they are, never judged here.
  opts.allow_invalid_utf8 = true;
  bj::basic_parser<NullHandler> p(opts);
  bj::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  return !ec && p.done() && n == text.size();
}

}  // namespace orv::orvproto
