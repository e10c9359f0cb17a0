#include "internal/base/random.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/base/codec.h"
#include "internal/base/crypto_box.h"

namespace orv::base {

std::string RandomBytes(std::size_t n) {
  auto out = SecureRandom(n);
  if (!out) {
    // Without a working generator no key, token or id can be trusted.
    std::fputs("orv: the system random generator failed\n", stderr);
    std::abort();
  }
  return std::move(*out);
}

std::string RandomId(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1 + 24);
  out.append(prefix);
  out.push_back('_');
  out += Hex(RandomBytes(12));
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return ConstantTimeEqualBytes(a.data(), b.data(), a.size());
}

}  // namespace orv::base
