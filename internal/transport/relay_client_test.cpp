/*
 * Runs the relay client against a relay faked inside the process, over real loopback sockets, and
 * checks what each side sees. The fake serves its connections on one loop thread and stores what
 * it receives under a mutex; the test thread reads those records under the same mutex, polling for
 * them where a call returns before the relay has acted. Tests set the fake's behaviour first, then
 * connect a client prepared with a new key pair, then compare raw JSON, error values and counts.
 * The TLS tests run the same relay code with a certificate made on the spot by a throwaway CA.
 */
#include "internal/transport/relay_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <boost/json.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/random.h"
#include "pkg/orvproto/rpc.h"

namespace orv::transport {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace ssl = asio::ssl;

// A small relay on 127.0.0.1 speaking the node side of the protocol, over
// plain WebSocket or, with a TLS context, over TLS.
template <bool kTls>
class FakeRelayT {
 public:
  using Ws = std::conditional_t<kTls, websocket::stream<ssl::stream<tcp::socket>>,
                                websocket::stream<tcp::socket>>;

  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is built, so a
  // client may connect right after the constructor returns, even before the thread has run. With
  // kTls true, tls must not be null and must outlive the relay, because each connection is built
  // from it.
  explicit FakeRelayT(ssl::context* tls = nullptr)
      : tls_(tls), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the thread starts: run() returns at once on a loop that has no work, and the
    // thread would end.
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The pending accept would keep run() going for ever, so the loop is stopped first. The join
  // then ensures that no handler touches the members while they are destroyed.
  ~FakeRelayT() {
    ioc_.stop();
    thread_.join();
  }
  // The path already carries a query, so a ticket has to be joined with "&" and not "?".
  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/relay?x=1";
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  // Behaviour, set before the client connects.
  std::atomic<int> refuse_next{0};            // close right after the WebSocket handshake
  // Raw JSON pasted into the reply as it stands, so it can be malformed for the protocol while
  // still being valid JSON. When register_error is set too, the error wins.
  std::optional<std::string> challenge_json;  // the register result, when set
  std::optional<std::string> register_error;  // an error object for node.register
  std::atomic<bool> answer_bind{true};

  // Records.
  std::mutex mu;
  // Written on the loop thread, so read these only with mu held. registers, binds and envelopes
  // keep the params as raw text, which lets tests compare the exact JSON, key order included.
  std::vector<std::string> targets, auth_headers, registers, binds, envelopes, server_names;
  int connections = 0;
  int authenticated = 0;

