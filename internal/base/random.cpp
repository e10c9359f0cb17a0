#include "internal/base/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace orv::base {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    std::size_t chunk = n - done;
    if (chunk > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      chunk = static_cast<std::size_t>(std::numeric_limits<int>::max());
    }
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      // Without a working generator no key, token or id can be trusted.
      std::fputs("orv: the system random generator failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
  return out;
}

std::string RandomId(std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string raw = RandomBytes(12);
  std::string out;
  out.reserve(prefix.size() + 1 + 24);
  out.append(prefix);
  out.push_back('_');
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orv::base
