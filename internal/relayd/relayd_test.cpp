#include "internal/relayd/relayd.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/relaywire/labels.h"
#include "internal/relaywire/relaywire.h"
#include "internal/sig/sig.h"

namespace orv::relayd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

struct Key {
  std::string pub, priv, id;
  static Key New() {
    Key k;
    k.priv = *base::Ed25519Generate();
    k.pub = k.priv.substr(32);
    k.id = base::Hex(k.pub);
    return k;
  }
};

// A WebSocket client on its own io_context; every operation has a limit.
class WsClient {
 public:
  // Connects and upgrades; status is the HTTP status of the answer.
  bool Dial(unsigned short port, const std::string& target = "/v1/relay",
            std::vector<std::pair<bhttp::field, std::string>> headers = {}, int rcvbuf = 0,
            const std::string& source = "") {
    beast::error_code ec;
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4(), ec);
    if (rcvbuf > 0) {
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    // Another loopback address (127.0.0.2 and so on) as this client's own.
    if (!source.empty()) {
      sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
      if (ec) return false;
    }
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator([headers, named = named_headers](websocket::request_type& req) {
      for (const auto& [f, v] : headers) req.set(f, v);
      for (const auto& [n, v] : named) req.set(n, v);
    }));
    websocket::response_type res;
    ec = Run([&](auto done) { ws_.async_handshake(res, "127.0.0.1", target, done); }, 5s);
    status = res.result_int();
    body = res.body();
    ws_.read_message_max(8 << 20);
    return !ec;
  }
  bool Send(std::string_view text, bool binary = false) {
    ws_.binary(binary);
    beast::error_code ec = Run(
        [&](auto done) { ws_.async_write(asio::buffer(text), [done](beast::error_code e, std::size_t) { done(e); }); },
        5s);
    return !ec;
  }
  bool Ping() {
    return !Run([&](auto done) { ws_.async_ping({}, done); }, 5s);
  }
  // The next message; nullopt on a time-out or a closed connection (closed
  // tells which).
  std::optional<std::string> Recv(std::chrono::milliseconds limit = 5s) {
    beast::flat_buffer buf;
    beast::error_code ec = Run(
        [&](auto done) { ws_.async_read(buf, [done](beast::error_code e, std::size_t) { done(e); }); }, limit);
    if (ec) {
      if (ec != asio::error::timed_out) closed = true;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.cdata());
  }
  // True when the server ends the connection within limit (messages before
  // that are skipped).
  bool WaitClosed(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m && closed) return true;
    }
    return false;
  }
  void Close() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

  int status = 0;
  std::string body;
  bool closed = false;
  // Headers by name, sent with the upgrade request of Dial.
  std::vector<std::pair<std::string, std::string>> named_headers;

 private:
  template <class Start>
  beast::error_code Run(Start start, std::chrono::milliseconds limit) {
    bool done = false;
    beast::error_code out;
    start([&](beast::error_code ec) {
      done = true;
      out = ec;
    });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    return out;
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

unsigned short PortOf(const Server& s) { return static_cast<unsigned short>(std::stoi(s.Addr.substr(s.Addr.rfind(':') + 1))); }

std::string Field(const std::string& json, std::string_view key) {
  auto v = base::ParseJson(json);
  if (!v || !v->is_object()) return "<no object>";
  const auto* f = v->as_object().if_contains(key);
  if (f == nullptr) return "<absent>";
  if (f->is_string()) return std::string(f->as_string());
  return boost::json::serialize(*f);
}

std::string Request(int id, std::string_view method, std::string_view params) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

struct RpcOptions {
  std::string hub = "";
  std::string ticket = "";
  std::string public_key = "";  // default: standard Base64 of the key
  std::string exp = "0";
  bool hello = true;
  bool wrong_signature = false;
};

// Registers in the JSON-RPC form; returns the last frame received (the
// confirmation or the error frame).
std::string RegisterRPC(WsClient& c, const Key& k, const RpcOptions& o = {}) {
  if (o.hello) {
    c.Send(Request(1, "session.hello", "{}"));
    auto r = c.Recv();
    if (!r) return "<no hello reply>";
    if (Field(*r, "type") == "error") return *r;
  }
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject()
      .Field("node_id", k.id)
      .Field("public_key", o.public_key.empty() ? base::Base64Std(k.pub) : o.public_key)
      .Field("hub_id", o.hub)
      .Field("ticket", o.ticket);
  w.Key("exp").Raw(o.exp);
  w.EndObject();
  c.Send(Request(2, "node.register", w.str()));
  auto reg = c.Recv();
  if (!reg) return "<no register reply>";
  if (Field(*reg, "type") == "error") return *reg;
  auto result = Field(*reg, "result");
  auto challenge = base::DecodeBase64Std(Field(result, "challenge"));
  if (!challenge) return "<bad challenge> " + *reg;
  auto sigbytes = *base::Ed25519Sign(k.priv, o.wrong_signature ? std::string("other") : *challenge);
  c.Send(Request(3, "node.auth", R"({"signature":")" + base::Base64Std(sigbytes) + R"("})"));
  auto done = c.Recv();
  return done ? *done : "<no auth reply>";
}

std::string RegisterLegacy(WsClient& c, const Key& k, std::string hub, std::string ticket = {}) {
  relaywire::Message m;
  m.Type = "register";
  m.HubID = hub;
  m.NodeID = k.id;
  m.PubKey = base::Base64URL(k.pub);
  m.Ticket = ticket;
  c.Send(relaywire::EncodeMessage(m));
  auto ch = c.Recv();
  if (!ch) return "<no challenge>";
  auto msg = relaywire::DecodeMessage(*ch);
  if (!msg || msg->Type != "auth") return *ch;
  auto challenge = base::DecodeBase64URL(msg->Challenge);
  if (!challenge || challenge->size() != 32) return "<bad challenge>";
  relaywire::Message a;
  a.Type = "auth";
  a.Signature = base::Base64URL(*base::Ed25519Sign(k.priv, sig::Message(relaywire::kAuthLabel, {hub, k.id, *challenge})));
  c.Send(relaywire::EncodeMessage(a));
  auto ok = c.Recv();
  return ok ? *ok : "<no ok>";
}

bool RegisteredOK(const std::string& frame) { return Field(Field(frame, "result"), "ok") == "true"; }

std::string Envelope(int id, std::string_view session, std::string_view ct = "Y3Q=") {
  return Request(id, "mesh.envelope",
                 std::string(R"({"session_id":")") + std::string(session) + R"(","nonce":"bm9uY2U=","ciphertext":")" +
                     std::string(ct) + R"("})");
}

