// Server URL validation: no crash, and the normal form of an accepted URL is
// accepted again and is its own normal form.
#include "fuzz/fuzz.h"
#include "pkg/orvproto/serverurl.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto norm = orvproto::ValidateServerURL(fuzz::AsText(data, size));
  if (!norm) return 0;
  auto again = orvproto::ValidateServerURL(*norm);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *norm);
  return 0;
}
