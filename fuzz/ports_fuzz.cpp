// The parsers of lsof, ss and netstat listings: no crash, and what they find
// is a set of valid ports in ascending order. The first byte picks the tool.
#include "fuzz/fuzz.h"
#include "internal/tunnel/discover.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kTools[] = {"lsof", "ss", "netstat"};
  const std::string_view tool = kTools[data[0] % 3];
  auto ports = tunnel::ParseListeners(tool, fuzz::AsText(data + 1, size - 1));
  FUZZ_CHECK(ports.has_value());
  for (std::size_t i = 0; i < ports->size(); ++i) {
    FUZZ_CHECK((*ports)[i] >= 1 && (*ports)[i] <= 65535);
    FUZZ_CHECK(i == 0 || (*ports)[i - 1] < (*ports)[i]);
  }
  return 0;
}
