// The response heads, chunk framing and WebSocket frame headers the servers
// write as bytes of their own, in one place: the error pages and small bodies
// of every server built on this package, the streamed NDJSON answer of the
// interface server, whose head, chunk sizes, answers and last chunk leave in
// one gathered socket write per flush, and the text frames of WebSocket
// messages framed straight into a socket buffer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <ostream>  // used, but not included, by Beast's status header
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace orv::httpserver {

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Ends the data of one chunk, and the body after its last chunk.
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// "HTTP/1.0 " for version 10, else "HTTP/1.1 "; the code, the reason
// phrase and a line end.
std::string StatusLine(unsigned version, boost::beast::http::status status);

// A response head: the status line, the header lines in fields as given
// ("Name: value\r\n" each), "Content-Length" when a length is given,
// "Connection: close" unless keep_alive, and the empty line.
std::string ResponseHead(unsigned version, boost::beast::http::status status, std::string_view fields,
                         std::optional<std::size_t> content_length, bool keep_alive);

// The size line of one chunk of n > 0 bytes: lowercase hex and a line end.
std::string ChunkSizeLine(std::size_t n);

// The header of one unmasked, final text frame of a WebSocket message of n
// bytes, as a server sends it (no extension is ever negotiated): 0x81, then
// the length in 7 bits, or 126 and 16 bits, or 127 and 64 bits, big-endian.
std::string TextFrameHeader(std::size_t n);
// Appends one text frame carrying the parts, in order, as one message.
void AppendTextFrame(std::string& out, std::initializer_list<std::string_view> parts);

}  // namespace orv::httpserver