std::string HttpGet(unsigned short port, const std::string& target, std::string_view method = "GET") {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string req = std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  beast::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

struct Started {
  Server& s;
  explicit Started(Server& srv) : s(srv) { EXPECT_TRUE(s.Start().has_value()); }
  ~Started() { (void)s.Shutdown(base::Context().WithTimeout(5s)); }
};

TEST(RelaydTest, DefaultsAddressAndHttpEndpoints) {
  Server s;
  Started run(s);
  EXPECT_TRUE(s.Addr.starts_with("127.0.0.1:")) << s.Addr;
  EXPECT_NE(s.Addr, "127.0.0.1:0");
  EXPECT_EQ(s.URL(), "ws://" + s.Addr + "/v1/relay");
  for (std::string_view method : {"GET", "POST"}) {
    const auto health = HttpGet(PortOf(s), "/healthz", method);
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
    EXPECT_NE(health.find("Content-Type: application/json"), std::string::npos);
    EXPECT_TRUE(health.ends_with("\r\n\r\n{\"ok\":true}\n")) << health;
  }
  const auto missing = HttpGet(PortOf(s), "/v1/other");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;

  Server taken;
  taken.Addr = s.Addr;
  auto r = taken.Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("listen tcp"), std::string::npos) << r.error().message();
}