  // Posted to the loop because the stream belongs to that thread; the frame is copied into the
  // handler, so the caller's string may go away. Frames posted by one thread go out in the order
  // of the calls. With no live session the frame is dropped silently.
  void Push(std::string frame) {
    asio::post(ioc_, [this, frame] {
      if (auto ws = current_.lock()) {
        beast::error_code ec;
        ws->write(asio::buffer(frame), ec);
      }
    });
  }
  // Closes the TCP socket without a WebSocket close handshake, so the client sees an abrupt loss,
  // not an orderly goodbye.
  void DropAll() {
    asio::post(ioc_, [this] {
      if (auto ws = current_.lock()) {
        beast::error_code ec;
        beast::get_lowest_layer(*ws).close(ec);
      }
    });
  }
  // Polls every 5 ms and returns false once the limit has passed. The predicate runs with mu held:
  // it may read the records directly but must not lock mu itself, or it would deadlock.
  template <typename Pred>
  bool WaitFor(Pred p, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu);
        if (p()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      // as_tuple hands the error back as a value instead of throwing, so a failed accept simply
      // ends the loop.
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, Serve(std::move(sock)), asio::detached);
    }
  }

  // id goes in unquoted, so it must already be JSON text, and body is one whole member such as
  // "result":{}. The write is synchronous: on this single loop thread it finishes before a pushed
  // frame can start, so frames never interleave.
  void Reply(Ws& ws, const std::string& id, const std::string& body) {
    std::string out = R"({"jsonrpc":"2.0","id":)" + id + "," + body + "}";
    beast::error_code ec;
    ws.write(asio::buffer(out), ec);
  }

  // One connection from handshake to loss. The coroutine owns the stream through ws; any failed
  // read or handshake ends it and so frees the socket.
  asio::awaitable<void> Serve(tcp::socket sock) {
    std::shared_ptr<Ws> ws;
    if constexpr (kTls) {
      ws = std::make_shared<Ws>(std::move(sock), *tls_);
      auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      // Null when the client sent no server name, as for an IP address; it is recorded as an empty
      // string so that each completed handshake adds one entry.
      const char* sni =
          SSL_get_servername(ws->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu);
      server_names.emplace_back(sni ? sni : "");
    } else {
      ws = std::make_shared<Ws>(std::move(sock));
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read by hand, not by the WebSocket accept, so that its target and
    // Authorization header can be recorded. The parsed request is then passed to async_accept,
    // which must not read it again.
    auto [rec, rn] = co_await http::async_read(ws->next_layer(), buf, req,
                                              asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    {
      std::lock_guard lock(mu);
      ++connections;
      targets.emplace_back(req.target());
      auth_headers.emplace_back(req[http::field::authorization]);
    }
    auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // A refused connection has completed the WebSocket handshake and is counted in connections,
    // but it never becomes current_ and answers no request.
    if (refuse_next > 0) {
      --refuse_next;
      beast::error_code ec;
      beast::get_lowest_layer(*ws).close(ec);
      co_return;
    }
    // A newer session replaces the older one as the target of Push and DropAll.
    current_ = ws;
    ws->text(true);
    std::string pub, challenge;
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto r = orvproto::DecodeRequest(beast::buffers_to_string(b.data()));
      if (!r) continue;
      // Taken after the read and released at the end of each pass, so mu is never held across a
      // co_await; otherwise a test waiting for the records would block until the next frame.
      std::lock_guard lock(mu);
      if (r->Method == "session.hello") {
        Reply(*ws, r->ID, R"("result":{"hello":true})");
      } else if (r->Method == "node.register") {
        registers.push_back(r->Params);
        auto p = boost::json::parse(r->Params).as_object();
        pub = *base::DecodeBase64Std(std::string(p["public_key"].as_string()));
        // A new challenge for each registration, kept as raw bytes: the signature in node.auth is
        // checked over these 32 bytes, not over their base64 text.
        challenge = base::RandomBytes(32);
        if (register_error) {
          Reply(*ws, r->ID, R"("error":)" + *register_error);
        } else if (challenge_json) {
          Reply(*ws, r->ID, R"("result":)" + *challenge_json);
        } else {
          Reply(*ws, r->ID, R"("result":{"challenge":")" + base::Base64Std(challenge) + R"("})");
        }
      } else if (r->Method == "node.auth") {
        auto p = boost::json::parse(r->Params).as_object();
        auto sig = base::DecodeBase64Std(std::string(p["signature"].as_string()));
        if (sig && base::Ed25519Verify(pub, challenge, *sig)) {
          ++authenticated;
          Reply(*ws, r->ID, R"("result":{})");
        } else {
          Reply(*ws, r->ID, R"("error":{"code":-32001,"message":"bad signature"})");
        }
      } else if (r->Method == "mesh.bind") {
        binds.push_back(r->Params);
        // The bind is recorded even when it goes unanswered, so a test can wait until the request
        // has arrived and then act while the client is still waiting.
        if (answer_bind) Reply(*ws, r->ID, R"("result":{})");
      } else if (r->Method == "mesh.envelope") {
        envelopes.push_back(r->Params);
        Reply(*ws, r->ID, R"("result":{})");
      }
    }
  }

  asio::io_context ioc_;
  ssl::context* tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Weak, so that it does not keep a finished session's socket open; once Serve returns, lock()
  // gives null.
  std::weak_ptr<Ws> current_;
};

