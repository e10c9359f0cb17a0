// The Direct listener in process, against a real pairing store in a temp
// folder and real TLS on 127.0.0.1: pin headers on refusals, the body limit,
// the handshake inside the header limit, the challenge deadline, leaving
// direct mode closing WebSockets already upgraded, and requests of a device
// that has gone cancelled while they run.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/random.h"
#include "internal/base/testing.h"
#include "internal/sidecar/redeem_limit.h"
#include "internal/sidecar/sidecar.h"
#include "internal/transport/direct_tls.h"
#include "internal/tunnel/tunnel.h"
#include "pkg/orvproto/pairuri.h"

namespace orv::sidecar {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

class PingHandler : public Handler {
 public:
  base::Result<orvproto::Value> Handle(const base::Context&, const auth::Caller&, const orvproto::Request&) override {
    return std::map<std::string, bool>{{"ok", true}};
  }
};

base::Result<DirectIdentity> MakeIdentity(std::string_view pub, std::string_view priv) {
  auto t = transport::NewDirectTLSConfig(pub, priv);
  if (!t) return base::Fail(t.error());
  return DirectIdentity{t->cert_der, t->key_der, t->pin, t->pin_sig};
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DirectTest : public ::testing::Test {
 protected:
  void Start(bool with_store = true, std::shared_ptr<tunnel::Manager> tunnels = nullptr) {
    if (with_store) {
      store_ = auth::Store::Open(dir_.path(), node_.substr(32), node_).value();
      const std::string perms = tunnels ? "workspace:read,tunnel" : "workspace:read";
      const std::vector<std::string> offered =
          tunnels ? std::vector<std::string>{"workspace.read", "tunnel"} : std::vector<std::string>{"workspace.read"};
      const std::string uri = store_->CreatePairingWithEndpoint(offered, {}, {}).value();
      auto offer = orvproto::ParsePairURI(uri).value();
      const std::string sig =
          base::Ed25519Sign(dev_, auth::PairRedeemMessage(node_.substr(32), base::DecodeBase64URL(offer.Nonce).value(),
                                                          perms))
              .value();
      ASSERT_TRUE(store_->Redeem(uri, dev_.substr(32), sig));
    }
    // The external port is found free, then bound by the listener: a test
    // running beside this one may take it in between, so a few are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      StartOptions o;
      o.Token = std::string(32, '\x07');
      o.Handler = handler_ ? handler_ : std::make_shared<PingHandler>();
      o.Auth = store_;
      o.NodePub = node_.substr(32);
      o.NodePriv = node_;
      o.External = DirectOpener(MakeIdentity);
      o.Tunnels = tunnels;
      o.Events = events_;
      {
        net::io_context ioc;
        tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port_ = a.local_endpoint().port();
      }
      o.ExtAddr = "127.0.0.1:" + std::to_string(port_);
      auto s = Sidecar::Start(std::move(o));
      ASSERT_TRUE(s) << s.error().message();
      server_ = std::move(*s);
      if (server_->SetMode(orvproto::TransportDirect)) return;
      server_->Close();
      server_.reset();
    }
    FAIL() << "no free port for the Direct listener";
  }
  std::map<std::string, std::string> Sign(const std::string& method, const std::string& body) {
    const int64_t ts = NowUnix();
    const std::string nonce = base::Hex(base::RandomBytes(8));
    const std::string id = base::Hex(dev_.substr(32));
    const std::string sig = base::Ed25519Sign(dev_, auth::RequestMessage(method, id, ts, nonce, body)).value();
    return {{"X-Orv-Device-Id", id},
            {"X-Orv-Nonce", nonce},
            {"X-Orv-Timestamp", std::to_string(ts)},
            {"X-Orv-Signature", base::Base64URL(sig)}};
  }

  // One request as a phone sends it over the WebSocket: the JSON-RPC
  // request (empty params) and the device's signature of it.
  std::string SignedFrame(const std::string& method, int id) {
    const int64_t ts = NowUnix();
    const std::string nonce = base::Hex(base::RandomBytes(8));
    const std::string device = base::Hex(dev_.substr(32));
    const std::string sig = base::Ed25519Sign(dev_, auth::RequestMessage(method, device, ts, nonce, "{}")).value();
    return R"({"request":{"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
           R"(","params":{}},"device_id":")" + device + R"(","ts":)" + std::to_string(ts) + R"(,"nonce":")" + nonce +
           R"(","signature":")" + base::Base64URL(sig) + R"("})";
  }
  using PhoneSocket = websocket::stream<beast::ssl_stream<tcp::socket>>;
  // Connects ws to the listener over TLS and upgrades it as the paired
  // device, ready for text messages.
  void ConnectPhone(PhoneSocket& ws) {
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    ws.next_layer().handshake(ssl::stream_base::client);
    const auto headers = Sign("ws.connect", "");
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.handshake("orv-node.local", "/v1/ws");
    ws.text(true);
  }

  base::testing::TempDir dir_{"orv-direct-test"};
  std::string node_ = base::Ed25519Generate().value();
  std::string dev_ = base::Ed25519Generate().value();
  std::shared_ptr<auth::Store> store_;
  std::unique_ptr<Sidecar> server_;
  std::shared_ptr<Handler> handler_;  // PingHandler when unset
  std::shared_ptr<EventSource> events_;
  int port_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
  std::string pin;
  std::string pin_sig;
  std::string error;
};

