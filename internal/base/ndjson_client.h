// The blocking loopback client of the local interface's NDJSON endpoint,
// shared by the command line's daemon client and the desktop's RPC client:
// connect with a deadline, send one request, read the reply's head and body
// (plain, Content-Length or chunked). Judging the reply and the texts shown
// to the user stay with each caller; the rules where they differ are options.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::base {

// Where a chunked decode stopped.
enum class ChunkedStop {
  kEnd,        // the zero-size chunk was read
  kMore,       // the bytes ran out between chunks (nothing left over)
  kSizeOpen,   // the bytes ran out inside a size line
  kDataOpen,   // the bytes ran out inside a chunk's data
  kBadSize,    // a size line that is not hexadecimal (bad_size holds it)
  kTooLarge,   // the decoded body would pass the cap
};

struct Chunked {
  std::string body;  // the data decoded so far (with kDataOpen, the partial chunk too)
  ChunkedStop stop = ChunkedStop::kMore;
  std::string bad_size;
};

// Decodes a chunked body from its first size line. A size is hexadecimal
// with one optional leading '+', at most 64 bits, may carry ";extensions"
// and blanks around it; lines end in CRLF or a bare LF, and the line end
// after a chunk's data may be missing at the end of the bytes. max_body
// caps the decoded size (0: no cap). Trailers after the last chunk are
// ignored.
Chunked DecodeChunked(std::string_view raw, std::size_t max_body = 0);

// A response head (the bytes before the first CRLF CRLF).
struct HttpHead {
  std::string status_line;            // without its line end
  std::optional<int> code;            // the three digits after the first space
  bool chunked = false;               // "chunked" among Transfer-Encoding's codings
  std::optional<std::size_t> content_length;
};
HttpHead ParseHttpHead(std::string_view head);

struct NdjsonCallOptions {
  // With a deadline, the whole exchange (connect, send, read) ends by it;
  // without one, connecting has connect_limit and every wait that makes no
  // progress has io_limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds connect_limit{2000};
  std::chrono::milliseconds io_limit{2000};
  // Bytes read at most. Past it the call fails with kTooLarge when
  // over_read_fails, else it stops reading there and keeps what it has.
  std::size_t max_read = 1 << 20;
  bool over_read_fails = false;
  // Stop reading once the head is in and the body holds its first line
  // feed or ended (a non-200 status stops at the head). Otherwise read to
  // the end of the stream.
  bool first_line = false;
  // The cap of a chunked body decoded in first_line mode (0: none).
  std::size_t max_body = 0;
};

enum class NdjsonFault {
  kNone,
  kConnect,    // no connection (sys holds the system's text)
  kSend,       // the request was not sent whole (sent_any tells if any byte went)
  kRead,       // reading failed or timed out (timed_out tells which)
  kTooLarge,   // more than max_read bytes with over_read_fails
  kBadHead,    // first_line mode: a status line without a three-digit code
  kBadChunked, // first_line mode: the chunked body is malformed (chunked.stop tells how)
};

struct NdjsonReply {
  NdjsonFault fault = NdjsonFault::kNone;
  std::string sys;        // the system's text for kConnect, kSend, kRead
  bool sent_any = false;
  bool timed_out = false;
  bool eof = false;       // the peer closed its side
  std::string raw;        // every byte read
  // first_line mode only: the parsed head, once in, and the body so far
  // (decoded when chunked, cut to Content-Length when given).
  std::optional<HttpHead> head;
  std::string body;
  bool body_complete = false;
  Chunked chunked;
};

// Connects a new socket to addr (the callers give loopback addresses only),
// sends request whole and reads the reply as options say.
NdjsonReply NdjsonCall(const sockaddr* addr, socklen_t len, std::string_view request,
                       const NdjsonCallOptions& options);

}  // namespace orv::base