using FakeRelay = FakeRelayT<false>;

// Every test client refuses to dial anything but loopback.
void Prepare(Client& c, const std::string& url) {
  // The 64-byte private key ends with the 32-byte public key, so substr(32) yields the matching
  // half.
  std::string priv = *base::Ed25519Generate();
  c.Private = priv;
  c.Public = priv.substr(32);
  c.URL = url;
  c.OnDial = [](const std::string& addr) {
    if (addr.rfind("127.", 0) != 0 && addr.rfind("::1", 0) != 0) {
      ADD_FAILURE() << "dial to a non-loopback address " << addr;
    }
  };
}

TEST(RelayClientTest, BackoffSteps) {
  // Each value is a multiple of 1/32, exact in binary, so the nanoseconds can be compared for
  // equality. Index 5 gives 32 s, capped to 30, plus 30/32 = 30.9375; later indexes stay there.
  const double want[] = {1.03125, 2.0625, 4.125, 8.25, 16.5, 30.9375, 30.9375, 30.9375};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Backoff(i), std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(want[i])))
        << i;
  }
}

TEST(RelayClientTest, RegistersBindsAndCarriesEnvelopesBothWays) {
  struct Case {
    const char* token;
    const char* ticket;
    const char* hub;
    const char* want_target;
    const char* want_auth;
    const char* want_register_tail;
  };
  // The first case shows blanks trimmed from the token and hub id, and the ticket sent both in the
  // query and in the registration. In the second, a hub id of only spaces counts as none and its
  // key is left out. Each tail starts with the quote that closes public_key.
  const Case cases[] = {
      {" tok \n", "tk", " hub1\n", "/relay?x=1&ticket=tk", "Bearer tok",
       R"(","hub_id":"hub1","ticket":"tk"})"},
      {"", "", "  ", "/relay?x=1", "", R"("})"},
  };
  for (const auto& tc : cases) {
    FakeRelay relay;
    Client c;
    Prepare(c, relay.URL());
    c.SessionToken = tc.token;
    c.Ticket = tc.ticket;
    c.HubID = tc.hub;
    auto r = c.Connect(base::Context::Background(), 1);
    ASSERT_TRUE(r) << r.error().message();
    // NodeID was left empty, so Connect has filled it in from the public key.
    EXPECT_EQ(c.NodeID, base::Hex(c.Public));
    EXPECT_TRUE(c.Connected());
    ASSERT_TRUE(c.Bind(base::Context::Background().WithTimeout(5s), c.NodeID));
    {
      std::lock_guard lock(relay.mu);
      EXPECT_EQ(relay.targets.at(0), tc.want_target);
      EXPECT_EQ(relay.auth_headers.at(0), tc.want_auth);
      EXPECT_EQ(relay.registers.at(0), R"({"node_id":")" + c.NodeID + R"(","public_key":")" +
                                           base::Base64Std(c.Public) + tc.want_register_tail);
      EXPECT_EQ(relay.authenticated, 1);
      EXPECT_EQ(relay.binds.at(0), R"({"session_id":")" + c.NodeID + R"("})");
    }
  }

  FakeRelay relay;
  Client c;
  Prepare(c, relay.URL());
  ASSERT_TRUE(c.Connect(base::Context::Background(), 1));
  // Bytes that are not valid text show the encoding: FF FE becomes "__4" and "ct" becomes "Y3Q",
  // which is URL-safe base64 without padding.
  ASSERT_TRUE(c.SendEnvelope("dev1", rigwell::mesh::Envelope{"\xff\xfe", "ct"}));
  relaywire::Message hello;
  hello.To = "dev1";
  hello.Hello = R"({"SignPub":"x"})";
  hello.Role = "offer";
  // With no nonce or ciphertext given, the frame carries the role as nonce and the base64url
  // SHA-256 of the hello as ciphertext. The next send sets both and they go out unchanged, without
  // encoding.
  ASSERT_TRUE(c.Send(hello));
  hello.CT = "given";
  hello.Nonce = "n";
  ASSERT_TRUE(c.Send(hello));
  // Send only queues, so the records may lag behind its return; wait for all three before reading
  // them.
  ASSERT_TRUE(relay.WaitFor([&] { return relay.envelopes.size() == 3; }));
  {
    std::lock_guard lock(relay.mu);
    EXPECT_EQ(relay.envelopes[0], R"({"session_id":"dev1","nonce":"__4","ciphertext":"Y3Q"})");
    EXPECT_EQ(relay.envelopes[1],
              R"({"session_id":"dev1","nonce":"offer","ciphertext":")" +
                  base::Base64URL(base::Sha256(hello.Hello)) +
                  R"(","hello":"{\"SignPub\":\"x\"}","role":"offer"})");
    EXPECT_EQ(relay.envelopes[2],
              R"({"session_id":"dev1","nonce":"n","ciphertext":"given","hello":"{\"SignPub\":\"x\"}","role":"offer"})");
  }

  // Delivered messages arrive in order; the params' "to" is not used; replies
  // for unknown ids and unknown methods are dropped. More than the inbox holds
  // makes the reader wait, not lose anything.
  relay.Push(R"({"jsonrpc":"2.0","id":999,"result":{}})");
  relay.Push(R"({"jsonrpc":"2.0","method":"mesh.other","params":{}})");
  for (int i = 0; i < 40; ++i) {
    relay.Push(R"({"jsonrpc":"2.0","method":"mesh.deliver","params":{"session_id":"sid","to":"other","from":"d","nonce":"n)" +
               std::to_string(i) + R"(","ciphertext":"c"}})");
  }
  // Gives the reader time to fill the inbox before the first Recv: of the 40 messages, 8 do not
  // fit in its 32 places and have to wait.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 40; ++i) {
    auto m = c.Recv(base::Context::Background().WithTimeout(10s));
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    EXPECT_EQ(m->Type, "deliver");
    EXPECT_EQ(m->To, "sid");
    EXPECT_EQ(m->From, "d");
    EXPECT_EQ(m->Nonce, "n" + std::to_string(i));
  }
  // Nothing is left after the 40: no message came twice, and neither of the two dropped frames
  // surfaced.
  auto none = c.Recv(base::Context::Background().WithTimeout(50ms));
  EXPECT_TRUE(base::Is(none.error(), base::kDeadlineExceeded));

  // A frame over the relay's limit is refused unsent; the session stays up.
  auto big = c.SendEnvelope("dev1", rigwell::mesh::Envelope{"n", std::string(60000, 'x')});
  EXPECT_TRUE(base::IsExactly(big.error(), kFrameTooLarge));
  EXPECT_TRUE(c.Connected());

  // After the client's own Close the calls report kRelayNotConnected; a session lost from the
  // relay's side reports kRelayClosed instead.
  c.Close();
  EXPECT_TRUE(base::IsExactly(c.Send(hello).error(), kRelayNotConnected));
  EXPECT_TRUE(base::IsExactly(c.Bind(base::Context::Background(), "x").error(), kRelayNotConnected));
  EXPECT_TRUE(base::IsExactly(c.Recv(base::Context::Background()).error(), kRelayNotConnected));
}

