#include "internal/httpserver/websocket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

namespace orv::httpserver {
namespace {

namespace websocket = beast::websocket;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A client frame: final, masked, payload under 126 bytes.
std::string ClientFrame(std::string_view payload, uint8_t op = 0x1) {
  const uint8_t mask[4] = {9, 8, 7, 6};
  std::string out;
  out += static_cast<char>(0x80 | op);
  out += static_cast<char>(0x80 | payload.size());
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

std::string UpgradeRequest() {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A message larger than the stream copies: its own buffer is written.
std::string LargeMessage() {
  std::string m(100 << 10, '\0');
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>('a' + (i * 31 + (i >> 10)) % 26);
  return m;
}

// What a server built on WebSocket does with each connection: echo every
// message as "echo:<message>", then, when asked with "big", send a message
// of big_bytes, far larger than the socket buffers; asked with "mixed",
// queue a small message, a large one given whole, a message of the
// WebSocket layer and another small one; records how the connection ended.
struct EchoServer {
  std::shared_ptr<IoCore> core = std::make_shared<IoCore>(1);
  std::unique_ptr<Server> server;
  std::chrono::milliseconds write_timeout{0};
  std::size_t big_bytes = 64 << 20;
  std::promise<beast::error_code> ended;
  // The bodies sent for "shared", handed to the test's thread.
  std::promise<std::vector<std::weak_ptr<const std::string>>> shared_sent;

  EchoServer() {
    server = std::make_unique<Server>(core, Limits{}, [this](Exchange& x) -> net::awaitable<void> {
      auto ws = TakeWebSocket(x);
      x.conn.on_shutdown = [&ws] { CloseSocket(ws); };
      ws.next_layer().SetWriteTimeout(write_timeout);
      if (!co_await Accept(ws, x)) co_return;
      beast::flat_buffer buf;
      beast::error_code end;
      for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, kTuple);
        (void)n;
        if (ec) {
          end = ec;
          break;
        }
        const std::string msg = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (msg == "big") {
          ws.next_layer().AppendText({std::string(big_bytes, 'b')});
          ws.next_layer().Flush();
          Signal idle(ws.get_executor());
          ws.next_layer().OnIdle([&idle] { idle.Notify(); });
          while (ws.next_layer().Busy()) co_await idle.Wait();
          ws.next_layer().OnIdle(nullptr);
          end = ws.next_layer().Failed();
          break;
        }
        if (msg == "mixed") {
          ws.next_layer().AppendText({"a"});
          ws.next_layer().AppendTextMessage(LargeMessage());
        }
        if (msg == "shared") {
          auto small = std::make_shared<const std::string>(kSharedBodyMin - 1, 's');
          auto large = std::make_shared<const std::string>(LargeMessage().substr(0, 4 * kSharedBodyMin));
          shared_sent.set_value({small, large});
          ws.next_layer().AppendSharedText("<", std::move(small), ">");
          ws.next_layer().AppendSharedText("[", std::move(large), "]");
        }
        auto [wec, wn] = co_await ws.async_write(net::buffer("echo:" + msg), kTuple);
        if (msg == "mixed") {
          ws.next_layer().AppendText({"z"});
          ws.next_layer().Flush();
        }
        (void)wn;
        if (wec) {
          end = wec;
          break;
        }
      }
      CloseSocket(ws);
      x.conn.on_shutdown = nullptr;
      ended.set_value(end);
    });
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    server->Serve();
  }
  ~EchoServer() {
    server->Shutdown(std::chrono::seconds(2));
    server.reset();
    core->Stop();
  }
};

// A blocking client on a raw socket, reading what the server sends.
struct RawClient {
  net::io_context ioc;
  tcp::socket sock{ioc};
  std::string got;

