/*
 * Tests the chunked decoder and the head parser on literal text, then the whole call against a
 * scripted server on a loopback socket. Each socket test builds a Server, runs the call on the
 * test's own thread and compares the reply. The server listens before its thread starts, so a
 * client can connect at once. Many scripts leave the connection open after the last piece, so the
 * client has to find the end of the reply by itself. The destructor joins the server thread at the
 * end of each scope, which requires the client's socket to be closed by then.
 */
#include "internal/base/ndjson_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/net.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// A one-connection server on 127.0.0.1: reads the request head, writes each
// piece of its reply in its own send, then either closes or holds the
// connection open until the client closes it.
class Server {
 public:
  // The port in addr_ starts as 0, so bind lets the system choose a free one. The thread starts
  // last because Serve uses the listening socket and both settings.
  explicit Server(std::vector<std::string> pieces, bool hold_open = false)
      : pieces_(std::move(pieces)), hold_open_(hold_open) {
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    socklen_t len = sizeof addr_;
    // Writes the chosen port back into addr_, which addr() then hands to the client.
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr_), &len), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down wakes a Serve still blocked in accept, so the join ends even when
  // no client came. It does not touch an accepted connection: a held-open one ends only when the
  // client closes.
  ~Server() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }

 private:
  void Serve() {
    // A failed accept, as after the destructor's shutdown, gives an empty owner and the thread
    // ends.
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    std::string req;
    char buf[4096];
    // The head may arrive in several reads, and the blank line may straddle two of them, so the
    // search runs over everything gathered so far.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    for (const auto& p : pieces_) {
      std::string_view out = p;
      while (!out.empty()) {
        // A send may take only part of the piece; the rest goes round again. Without MSG_NOSIGNAL,
        // a client that stops reading early and closes could end the whole test process with
        // SIGPIPE. With it the send fails and Serve returns.
        const ssize_t n = ::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // Held open: wait for the client to close its side.
    while (hold_open_ && ::recv(c.get(), buf, sizeof buf, 0) > 0) {
    }
  }

  std::vector<std::string> pieces_;
  bool hold_open_;
  // Stays open until the destructor's body has joined the thread, since Serve accepts on it.
  UniqueFd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr_{};
  std::thread thread_;
};

// Sends a fixed request without a body. Its closing blank line is what Serve waits for before it
// replies.
NdjsonReply Call(const Server& s, NdjsonCallOptions o) {
  return NdjsonCall(s.addr(), sizeof(sockaddr_in), "POST /v1/ndjson HTTP/1.1\r\nContent-Length: 0\r\n\r\n", o);
}

// Ends with the blank line, so text appended to it starts at the first size line.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(NdjsonClientTest, DecodesChunkedBodies) {
  struct Case {
    std::string name;
    std::string raw;
    std::size_t cap;
    ChunkedStop stop;
    std::string body;  // or the bad size text
  };
  // 0x100 is 256 bytes, which matches the size line "100" and the cap in the cases below.
  const std::string big(0x100, 'b');
  // The largest size case has 17 hex digits, a 1 and sixteen zeros: 2 to the 64th, one more than
  // 64 bits hold. The cap counts decoded bytes, not the size announced: "ffffff" announces
  // 16,777,215 bytes under a cap of 256, but only "ab" follows, so the stop is kDataOpen and not
  // kTooLarge.
  const Case cases[] = {
      {"one chunk, end", "5\r\nhello\r\n0\r\n\r\n", 0, ChunkedStop::kEnd, "hello"},
      {"sizes in both cases, plus", "A\r\n0123456789\r\n+b\r\nabcdefghijk\r\n0\r\n", 0, ChunkedStop::kEnd,
       "0123456789abcdefghijk"},
      {"upper-case hex", "1F\r\n" + std::string(31, 'x') + "\r\n0\r\n", 0, ChunkedStop::kEnd, std::string(31, 'x')},
      {"extensions and blanks", "3 ; name=\"v\"\r\nabc\r\n2;x\r\nde\r\n0;last\r\n", 0, ChunkedStop::kEnd, "abcde"},
      {"bare LF lines", "3\nabc\n0\n", 0, ChunkedStop::kEnd, "abc"},
      {"trailers ignored", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\njunk", 0, ChunkedStop::kEnd, "abc"},
      {"ends between chunks", "3\r\nabc\r\n", 0, ChunkedStop::kMore, "abc"},
      {"ends without the data's line end", "3\r\nabc", 0, ChunkedStop::kMore, "abc"},
      {"ends inside a size line", "3\r\nabc\r\n1", 0, ChunkedStop::kSizeOpen, "abc"},
      {"ends inside data", "3\r\nabc\r\n9\r\nhal", 0, ChunkedStop::kDataOpen, "abchal"},
      {"negative", "-1\r\n", 0, ChunkedStop::kBadSize, "-1"},
      {"not hex", "g\r\n", 0, ChunkedStop::kBadSize, "g"},
      {"trailing junk", "5zz\r\nhello\r\n", 0, ChunkedStop::kBadSize, "5zz"},
      {"0x prefix", "0x5\r\nhello\r\n", 0, ChunkedStop::kBadSize, "0x5"},
      {"empty size", "\r\nabc", 0, ChunkedStop::kBadSize, ""},
      {"plus alone", "+\r\n", 0, ChunkedStop::kBadSize, "+"},
      {"past 64 bits", "10000000000000000\r\n", 0, ChunkedStop::kBadSize, "10000000000000000"},
      {"at the cap", "100\r\n" + big + "\r\n0\r\n", 0x100, ChunkedStop::kEnd, big},
      {"one past the cap", "100\r\n" + big + "\r\n1\r\nx\r\n", 0x100, ChunkedStop::kTooLarge, ""},
      {"truncation before the cap", "ffffff\r\nab", 0x100, ChunkedStop::kDataOpen, "ab"},
  };
  for (const auto& c : cases) {
    auto got = DecodeChunked(c.raw, c.cap);
    EXPECT_EQ(got.stop, c.stop) << c.name;
    // The last column means the bad size text for kBadSize and the decoded data otherwise. What
    // the body holds after kTooLarge is left unchecked.
    if (c.stop == ChunkedStop::kBadSize) {
      EXPECT_EQ(got.bad_size, c.body) << c.name;
    } else if (c.stop != ChunkedStop::kTooLarge) {
      EXPECT_EQ(got.body, c.body) << c.name;
    }
  }
}