TEST(RelayClientTest, RefusedRegistrations) {
  struct Case {
    const char* name;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::string want;
  };
  // Each row sets either the result or the error of node.register. The "16 bytes" row is valid
  // base64 (22 characters and two pads), so it is refused for its length and not its encoding; the
  // fake's usual challenge has 32 bytes.
  const Case cases[] = {
      {"no challenge", R"({})", std::nullopt, "transport: bad relay challenge"},
      {"not base64", R"({"challenge":"%%%"})", std::nullopt, "transport: bad relay challenge"},
      {"empty", R"({"challenge":""})", std::nullopt, "transport: bad relay challenge"},
      {"16 bytes", R"({"challenge":"AAAAAAAAAAAAAAAAAAAAAA=="})", std::nullopt,
       "transport: bad relay challenge"},
      {"not an object", R"("x")", std::nullopt, "transport: bad relay challenge"},
      {"register error", std::nullopt, R"({"code":-32002,"message":"hub full"})",
       "orvproto: rpc -32002: hub full"},
  };
  for (const auto& tc : cases) {
    FakeRelay relay;
    relay.challenge_json = tc.result;
    relay.register_error = tc.error;
    Client c;
    Prepare(c, relay.URL());
    auto r = c.Connect(base::Context::Background(), 1);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_FALSE(c.Connected());
    // Counts only signatures that verified, so zero means that no registration was completed.
    EXPECT_EQ(relay.authenticated, 0);
  }
}