Reply TlsPost(int port, const std::string& target, const std::map<std::string, std::string>& headers,
              const std::string& body, bool chunked = false) {
  Reply out;
  try {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    beast::ssl_stream<tcp::socket> s(ioc, ctx);
    s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    s.handshake(ssl::stream_base::client);
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "orv-node.local");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    if (chunked) {
      req.chunked(true);
    } else {
      req.prepare_payload();
    }
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> res;
    res.body_limit(1 << 20);
    bhttp::read(s, buf, res);
    out.status = static_cast<int>(res.get().result_int());
    out.body = res.get().body();
    out.pin = std::string(res.get()["X-Orv-Node-Pin"]);
    out.pin_sig = std::string(res.get()["X-Orv-Node-Pin-Sig"]);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

TEST_F(DirectTest, RefusalsCarryThePinHeaders) {
  Start();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    std::string text;
    bool chunked = false;
  } cases[] = {
      {"unknown path", "/v1/other", {}, "", 404, "404 page not found\n"},
      {"unsigned", "/v1/ndjson", {}, ping, 401, "device authentication required\n"},
      {"signed over other params", "/v1/ndjson", Sign("ping", "{}"),
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":1}})", 401, "device authentication required\n"},
      {"over 4 MiB", "/v1/ndjson", Sign("ping", ""), std::string((4 << 20) + 1, ' '), 413, "request too large\n"},
      {"tunnel attach without a tunnel manager", "/v1/tunnel/t1", {}, "", 404, "tunnels unavailable\n"},
      {"signed", "/v1/ndjson", Sign("ping", ""), ping, 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n"},
      // Bodies of many read blocks, with a length and chunked, up to the
      // limit exactly and one byte past it.
      {"signed, exactly 4 MiB", "/v1/ndjson", Sign("ping", ""), ping + std::string((4 << 20) - ping.size(), ' '), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n"},
      {"signed, chunked, 1 MiB", "/v1/ndjson", Sign("ping", ""), ping + std::string((1 << 20) - ping.size(), '\n'), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n", true},
      {"chunked, over 4 MiB", "/v1/ndjson", Sign("ping", ""), std::string((4 << 20) + 1, ' '), 413,
       "request too large\n", true},
  };
  std::string seen_pin;
  for (const auto& c : cases) {
    Reply r = TlsPost(port_, c.target, c.headers, c.body, c.chunked);
    ASSERT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
    auto raw_pin = base::DecodeBase64URL(r.pin);
    auto raw_sig = base::DecodeBase64URL(r.pin_sig);
    ASSERT_TRUE(raw_pin && raw_sig) << c.name;
    EXPECT_TRUE(base::Ed25519Verify(node_.substr(32), transport::PinMessage(node_.substr(32), *raw_pin), *raw_sig))
        << c.name;
    if (!seen_pin.empty()) {
      EXPECT_EQ(r.pin, seen_pin) << c.name;
    }
    seen_pin = r.pin;
  }
}

TEST_F(DirectTest, RedeemNeedsNoSignatureButIsBoundedPerPeer) {
  Start();
  const std::string line =
      R"({"jsonrpc":"2.0","id":4,"method":"pair.redeem","params":{"uri":"orv://pair?v=1","public_key":"AA","signature":"AA"}})";
  for (int i = 0; i < 10; ++i) {
    Reply r = TlsPost(port_, "/v1/ndjson", {}, line);
    ASSERT_EQ(r.status, 200) << i << r.error;
    // Answered by the pairing store (a refusal of this offer), not by the
    // signature check.
    EXPECT_NE(r.body.find(R"("id":4,"error")"), std::string::npos) << r.body;
  }
  Reply over = TlsPost(port_, "/v1/ndjson", {}, line);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, "too many pairing attempts\n");
  EXPECT_FALSE(over.pin.empty());
  // Signed requests of a paired device are not affected.
  EXPECT_EQ(TlsPost(port_, "/v1/ndjson", Sign("ping", ""), R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

TEST_F(DirectTest, WithoutPairingStoreEveryPathRefuses) {
  Start(false);
  for (const char* target : {"/v1/ndjson", "/v1/ws", "/v1/tunnel/x"}) {
    Reply r = TlsPost(port_, target, Sign("ping", ""), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "device authentication required\n") << target;
    EXPECT_FALSE(r.pin.empty()) << target;
  }
}

TEST_F(DirectTest, SilentClientIsClosedWithinTheHeaderLimit) {
  Start();
  // Neither a TLS handshake nor, after one, a request: both end in 5 s.
  for (bool handshake : {false, true}) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    beast::ssl_stream<tcp::socket> s(ioc, ctx);
    s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    const auto t0 = std::chrono::steady_clock::now();
    if (handshake) s.handshake(ssl::stream_base::client);
    char c;
    beast::error_code ec;
    s.next_layer().read_some(net::buffer(&c, 1), ec);
    while (!ec) s.next_layer().read_some(net::buffer(&c, 1), ec);  // TLS records after the handshake
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 4s) << handshake;
    EXPECT_LT(took, 15s) << handshake;
  }
}

class Ws {
 public:
  Ws(int port, const std::map<std::string, std::string>& headers) {
    try {
      beast::get_lowest_layer(ws_).connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      ws_.next_layer().handshake(ssl::stream_base::client);
      ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
      ws_.handshake("orv-node.local", "/v1/ws");
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  bool ok() const { return error_.empty(); }
  std::string Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return "read error";
    return beast::buffers_to_string(buf.data());
  }

 private:
  net::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_{ioc_, ctx_};
  std::string error_;
};

TEST_F(DirectTest, UnansweredChallengeClosesAfterFiveSeconds) {
  Start();
  Ws ws(port_, {});
  ASSERT_TRUE(ws.ok());
  EXPECT_NE(ws.Read().find("ws.challenge"), std::string::npos);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ws.Read(), "read error");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s);
}

TEST_F(DirectTest, LeavingDirectModeClosesUpgradedWebSockets) {
  Start();
  Ws ws(port_, Sign("ws.connect", ""));
  ASSERT_TRUE(ws.ok());
  std::thread reader([&] { EXPECT_EQ(ws.Read(), "read error"); });
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->SetMode(orvproto::TransportLocalOnly));
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_NE(TlsPost(port_, "/v1/ndjson", {}, "").error, "");
}


// A client that sends its first frame in the same TLS record as the upgrade
// request gets it answered: bytes read past the request's head are kept, on
// the signed WebSocket and on a tunnel attach alike.
TEST_F(DirectTest, FrameInTheUpgradeRecordIsAnswered) {
  // A loopback echo service to tunnel to.
  net::io_context echo_ctx;
  tcp::acceptor acc(echo_ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::thread echo([&] {
    tcp::socket s(echo_ctx);
    beast::error_code ec;
    acc.accept(s, ec);
    if (ec) return;
    char buf[1024];
    for (;;) {
      auto n = s.read_some(net::buffer(buf), ec);
      if (ec) break;
      net::write(s, net::buffer(buf, n), ec);
      if (ec) break;
    }
  });
  auto manager = std::shared_ptr<tunnel::Manager>(tunnel::NewManager(4, 30s, 30s));
  manager->SetDial([](std::string_view address) { return tunnel::DialLoopback(address); });
  Start(true, manager);
  const std::string device = base::Hex(dev_.substr(32));
  auto t = manager->OpenFor(device, acc.local_endpoint().port());
  ASSERT_TRUE(t) << t.error().message();

  // A request signed as one WebSocket message.
  const std::string signed_request = SignedFrame("ping", 5);
  struct Case {
    std::string target;
    std::string method;  // signed in the upgrade's headers
    std::string id;
    uint8_t opcode;
    std::string message;
    std::string until;  // read until this is in what the node sends back
    std::string want;   // then this must be
  };
  const std::vector<Case> cases = {
      {"/v1/ws", "ws.connect", "", 0x1, signed_request, R"("id":5)", R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})"},
      {"/v1/tunnel/" + (*t)->ID(), "tunnel.attach", (*t)->ID(), 0x2, "hello through the tunnel",
       "hello through the tunnel", "hello through the tunnel"},
  };
  for (const auto& tc : cases) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    beast::ssl_stream<tcp::socket> s(ioc, ctx);
    s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    s.handshake(ssl::stream_base::client);
    std::string bytes = "GET " + tc.target +
                        " HTTP/1.1\r\nHost: orv-node.local\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [k, v] : Sign(tc.method, tc.id)) bytes += k + ": " + v + "\r\n";
    bytes += "\r\n";
    const uint8_t mask[4] = {9, 8, 7, 6};
    bytes += static_cast<char>(0x80 | tc.opcode);
    if (tc.message.size() < 126) {
      bytes += static_cast<char>(0x80 | tc.message.size());
    } else {
      bytes += static_cast<char>(0x80 | 126);
      bytes += static_cast<char>(tc.message.size() >> 8);
      bytes += static_cast<char>(tc.message.size() & 0xff);
    }
    bytes.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < tc.message.size(); ++i) bytes += static_cast<char>(tc.message[i] ^ mask[i % 4]);
    // One write: one TLS record carries the head and the frame.
    net::write(s, net::buffer(bytes));

    // A node that dropped the frame never answers: the read gives up.
    std::string got;
    char buf[4096];
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < give_up && !done) std::this_thread::sleep_for(20ms);
      if (!done) ::shutdown(s.next_layer().native_handle(), SHUT_RD);
    });
    beast::error_code ec;
    while (got.find(tc.until) == std::string::npos) {
      const std::size_t n = s.read_some(net::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    done = true;
    watchdog.join();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << tc.target << ": " << got;
    EXPECT_NE(got.find(tc.want), std::string::npos) << tc.target << ": " << got;
  }
  server_->Close();
  acc.close();
  echo.join();
}