TEST(RelaydTest, RegistrationOutcomes) {
  const Key allowed = Key::New();
  const Key other = Key::New();
  struct Case {
    std::string name;
    std::function<std::string(WsClient&)> run;
    std::string want_error;  // empty: registered
  };
  const std::vector<Case> cases = {
      {"rpc with hello, standard key", [&](WsClient& c) { return RegisterRPC(c, allowed); }, ""},
      {"rpc without hello, url-safe key",
       [&](WsClient& c) {
         return RegisterRPC(c, allowed, {.public_key = base::Base64URL(allowed.pub), .hello = false});
       },
       ""},
      {"rpc hello twice",
       [&](WsClient& c) {
         c.Send(Request(1, "session.hello", "{}"));
         (void)c.Recv();
         c.Send(Request(2, "session.hello", "{}"));
         return c.Recv().value_or("");
       },
       "relay: bad register"},
      {"rpc exp not an integer", [&](WsClient& c) { return RegisterRPC(c, allowed, {.exp = "1.5"}); },
       "relay: bad register"},
      {"rpc hub id with a control character", [&](WsClient& c) { return RegisterRPC(c, allowed, {.hub = "a\tb"}); },
       "relay: bad register"},
      {"rpc short key", [&](WsClient& c) { return RegisterRPC(c, allowed, {.public_key = "AAAA"}); },
       "relay: bad pubkey"},
      {"rpc id of another key",
       [&](WsClient& c) { return RegisterRPC(c, allowed, {.public_key = base::Base64Std(other.pub)}); },
       "relay: node id is not the public key"},
      {"rpc not in the allow-list", [&](WsClient& c) { return RegisterRPC(c, other); }, "relay: node not allowed"},
      {"rpc wrong signature", [&](WsClient& c) { return RegisterRPC(c, allowed, {.wrong_signature = true}); },
       "relay: auth rejected"},
      {"rpc auth with another method",
       [&](WsClient& c) {
         c.Send(Request(2, "node.register",
                        R"({"node_id":")" + allowed.id + R"(","public_key":")" + base::Base64Std(allowed.pub) + "\"}"));
         (void)c.Recv();
         c.Send(Request(3, "mesh.bind", R"({"session_id":"x"})"));
         return c.Recv().value_or("");
       },
       "relay: bad auth frame"},
      {"legacy", [&](WsClient& c) { return RegisterLegacy(c, allowed, "hub-1"); }, ""},
      {"legacy without hub id", [&](WsClient& c) { return RegisterLegacy(c, allowed, ""); }, "relay: bad register"},
      {"legacy frame that is not JSON",
       [&](WsClient& c) {
         c.Send("{not json");
         return c.Recv().value_or("");
       },
       "json: invalid"},
      {"nothing sent in time", [&](WsClient& c) { return c.Recv(3s).value_or(""); }, "relay: read: i/o timeout"},
  };
  Server s;
  s.AllowedNodes = {{allowed.id, true}, {other.id, false}};
  s.RegisterTimeout = 300ms;
  Started run(s);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsClient c;
    ASSERT_TRUE(c.Dial(PortOf(s)));
    const std::string last = tc.run(c);
    if (tc.want_error.empty()) {
      const bool ok = RegisteredOK(last) || Field(last, "type") == "ok";
      EXPECT_TRUE(ok) << last;
      EXPECT_TRUE(Eventually([&] { return s.Peers() == 1; }));
      c.Close();
      EXPECT_TRUE(Eventually([&] { return s.Peers() == 0; }));
    } else {
      EXPECT_EQ(Field(last, "type"), "error") << last;
      EXPECT_TRUE(Field(last, "error").starts_with(tc.want_error)) << last;
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(RelaydTest, AdmissionTickets) {
  const std::string hub_priv = *base::Ed25519Generate();
  const Key node = Key::New();
  auto ticket = [&](std::string_view hub, const Key& k) {
    return base::Base64URL(*base::Ed25519Sign(hub_priv, sig::Message(relaywire::kAdmitLabel, {hub, k.id, k.pub})));
  };
  const std::string good = ticket("hub-1", node);
  const std::string for_local = ticket("local", node);
  const std::string wrong = ticket("hub-2", node);
  struct Case {
    std::string name;
    RpcOptions opts;
    std::string target = "/v1/relay";
    std::string bearer = "";
    std::string want_error = "";
  };
  const std::vector<Case> cases = {
      {"params", {.hub = "hub-1", .ticket = good}, "/v1/relay", "", ""},
      {"params in standard Base64",
       {.hub = "hub-1", .ticket = base::Base64Std(*base::DecodeBase64URL(good))}, "/v1/relay", "", ""},
      {"params win over a bearer", {.hub = "hub-1", .ticket = good}, "/v1/relay", wrong, ""},
      {"bearer wins over the query", {.hub = "hub-1"}, "/v1/relay?ticket=" + wrong, good, ""},
      {"query", {.hub = "hub-1"}, "/v1/relay?ticket=" + good, "", ""},
      {"signed for local, no hub id", {.ticket = for_local}, "/v1/relay", "", ""},
      {"exp zero never expires", {.hub = "hub-1", .ticket = good, .exp = "0"}, "/v1/relay", "", ""},
      {"exp in the past", {.hub = "hub-1", .ticket = good, .exp = "1000"}, "/v1/relay", "", "relay: admission ticket expired"},
      {"none", {.hub = "hub-1"}, "/v1/relay", "", "relay: admission ticket required"},
      {"another hub's", {.hub = "hub-1", .ticket = wrong}, "/v1/relay", "", "relay: admission ticket rejected"},
  };
  Server s;
  s.HubPubKey = hub_priv.substr(32);
  s.UnixNow = [] { return int64_t{2000}; };
  Started run(s);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsClient c;
    std::vector<std::pair<bhttp::field, std::string>> headers;
    if (!tc.bearer.empty()) headers.emplace_back(bhttp::field::authorization, "Bearer  " + tc.bearer + " ");
    ASSERT_TRUE(c.Dial(PortOf(s), tc.target, headers));
    const std::string last = RegisterRPC(c, node, tc.opts);
    if (tc.want_error.empty()) {
      EXPECT_TRUE(RegisteredOK(last)) << last;
    } else {
      EXPECT_EQ(Field(last, "error"), tc.want_error) << last;
    }
    c.Close();
    EXPECT_TRUE(Eventually([&] { return s.Peers() == 0; }));
  }
  // The legacy form carries the ticket in its register frame.
  WsClient legacy;
  ASSERT_TRUE(legacy.Dial(PortOf(s)));
  EXPECT_EQ(Field(RegisterLegacy(legacy, node, "hub-1", good), "type"), "ok");
  WsClient refused;
  ASSERT_TRUE(refused.Dial(PortOf(s)));
  EXPECT_EQ(Field(RegisterLegacy(refused, node, "hub-1"), "error"), "relay: admission ticket required");
}

