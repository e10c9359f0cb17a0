/*
 * Builds response heads, chunk size lines and WebSocket text frames as strings and does no I/O
 * itself. ResponseHead begins with StatusLine, and AppendTextFrame puts TextFrameHeader before the
 * payload. Header lines are copied unchecked, so callers must pass them well formed.
 */
#include "internal/httpserver/head.h"

#include <cstdint>

#include "internal/base/codec.h"

namespace orv::httpserver {

std::string StatusLine(unsigned version, boost::beast::http::status status) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(static_cast<unsigned>(status));
  out += ' ';
  out += std::string_view(boost::beast::http::obsolete_reason(status));
  out += "\r\n";
  return out;
}

std::string ResponseHead(unsigned version, boost::beast::http::status status, std::string_view fields,
                         std::optional<std::size_t> content_length, bool keep_alive) {
  std::string out = StatusLine(version, status);
  out += fields;
  // A length of 0 still writes the header; nullopt leaves it out.
  if (content_length) {
    out += "Content-Length: ";
    out += std::to_string(*content_length);
    out += "\r\n";
  }
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string ChunkSizeLine(std::size_t n) {
  std::string size;
  // Digits come lowest first, hence the insert at the front: 26 gives a, then 1, so "1a". For 0 no
  // digit is written.
  for (; n > 0; n >>= 4) size.insert(size.begin(), base::kLowerHexDigits[n & 15]);
  size += "\r\n";
  return size;
}

std::string TextFrameHeader(std::size_t n) {
  std::string out;
  out += static_cast<char>(0x81);  // FIN, text
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    // Widened first, since shifting a 32-bit size_t by 56 would be undefined.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff);
  }
  return out;
}

void AppendTextFrame(std::string& out, std::initializer_list<std::string_view> parts) {
  // The length precedes the payload, so the parts are summed first.
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  out += TextFrameHeader(n);
  for (auto p : parts) out.append(p);
}

}  // namespace orv::httpserver
