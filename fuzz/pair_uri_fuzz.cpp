// Fuzz target of the pairing URI parser. Invariants: no crash; an accepted
// URI has computable canonical bytes, and rebuilding it with its own
// signature gives a URI that parses back to the same offer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/orvproto/pairuri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto offer = orv::orvproto::ParsePairURI(in);
  if (!offer) return 0;
  if (!orv::orvproto::CanonicalPairSigningBytes(*offer)) std::abort();
  auto uri = orv::orvproto::BuildPairURI({}, *offer);
  if (!uri) std::abort();
  auto again = orv::orvproto::ParsePairURI(*uri);
  if (!again || !(*again == *offer)) std::abort();
  (void)orv::orvproto::VerifyPairURISignature(*offer, 0);
  return 0;
}
