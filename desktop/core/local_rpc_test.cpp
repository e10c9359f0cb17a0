/*
 * Runs the local RPC client against a small HTTP server on loopback, comparing the request byte
 * for byte and the replies by their JSON or error text. FakeNode listens on a free port, and a
 * thread of its own takes one connection, reads the request, waits if told to and sends a fixed
 * reply. Each call that needs an answer therefore gets a new FakeNode. The chunk decoder is also
 * tested directly, without a socket, and the last test covers refused connections, slow answers
 * and replies above the read cap.
 */
#include "desktop/core/local_rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/json.h"

namespace orv::desktop {
namespace {

using namespace std::chrono_literals;

std::string Json(const boost::json::value& v) { return *base::EncodeJson(v, base::JsonMode::kPlain); }

// A one-connection node stand-in on 127.0.0.1: reads one request (head and
// Content-Length body), optionally waits, writes the canned reply and closes.
class FakeNode {
 public:
  explicit FakeNode(std::string reply, std::chrono::milliseconds delay = 0ms)
      : reply_(std::move(reply)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind picks a free port, which getsockname reads back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening before the constructor returns lets a client connect at once: the kernel queues
    // the connection even if the thread has not reached accept4.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread keeps this, so the object must stay at its address; the thread member rules out
    // copies, and the declared destructor leaves no implicit move.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down wakes an accept4 that is still waiting, as Linux does, so join can
  // return. The descriptor is closed after join because a number freed earlier could be reused
  // while the thread still passes it to accept4. If a delay is running, join waits it out.
  ~FakeNode() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The request as received (valid after the call returned).
  const std::string& request() const { return request_; }

 private:
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    // Completeness is tested before recv: once the client has sent everything and waits for the
    // answer, another recv would leave both sides waiting.
    for (;;) {
      auto head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto cl = request_.find("Content-Length: ");
        // 16 is the length of the header name with its colon and blank; stoul stops at the CR.
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
        if (request_.size() >= head_end + 4 + want) break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(delay_);
    std::string_view out = reply_;
    while (!out.empty()) {
      // The client may have closed already, after a timeout or at its read cap. MSG_NOSIGNAL gives
      // an error return in place of the SIGPIPE that would end the test process.
      ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  std::string reply_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(LocalRpc, SendsTheExactRequest) {
  FakeNode node("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Keys of params in byte order whatever the insertion order; <>& kept raw.
  boost::json::object params{{"zeta", 1}, {"mode", "relay"}, {"a", boost::json::object{{"y", 1}, {"b", "<&>"}}}};
  auto r = send_local_rpc(node.port(), "tok=", "appserver.set_mode", params);
  ASSERT_TRUE(r) << r.error().message();
  const std::string body =
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"appserver.set_mode\",\"params\":"
      "{\"a\":{\"b\":\"<&>\",\"y\":1},\"mode\":\"relay\",\"zeta\":1}}\n";
  EXPECT_EQ(node.request(), "POST /v1/ndjson HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node.port()) +
                                "\r\nAuthorization: Bearer tok=\r\nOrigin: http://orv.localhost\r\n"
                                "Content-Type: application/x-ndjson\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The relay example's body is 81 bytes with its line feed.
  EXPECT_EQ(local_rpc_body("appserver.set_mode", boost::json::object{{"mode", "relay"}}).size(), 81u);
}

TEST(LocalRpc, JudgesReplies) {
  // This text is 50 bytes long and the chunk sizes below depend on it: 5 and +2d, which is 45, add
  // up to 50, and so does 32 in hex. A change here needs new sizes there.
  const std::string ok_line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"mode\":\"relay\"}}";
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // JSON of the result, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n" + ok_line + "\n", "{\"mode\":\"relay\"}", true},
      {"chunked, extensions, bare LF framing",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip , Chunked\r\n\r\n5;x=y\r\n" + ok_line.substr(0, 5) + "\r\n" +
           "+2d\n" + ok_line.substr(5) + "\n0\r\n\r\n",
       "{\"mode\":\"relay\"}", true},
      {"chunked without final chunk",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n32\r\n" + ok_line + "\r\n", "{\"mode\":\"relay\"}", true},
      {"blank first lines", "HTTP/1.1 200 OK\r\n\r\n\n   \r\n" + ok_line + "\nnot json\n", "{\"mode\":\"relay\"}", true},
      {"null error and result", "HTTP/1.1 200 OK\r\n\r\n{\"error\":null,\"result\":null}", "null", true},
      {"neither", "HTTP/1.1 200 OK\r\n\r\n{\"id\":1}", "{\"ok\":true}", true},
      {"error beats result",
       "HTTP/1.1 200 OK\r\n\r\n{\"result\":1,\"error\":{\"message\":\"no <way>\",\"code\":-32000}}",
       "sidecar RPC error: {\"code\":-32000,\"message\":\"no <way>\"}", false},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n" + ok_line, "sidecar IPC returned non-200 status: HTTP/1.1 200", false},
      {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", "sidecar IPC returned non-200 status: HTTP/1.1 401 Unauthorized", false},
      {"LF LF head", "HTTP/1.1 200 OK\n\n" + ok_line, "malformed HTTP response from sidecar", false},
      {"nothing", "", "malformed HTTP response from sidecar", false},
      {"invalid UTF-8", "HTTP/1.1 200 OK\r\n\r\n\"\xff\"", "sidecar IPC response contained invalid UTF-8", false},
      {"array", "HTTP/1.1 200 OK\r\n\r\n [1,2] \n", "sidecar JSON-RPC reply must be a JSON object, got: [1,2]", false},
      {"string", "HTTP/1.1 200 OK\r\n\r\n\"x\"", "sidecar JSON-RPC reply must be a JSON object, got: \"x\"", false},
      {"empty body", "HTTP/1.1 200 OK\r\n\r\n \n\r\n", "empty JSON-RPC reply from sidecar", false},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "malformed chunked size '-1'", false},
  };
  for (const auto& c : cases) {
    FakeNode node(c.reply);
    auto r = send_local_rpc(node.port(), "t", "m", boost::json::object{});
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(Json(*r), c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // The first line ends inside the object. The parser's own words follow the prefix, so the prefix
  // alone is matched.
  FakeNode bad_json("HTTP/1.1 200 OK\r\n\r\n{\"a\":\n");
  auto r = send_local_rpc(bad_json.port(), "t", "m", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid JSON-RPC reply from sidecar: ")) << r.error().message();
}

TEST(LocalRpc, DecodesChunkedBodies) {
  struct Case {
    std::string body;
    std::string want;
    bool ok;
  };
  // Exactly the cap, 0x100000 bytes: accepted as a single chunk, refused once a second chunk adds
  // one byte.
  const std::string big(kMaxLocalRpcBodyBytes, 'a');
  // 10000000000000000 is 2^64 in hex, one more than 64 bits hold; it must be a bad size and not
  // wrap to 0, which would read as the final chunk. 100001 is one above the cap, yet with three
  // bytes of data it is judged truncated.
  const Case cases[] = {
      {"+1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n", "abcdefghijklmnopqrstuvwxyz", true},
      {"3 ; ext=1\nabc\n2\r\nde", "abcde", true},  // no terminator after the last data: accepted
      {"3\r\nabc\r\n0\r\nTrailer: x\r\n\r\ngarbage", "abc", true},
      {"", "", true},
      {"+\r\n", "malformed chunked size '+'", false},
      {"g\r\n", "malformed chunked size 'g'", false},
      {"\r\nabc", "malformed chunked size ''", false},
      {"10000000000000000\r\n", "malformed chunked size '10000000000000000'", false},
      {"3\r\nabc\r\n5", "malformed chunked response: missing chunk size terminator", false},
      {"5\r\nabc", "truncated chunked response body", false},
      // Truncation is judged before the size cap.
      {"100001\r\nabc", "truncated chunked response body", false},
      {"100000\r\n" + big + "\r\n1\r\na\r\n", "sidecar RPC response exceeded maximum size", false},
      {"1\r\n\xc3\r\n1\r\n\xa9\r\n", "\xc3\xa9", true},  // a character cut by a chunk boundary
      {"1\r\n\xc3\r\n", "sidecar chunked response was not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    auto r = decode_chunked_body(c.body);
    if (c.ok) {
      // Cut to 40 bytes so that a failure does not print a body of 1 MiB.
      ASSERT_TRUE(r) << c.body.substr(0, 40) << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.body.substr(0, 40);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  auto full = decode_chunked_body("100000\r\n" + big + "\r\n0\r\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxLocalRpcBodyBytes);
}

TEST(LocalRpc, TransportFailures) {
  auto zero = send_local_rpc(0, "t", "m", nullptr);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "sidecar port must be non-zero");

  // Declared outside the block because the fake must be destroyed, and its listener closed, before
  // the port is tried again.
  uint16_t closed_port;
  {
    FakeNode gone("");
    closed_port = gone.port();
    // Connect once so the fake's thread ends; its listener closes with it.
    (void)send_local_rpc(closed_port, "t", "m", nullptr);
  }
  auto refused = send_local_rpc(closed_port, "t", "m", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to reach sidecar loopback IPC: "))
      << refused.error().message();

  // A node that takes longer than the per-read limit to answer.
  FakeNode slow("HTTP/1.1 200 OK\r\n\r\n{}", 1500ms);
  const auto t0 = std::chrono::steady_clock::now();
  // The 300 ms limit ends the wait long before the answer at 1'500 ms. If io_timeout were ignored,
  // the default of 2'000 ms would let the answer arrive and the call would succeed.
  auto late = send_local_rpc(slow.port(), "t", "m", nullptr, 300ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with("failed reading sidecar IPC response: ")) << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);

  // An endless reply is read up to the cap only, without an error.
  std::string huge = "HTTP/1.1 200 OK\r\n\r\n{\"result\":7}\n" + std::string(3 << 20, 'x');
  FakeNode flood(huge);
  // About 3 MiB are offered against a cap of 1'056'768 bytes. The call succeeds because the first
  // line is complete JSON and nothing after it is parsed; the filler is ASCII, so the cut cannot
  // split a character and fail the UTF-8 check.
  auto capped = send_local_rpc(flood.port(), "t", "m", nullptr);
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(Json(*capped), "7");
}

}  // namespace
}  // namespace orv::desktop
