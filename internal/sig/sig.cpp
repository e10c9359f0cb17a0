/*
 * Serializes a label and its parts into one byte string, each preceded by its length, with every
 * public overload passing through the same template so that equal input gives equal bytes whatever
 * the container.
 */
#include "internal/sig/sig.h"

#include <cstdint>

namespace orv::sig {
namespace {

void AppendLength(std::string& out, std::size_t n) {
  // The prefix holds 32 bits, so a length must fit in them; 258 is written as the bytes 0, 0, 1,
  // 2.
  const auto v = static_cast<uint32_t>(n);
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

template <class Parts>
std::string Build(std::string_view label, const Parts& parts) {
  // Counts four bytes per prefix: "abc" with parts "de" and "" needs 4+3 + 4+2 + 4+0 = 17.
  std::size_t size = 4 + label.size();
  for (const auto& p : parts) size += 4 + std::string_view(p).size();
  std::string out;
  out.reserve(size);
  AppendLength(out, label.size());
  out.append(label);
  for (const auto& p : parts) {
    std::string_view part(p);
    AppendLength(out, part.size());
    out.append(part);
  }
  return out;
}

}  // namespace

std::string Message(std::string_view label, std::span<const std::string_view> parts) {
  return Build(label, parts);
}

std::string Message(std::string_view label, std::initializer_list<std::string_view> parts) {
  return Build(label, parts);
}

std::string Message(std::string_view label, const std::vector<std::string>& parts) {
  return Build(label, parts);
}

}  // namespace orv::sig
