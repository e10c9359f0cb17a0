// Cryptographically secure random bytes (OpenSSL) and constant-time compare.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::base {

// n random bytes; aborts the process if the system generator fails.
std::string RandomBytes(std::size_t n);
// prefix + "_" + 24 lower-case hex digits from 12 random bytes.
std::string RandomId(std::string_view prefix);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orv::base
