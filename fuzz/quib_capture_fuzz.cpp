// The preview inspector's capture path: the strict element reader, the
// sanitiser and the capture-URL decoder. No crash; a record read and
// sanitised is a fixed point of the sanitiser and reads back from its JSON as
// itself; every decoded capture is already sanitised; sanitize_text always
// gives valid UTF-8 within its bound and is idempotent.
#include "desktop/core/quib_element.h"
#include "fuzz/fuzz.h"
#include "internal/base/codec.h"
#include "internal/base/text.h"

using namespace orv;

namespace {

void CheckSanitised(const desktop::QuibCapturedElement& e) {
  FUZZ_CHECK(desktop::sanitize_quib_element(e) == e);
  auto again = desktop::ReadQuibCapturedElement(desktop::ToJson(e));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == e);
  FUZZ_CHECK(e.tailwind_classes.size() <= 32);
  FUZZ_CHECK(e.nimb_mapping.package_name == desktop::kQuibPackageName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  if (auto e = desktop::ReadQuibCapturedElement(in)) CheckSanitised(desktop::sanitize_quib_element(std::move(*e)));
  if (auto e = desktop::parse_quib_capture_url(in)) CheckSanitised(*e);
  if (in.size() <= desktop::kQuibCaptureJsonMaxBytes) {
    if (auto e = desktop::parse_quib_capture_url("orv-quib://capture?d=" + base::Base64URL(in))) CheckSanitised(*e);
  }
  const std::size_t n = size % 80;
  const std::string t = desktop::sanitize_text(in, n);
  FUZZ_CHECK(base::ValidUtf8(t));
  FUZZ_CHECK(base::CodePoints(t) <= n);
  FUZZ_CHECK(desktop::sanitize_text(t, n) == t);
  return 0;
}