TEST(RelaydTest, UpgradeRefusals) {
  Server s;
  s.MaxNodes = 2;
  s.MaxRegistrationsPerAddress = 2;
  s.AllowedOrigins = {"https://app.example"};
  Started run(s);
  {
    // Origins: an exact match passes, anything else is refused before the upgrade.
    WsClient bad, good;
    EXPECT_FALSE(bad.Dial(PortOf(s), "/v1/relay", {{bhttp::field::origin, "https://evil.example"}}));
    EXPECT_EQ(bad.status, 403);
    EXPECT_TRUE(good.Dial(PortOf(s), "/v1/relay", {{bhttp::field::origin, "https://app.example"}}));
  }
  // Both closed: the server gives their slots back once it sees the ends.
  ASSERT_TRUE(Eventually([&] { return s.Registering() == 0; }));
  EXPECT_EQ(s.GetStats().registered, 0u);
  // Two registrations in progress from one address hold its share of slots.
  {
    WsClient a, b, c;
    ASSERT_TRUE(a.Dial(PortOf(s)));
    ASSERT_TRUE(b.Dial(PortOf(s)));
    EXPECT_EQ(s.Registering(), 2u);
    EXPECT_FALSE(c.Dial(PortOf(s)));
    EXPECT_EQ(c.status, 503);
    EXPECT_EQ(c.body, "relay busy\n");
  }
  ASSERT_TRUE(Eventually([&] { return s.Registering() == 0; }));
  // At the node limit the next upgrade is refused as full.
  WsClient n1, n2, n3;
  ASSERT_TRUE(n1.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(n1, Key::New())));
  ASSERT_TRUE(n2.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(n2, Key::New())));
  EXPECT_FALSE(n3.Dial(PortOf(s)));
  EXPECT_EQ(n3.status, 503);
  EXPECT_EQ(n3.body, "relay full\n");

  // An empty origin list refuses any Origin header.
  Server strict;
  Started run2(strict);
  WsClient browser, plain;
  EXPECT_FALSE(browser.Dial(PortOf(strict), "/v1/relay", {{bhttp::field::origin, "http://127.0.0.1"}}));
  EXPECT_EQ(browser.status, 403);
  EXPECT_TRUE(plain.Dial(PortOf(strict)));
}

TEST(RelaydTest, RoomsForwardEnvelopesBothWays) {
  Server s;
  s.EnableCapture = true;
  Started run(s);
  const Key node = Key::New(), dev_a = Key::New(), dev_b = Key::New();
  WsClient n, a, b;
  for (auto [c, k] : {std::pair{&n, &node}, {&a, &dev_a}, {&b, &dev_b}}) {
    ASSERT_TRUE(c->Dial(PortOf(s)));
    ASSERT_TRUE(RegisteredOK(RegisterRPC(*c, *k)));
  }
  // The node binds its own id; binding again is fine, another id is locked.
  n.Send(Request(10, "mesh.bind", R"({"session_id":")" + node.id + "\"}"));
  EXPECT_EQ(*n.Recv(), R"({"jsonrpc":"2.0","result":{"session_id":")" + node.id + R"("},"id":10})");
  n.Send(Request(11, "mesh.bind", R"({"session_id":")" + node.id + "\"}"));
  EXPECT_EQ(Field(*n.Recv(), "result"), R"({"session_id":")" + node.id + "\"}");
  n.Send(Request(12, "mesh.bind", R"({"session_id":"other"})"));
  EXPECT_EQ(*n.Recv(), R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"session locked"},"id":12})");
  n.Send(Request(13, "mesh.bind", "{}"));
  EXPECT_EQ(*n.Recv(), R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"session_id required"},"id":13})");
  n.Send(R"({"jsonrpc":"2.0","method":"other.method","id":"x"})");
  EXPECT_EQ(*n.Recv(), R"({"jsonrpc":"2.0","result":null,"id":"x"})");

  // Device A addresses the node by its id: the node is reached once.
  a.Send(Envelope(1, node.id));
  EXPECT_EQ(Field(*a.Recv(), "result"), R"({"forwarded":1})");
  auto got = n.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"jsonrpc":"2.0","method":"mesh.envelope","params":{"session_id":")" + node.id +
                      R"(","nonce":"bm9uY2U=","ciphertext":"Y3Q=","from":")" + dev_a.id +
                      R"(","hello":"","role":""}})");
  // Device B joins the room: the node and A get its envelope.
  b.Send(Envelope(2, node.id));
  EXPECT_EQ(Field(*b.Recv(), "result"), R"({"forwarded":2})");
  EXPECT_EQ(Field(Field(*n.Recv(), "params"), "from"), dev_b.id);
  EXPECT_EQ(Field(Field(*a.Recv(), "params"), "from"), dev_b.id);
  // The node's reply reaches both devices.
  n.Send(Envelope(3, node.id, "cmVwbHk="));
  EXPECT_EQ(Field(*n.Recv(), "result"), R"({"forwarded":2})");
  EXPECT_EQ(Field(Field(*a.Recv(), "params"), "ciphertext"), "cmVwbHk=");
  EXPECT_EQ(Field(Field(*b.Recv(), "params"), "ciphertext"), "cmVwbHk=");
  // A bound device cannot switch rooms by envelope; undecodable ones get silence.
  a.Send(Envelope(4, "elsewhere"));
  EXPECT_EQ(Field(*a.Recv(), "error"), R"({"code":-32001,"message":"session locked"})");
  a.Send(Request(5, "mesh.envelope", R"({"session_id":""})"));
  a.Send(Request(6, "mesh.envelope", R"({"session_id":"x","nonce":7})"));
  a.Send(R"({"jsonrpc":"2.0","id":7,"method":"mesh.bind")");  // cut short: not a request
  a.Send(Request(8, "other", "{}"));
  EXPECT_EQ(Field(*a.Recv(), "id"), "8");
  // Nobody in a room of its own: forwarded 0, and the sender is bound to it.
  WsClient lone;
  const Key lone_key = Key::New();
  ASSERT_TRUE(lone.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(lone, lone_key)));
  lone.Send(Envelope(1, "empty-room"));
  EXPECT_EQ(Field(*lone.Recv(), "result"), R"({"forwarded":0})");
  EXPECT_EQ(s.Rooms(), 2u);
  EXPECT_EQ(s.Captured().size(), 4u);
  EXPECT_EQ(s.GetStats().forwarded, 5u);
}