// A TLS client that sends a request head (and maybe part of a body) and
// reads the answer's status line; error says why there was none.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string error;
};

RawAnswer SendHead(int port, const std::string& head, std::size_t body_bytes, std::chrono::seconds limit) {
  RawAnswer out;
  try {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    beast::ssl_stream<tcp::socket> s(ioc, ctx);
    auto& sock = s.next_layer();
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    s.handshake(ssl::stream_base::client);
    net::write(s, net::buffer(head));
    static const std::string chunk(64 << 10, 'x');
    beast::error_code ec;
    for (std::size_t sent = 0; sent < body_bytes && !ec;) {
      const std::size_t n = std::min(chunk.size(), body_bytes - sent);
      net::write(s, net::buffer(chunk.data(), n), ec);
      sent += n;
    }
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> res;
    res.skip(true);
    bhttp::read_header(s, buf, res, ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
    out.status = static_cast<int>(res.get().result_int());
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

std::string Head(const std::map<std::string, std::string>& headers, std::size_t content_length) {
  std::string h = "POST /v1/ndjson HTTP/1.1\r\nHost: orv-node.local\r\nContent-Length: " +
                  std::to_string(content_length) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  return h + "\r\n";
}

// Device headers are judged before a byte of the body is read: a request
// naming a stranger, or with a stale, replayed or malformed signature, is
// refused at once while its 4 MiB body has not even been sent.
TEST_F(DirectTest, HeadersAreJudgedBeforeAnyBodyIsRead) {
  Start();
  auto with = [&](std::string key, std::string value) {
    auto h = Sign("ping", "");
    h[key] = std::move(value);
    return h;
  };
  auto replayed = Sign("ping", "");
  ASSERT_EQ(TlsPost(port_, "/v1/ndjson", replayed, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  const std::string stranger = base::Hex(base::Ed25519Generate().value().substr(32));
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"unknown device", with("X-Orv-Device-Id", stranger)},
      {"stale timestamp", with("X-Orv-Timestamp", std::to_string(NowUnix() - 3600))},
      {"timestamp not a number", with("X-Orv-Timestamp", "soon")},
      {"signature of 63 bytes", with("X-Orv-Signature", base::Base64URL(std::string(63, 's')))},
      {"nonce too long", with("X-Orv-Nonce", std::string(auth::kMaxNonceBytes + 1, 'n'))},
      {"replayed nonce", replayed},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    RawAnswer r = SendHead(port_, Head(c.headers, 4 << 20), 0, 10s);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
  }
  // Without device headers a request may only redeem a pairing, and its body
  // is refused past a small limit, whatever it claims to be.
  RawAnswer big = SendHead(port_, Head({}, 4 << 20), 20 << 10, 10s);
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(TlsPost(port_, "/v1/ndjson", {}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 401);
  // A paired device's well-formed request still goes through.
  EXPECT_EQ(TlsPost(port_, "/v1/ndjson", Sign("ping", ""), R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status,
            200);
}

long PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// 100 peers without a device each try to push a 4 MiB body: each is cut
// off after the small pre-authentication limit, and the process (server and
// clients together) grows by a few MiB, not by the bodies.
TEST_F(DirectTest, HundredUnauthenticatedPeersHoldAFewMiB) {
  Start();
  const long before = PeakResidentKiB();
  if (before < 0) GTEST_SKIP() << "no /proc/self/status";
  constexpr int kPeers = 100;
  std::vector<std::thread> peers;
  std::atomic<int> refused{0};
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&] {
      RawAnswer r = SendHead(port_, Head({}, 4 << 20), 4 << 20, 20s);
      // The server answers and closes; a client still writing may see the
      // reset instead of the answer.
      if (r.status == 413 || r.status == 503 || !r.error.empty()) refused.fetch_add(1);
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(refused.load(), kPeers);
  const long grown = PeakResidentKiB() - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed blocks (a quarantine, shadow memory), so the
  // clients' own bodies count here; the bound is about the server's buffers.
  (void)grown;
#else
  EXPECT_LT(grown, 32 << 10) << "peak resident set grew by " << grown << " KiB";
#endif
  // The listener still serves its device.
  EXPECT_EQ(TlsPost(port_, "/v1/ndjson", Sign("ping", ""), R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status,
            200);
}

// The redeem throttle counts per source (an IPv4 address, an IPv6 /64), and
// a full table never locks a new source out.
TEST(RedeemLimiterTest, PerSourceWindowsAndANewSourceAlwaysServed) {
  auto now = std::chrono::steady_clock::now();
  RedeemLimiter::Options o;
  o.per_window = 3;
  o.window = std::chrono::seconds(60);
  o.max_sources = 4096;
  o.now = [&] { return now; };
  RedeemLimiter lim(o);
  struct Key {
    const char* address;
    const char* key;
  } keys[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"", ""},
  };
  for (const auto& k : keys) EXPECT_EQ(RedeemLimiter::SourceKey(k.address), k.key) << k.address;

  // Two addresses of one /64 share its attempts; another /64 has its own.
  EXPECT_TRUE(lim.Allow("2001:db8:1:2::1"));
  EXPECT_TRUE(lim.Allow("2001:db8:1:2::2"));
  EXPECT_TRUE(lim.Allow("2001:db8:1:2::3"));
  EXPECT_FALSE(lim.Allow("2001:db8:1:2::4"));
  EXPECT_TRUE(lim.Allow("2001:db8:1:3::1"));

  // 4,096 sources all throttled: a new address still gets its attempts.
  RedeemLimiter full(o);
  for (int i = 0; i < 4096; ++i) {
    const std::string a = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
    for (int j = 0; j < 3; ++j) ASSERT_TRUE(full.Allow(a));
    ASSERT_FALSE(full.Allow(a));
  }
  EXPECT_EQ(full.Sources(), 4096u);
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(full.Allow("198.51.100.1")) << j;
  EXPECT_FALSE(full.Allow("198.51.100.1"));
  EXPECT_EQ(full.Sources(), 4096u);
  // Recently seen sources stay throttled; the window's end frees them.
  EXPECT_FALSE(full.Allow("10.15.255.1"));
  now += std::chrono::seconds(60);
  EXPECT_TRUE(full.Allow("10.15.255.1"));
}


// The documents a subscription gets, each one shared by all its sinks. A
// sink is let go at cancel, as the node's hub does (it holds the
// connection's outbox).
class SharedEvents : public EventSource, public std::enable_shared_from_this<SharedEvents> {
 public:
  base::Result<EventSubscription> SubscribeEvents(std::string_view, EventSink sink) override {
    std::lock_guard hold(mu_);
    const std::string id = "sub_" + std::to_string(++next_);
    sinks_[id] = std::move(sink);
    return EventSubscription{id, [weak = weak_from_this(), id] {
                               auto self = weak.lock();
                               if (!self) return;
                               EventSink gone;
                               std::lock_guard hold(self->mu_);
                               if (auto it = self->sinks_.find(id); it != self->sinks_.end()) {
                                 gone = std::move(it->second);
                                 self->sinks_.erase(it);
                               }
                             }};
  }
  void Publish(std::string doc) {
    auto shared = std::make_shared<const std::string>(std::move(doc));
    std::lock_guard hold(mu_);
    for (auto& [id, sink] : sinks_) sink(shared);
  }
  std::size_t Count() {
    std::lock_guard hold(mu_);
    return sinks_.size();
  }

 private:
  std::mutex mu_;
  int next_ = 0;
  std::map<std::string, EventSink> sinks_;
};

// A phone subscribed over the Direct WebSocket gets every notification of a
// burst several write turns long, small and large documents alike, in order
// and byte for byte.
TEST_F(DirectTest, SubscriberGetsEveryNotificationOfABurst) {
  auto events = std::make_shared<SharedEvents>();
  events_ = events;
  Start();
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  PhoneSocket ws(ioc, ctx);
  ConnectPhone(ws);
  ws.write(net::buffer(SignedFrame("session.subscribe", 1)));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"jsonrpc":"2.0","id":1,"result":{"subscription_id":"sub_1"}})");
  ASSERT_EQ(events->Count(), 1u);
  // 200 documents of 10 to 3,000 bytes: several turns of the writer.
  std::vector<std::string> docs;
  for (int i = 0; i < 200; ++i) {
    docs.push_back(R"({"seq":)" + std::to_string(i) + R"(,"pad":")" + std::string(static_cast<std::size_t>(i * 15), 'p') +
                   R"("})");
    events->Publish(docs.back());
  }
  for (const auto& doc : docs) {
    buf.consume(buf.size());
    beast::error_code ec;
    ws.read(buf, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(beast::buffers_to_string(buf.data()),
              R"({"jsonrpc":"2.0","method":"session.event","params":)" + doc + "}");
  }
  beast::error_code ec;
  beast::get_lowest_layer(ws).close(ec);
  // The node sees the phone leave and cancels its subscription.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (events->Count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events->Count(), 0u);
}

}  // namespace
}  // namespace orv::sidecar

