#include "internal/httpserver/head.h"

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
  for (; n > 0; n >>= 4) size.insert(size.begin(), base::kLowerHexDigits[n & 15]);
  size += "\r\n";
  return size;
}

}  // namespace orv::httpserver