TEST(NdjsonClientTest, ParsesHeads) {
  // Header names and the coding match in either case, and blanks around a list item do not count.
  auto h = ParseHttpHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip , Chunked\r\ncontent-length: 12\r\n");
  EXPECT_EQ(h.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(h.code, 200);
  EXPECT_TRUE(h.chunked);
  EXPECT_EQ(h.content_length, 12u);
  // Two near misses: the word in another header, and a longer coding name that merely begins with
  // it.
  EXPECT_FALSE(ParseHttpHead("HTTP/1.1 200 OK\r\nX-Note: chunked\r\nTransfer-Encoding: chunkedx").chunked);
  // A code needs all three digits, yet the line may end straight after them, as in the 404 case
  // below.
  EXPECT_FALSE(ParseHttpHead("HTTP/1.1 20").code);
  EXPECT_FALSE(ParseHttpHead("HTTP/1.1 2x0 OK").code);
  EXPECT_EQ(ParseHttpHead("HTTP/1.1 404").code, 404);
  EXPECT_FALSE(ParseHttpHead("HTTP/1.1 200 OK\r\nContent-Length: 1x").content_length);
}

// The first-line mode against real sockets: the reply arrives in pieces, and
// the server either closes or holds the connection open after its last piece.
TEST(NdjsonClientTest, ReadsTheFirstLine) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool hold_open;
    NdjsonFault fault;
    std::string body;  // the body returned
    // True when the body ended, by its Content-Length or by the server closing. False when the
    // read stopped at a line feed with the chunked body still open.
    bool complete;
  };
  // 23 bytes with the line feed, which is hexadecimal 17. Split after 5 bytes, the other 18 are
  // hexadecimal 12.
  const std::string line = "{\"id\":\"1\",\"result\":{}}\n";
  // Size 40 announces 64 bytes, more than the 23 of the line, so that chunk is still open when the
  // line feed ends the read. The Content-Length body has no line feed and ends by its count of 4.
  // The first case splits the size "17" itself between two sends.
  const Case cases[] = {
      {"chunk per byte of the size", {kChunkedHead, "1", "7\r\n", line.substr(0, 10), line.substr(10), "\r\n"},
       true, NdjsonFault::kNone, line, false},
      {"line split over chunks, held open", {kChunkedHead, "5\r\n" + line.substr(0, 5) + "\r\n", "12;e=1\r\n" + line.substr(5) + "\r\n"},
       true, NdjsonFault::kNone, line, false},
      {"line feed inside an open chunk", {kChunkedHead + "40\r\n" + line}, true, NdjsonFault::kNone, line, false},
      {"content-length stops the read", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"}, true, NdjsonFault::kNone,
       "abcd", true},
      {"closed mid-chunk", {kChunkedHead + "40\r\n{\"id\""}, false, NdjsonFault::kNone, "{\"id\"", true},
      {"closed inside a size line", {kChunkedHead + "4\r\nabcd\r\n1"}, false, NdjsonFault::kNone, "abcd", true},
      {"bad hex", {kChunkedHead + "zz\r\n"}, true, NdjsonFault::kBadChunked, "", false},
      {"bad status", {"HTTP/1.1 2x0 OK\r\n\r\n"}, true, NdjsonFault::kBadHead, "", false},
      {"closed before a head", {"HTTP/1.1 200 OK\r\n"}, false, NdjsonFault::kNone, "", false},
  };
  for (const auto& c : cases) {
    Server s(c.pieces, c.hold_open);
    NdjsonCallOptions o;
    // Bounds a read that misses its end: with a held-open server it fails as timed out after five
    // seconds.
    o.deadline = std::chrono::steady_clock::now() + 5s;
    o.first_line = true;
    auto r = Call(s, o);
    EXPECT_EQ(r.fault, c.fault) << c.name << ": " << r.sys;
    EXPECT_FALSE(r.timed_out) << c.name;
    if (c.fault == NdjsonFault::kNone) {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.body_complete, c.complete) << c.name;
    }
  }
  {
    // A status other than 200 ends the read at the head.
    Server s({"HTTP/1.1 401 Unauthorized\r\n\r\n"}, true);
    NdjsonCallOptions o;
    o.deadline = std::chrono::steady_clock::now() + 5s;
    o.first_line = true;
    // The server stays connected and the head gives no length, so a client that waited for a body
    // here would run into the deadline.
    auto r = Call(s, o);
    // Must be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(r.head);
    EXPECT_EQ(r.head->code, 401);
  }
}