namespace orv::sidecar {
namespace {

// Stands for a method that starts something (a terminal, a tunnel, a run)
// and hands back its id: "hold.long" keeps it starting for up to 30 s,
// "hold.short" for 300 ms. What is started for a request whose context has
// ended is closed again, as the runtime does; what is answered stays open.
class HoldHandler : public Handler {
 public:
  base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller&,
                                       const orvproto::Request& req) override {
    ++started;
    ++open;
    const auto hold = req.Method == "hold.long" ? 30s : 300ms;
    const auto until = std::chrono::steady_clock::now() + hold;
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (ctx.Done()) {
      --open;
      ++cancelled;
      return base::Fail(base::Error::Text("cancelled"));
    }
    return std::map<std::string, bool>{{"ok", true}};
  }
  std::atomic<int> started{0};
  std::atomic<int> open{0};
  std::atomic<int> cancelled{0};
};

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string HoldRequest(const std::map<std::string, std::string>& headers, const std::string& method) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})";
  std::string h = "POST /v1/ndjson HTTP/1.1\r\nHost: orv-node.local\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  return h + "\r\n" + body;
}

// A device that gives up on its request (whichever way its connection
// ends) gets the request cancelled while it runs: nothing it started stays
// open. A device that stays, even one that sends its next request before
// the answer, is answered and nothing is cancelled.
TEST_F(DirectTest, RequestOfADeviceThatLeftIsCancelled) {
  auto handler = std::make_shared<HoldHandler>();
  handler_ = handler;
  Start();
  enum class Leave { kCloseNotify, kClose, kReset };
  const struct {
    const char* name;
    Leave how;
  } leaving[] = {
      {"close_notify then close", Leave::kCloseNotify},
      {"close without close_notify", Leave::kClose},
      {"reset", Leave::kReset},
  };
  for (const auto& c : leaving) {
    SCOPED_TRACE(c.name);
    const int before = handler->cancelled.load();
    {
      net::io_context ioc;
      ssl::context ctx(ssl::context::tls_client);
      beast::ssl_stream<tcp::socket> s(ioc, ctx);
      auto& sock = s.next_layer();
      sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
      s.handshake(ssl::stream_base::client);
      const int started = handler->started.load();
      net::write(s, net::buffer(HoldRequest(Sign("hold.long", ""), "hold.long")));
      ASSERT_TRUE(WaitFor([&] { return handler->started.load() > started; }, 10s));
      switch (c.how) {
        case Leave::kCloseNotify:
          (void)::SSL_shutdown(s.native_handle());  // sends close_notify, waits for nothing
          break;
        case Leave::kClose:
          break;
        case Leave::kReset: {
          linger l{1, 0};
          ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
      }
      beast::error_code ec;
      sock.close(ec);
    }
    // Well before the handler's own 30 s.
    EXPECT_TRUE(WaitFor([&] { return handler->cancelled.load() > before && handler->open.load() == 0; }, 10s))
        << "open " << handler->open.load();
  }

  // A device that stays, with a second request sent right behind the first:
  // both answered, none cancelled.
  const int before = handler->cancelled.load();
  const int open_before = handler->open.load();
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  beast::ssl_stream<tcp::socket> s(ioc, ctx);
  s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  s.handshake(ssl::stream_base::client);
  net::write(s, net::buffer(HoldRequest(Sign("hold.short", ""), "hold.short") +
                            HoldRequest(Sign("hold.short", ""), "hold.short")));
  beast::flat_buffer buf;
  for (int i = 0; i < 2; ++i) {
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find(R"("result":{"ok":true})"), std::string::npos) << res.body();
  }
  EXPECT_EQ(handler->cancelled.load(), before);
  EXPECT_EQ(handler->open.load(), open_before + 2);
}

// Likewise on a WebSocket: a frame's request is cancelled while it runs when
// the connection ends, not only once it has finished.
TEST_F(DirectTest, FrameOfAWebSocketThatLeftIsCancelled) {
  auto handler = std::make_shared<HoldHandler>();
  handler_ = handler;
  Start();
  {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    PhoneSocket ws(ioc, ctx);
    ConnectPhone(ws);
    ws.write(net::buffer(SignedFrame("hold.long", 5)));
    ASSERT_TRUE(WaitFor([&] { return handler->started.load() > 0; }, 10s));
    beast::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }
  EXPECT_TRUE(WaitFor([&] { return handler->cancelled.load() == 1 && handler->open.load() == 0; }, 10s))
      << "open " << handler->open.load();
}

}  // namespace
}  // namespace orv::sidecar
