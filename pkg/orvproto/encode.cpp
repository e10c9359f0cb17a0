#include "pkg/orvproto/encode.h"

#include <boost/json/value.hpp>

namespace orv::orvproto {

void WriteJson(base::JsonWriter& w, std::string_view s) { w.String(s); }
void WriteJson(base::JsonWriter& w, const std::string& s) { w.String(s); }
void WriteJson(base::JsonWriter& w, const char* s) { w.String(s == nullptr ? "" : s); }
void WriteJson(base::JsonWriter& w, bool b) { w.Bool(b); }
void WriteJson(base::JsonWriter& w, double d) { w.Double(d); }
void WriteJson(base::JsonWriter& w, std::nullptr_t) { w.Null(); }
void WriteJson(base::JsonWriter& w, const RawJSON& raw) { w.Raw(raw.bytes); }
void WriteJson(base::JsonWriter& w, const EncodedJSON& e) { w.Encoded(e.bytes); }
std::size_t JsonSizeHint(const EncodedJSON& e) { return e.bytes.size(); }
void WriteJson(base::JsonWriter& w, const boost::json::value& v) { w.Value(v); }

bool ValidJSON(std::string_view text, int max_depth) {
  // One validator for raw JSON everywhere: the one requests are decoded with.
  return base::ValidJson(text, max_depth);
}

}  // namespace orv::orvproto