TEST(RelaydTest, LegacyForwardStaysInsideItsHub) {
  Server s;
  Started run(s);
  const Key x = Key::New(), y = Key::New(), z = Key::New();
  WsClient cx, cy, cz;
  ASSERT_TRUE(cx.Dial(PortOf(s)));
  ASSERT_EQ(Field(RegisterLegacy(cx, x, "hub-1"), "type"), "ok");
  ASSERT_TRUE(cy.Dial(PortOf(s)));
  ASSERT_EQ(Field(RegisterLegacy(cy, y, "hub-1"), "type"), "ok");
  ASSERT_TRUE(cz.Dial(PortOf(s)));
  ASSERT_EQ(Field(RegisterLegacy(cz, z, "hub-2"), "type"), "ok");

  cx.Send(R"({"type":"forward","to":")" + y.id + R"(","nonce":"n","ct":"c","hello":"h","role":"r"})");
  EXPECT_EQ(*cy.Recv(), R"({"type":"deliver","to":")" + y.id + R"(","from":")" + x.id +
                            R"(","nonce":"n","ct":"c","hello":"h","role":"r"})");
  cy.Send(R"({"type":"forward","to":")" + x.id + R"(","ct":"back"})", /*binary=*/true);
  EXPECT_EQ(Field(*cx.Recv(), "ct"), "back");
  cx.Send(R"({"type":"forward","to":")" + z.id + R"(","ct":"c"})");
  EXPECT_EQ(*cx.Recv(), R"({"type":"error","error":"relay: peer offline"})");
  cx.Send(R"({"type":"hello"})");
  EXPECT_EQ(*cx.Recv(), R"({"type":"error","error":"relay: bad forward"})");
  EXPECT_FALSE(cz.Recv(200ms));
  // An undecodable legacy frame ends the connection.
  cx.Send("{broken");
  EXPECT_TRUE(cx.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return s.Peers() == 2; }));
}

