// RFC 3339 times, Base64 (both alphabets) and hex: no crash; what decodes
// encodes back to a text that decodes to the same bytes or time.
#include <chrono>

#include "fuzz/fuzz.h"
#include "internal/base/codec.h"
#include "internal/base/timefmt.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  if (auto t = base::ParseRFC3339(text)) {
    const std::string utc = base::FormatRFC3339UTC(*t);
    // Years past 9999 have no four-digit form; those need not read back.
    // Neither do the first instants the clock holds, whose floor lies before
    // them.
    if (utc.size() == 20 && utc > "1678") {
      auto back = base::ParseRFC3339(utc);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(*back == std::chrono::floor<std::chrono::seconds>(*t));
    }
  }
  if (auto b = base::DecodeBase64Std(text)) {
    auto back = base::DecodeBase64Std(base::Base64Std(*b));
    FUZZ_CHECK(back.has_value() && *back == *b);
  }
  if (auto b = base::DecodeBase64URL(text)) {
    auto back = base::DecodeBase64URL(base::Base64URL(*b));
    FUZZ_CHECK(back.has_value() && *back == *b);
  }
  if (auto b = base::DecodeBase64Any(text)) {
    FUZZ_CHECK(base::DecodeBase64Any(base::Base64Std(*b)).value_or("") == *b);
  }
  if (auto b = base::DecodeHex(text)) {
    FUZZ_CHECK(b->size() * 2 == size);
    auto back = base::DecodeHex(base::Hex(*b));
    FUZZ_CHECK(back.has_value() && *back == *b);
  }
  return 0;
}