TEST(NdjsonClientTest, CapsAndTimeouts) {
  // The decoded-body cap of the first-line mode.
  {
    // The first chunk brings the body to 8 bytes, within the cap of 12; the second would make it
    // 16. No line feed comes that could end the read earlier.
    Server s({kChunkedHead + "8\r\n01234567\r\n8\r\n89abcdef\r\n"}, true);
    NdjsonCallOptions o;
    o.deadline = std::chrono::steady_clock::now() + 5s;
    o.first_line = true;
    o.max_body = 12;
    auto r = Call(s, o);
    EXPECT_EQ(r.fault, NdjsonFault::kBadChunked);
    EXPECT_EQ(r.chunked.stop, ChunkedStop::kTooLarge);
  }
  // The read cap: an error, or a silent stop with the bytes up to it.
  const std::string flood = "HTTP/1.1 200 OK\r\n\r\n" + std::string(200'000, 'x');
  {
    Server s({flood}, true);
    NdjsonCallOptions o;
    o.deadline = std::chrono::steady_clock::now() + 5s;
    o.first_line = true;
    // The flood is 19 bytes of head and 200,000 of body without a line feed or a length, so the
    // read cap is what stops it.
    o.max_read = 100'000;
    o.over_read_fails = true;
    EXPECT_EQ(Call(s, o).fault, NdjsonFault::kTooLarge);
  }
  {
    Server s({flood}, true);
    NdjsonCallOptions o;
    o.max_read = 100'000;
    auto r = Call(s, o);
    EXPECT_EQ(r.fault, NdjsonFault::kNone);
    // The cap counts raw bytes, head included: the reply keeps exactly the first 100,000.
    EXPECT_EQ(r.raw, flood.substr(0, 100'000));
  }
  // Read to the end of the stream: everything the server sent.
  {
    // Not held open: the server closes after the last piece, which gives the end of the stream.
    // The blank line after the head is split over two sends.
    Server s({"HTTP/1.1 200 OK\r\n", "\r\nab", "cd"});
    auto r = Call(s, {});
    EXPECT_EQ(r.fault, NdjsonFault::kNone);
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\n\r\nabcd");
  }
  // A server that never ends its line: the per-wait limit, then the whole deadline.
  for (bool whole : {false, true}) {
    // Five of 64 announced bytes arrive, then silence, so neither a line feed nor the end of the
    // body can finish the read.
    Server s({kChunkedHead + "40\r\n{\"id\""}, true);
    NdjsonCallOptions o;
    o.first_line = true;
    if (whole) {
      o.deadline = std::chrono::steady_clock::now() + 200ms;
    } else {
      // No deadline is set in this pass, so the limit on each wait applies.
      o.io_limit = 200ms;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Call(s, o);
    EXPECT_EQ(r.fault, NdjsonFault::kRead) << whole;
    EXPECT_TRUE(r.timed_out) << whole;
    EXPECT_EQ(r.sys, "Connection timed out") << whole;
    // Far above the 200 ms limit, to leave room for a slow machine, yet below the default of 2 s
    // to connect plus 2 s to wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << whole;
  }
  // Nobody listening.
  {
    // Bound but never listening: the port stays taken by this socket, so no other server can
    // answer there and the connection is refused.
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto r = NdjsonCall(reinterpret_cast<sockaddr*>(&a), sizeof a, "x", {});
    EXPECT_EQ(r.fault, NdjsonFault::kConnect);
    EXPECT_EQ(r.sys, "Connection refused");
  }
}

}  // namespace
}  // namespace orv::base