  // receive_buffer > 0 fixes the socket's receive buffer (before connecting,
  // so the window never grows past it).
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    sock.open(tcp::v4());
    if (receive_buffer > 0) {
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ::timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(const std::string& bytes) { net::write(sock, net::buffer(bytes)); }
  // Reads until want appears; false at the end of the stream or time-out.
  bool ReadUntil(std::string_view want) {
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The upgrade request and the first frames in one socket write: the frames
// the HTTP layer read past the head are answered in order, then the
// connection goes on reading from the socket.
TEST(WebSocketTest, FramesInTheUpgradePacketAreKept) {
  EchoServer s;
  RawClient c(s.server->Port());
  c.Send(UpgradeRequest() + ClientFrame("one") + ClientFrame("two"));
  ASSERT_TRUE(c.ReadUntil("echo:two")) << c.got;
  EXPECT_TRUE(c.got.starts_with("HTTP/1.1 101")) << c.got;
  // The server's frames exactly: unmasked text frames, nothing between.
  const auto head_end = c.got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(c.got.substr(head_end + 4), "\x81\x08" "echo:one" "\x81\x08" "echo:two");
  c.Send(ClientFrame("three"));
  EXPECT_TRUE(c.ReadUntil("echo:three")) << c.got;
}

// Frames appended, a large message moved in whole and frames of the
// WebSocket layer leave in the order they were queued, byte for byte.
TEST(WebSocketTest, LargeMessageKeepsItsPlaceAmongFrames) {
  EchoServer s;
  RawClient c(s.server->Port());
  c.Send(UpgradeRequest() + ClientFrame("mixed") + ClientFrame("after"));
  ASSERT_TRUE(c.ReadUntil("echo:after")) << c.got.size();
  const auto head_end = c.got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string want = "\x81\x01" "a" + TextFrameHeader(100 << 10) + LargeMessage() + "\x81\x0a" "echo:mixed" +
                           "\x81\x01" "z" "\x81\x0a" "echo:after";
  EXPECT_TRUE(c.got.substr(head_end + 4) == want);
}

// A body shared with other connections goes out as the same bytes a copy
// would make, and the stream lets go of it once it is written.
TEST(WebSocketTest, SharedBodiesAreWrittenAsIsAndLetGo) {
  EchoServer s;
  RawClient c(s.server->Port());
  c.Send(UpgradeRequest() + ClientFrame("shared"));
  ASSERT_TRUE(c.ReadUntil("echo:shared")) << c.got.size();
  const auto head_end = c.got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string want;
  AppendTextFrame(want, {"<", std::string(kSharedBodyMin - 1, 's'), ">"});
  AppendTextFrame(want, {"[", LargeMessage().substr(0, 4 * kSharedBodyMin), "]"});
  AppendTextFrame(want, {"echo:shared"});
  EXPECT_TRUE(c.got.substr(head_end + 4) == want);
  const auto sent = s.shared_sent.get_future().get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_gone = [&] {
    for (const auto& body : sent) {
      if (!body.expired()) return false;
    }
    return true;
  };
  while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(all_gone());
}

// The write deadline ends a connection whose peer takes nothing, but never
// cuts a reader that waits past it once the writes went out.
TEST(WebSocketTest, WriteDeadlineBoundsWritesOnly) {
  EchoServer s;
  s.write_timeout = std::chrono::milliseconds(300);
  // A client that reads little at a time: the server's send buffer (4 MiB
  // at most by default) and the client's 64 KiB fill well before 16 MiB,
  // which keeps the message cheap to build under a sanitizer.
  s.big_bytes = 16 << 20;
  auto ended = s.ended.get_future();
  {
    RawClient c(s.server->Port(), 64 << 10);
    c.Send(UpgradeRequest() + ClientFrame("hello"));
    ASSERT_TRUE(c.ReadUntil("echo:hello"));
    // Idle for several write deadlines: the connection stays.
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(1200)), std::future_status::timeout);
    c.Send(ClientFrame("again"));
    EXPECT_TRUE(c.ReadUntil("echo:again")) << c.got;
    // Now a message the client never reads: the deadline ends the write.
    const auto asked = std::chrono::steady_clock::now();
    c.Send(ClientFrame("big"));
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ended.get(), beast::error::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace orv::httpserver
