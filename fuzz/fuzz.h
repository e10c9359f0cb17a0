// Shared pieces of the fuzz targets: an invariant check that stops the run
// with a message (libFuzzer then saves the input), and input splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orv::fuzz {

[[noreturn]] inline void Broken(const char* file, int line, const char* what) {
  std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits input at its first line feed: (before, after). Without one the
// whole input is the second part.
inline std::pair<std::string_view, std::string_view> SplitLine(std::string_view in) {
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {{}, in};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

}  // namespace orv::fuzz

#define FUZZ_CHECK(cond)                                              \
  do {                                                                \
    if (!(cond)) ::orv::fuzz::Broken(__FILE__, __LINE__, #cond);      \
  } while (0)
