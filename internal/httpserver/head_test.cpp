/*
 * Pins the exact bytes of HTTP heads, chunk sizes and WebSocket frames at two levels. The first
 * test compares the strings the head builders return. The second runs the response writers as
 * coroutines on an IoCore thread, each over its own loopback connection, while the test thread
 * reads the other end until it closes and compares all that arrived.
 */
#include "internal/httpserver/head.h"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "internal/httpserver/server.h"

namespace orv::httpserver {
namespace {

namespace bhttp = beast::http;
using namespace std::string_literals;

TEST(HeadTest, GoldenBytes) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Expected values with zero bytes need the s suffix or an explicit length: a plain literal
  // converted to std::string would end at its first zero.
  const std::vector<Case> cases = {
      {StatusLine(11, bhttp::status::ok), "HTTP/1.1 200 OK\r\n"},
      {StatusLine(10, bhttp::status::not_found), "HTTP/1.0 404 Not Found\r\n"},
      {StatusLine(11, bhttp::status::request_header_fields_too_large),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // The streamed NDJSON answer: chunked on HTTP/1.1, closed on HTTP/1.0.
      {ResponseHead(11, bhttp::status::ok,
                    "Content-Type: application/x-ndjson\r\nAccess-Control-Allow-Origin: http://localhost\r\n"
                    "Vary: Origin\r\nTransfer-Encoding: chunked\r\n",
                    std::nullopt, true),
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nAccess-Control-Allow-Origin: http://localhost\r\n"
       "Vary: Origin\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {ResponseHead(10, bhttp::status::ok, "Content-Type: application/x-ndjson\r\n", std::nullopt, false),
       "HTTP/1.0 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n"},
      {ResponseHead(11, bhttp::status::no_content, "Vary: Origin\r\n", std::nullopt, true),
       "HTTP/1.1 204 No Content\r\nVary: Origin\r\n\r\n"},
      {ResponseHead(11, bhttp::status::ok, "Content-Type: application/json\r\n", 12, false),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"},
      {ChunkSizeLine(1), "1\r\n"},
      {ChunkSizeLine(15), "f\r\n"},
      {ChunkSizeLine(16), "10\r\n"},
      {ChunkSizeLine(0x4000a), "4000a\r\n"},
      {std::string(kContinue), "HTTP/1.1 100 Continue\r\n\r\n"},
      {std::string(kChunkEnd) + std::string(kLastChunk), "\r\n0\r\n\r\n"},
      // WebSocket text frames: the length in 7, 16 and 64 bits, at each edge.
      {TextFrameHeader(0), std::string("\x81\x00", 2)},
      {TextFrameHeader(125), "\x81\x7d"},
      {TextFrameHeader(126), "\x81\x7e\x00\x7e"s},
      {TextFrameHeader(65535), "\x81\x7e\xff\xff"},
      {TextFrameHeader(65536), "\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
      {TextFrameHeader(0x0102030405ULL), "\x81\x7f\x00\x00\x00\x01\x02\x03\x04\x05"s},
      {[] {
         // Starts non-empty to show that the frame is appended and not assigned. The parts hold 5,
         // 1 and 1 bytes, so one header announces 7.
         std::string out = "x";
         AppendTextFrame(out, {"{\"a\":", "1", "}"});
         return out;
       }(),
       "x\x81\x07{\"a\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// What the writers put on a real socket, byte for byte.
TEST(HeadTest, WritersOnTheWire) {
  struct Case {
    // Taking a Stream picks the plain overloads of the writers, not the TLS ones.
    std::function<net::awaitable<bool>(Stream&)> write;
    std::string want;
  };
  // 102400 bytes is above the 16 KiB limit for copying, so this body takes the gathered write. The
  // letters shift by one at 4096-byte steps, up to two, to help show misplaced data: index 4096
  // gives 4096 % 26 = 14 plus 1, a 'p'.
  std::string large(100 << 10, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26 + (i >> 12) % 3);
  const std::vector<Case> cases = {
      {[](Stream& s) { return WriteText(s, 11, bhttp::status::not_found, "404 page not found", true); },
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {[](Stream& s) {
         return WriteText(s, 10, bhttp::status::unauthorized, "unauthorized", false, "X-Extra: 1\r\n");
       },
       "HTTP/1.0 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "X-Extra: 1\r\nContent-Length: 13\r\nConnection: close\r\n\r\nunauthorized\n"},
      {[](Stream& s) { return WriteEmpty(s, 11, bhttp::status::no_content, true, "Vary: Origin\r\n"); },
       "HTTP/1.1 204 No Content\r\nVary: Origin\r\n\r\n"},
      {[](Stream& s) { return WriteEmpty(s, 11, bhttp::status::accepted, false); },
       "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {[](Stream& s) { return WriteBody(s, 11, bhttp::status::ok, "application/json", "{\"ok\":true}\n", true); },
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n"},
      // A large body leaves from where it is, behind the same head.
      {[&large](Stream& s) { return WriteBody(s, 11, bhttp::status::ok, "application/x-ndjson", large, false, "X-A: 1\r\n"); },
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nX-A: 1\r\nContent-Length: 102400\r\n"
       "Connection: close\r\n\r\n" + large},
  };
  auto core = std::make_shared<IoCore>(1);
  for (const auto& c : cases) {
    // Port 0 lets the system choose a free port, which local_endpoint then reports to the client.
    tcp::acceptor acc(core->context(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    // This context is never run; the client makes blocking calls, which need no loop.
    net::io_context client_ctx;
    tcp::socket client(client_ctx);
    // Connecting before accept works on one thread because the acceptor already listens and the
    // kernel completes the connection into its backlog.
    client.connect(acc.local_endpoint());
    tcp::socket server_side = acc.accept();
    Stream stream(std::move(server_side));
    std::promise<bool> written;
    // The coroutine runs on the core's thread and refers to c, stream and written of this
    // iteration, so the iteration must not end before the coroutine is done with them. Waiting on
    // the future ensures that.
    net::co_spawn(
        stream.get_executor(),
        [&]() -> net::awaitable<void> {
          const bool ok = co_await c.write(stream);
          beast::error_code ec;
          // Ends the sending side so that the client's read sees end of file. The stream stays
          // open until the iteration ends, so without this the read would wait forever. It comes
          // before set_value, after which the test thread may go on and destroy the stream.
          stream.socket().shutdown(tcp::socket::shutdown_send, ec);
          written.set_value(ok);
        },
        [](std::exception_ptr) {});
    // The client reads nothing until the write has finished, so the socket buffers of both ends
    // must hold the whole response, a little over 100 KiB for the largest case.
    EXPECT_TRUE(written.get_future().get());
    std::string got;
    beast::error_code ec;
    // Reads until an error stops it. End of file is the expected one, so ec is not checked; a
    // response cut short shows up in the comparison instead.
    net::read(client, net::dynamic_buffer(got), ec);
    EXPECT_EQ(got, c.want);
  }
  // Stops the loop and joins its thread; the sockets of each case are already destroyed by then.
  core->Stop();
}

}  // namespace
}  // namespace orv::httpserver