TEST(RelayClientTest, NoNetworkBeforeChecks) {
  FakeRelay relay;
  {
    Client c;
    Prepare(c, relay.URL());
    c.NodeID = "abc";
    EXPECT_TRUE(base::IsExactly(c.Connect(base::Context::Background(), 3).error(), kNodeIDMismatch));
  }
  {
    Client c;
    Prepare(c, relay.URL());
    // The context is already cancelled when Connect is called, so even the first of its three
    // attempts must not reach the relay.
    auto ctx = base::Context::Background().WithCancel();
    ctx.Cancel();
    EXPECT_TRUE(base::IsExactly(c.Connect(ctx, 3).error(), base::kCanceled));
  }
  {
    // A ws:// relay off loopback would carry the session token in clear.
    Client c;
    Prepare(c, "ws://192.0.2.1:9/relay");
    // Replaces the hook set by Prepare, so it must come after it. This URL does not point at the
    // fake relay, whose connection count could not show a dial; the hook is what catches one.
    c.OnDial = [](const std::string& a) { ADD_FAILURE() << "dialled " << a; };
    EXPECT_TRUE(base::IsExactly(c.Connect(base::Context::Background(), 1).error(), kInsecureRelay));
  }
  std::lock_guard lock(relay.mu);
  EXPECT_EQ(relay.connections, 0);
}

TEST(RelayClientTest, AttemptsAndSleeps) {
  // A port with nothing listening: every attempt fails fast.
  tcp::endpoint free_ep;
  {
    // Binding to port 0 finds a free port, and leaving the block closes the acceptor, so later
    // connects to that port are refused at once.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_ep = a.local_endpoint();
  }
  Client c;
  Prepare(c, "ws://127.0.0.1:" + std::to_string(free_ep.port()) + "/");
  int dials = 0;
  c.OnDial = [&](const std::string& a) {
    EXPECT_EQ(a.rfind("127.0.0.1:", 0), 0u);
    ++dials;
  };
  std::vector<std::chrono::nanoseconds> sleeps;
  // Zero attempts still means one dial. The sleep function only records its argument, so the test
  // does not wait out the real delays.
  EXPECT_FALSE(c.Connect(base::Context::Background(), 0, [&](auto d) { sleeps.push_back(d); }));
  EXPECT_EQ(dials, 1);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(c.Connect(base::Context::Background(), 3, [&](auto d) { sleeps.push_back(d); }));
  EXPECT_EQ(dials, 4);
  // Sleeps fall between attempts and not after the last: three attempts give two waits, and the
  // dial count goes from 1 to 4.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{Backoff(0), Backoff(1)}));
}