TEST(RelaydTest, TokenBucketRefusesOverTheBurstUntilAPeriodPasses) {
  std::atomic<int64_t> now_ms{0};
  const auto base_time = std::chrono::steady_clock::now();
  Server s;
  s.Burst = 3;
  s.NodeBurst = 5;
  s.Now = [&] { return base_time + std::chrono::milliseconds(now_ms.load()); };
  Started run(s);
  const Key dev = Key::New(), node = Key::New();
  WsClient d, n;
  ASSERT_TRUE(d.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(d, dev)));
  for (int i = 1; i <= 4; ++i) d.Send(Envelope(i, "room"));
  d.Send(Request(5, "mesh.bind", R"({"session_id":"room"})"));  // takes no token
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Field(d.Recv().value_or("{}"), "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "5"}));
  now_ms = 999;  // not a whole period yet
  d.Send(Envelope(6, "room"));
  d.Send(Request(60, "x", "{}"));
  EXPECT_EQ(Field(*d.Recv(), "id"), "60");
  now_ms = 1000;
  d.Send(Envelope(7, "room"));
  d.Send(Envelope(8, "room"));
  d.Send(Request(9, "x", "{}"));
  EXPECT_EQ(Field(*d.Recv(), "id"), "7");
  EXPECT_EQ(Field(*d.Recv(), "id"), "9");
  EXPECT_EQ(s.GetStats().rate_limited, 3u);  // 4, 6 and 8

  // A legacy forward over the limit is answered.
  WsClient l;
  const Key lk = Key::New();
  ASSERT_TRUE(l.Dial(PortOf(s)));
  ASSERT_EQ(Field(RegisterLegacy(l, lk, "h"), "type"), "ok");
  for (int i = 0; i < 3; ++i) l.Send(R"({"type":"forward","to":"nobody"})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Field(*l.Recv(), "error"), "relay: peer offline");
  l.Send(R"({"type":"forward","to":"nobody"})");
  EXPECT_EQ(Field(*l.Recv(), "error"), "relay: rate limit");

  // A node bound to its own id answers its devices from the larger bucket.
  ASSERT_TRUE(n.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(n, node)));
  n.Send(Request(1, "mesh.bind", R"({"session_id":")" + node.id + "\"}"));
  (void)n.Recv();
  for (int i = 2; i <= 7; ++i) n.Send(Envelope(i, node.id));
  n.Send(Request(8, "x", "{}"));
  ids.clear();
  for (int i = 0; i < 6; ++i) ids.push_back(Field(n.Recv().value_or("{}"), "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "5", "6", "8"}));
}

TEST(RelaydTest, StalledReceiverIsSkippedThenStoppedByTheWriteDeadline) {
  Server s;
  s.Burst = 10000;
  s.WriteTimeout = 1500ms;
  Started run(s);
  const Key sender = Key::New(), stalled = Key::New();
  WsClient tx, rx;
  ASSERT_TRUE(rx.Dial(PortOf(s), "/v1/relay", {}, 4096));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(rx, stalled)));
  rx.Send(Request(9, "mesh.bind", R"({"session_id":"room"})"));
  ASSERT_TRUE(rx.Recv());
  ASSERT_TRUE(tx.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(tx, sender)));
  // rx reads nothing more: its socket buffers fill, then its queue of 8.
  const std::string ct(60000, 'A');
  int skipped_at = -1;
  for (int i = 1; i <= 200 && skipped_at < 0; ++i) {
    tx.Send(Envelope(i, "room", ct));
    auto r = tx.Recv();
    ASSERT_TRUE(r);
    if (Field(*r, "result") == R"({"forwarded":0})") skipped_at = i;
  }
  ASSERT_GT(skipped_at, 8);
  EXPECT_GE(s.GetStats().skipped, 1u);
  // The stuck write ends at its deadline: the receiver is stopped and dropped.
  EXPECT_TRUE(Eventually([&] { return s.Peers() == 1; }));
  EXPECT_EQ(s.GetStats().write_timeouts, 1u);
  EXPECT_EQ(s.Rooms(), 1u);  // the sender's binding stays
}

// A client that sends its first frame in the same packet as the upgrade
// request gets it answered: bytes read past the request's head are kept.
TEST(RelaydTest, FrameInTheUpgradePacketIsAnswered) {
  Server s;
  Started run(s);
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), PortOf(s)));
  std::string bytes =
      "GET /v1/relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string hello = Request(1, "session.hello", "{}");
  const uint8_t mask[4] = {9, 8, 7, 6};
  bytes += static_cast<char>(0x81);
  bytes += static_cast<char>(0x80 | hello.size());  // under 126 bytes
  bytes.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < hello.size(); ++i) bytes += static_cast<char>(hello[i] ^ mask[i % 4]);
  asio::write(sock, asio::buffer(bytes));

  const std::string want = R"({"jsonrpc":"2.0","result":{"protocol_version":"v1"},"id":1})";
  std::string got;
  ::timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_NE(got.find(want), std::string::npos) << got;
}

TEST(RelaydTest, IdlePeersAreDroppedOnlyDataFramesCount) {
  Server s;
  s.Idle = 600ms;
  Started run(s);
  WsClient quiet, pinger, talker;
  for (auto* c : {&quiet, &pinger, &talker}) {
    ASSERT_TRUE(c->Dial(PortOf(s)));
    ASSERT_TRUE(RegisteredOK(RegisterRPC(*c, Key::New())));
  }
  quiet.Send(Request(1, "mesh.bind", R"({"session_id":"room"})"));
  ASSERT_TRUE(quiet.Recv());
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    pinger.Ping();
    talker.Send(Request(2, "x", "{}"));
    (void)talker.Recv();
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(quiet.WaitClosed(5s));
  EXPECT_TRUE(pinger.WaitClosed(5s));
  EXPECT_TRUE(Eventually([&] { return s.Peers() == 1; }));
  EXPECT_EQ(s.Rooms(), 0u);
  EXPECT_EQ(s.GetStats().idle_dropped, 2u);
}

TEST(RelaydTest, FrameOverTheLimitDropsTheSender) {
  Server s;
  s.MaxFrame = 1024;
  Started run(s);
  WsClient c;
  ASSERT_TRUE(c.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(c, Key::New())));
  c.Send(Envelope(1, "room", std::string(900, 'A')));
  EXPECT_EQ(Field(*c.Recv(), "result"), R"({"forwarded":0})");
  c.Send(Envelope(2, "room", std::string(1100, 'A')));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return s.Peers() == 0 && s.Rooms() == 0; }));
}

