// The JSON reader, writer and raw-span scanner: no crash on any input,
// parse -> encode -> parse is stable, and the scanner accepts the objects the
// parser accepts.
#include <boost/json/value.hpp>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto v = base::ParseJson(text);
  auto scanned = base::ScanObject(text);
  if (scanned) {
    // The scanner checks number syntax only; the parser also refuses
    // numbers beyond the double range.
    FUZZ_CHECK(v || v.error().message().find("number out of range") != std::string::npos);
  }
  if (!v) return 0;
  FUZZ_CHECK(!v->is_object() || scanned.has_value());
  if (scanned) {
    for (const auto& m : *scanned) {
      FUZZ_CHECK(m.raw.data() >= text.data() && m.raw.data() + m.raw.size() <= text.data() + size);
      FUZZ_CHECK(base::ParseJson(m.raw).has_value() ||
                 base::ParseJson(m.raw).error().message().find("number out of range") !=
                     std::string::npos);
    }
  }

  // Encoding then reading is stable. One known exception needs a second
  // round: a double negative zero ("-0.0", "-0e0") is written "-0", which
  // reads back as the integer 0, written "0".
  for (const base::JsonMode mode : {base::JsonMode::kHtmlSafe, base::JsonMode::kPlain}) {
    auto once = base::EncodeJson(*v, mode);
    FUZZ_CHECK(once.has_value());
    auto again = base::ParseJson(*once);
    FUZZ_CHECK(again.has_value());
    auto twice = base::EncodeJson(*again, mode);
    FUZZ_CHECK(twice.has_value());
    FUZZ_CHECK(twice->size() <= once->size());
    if (*twice != *once) {
      FUZZ_CHECK(once->find("-0") != std::string::npos);
      auto third = base::ParseJson(*twice);
      FUZZ_CHECK(third.has_value());
      auto thrice = base::EncodeJson(*third, mode);
      FUZZ_CHECK(thrice.has_value() && *thrice == *twice);
    }
    base::DestroyJson(*again);
    FUZZ_CHECK(again->is_null());
  }

  // Compacting keeps the document; indenting gives a document that reads
  // back the same.
  const std::string compact = base::CompactJson(text);
  auto from_compact = base::ParseJson(compact);
  FUZZ_CHECK(from_compact.has_value() && *from_compact == *v);
  if (size < 4096) {
    auto indented = base::IndentJson(text);
    FUZZ_CHECK(indented.has_value());
    auto from_indented = base::ParseJson(*indented);
    FUZZ_CHECK(from_indented.has_value() && *from_indented == *v);
  }
  base::DestroyJson(*v);
  return 0;
}