TEST(RelayClientTest, DroppedConnectionEndsCallsAndReads) {
  FakeRelay relay;
  relay.answer_bind = false;
  Client c;
  Prepare(c, relay.URL());
  ASSERT_TRUE(c.Connect(base::Context::Background(), 1));
  // Waits until the relay has recorded the bind, so the drop hits a call that is already waiting
  // for its reply.
  std::thread dropper([&] {
    relay.WaitFor([&] { return !relay.binds.empty(); });
    relay.DropAll();
  });
  auto r = c.Bind(base::Context::Background().WithTimeout(10s), "x");
  // Joined before the ASSERT below, which returns from the test on failure; destroying a joinable
  // thread would end the whole process.
  dropper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsExactly(r.error(), kRelayClosed)) << r.error().message();
  EXPECT_TRUE(base::IsExactly(c.Recv(base::Context::Background()).error(), kRelayClosed));
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(base::IsExactly(c.Send(relaywire::Message{}).error(), kRelayClosed));

  // A bind that is never answered ends with its context.
  FakeRelay silent;
  silent.answer_bind = false;
  Client c2;
  Prepare(c2, silent.URL());
  ASSERT_TRUE(c2.Connect(base::Context::Background(), 1));
  auto t = c2.Bind(base::Context::Background().WithTimeout(100ms), "x");
  EXPECT_TRUE(base::Is(t.error(), base::kDeadlineExceeded));
  // Running out of time fails only that one call; the session stays up.
  EXPECT_TRUE(c2.Connected());
}

TEST(RelayClientTest, OversizedRelayFrameEndsTheSession) {
  FakeRelay relay;
  Client c;
  Prepare(c, relay.URL());
  ASSERT_TRUE(c.Connect(base::Context::Background(), 1));
  // One byte over the limit. The client must end the session for the size alone, whatever the
  // frame holds.
  relay.Push(std::string(kReadLimit + 1, ' '));
  EXPECT_TRUE(c.WaitDisconnected(base::Context::Background(), 10s));
  EXPECT_FALSE(c.Connected());
}

TEST(RelayClientTest, LinkKeepsAliveAndReconnectsWithBackoff) {
  FakeRelay relay;
  // The first two connections close after their WebSocket handshake, so the link fails at indexes
  // 0 and 1 and succeeds on the third try.
  relay.refuse_next = 2;
  Client c;
  Prepare(c, relay.URL());
  std::mutex mu;
  std::vector<int> waits;
  RelayLink::Options o;
  o.keep_alive = 50ms;
  o.backoff = [&](int i) {
    // backoff is called on the client's loop thread while the test thread reads waits, hence a
    // mutex of the test's own.
    std::lock_guard lock(mu);
    waits.push_back(i);
    return std::chrono::nanoseconds(10ms);
  };
  // Declared after the client, the mutex and waits, so it is destroyed, and thereby stopped,
  // before the things it refers to.
  RelayLink link(c, o);
  // Two refused connections, then a session with keep-alive binds.
  ASSERT_TRUE(relay.WaitFor([&] { return relay.binds.size() >= 3; }));
  EXPECT_TRUE(link.Connected());
  EXPECT_EQ(link.Connects(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waits, (std::vector<int>{0, 1}));
  }
  // The relay drops the node: the link reconnects and binds again.
  relay.DropAll();
  ASSERT_TRUE(relay.WaitFor([&] { return relay.authenticated >= 2; }));
  // The relay counts the authentication before the link has finished its bind, so the second cycle
  // may not be counted yet; allow it up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && link.Connects() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link.Connects(), 2);
  link.Stop();
  EXPECT_FALSE(link.Connected());
  // Stop also closes the client's session, not just the link's coroutine.
  EXPECT_FALSE(c.Connected());
}