TEST(RelaydTest, ReRegistrationReplacesTheOlderConnection) {
  Server s;
  Started run(s);
  const Key k = Key::New();
  WsClient first, second;
  ASSERT_TRUE(first.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(first, k)));
  first.Send(Request(1, "mesh.bind", R"({"session_id":"room"})"));
  ASSERT_TRUE(first.Recv());
  ASSERT_TRUE(second.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(second, k)));
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return s.Rooms() == 0; }));
  EXPECT_EQ(s.Peers(), 1u);
  second.Send(Request(2, "x", "{}"));
  EXPECT_EQ(Field(*second.Recv(), "id"), "2");
}

// The answer to request id among the frames c receives (envelopes of the
// room may come first); nullopt when none comes.
std::optional<std::string> AwaitReply(WsClient& c, int id) {
  for (int i = 0; i < 10000; ++i) {
    auto m = c.Recv();
    if (!m) return std::nullopt;
    if (Field(*m, "id") == std::to_string(id)) return m;
  }
  return std::nullopt;
}

// Parties registering, joining a room, replacing their own older
// connection and leaving while a party forwards through that room, on
// several I/O threads: every answer arrives, the party limit holds at every
// moment although the table is sharded, and once the churn ends the tables
// hold exactly the parties left (no room kept by a party that left, no
// count off by a replaced connection). Only the forwarder sends into the
// room, so no party's own queue fills with the room's envelopes and loses
// an answer.
TEST(RelaydTest, ChurnWhileForwardingKeepsTheTablesExact) {
  Server s;
  s.Burst = 1000000;
  s.IoThreads = 4;
  s.MaxNodes = 4;  // the node, the forwarder, and 2 of the 3 churning keys at a time
  Started run(s);
  const Key node = Key::New();
  WsClient nc, fc;
  ASSERT_TRUE(nc.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(nc, node)));
  nc.Send(Request(9, "mesh.bind", R"({"session_id":")" + node.id + R"("})"));
  ASSERT_TRUE(AwaitReply(nc, 9));
  ASSERT_TRUE(fc.Dial(PortOf(s)));
  ASSERT_TRUE(RegisteredOK(RegisterRPC(fc, Key::New())));
  // The node reads until the last envelope, marked by its ciphertext.
  std::thread node_reader([&] {
    for (;;) {
      auto m = nc.Recv(20s);
      if (!m || Field(Field(*m, "params"), "ciphertext") == "ZW5k") return;
    }
  });
  std::atomic<bool> churning{true};
  std::atomic<std::size_t> most{0};
  std::thread watch([&] {
    while (churning) {
      const std::size_t n = s.Peers();
      if (n > most) most = n;
      std::this_thread::yield();
    }
  });
  std::atomic<int> unanswered{0}, churn_registered{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 10; i < 410; ++i) {
      fc.Send(Envelope(i, node.id));
      if (!AwaitReply(fc, i)) ++unanswered;
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const Key k = Key::New();
      std::unique_ptr<WsClient> older;
      for (int cycle = 0; cycle < 25; ++cycle) {
        auto c = std::make_unique<WsClient>();
        // Refused while the relay is full: 503 on the upgrade or the node
        // limit at registration.
        if (!c->Dial(PortOf(s)) || !RegisteredOK(RegisterRPC(*c, k))) continue;
        ++churn_registered;
        older.reset();  // replaced by c; its socket closes now
        if (cycle % 2 == 0) {
          c->Send(Request(5, "mesh.bind", R"({"session_id":")" + node.id + R"("})"));
          if (!AwaitReply(*c, 5)) ++unanswered;
        } else {
          c->Send(Envelope(6, "churn-" + std::to_string(t)));
          if (!AwaitReply(*c, 6)) ++unanswered;
        }
        // Every third connection stays open (not reading), to be replaced
        // by the next.
        if (cycle % 3 == 0) older = std::move(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  churning = false;
  watch.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(churn_registered.load(), 0);
  EXPECT_LE(most.load(), 4u);
  // Every churning connection is closed: the node's room is the only one
  // left, the node and the forwarder the only parties.
  EXPECT_TRUE(Eventually([&] { return s.Peers() == 2 && s.Rooms() == 1; }))
      << s.Peers() << " peers, " << s.Rooms() << " rooms";
  fc.Send(Envelope(999, node.id, "ZW5k"));
  auto last = AwaitReply(fc, 999);
  ASSERT_TRUE(last);
  EXPECT_EQ(Field(*last, "result"), R"({"forwarded":1})");
  node_reader.join();
}

TEST(RelaydTest, ShutdownEndsPeersAndRegistrationsPromptly) {
  auto s = std::make_unique<Server>();
  s->RegisterTimeout = 30s;
  ASSERT_TRUE(s->Start());
  std::vector<std::unique_ptr<WsClient>> peers;
  for (int i = 0; i < 5; ++i) {
    auto c = std::make_unique<WsClient>();
    ASSERT_TRUE(c->Dial(PortOf(*s)));
    ASSERT_TRUE(RegisteredOK(RegisterRPC(*c, Key::New())));
    peers.push_back(std::move(c));
  }
  WsClient registering;
  ASSERT_TRUE(registering.Dial(PortOf(*s)));
  EXPECT_TRUE(Eventually([&] { return s->Peers() == 5; }));
  const auto start = std::chrono::steady_clock::now();
  auto r = s->Shutdown(base::Context().WithTimeout(3s));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Field(registering.Recv().value_or("{}"), "error"), "relay: shutting down");
  for (auto& c : peers) EXPECT_TRUE(c->WaitClosed(2s));
  s.reset();
}

// One deadline covers the whole registration: a client that keeps each step
// just inside a per-read limit still runs out of time.
TEST(RelaydTest, WholeRegistrationHasOneDeadline) {
  Server s;
  s.RegisterTimeout = 1s;
  Started run(s);
  WsClient c;
  ASSERT_TRUE(c.Dial(PortOf(s)));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.Send(Request(1, "session.hello", "{}")));
  ASSERT_TRUE(c.Recv());
  // The register frame would come 1.2 s after the upgrade: too late.
  auto err = c.Recv(5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(Field(*err, "type"), "error");
  EXPECT_EQ(Field(*err, "error"), "relay: read: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(c.WaitClosed());
  // A prompt registration is unaffected.
  WsClient n;
  ASSERT_TRUE(n.Dial(PortOf(s)));
  EXPECT_TRUE(RegisteredOK(RegisterRPC(n, Key::New())));
}

// Behind a proxy, with X-Forwarded-For trusted, clients are counted by the
// address the proxy appends; without trust the header is ignored.
TEST(RelaydTest, RegistrationsAreCountedPerForwardedAddressWhenTrusted) {
  for (bool trusted : {true, false}) {
    Server s;
    s.MaxRegistrationsPerAddress = 2;
    s.TrustForwardedFor = trusted;
    Started run(s);
    auto dial = [&](WsClient& c, const std::string& chain) {
      c.named_headers = {{"X-Forwarded-For", chain}};
      return c.Dial(PortOf(s));
    };
    WsClient a, b, c, d;
    ASSERT_TRUE(dial(a, "198.51.100.9, 203.0.113.5"));
    ASSERT_TRUE(dial(b, "203.0.113.5"));
    // A third from the same client address is busy ...
    EXPECT_FALSE(dial(c, "203.0.113.5"));
    EXPECT_EQ(c.status, 503);
    // ... while another client behind the same proxy gets in when the
    // header is trusted (without trust all three share 127.0.0.1).
    EXPECT_EQ(dial(d, "203.0.113.6"), trusted);
    if (trusted) {
      EXPECT_TRUE(RegisteredOK(RegisterRPC(d, Key::New())));
    }
  }
}

// The attack of slow registrations and idle connections: 32 clients that
// upgrade and say nothing from one address, plus 4,000 TCP connections that
// send no request, do not keep a node from another address out: it
// registers within its 1.5 s dial limit.
TEST(RelaydTest, NodeRegistersWhileSlowRegistrationsAndIdleConnectionsAreOpen) {
  constexpr int kIdle = 4000, kSlow = 32;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = 2 * (kIdle + kSlow) + 256;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) GTEST_SKIP() << "open-files hard limit below " << need;
  const rlimit saved = lim;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  {
    Server s;
    Started run(s);
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < kIdle; ++i) {
      auto sock = std::make_unique<tcp::socket>(ioc);
      beast::error_code ec;
      sock->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), PortOf(s)), ec);
      ASSERT_FALSE(ec) << i << ": " << ec.message();
      idle.push_back(std::move(sock));
    }
    std::vector<std::unique_ptr<WsClient>> slow;
    int held = 0;
    for (int i = 0; i < kSlow; ++i) {
      slow.push_back(std::make_unique<WsClient>());
      if (slow.back()->Dial(PortOf(s))) ++held;
    }
    EXPECT_EQ(held, 8);  // one address's share
    WsClient node;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.Dial(PortOf(s), "/v1/relay", {}, 0, "127.0.0.2")) << node.status << " " << node.body;
    EXPECT_TRUE(RegisteredOK(RegisterRPC(node, Key::New())));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(RelaydTest, IdentifierRule) {
  EXPECT_TRUE(ValidID("a"));
  EXPECT_TRUE(ValidID(std::string(128, 'x')));
  EXPECT_TRUE(ValidID("\xff\xfe"));  // not UTF-8: allowed
  EXPECT_TRUE(ValidID("caf\xc3\xa9"));
  EXPECT_FALSE(ValidID(""));
  EXPECT_FALSE(ValidID(std::string(129, 'x')));
  EXPECT_FALSE(ValidID("a\x1f"));
  EXPECT_FALSE(ValidID("a\x7f"));
}

}  // namespace
}  // namespace orv::relayd
