// Fuzz target of the pairing store's file loaders (devices.json,
// pairings.json). Invariants: no crash; an accepted file encodes and reads
// back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/auth/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto devices = orv::auth::ParseDevices(in)) {
    auto text = orv::auth::EncodeDevices(*devices);
    if (!text) std::abort();
    auto again = orv::auth::ParseDevices(*text);
    if (!again || *again != *devices) std::abort();
  }
  if (auto challenges = orv::auth::ParseChallenges(in)) {
    auto text = orv::auth::EncodeChallenges(*challenges);
    if (!text) std::abort();
    auto again = orv::auth::ParseChallenges(*text);
    if (!again || *again != *challenges) std::abort();
  }
  return 0;
}