// A test CA and a server certificate for 127.0.0.1 and localhost (or for
// another name), made with the openssl tool in a temporary folder.
struct TestPki {
  std::filesystem::path dir;
  std::string ca_pem;
  bool ok = false;
  explicit TestPki(const std::string& san) {
    // The random suffix keeps test runs that share the temporary folder from overwriting each
    // other's keys.
    dir = std::filesystem::temp_directory_path() / ("orv-relay-pki-" + base::Hex(base::RandomBytes(6)));
    std::filesystem::create_directories(dir);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=" << san << "\n";
    std::string d = dir.string();
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
        " -out ca.pem -subj /CN=orv-test-ca -days 1 -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key"
        " -out srv.csr -subj /CN=relay >/dev/null 2>&1"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
        " -extfile ext.cnf -out srv.pem >/dev/null 2>&1";
    // The commands are chained with &&, so the exit status is zero only if every step worked.
    ok = std::system(cmd.c_str()) == 0;
    std::stringstream ss;
    ss << std::ifstream(dir / "ca.pem").rdbuf();
    ca_pem = ss.str();
  }
  ~TestPki() { std::filesystem::remove_all(dir); }
  // Call it while this object lives, since the destructor deletes the files. The server presents
  // only its own certificate and not the CA's, so a client must get the CA from its trust anchors.
  std::unique_ptr<ssl::context> ServerContext() const {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_server);
    c->use_certificate_chain_file((dir / "srv.pem").string());
    c->use_private_key_file((dir / "srv.key").string(), ssl::context::pem);
    return c;
  }
};

TEST(RelayClientTest, SecureRelayVerifiesChainAndHostAndSendsServerName) {
  TestPki pki("IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(pki.ok) << "openssl tool failed";
  auto server_ctx = pki.ServerContext();
  FakeRelayT<true> relay(server_ctx.get());
  std::string port = std::to_string(relay.Port());

  struct Case {
    const char* name;
    std::string url;
    bool trust;
    bool want_ok;
  };
  // The order matters: the checks at the end expect the server name of the first case at index 0
  // and that of the second at index 1.
  const Case cases[] = {
      {"ip with test ca", "wss://127.0.0.1:" + port + "/relay", true, true},
      {"name with test ca", "wss://localhost:" + port + "/relay", true, true},
      {"system store only", "wss://127.0.0.1:" + port + "/relay", false, false},
  };
  for (const auto& tc : cases) {
    Client c;
    Prepare(c, tc.url);
    c.SessionToken = "tok";
    // Left empty in the last case, so the system store is used, and it does not know a CA made
    // moments ago.
    if (tc.trust) c.TrustAnchorsPEM = pki.ca_pem;
    auto r = c.Connect(base::Context::Background().WithTimeout(10s), 1);
    EXPECT_EQ(r.has_value(), tc.want_ok) << tc.name << ": " << (r ? "" : r.error().message());
    c.Close();
  }
  std::lock_guard lock(relay.mu);
  // Registration happened exactly twice; the name case carried SNI, the IP
  // case none (server names are never IP addresses).
  EXPECT_EQ(relay.authenticated, 2);
  // At least two, because only the first two entries are checked and the refused third case may or
  // may not add one.
  ASSERT_GE(relay.server_names.size(), 2u);
  EXPECT_EQ(relay.server_names[0], "");
  EXPECT_EQ(relay.server_names[1], "localhost");
}

TEST(RelayClientTest, SecureRelayWithAnotherHostNameIsRefused) {
  // The certificate chains to the CA given to the client but names another host, so the host-name
  // check is what must refuse it, for an IP address and for a name alike.
  TestPki pki("DNS:relay.example");
  ASSERT_TRUE(pki.ok) << "openssl tool failed";
  auto server_ctx = pki.ServerContext();
  FakeRelayT<true> relay(server_ctx.get());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Client c;
    Prepare(c, "wss://" + host + ":" + std::to_string(relay.Port()) + "/relay");
    c.TrustAnchorsPEM = pki.ca_pem;
    auto r = c.Connect(base::Context::Background().WithTimeout(10s), 1);
    EXPECT_FALSE(r) << host;
  }
  std::lock_guard lock(relay.mu);
  EXPECT_EQ(relay.authenticated, 0);
}

}  // namespace
}  // namespace orv::transport
