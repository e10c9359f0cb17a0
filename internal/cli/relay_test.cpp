// The relay-session responder and the transport modes against a small relay
// on 127.0.0.1 that speaks the relay protocol to the node and lets the test
// play the devices behind it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/random.h"
#include "internal/base/testing.h"
#include "internal/cli/hub_config.h"
#include "internal/config/config.h"
#include "internal/cli/serve_modes.h"
#include "internal/sidecar/endpoint.h"
#include "internal/nodestore/nodestore.h"
#include "internal/relaywire/relaywire.h"
#include "internal/runtime/runtime.h"
#include "pkg/orvproto/pairuri.h"
#include "pkg/orvproto/rpc.h"
#include "rigwell/mesh/mesh.h"

namespace orv::cli {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
namespace mesh = rigwell::mesh;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using base::testing::Eventually;

// A relay on 127.0.0.1: registers the node, answers mesh.bind, records the
// node's envelopes and delivers the test's envelopes to the node.
class FakeRelay {
 public:
  FakeRelay() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeRelay() {
    ioc_.stop();
    thread_.join();
  }
  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/relay";
  }

  void Deliver(const relaywire::EnvelopeParams& p) {
    std::string frame = R"({"jsonrpc":"2.0","method":"mesh.deliver","params":)" + relaywire::ParamsJson(p) + "}";
    asio::post(ioc_, [this, frame] {
      if (auto ws = current_.lock()) {
        beast::error_code ec;
        ws->write(asio::buffer(frame), ec);
      }
    });
  }
  // Cuts the node's connection, as a relay restart would.
  void Cut() {
    asio::post(ioc_, [this] {
      if (auto ws = current_.lock()) {
        beast::error_code ec;
        beast::get_lowest_layer(*ws).close(ec);
      }
    });
  }
  // The node's next envelope, or none within limit.
  std::optional<relaywire::EnvelopeParams> Next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock hold(mu_);
    if (!cv_.wait_for(hold, limit, [&] { return !envelopes_.empty(); })) return std::nullopt;
    auto e = std::move(envelopes_.front());
    envelopes_.pop_front();
    return e;
  }
  int Connections() {
    std::lock_guard hold(mu_);
    return connections_;
  }
  int Open() {
    std::lock_guard hold(mu_);
    return open_;
  }
  int Binds() {
    std::lock_guard hold(mu_);
    return binds_;
  }
  bool WaitOpen(int want, std::chrono::milliseconds limit = 10s) {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, limit, [&] { return open_ == want; });
  }

 private:
  using Ws = websocket::stream<tcp::socket>;
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, Serve(std::move(sock)), asio::detached);
    }
  }
  static void Reply(Ws& ws, const std::string& id, const std::string& body) {
    std::string out = R"({"jsonrpc":"2.0","id":)" + id + "," + body + "}";
    beast::error_code ec;
    ws.write(asio::buffer(out), ec);
  }
  asio::awaitable<void> Serve(tcp::socket sock) {
    auto ws = std::make_shared<Ws>(std::move(sock));
    auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    ws->text(true);
    {
      std::lock_guard hold(mu_);
      ++connections_;
      ++open_;
    }
    cv_.notify_all();
    current_ = ws;
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto r = orvproto::DecodeRequest(beast::buffers_to_string(b.data()));
      if (!r) continue;
      if (r->Method == "node.register") {
        Reply(*ws, r->ID, R"("result":{"challenge":")" + base::Base64Std(base::RandomBytes(32)) + R"("})");
      } else if (r->Method == "mesh.envelope") {
        auto p = relaywire::DecodeEnvelopeParams(r->Params);
        Reply(*ws, r->ID, R"("result":{})");
        if (p) {
          std::lock_guard hold(mu_);
          envelopes_.push_back(std::move(*p));
        }
        cv_.notify_all();
      } else {
        if (r->Method == "mesh.bind") {
          std::lock_guard hold(mu_);
          ++binds_;
        }
        Reply(*ws, r->ID, R"("result":{})");
      }
    }
    {
      std::lock_guard hold(mu_);
      --open_;
    }
    cv_.notify_all();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::weak_ptr<Ws> current_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<relaywire::EnvelopeParams> envelopes_;
  int connections_ = 0, open_ = 0, binds_ = 0;
};

// A device behind the relay: its key, its sealed session with the node and
// the sender name the relay gives it.
struct Device {
  std::string pub, priv, from;
  std::shared_ptr<mesh::Session> sess;
  int next_id = 1;

  explicit Device(std::string sender) : from(std::move(sender)) {
    priv = base::Ed25519Generate().value();
    pub = priv.substr(32);
  }
  mesh::Identity Id() const { return mesh::Identity{priv, pub}; }

  static relaywire::EnvelopeParams HelloParams(std::string_view to, std::string_view from,
                                               const mesh::Hello& h, std::string_view role) {
    relaywire::EnvelopeParams p;
    p.SessionID = std::string(to);
    p.From = std::string(from);
    p.Hello = mesh::EncodeHello(h);
    p.Role = std::string(role);
    p.Nonce = std::string(role);
    p.Ciphertext = base::Base64URL(base::Sha256(p.Hello));
    return p;
  }

  // The device's side of the handshake: offer, the node's offer, accept,
  // the node's accept.
  ::testing::AssertionResult Handshake(FakeRelay& relay, const std::string& node_pub) {
    const std::string node_id = base::Hex(node_pub);
    auto off = Id().Offer(node_pub);
    if (!off) return ::testing::AssertionFailure() << "offer";
    relay.Deliver(HelloParams(node_id, from, off->hello, "offer"));
    auto node_offer = relay.Next();
    if (!node_offer || node_offer->Role != "offer") return ::testing::AssertionFailure() << "no node offer";
    auto nh = mesh::DecodeHello(node_offer->Hello);
    if (!nh) return ::testing::AssertionFailure() << "node offer hello";
    auto acc = Id().Accept(node_pub, off->key, *nh);
    if (!acc) return ::testing::AssertionFailure() << "accept: " << acc.error().message();
    relay.Deliver(HelloParams(node_id, from, *acc, "accept"));
    auto node_accept = relay.Next();
    if (!node_accept || node_accept->Role != "accept") return ::testing::AssertionFailure() << "no node accept";
    auto ah = mesh::DecodeHello(node_accept->Hello);
    auto s = Id().Complete(node_pub, off->key, *ah);
    if (!s) return ::testing::AssertionFailure() << "complete: " << s.error().message();
    sess = *s;
    return ::testing::AssertionSuccess();
  }

  void Send(FakeRelay& relay, const std::string& node_pub, const std::string& plaintext) {
    auto env = sess->Seal(plaintext).value();
    relaywire::EnvelopeParams p;
    p.SessionID = base::Hex(node_pub);
    p.From = from;
    p.Nonce = base::Base64URL(env.Nonce);
    p.Ciphertext = base::Base64URL(env.Ciphertext);
    relay.Deliver(p);
  }
  // The next envelope this device can open, or empty.
  std::string Receive(FakeRelay& relay, std::chrono::milliseconds limit = 10s) {
    auto e = relay.Next(limit);
    if (!e) return "";
    auto n = base::DecodeBase64URL(e->Nonce);
    auto c = base::DecodeBase64URL(e->Ciphertext);
    if (!n || !c) return "";
    auto plain = sess->Open(mesh::Envelope{*n, *c});
    return plain ? *plain : "(unopenable)";
  }
  std::string Call(FakeRelay& relay, const std::string& node_pub, std::string_view method,
                   std::string_view params = "{}") {
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) + R"(,"method":")" +
                            std::string(method) + R"(","params":)" + std::string(params) + "}";
    Send(relay, node_pub, req);
    return Receive(relay);
  }
};

std::string RedeemParams(const std::string& uri, const Device& d, const std::string& node_pub,
                         const std::string& claimed_pub) {
  auto offer = orvproto::ParsePairURI(uri).value();
  std::string perms;
  for (const auto& p : offer.Perms) perms += (perms.empty() ? "" : ",") + p;
  const std::string nonce = base::DecodeBase64URL(offer.Nonce).value();
  const std::string sig = base::Ed25519Sign(d.priv, auth::PairRedeemMessage(node_pub, nonce, perms)).value();
  return R"({"uri":")" + uri + R"(","public_key":")" + base::Base64Std(claimed_pub) + R"(","signature":")" +
         base::Base64Std(sig) + R"("})";
}

boost::json::object Json(const std::string& s) {
  auto v = boost::json::parse(s);
  return v.as_object();
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
    ::unsetenv("ORV_HUB_SESSION");
    ::unsetenv("ORV_HUB_ID");
    ::unsetenv("ORV_RELAY_TICKET");
    auto rt = runtime::Runtime::Open(tmp_ / "home");
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    rt_ = *rt;
    rt_->MutableLayout().Config.RelayURL = relay_.URL();
    rt_->MutableLayout().Config.ListenAddr.clear();
    node_pub_ = rt_->Layout().Public;
  }
  void TearDown() override {
    if (modes_) modes_->CloseRelay();
    modes_.reset();
    if (rt_) (void)rt_->Close();
    for (const auto& a : dialled_) EXPECT_EQ(a.rfind("127.0.0.1:", 0), 0u) << a;
  }
  ServeModesOptions Options() {
    ServeModesOptions o;
    o.on_dial = [this](const std::string& addr) {
      std::lock_guard hold(dial_mu_);
      dialled_.push_back(addr);
    };
    return o;
  }
  std::shared_ptr<ServeModes> Modes() {
    auto m = newServeModes(rt_, Options());
    EXPECT_TRUE(m.has_value());
    modes_ = *m;
    return modes_;
  }
  std::size_t Dials() {
    std::lock_guard hold(dial_mu_);
    return dialled_.size();
  }

  base::testing::TempDir tmp_{"orv-relay"};
  FakeRelay relay_;
  std::shared_ptr<runtime::Runtime> rt_;
  std::shared_ptr<ServeModes> modes_;
  std::string node_pub_;
  std::mutex dial_mu_;
  std::vector<std::string> dialled_;
};

TEST_F(RelayTest, DevicePairsThroughTheRelayAndIsAnsweredWithinItsPermissions) {
  auto modes = Modes();
  ASSERT_TRUE(modes->Apply(base::Context::Background(), "relay").has_value());
  EXPECT_TRUE(modes->RelayConnected());
  EXPECT_EQ(rt_->Transport().Mode(), "relay");

  auto uri = rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {});
  ASSERT_TRUE(uri.has_value()) << uri.error().message();

  // An unknown key completes a handshake into a slot that serves only pairing.
  Device dev("dev-a");
  ASSERT_TRUE(dev.Handshake(relay_, node_pub_));
  auto refused = Json(dev.Call(relay_, node_pub_, "status"));
  EXPECT_EQ(refused["error"].as_object()["message"].as_string(), "relay: pair this device first (pair.redeem)");
  Device other("dev-x");
  auto mismatch = Json(dev.Call(relay_, node_pub_, "pair.redeem", RedeemParams(*uri, other, node_pub_, other.pub)));
  EXPECT_EQ(mismatch["error"].as_object()["message"].as_string(),
            "relay: the redeeming key is not the key of this session");
  auto paired = Json(dev.Call(relay_, node_pub_, "pair.redeem", RedeemParams(*uri, dev, node_pub_, dev.pub)));
  ASSERT_TRUE(paired.contains("result")) << boost::json::serialize(paired);
  const std::string dev_id = base::Hex(dev.pub);
  EXPECT_EQ(paired["result"].as_object()["id"].as_string(), dev_id);
  EXPECT_EQ(rt_->Auth()->LiveSet().Count(dev_id), 1u);

  // Within its permissions, and beyond them.
  EXPECT_EQ(dev.Call(relay_, node_pub_, "status"),
            R"({"jsonrpc":"2.0","id":4,"result":{"ok":true,"transport":{"mode":"relay"}}})");
  EXPECT_EQ(dev.Call(relay_, node_pub_, "file.write", R"({"path":"a","content":"x"})"),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"orvproto: permission denied: missing workspace.write"}})");
  EXPECT_EQ(dev.Call(relay_, node_pub_, "appserver.set_mode", R"({"mode":"local_only"})"),
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"runtime: local ipc required"}})");
  // Ids come back as sent; none reads as null; a request without a method
  // is refused rather than left waiting.
  dev.Send(relay_, node_pub_, R"({"jsonrpc":"2.0","id":"s-1","method":"status"})");
  EXPECT_EQ(Json(dev.Receive(relay_))["id"].as_string(), "s-1");
  dev.Send(relay_, node_pub_, R"({"jsonrpc":"2.0","method":"status"})");
  EXPECT_TRUE(Json(dev.Receive(relay_))["id"].is_null());
  dev.Send(relay_, node_pub_, R"({"jsonrpc":"2.0","id":9})");
  EXPECT_EQ(dev.Receive(relay_), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"invalid request"}})");

  // Events of a subscribed session arrive sealed.
  auto sub = Json(dev.Call(relay_, node_pub_, "session.subscribe", R"({"session_id":"ses_1"})"));
  ASSERT_TRUE(sub.contains("result")) << boost::json::serialize(sub);
  rt_->Hub()->Publish(nodestore::SessionEvent{7, "ses_2", "note", R"({"x":0})", 1});
  rt_->Hub()->Publish(nodestore::SessionEvent{8, "ses_1", "note", R"({"x":1})", 2});
  auto note = Json(dev.Receive(relay_));
  EXPECT_EQ(note["method"].as_string(), "session.event");
  EXPECT_NE(boost::json::serialize(note["params"]).find("ses_1"), std::string::npos) << boost::json::serialize(note);

  // Revoking the device closes its relay session at once.
  ASSERT_TRUE(rt_->Auth()->Revoke(dev_id).has_value());
  EXPECT_EQ(rt_->Auth()->LiveSet().Count(dev_id), 0u);
  EXPECT_EQ(modes->RelaySessions(), 0u);
  dev.Send(relay_, node_pub_, R"({"jsonrpc":"2.0","id":10,"method":"status"})");
  EXPECT_EQ(relay_.Next(1500ms), std::nullopt);
  // Nor does it get anything back by handshaking again: it is an unknown
  // key now. With no pairing offer open its hello goes unanswered; with one
  // it may only pair anew.
  {
    auto off = dev.Id().Offer(node_pub_).value();
    relay_.Deliver(Device::HelloParams(base::Hex(node_pub_), dev.from, off.hello, "offer"));
    EXPECT_EQ(relay_.Next(1500ms), std::nullopt);
  }
  ASSERT_TRUE(rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}));
  ASSERT_TRUE(dev.Handshake(relay_, node_pub_));
  EXPECT_NE(dev.Call(relay_, node_pub_, "status").find("pair this device first"), std::string::npos);
}

TEST_F(RelayTest, DevicesWithTheirOwnSenderKeepTheirOwnSessions) {
  auto modes = Modes();
  ASSERT_TRUE(modes->Apply(base::Context::Background(), "relay").has_value());
  std::vector<std::unique_ptr<Device>> devs;
  for (const char* from : {"a", "b"}) {
    devs.push_back(std::make_unique<Device>(from));
    auto uri = rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}).value();
    auto p = Json(RedeemParams(uri, *devs.back(), node_pub_, devs.back()->pub));
    auto d = rt_->Auth()->Redeem(uri, devs.back()->pub,
                                 base::DecodeBase64Std(std::string(p["signature"].as_string())).value());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(devs.back()->Handshake(relay_, node_pub_));
  }
  EXPECT_TRUE(Eventually([&] { return modes->RelaySessions() == 2u; }));
  // The first device's session survived the second's handshake.
  for (auto& d : devs) EXPECT_NE(d->Call(relay_, node_pub_, "status").find(R"("result")"), std::string::npos);
  // Closing the relay closes every session and unregisters it.
  modes->CloseRelay();
  EXPECT_FALSE(modes->RelayConnected());
  for (auto& d : devs) EXPECT_EQ(rt_->Auth()->LiveSet().Count(base::Hex(d->pub)), 0u);
}

// Strangers' hellos: nothing while no offer is open; with one, a bounded
// number of pairing slots that a newer stranger never takes from a young
// one, so a phone pairing now completes however many throwaway keys call.
TEST_F(RelayTest, StrangersCannotPushOutAPairingInProgress) {
  ServeModesOptions o = Options();
  o.responder.max_pairing_slots = 2;
  o.responder.pairing_slot_life = 3s;
  auto m = newServeModes(rt_, o);
  ASSERT_TRUE(m.has_value());
  modes_ = *m;
  ASSERT_TRUE(modes_->Apply(base::Context::Background(), "relay").has_value());
  auto unanswered = [&](Device& d) {
    auto off = d.Id().Offer(node_pub_).value();
    relay_.Deliver(Device::HelloParams(base::Hex(node_pub_), d.from, off.hello, "offer"));
    return relay_.Next(1500ms) == std::nullopt;
  };
  Device early("early");
  EXPECT_TRUE(unanswered(early));
  EXPECT_EQ(modes_->RelayPairingRefused(), 1u);

  auto uri = rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}).value();
  Device phone("phone"), stranger("s1"), next("s2");
  ASSERT_TRUE(phone.Handshake(relay_, node_pub_));
  ASSERT_TRUE(stranger.Handshake(relay_, node_pub_));
  // Both slots are young: the next stranger is refused, the phone keeps its
  // session and pairs.
  EXPECT_TRUE(unanswered(next));
  EXPECT_EQ(modes_->RelayPairingRefused(), 2u);
  auto paired = Json(phone.Call(relay_, node_pub_, "pair.redeem", RedeemParams(uri, phone, node_pub_, phone.pub)));
  ASSERT_TRUE(paired.contains("result")) << boost::json::serialize(paired);
  EXPECT_NE(phone.Call(relay_, node_pub_, "status").find(R"("result")"), std::string::npos);

  // The paired phone no longer counts as waiting: one stranger more gets a
  // slot, the next is refused while both are young, and once the oldest is
  // past its life (a span of time is the policy here) it makes room.
  ASSERT_TRUE(rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}));
  ASSERT_TRUE(next.Handshake(relay_, node_pub_));
  Device later("s3");
  EXPECT_TRUE(unanswered(later));
  std::this_thread::sleep_for(o.responder.pairing_slot_life + 100ms);
  ASSERT_TRUE(later.Handshake(relay_, node_pub_));
  EXPECT_NE(later.Call(relay_, node_pub_, "status").find("pair this device first"), std::string::npos);
  EXPECT_NE(phone.Call(relay_, node_pub_, "status").find(R"("result")"), std::string::npos);
}

// Within the relay's budget the node sends answers before events, and the
// events it cannot send in time are dropped with a note that tells the
// device where to catch up from; nothing is lost without a word.
TEST_F(RelayTest, TheNodePacesAnswersFirstAndReportsDroppedEvents) {
  ServeModesOptions o = Options();
  o.responder.send_burst = 4;
  o.responder.send_every = std::chrono::milliseconds(20);
  o.responder.max_events_waiting = 8;
  auto m = newServeModes(rt_, o);
  ASSERT_TRUE(m.has_value());
  modes_ = *m;
  ASSERT_TRUE(modes_->Apply(base::Context::Background(), "relay").has_value());
  Device dev("dev");
  {
    auto uri = rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}).value();
    auto p = Json(RedeemParams(uri, dev, node_pub_, dev.pub));
    ASSERT_TRUE(rt_->Auth()->Redeem(uri, dev.pub, base::DecodeBase64Std(std::string(p["signature"].as_string())).value()));
  }
  ASSERT_TRUE(dev.Handshake(relay_, node_pub_));
  ASSERT_NE(dev.Call(relay_, node_pub_, "session.subscribe", R"({"session_id":"ses_busy"})").find("subscription_id"),
            std::string::npos);
  constexpr int kEvents = 200;
  for (int i = 1; i <= kEvents; ++i) {
    rt_->Hub()->Publish(nodestore::SessionEvent{1000 + i, "ses_busy", "note", R"({"i":)" + std::to_string(i) + "}", i});
  }
  dev.Send(relay_, node_pub_, R"({"jsonrpc":"2.0","id":"ping","method":"status"})");
  // Read until the answer and a gap note have both come and the stream is
  // quiet; the node sends within its budget meanwhile.
  int events_before_answer = 0, events = 0;
  bool answered = false;
  int64_t gap_after = -1, last_seq = 0;
  std::vector<int64_t> seqs;
  const auto t0 = std::chrono::steady_clock::now();
  auto last_at = t0;
  for (;;) {
    const std::string msg = dev.Receive(relay_, 2s);
    if (msg.empty()) break;
    last_at = std::chrono::steady_clock::now();
    auto j = Json(msg);
    if (j.contains("id")) {
      EXPECT_EQ(j["id"].as_string(), "ping");
      EXPECT_TRUE(j.contains("result")) << msg;
      answered = true;
    } else if (j["method"].as_string() == "session.events_dropped") {
      EXPECT_EQ(j["params"].as_object()["session_id"].as_string(), "ses_busy");
      // Each note says where the device must read from. A later note may
      // start earlier: an event refused at once (its slot's queue full)
      // can be reported before earlier ones still waiting there are
      // dropped.
      const int64_t after = j["params"].as_object()["after_seq"].as_int64();
      if (gap_after < 0 || after < gap_after) gap_after = after;
    } else {
      ASSERT_EQ(j["method"].as_string(), "session.event") << msg;
      last_seq = j["params"].as_object()["seq"].as_int64();
      seqs.push_back(last_seq);
      ++events;
      if (!answered) ++events_before_answer;
    }
  }
  EXPECT_TRUE(answered);
  // The answer overtook all but the events already being sent.
  EXPECT_LE(events_before_answer, 8 + 4);
  ASSERT_GE(gap_after, 1000) << "no gap reported after " << events << " events";
  EXPECT_LT(events, kEvents);
  // Every event up to the earliest gap's start came, in order; after it
  // the device reads the rest with session.events and after_seq.
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);
  for (int64_t want = 1001; want <= gap_after; ++want) {
    EXPECT_NE(std::find(seqs.begin(), seqs.end(), want), seqs.end()) << want;
  }
  // Paced: past the burst of 4, one message per 20 ms at most.
  const int sent = events + 2;  // the events, the answer and the note
  EXPECT_GE(last_at - t0, std::chrono::milliseconds(20) * (sent - 5));
}

// Under a subscription to every session a gap is named by the session of
// the dropped event (a device cannot read "all sessions" with
// session.events), and an event too large for a relay frame leaves a gap
// like one dropped for the budget, rather than vanishing.
TEST_F(RelayTest, AGapNamesTheDroppedEventsOwnSession) {
  ServeModesOptions o = Options();
  o.responder.send_burst = 4;
  o.responder.send_every = std::chrono::milliseconds(20);
  o.responder.max_events_waiting = 8;
  auto m = newServeModes(rt_, o);
  ASSERT_TRUE(m.has_value());
  modes_ = *m;
  ASSERT_TRUE(modes_->Apply(base::Context::Background(), "relay").has_value());
  Device dev("dev");
  {
    auto uri = rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}).value();
    auto p = Json(RedeemParams(uri, dev, node_pub_, dev.pub));
    ASSERT_TRUE(rt_->Auth()->Redeem(uri, dev.pub, base::DecodeBase64Std(std::string(p["signature"].as_string())).value()));
  }
  ASSERT_TRUE(dev.Handshake(relay_, node_pub_));
  ASSERT_NE(dev.Call(relay_, node_pub_, "session.subscribe", "{}").find("subscription_id"), std::string::npos);
  // One event over the relay's frame limit, then small ones of the same
  // session; then more events of another session than the budget carries.
  rt_->Hub()->Publish(nodestore::SessionEvent{101, "ses_big", "note", R"({"x":")" + std::string(70000, 'x') + "\"}", 1});
  for (int64_t seq : {102, 103}) rt_->Hub()->Publish(nodestore::SessionEvent{seq, "ses_big", "note", "{}", 1});
  for (int64_t seq = 200; seq < 240; ++seq) rt_->Hub()->Publish(nodestore::SessionEvent{seq, "ses_many", "note", "{}", 1});
  std::map<std::string, int64_t> gaps;  // session -> first after_seq reported
  std::set<int64_t> seen;
  while (!(gaps.contains("ses_big") && gaps.contains("ses_many"))) {
    const std::string msg = dev.Receive(relay_);
    ASSERT_FALSE(msg.empty()) << "no gap note for every session; notes for " << gaps.size();
    auto j = Json(msg);
    const std::string method(j["method"].as_string());
    auto& params = j["params"].as_object();
    if (method == "session.events_dropped") {
      gaps.emplace(std::string(params["session_id"].as_string()), params["after_seq"].as_int64());
    } else {
      ASSERT_EQ(method, "session.event") << msg;
      seen.insert(params["seq"].as_int64());
    }
  }
  EXPECT_EQ(gaps["ses_big"], 100);
  EXPECT_GE(gaps["ses_many"], 199);
  EXPECT_LT(gaps["ses_many"], 239);
  EXPECT_FALSE(seen.contains(101));
  EXPECT_EQ(gaps.size(), 2u);
}

TEST_F(RelayTest, AnAnswerTooLargeForTheRelayIsReplacedByAnError) {
  auto modes = Modes();
  ASSERT_TRUE(modes->Apply(base::Context::Background(), "relay").has_value());
  // An open offer lets the unknown key handshake into a pairing slot.
  ASSERT_TRUE(rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}));
  Device dev("big");
  ASSERT_TRUE(dev.Handshake(relay_, node_pub_));
  // Every answer carries its id back: one of 50000 characters makes the
  // answer too large for a relay frame. The device still gets an answer,
  // and the node sends nothing the relay would drop it for.
  const std::string id = "\"" + std::string(50000, 'i') + "\"";
  dev.Send(relay_, node_pub_, R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"status"})");
  EXPECT_EQ(dev.Receive(relay_),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"relay: reply too large for the relay"}})");
  const std::string mid = "\"" + std::string(48600, 'i') + "\"";
  dev.Send(relay_, node_pub_, R"({"jsonrpc":"2.0","id":)" + mid + R"(,"method":"status"})");
  auto answer = Json(dev.Receive(relay_));
  EXPECT_EQ(answer["id"].as_string().size(), 48600u);
  // And the node is still served.
  EXPECT_NE(dev.Call(relay_, node_pub_, "status").find("pair this device first"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Modes at run time, through appserver.set_mode on the interface server.

class FakeListener final : public sidecar::ExternalListener {
 public:
  explicit FakeListener(std::atomic<int>& closes) : closes_(closes) {}
  std::string Addr() const override { return "127.0.0.1:1"; }
  std::string Pin() const override { return "pin"; }
  std::string PinSig() const override { return "sig"; }
  void Shutdown(std::chrono::milliseconds) override { ++closes_; }

 private:
  std::atomic<int>& closes_;
};

class Forward final : public sidecar::Handler, public sidecar::EventSource {
 public:
  explicit Forward(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}
  base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                       const orvproto::Request& req) override {
    return rt_->Handle(ctx, caller, req);
  }
  base::Result<sidecar::EventSubscription> SubscribeEvents(std::string_view session_id,
                                                           sidecar::EventSink sink) override {
    auto s = rt_->SubscribeEvents(session_id, std::move(sink));
    return sidecar::EventSubscription{std::move(s.id), std::move(s.cancel)};
  }

 private:
  std::shared_ptr<runtime::Runtime> rt_;
};

std::string SetMode(const std::string& addr, const std::string& token, std::string_view mode) {
  asio::io_context io;
  tcp::socket sock(io);
  const auto colon = addr.rfind(':');
  sock.connect({asio::ip::make_address(addr.substr(0, colon)),
                static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/v1/ndjson", 11);
  req.set(bhttp::field::host, addr);
  req.set("X-Orv-Local-Token", base::Base64Std(token));
  req.set(bhttp::field::origin, "http://127.0.0.1:5173");
  req.body() = R"({"jsonrpc":"2.0","id":1,"method":"appserver.set_mode","params":{"mode":")" + std::string(mode) + "\"}}\n";
  req.prepare_payload();
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  std::string body = res.body();
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

TEST_F(RelayTest, ModesSwitchedAtRunTimeOpenAndCloseExactlyWhatTheyNeed) {
  auto modes = Modes();
  std::atomic<int> opens{0}, closes{0};
  sidecar::StartOptions so;
  so.Token = base::RandomBytes(32);
  const std::string token = so.Token;
  so.Handler = std::make_shared<Forward>(rt_);
  so.Modes = modes;
  so.Auth = rt_->Auth();
  so.NodePub = rt_->Layout().Public;
  so.NodePriv = rt_->Layout().Private;
  so.External = [&](const sidecar::ExternalOptions&) -> base::Result<std::unique_ptr<sidecar::ExternalListener>> {
    ++opens;
    return std::make_unique<FakeListener>(closes);
  };
  so.AllowedOrigins = {"http://127.0.0.1:5173"};
  auto server = sidecar::Sidecar::Start(std::move(so));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string addr = (*server)->localAddr();

  struct Step {
    std::string word;
    int opens, closes;    // Direct listener opened / shut down so far
    int relay_open;       // relay connections held by the node
    int relay_total;      // relay connections ever made
  };
  const Step steps[] = {
      {"local_only", 0, 0, 0, 0},
      {"direct", 1, 0, 0, 0},
      {"relay", 1, 1, 1, 1},
      {"auto", 2, 1, 1, 1},  // the working relay connection is kept
      {"relay", 2, 2, 1, 1},
      {"local_only", 2, 2, 0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.word);
    EXPECT_EQ(SetMode(addr, token, s.word), R"({"jsonrpc":"2.0","id":1,"result":{"mode":")" + s.word + "\"}}");
    EXPECT_EQ(rt_->Transport().Mode(), s.word);
    EXPECT_EQ(opens.load(), s.opens);
    EXPECT_EQ(closes.load(), s.closes);
    EXPECT_TRUE(relay_.WaitOpen(s.relay_open));
    EXPECT_EQ(relay_.Connections(), s.relay_total);
    EXPECT_EQ(modes->RelayConnected(), s.relay_open == 1);
  }
  (*server)->Close();
}

// The relay rides on the loop and the workers of the interface server that
// lends it its endpoint, as under serve: dialling it, handshakes, requests
// and events start no thread of the relay's own, and the relay's devices are
// held to the endpoint's per-caller limits.
TEST_F(RelayTest, TheRelayRunsOnTheInterfaceServersEndpoint) {
  auto relay_threads = [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("relay")) names.push_back(name);
    }
    return names;
  };
  auto modes = Modes();
  auto forward = std::make_shared<Forward>(rt_);
  sidecar::StartOptions so;
  so.Token = base::RandomBytes(32);
  so.Handler = forward;
  so.Events = forward;
  so.Modes = modes;
  so.Auth = rt_->Auth();
  auto server = sidecar::Sidecar::Start(std::move(so));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  ASSERT_TRUE(modes->Apply(base::Context::Background(), "relay").has_value());

  Device dev("dev");
  {
    auto uri = rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}).value();
    auto p = Json(RedeemParams(uri, dev, node_pub_, dev.pub));
    ASSERT_TRUE(rt_->Auth()->Redeem(uri, dev.pub, base::DecodeBase64Std(std::string(p["signature"].as_string())).value()));
  }
  ASSERT_TRUE(dev.Handshake(relay_, node_pub_));
  EXPECT_NE(dev.Call(relay_, node_pub_, "status").find(R"("result")"), std::string::npos);
  ASSERT_NE(dev.Call(relay_, node_pub_, "session.subscribe", R"({"session_id":"ses_t"})").find("subscription_id"),
            std::string::npos);
  rt_->Hub()->Publish(nodestore::SessionEvent{5, "ses_t", "note", "{}", 1});
  EXPECT_EQ(Json(dev.Receive(relay_))["method"].as_string(), "session.event");
  EXPECT_EQ(relay_threads(), std::vector<std::string>{});

  // The endpoint's subscription limit holds for a device as for a local
  // WebSocket: one is already held.
  std::string last;
  for (std::size_t i = 1; i <= sidecar::kMaxSubscriptions; ++i) {
    last = dev.Call(relay_, node_pub_, "session.subscribe", R"({"session_id":"ses_t"})");
  }
  EXPECT_NE(last.find("sidecar: subscription limit exceeded"), std::string::npos) << last;
  (*server)->Close();
}

TEST_F(RelayTest, ConfiguredDirectOnlyNeverDialsARelay) {
  rt_->MutableLayout().Config.Transport = "direct_only";
  auto modes = Modes();
  auto relay = modes->Apply(base::Context::Background(), "relay");
  ASSERT_FALSE(relay.has_value());
  EXPECT_EQ(relay.error().message(), "mesh: relay refused");
  ASSERT_TRUE(modes->Apply(base::Context::Background(), "auto").has_value());
  EXPECT_EQ(rt_->Transport().Mode(), "direct_only");
  ASSERT_TRUE(modes->Apply(base::Context::Background(), "direct").has_value());
  auto dial = modes->DialRelay(base::Context::Background(), relay_.URL());
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().message(), "mesh: relay refused");
  EXPECT_EQ(Dials(), 0u);
  EXPECT_EQ(relay_.Connections(), 0);
  EXPECT_EQ(modes->engine().Policy(), "direct_only");
}

TEST_F(RelayTest, AutoReachesARemoteRelayOnlyWithAHubSession) {
  // Not a loopback relay, no hub session: auto records its mode and sends
  // nothing anywhere.
  rt_->MutableLayout().Config.RelayURL = "wss://relay.example.invalid/v1/relay";
  auto modes = Modes();
  ASSERT_TRUE(modes->Apply(base::Context::Background(), "auto").has_value());
  EXPECT_EQ(rt_->Transport().Mode(), "auto");
  EXPECT_EQ(Dials(), 0u);
  EXPECT_FALSE(modes->RelayConnected());
  EXPECT_FALSE(LoopbackRelayURL("wss://relay.example.invalid/"));
  EXPECT_TRUE(LoopbackRelayURL("ws://127.0.0.1:9/x"));
  EXPECT_TRUE(LoopbackRelayURL("ws://[::1]:9/x"));
  EXPECT_TRUE(LoopbackRelayURL("ws://LOCALHOST:9"));
}

TEST_F(RelayTest, RelayModeWithoutARelayURLOrWithAnUnreachableOne) {
  rt_->MutableLayout().Config.RelayURL = "  ";
  {
    auto modes = Modes();
    ASSERT_TRUE(modes->Apply(base::Context::Background(), "relay").has_value());
    EXPECT_EQ(rt_->Transport().Mode(), "relay");
    EXPECT_EQ(Dials(), 0u);
  }
  unsigned short port = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  rt_->MutableLayout().Config.RelayURL = "ws://127.0.0.1:" + std::to_string(port) + "/r";
  rt_->Transport().SetMode("local_only");
  auto modes = Modes();
  const auto start = std::chrono::steady_clock::now();
  auto r = modes->Apply(base::Context::Background(), "relay");
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(rt_->Transport().Mode(), "local_only");  // nothing recorded
  // auto with the same relay fails silently.
  ASSERT_TRUE(modes->Apply(base::Context::Background(), "auto").has_value());
  EXPECT_EQ(rt_->Transport().Mode(), "auto");
}

TEST_F(RelayTest, HubSettingsComeFromTheEnvironmentOrTheNodeHome) {
  const std::string home = tmp_ / "home";
  ASSERT_TRUE(config::Write0600(home + "/hub.id", "hub1\n").has_value());
  ASSERT_TRUE(config::Write0600(home + "/hub.session", " tok \n").has_value());
  EXPECT_EQ(configuredHubID(home), "hub1");
  EXPECT_EQ(hubSessionToken(home), "tok");
  ::setenv("ORV_HUB_ID", " hub2 ", 1);
  ::setenv("ORV_HUB_SESSION", "env-tok", 1);
  EXPECT_EQ(configuredHubID(home), "hub2");
  EXPECT_EQ(hubSessionToken(home), "env-tok");
  ::unsetenv("ORV_HUB_ID");
  ::unsetenv("ORV_HUB_SESSION");
  EXPECT_EQ(configuredHubID(""), "");
  EXPECT_EQ(hubSessionToken(tmp_ / "nowhere"), "");
}

TEST_F(RelayTest, TheLinkKeepsTheRelayAliveAndReconnects) {
  ServeModesOptions o = Options();
  o.keep_alive = 100ms;
  o.backoff = [](int) { return std::chrono::nanoseconds(50ms); };
  auto m = newServeModes(rt_, o);
  ASSERT_TRUE(m.has_value());
  modes_ = *m;
  ASSERT_TRUE(modes_->Apply(base::Context::Background(), "relay").has_value());
  EXPECT_TRUE(Eventually([&] { return relay_.Binds() >= 3; }));

  // A relay that drops the node is dialled again; devices handshake anew
  // and are served (an open offer lets this unknown key in).
  ASSERT_TRUE(rt_->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}));
  Device dev("d");
  ASSERT_TRUE(dev.Handshake(relay_, node_pub_));
  relay_.Cut();
  EXPECT_TRUE(Eventually([&] { return relay_.Connections() == 2 && modes_->RelayConnected(); }));
  EXPECT_TRUE(Eventually([&] { return modes_->RelaySessions() == 0; }));
  ASSERT_TRUE(dev.Handshake(relay_, node_pub_));
  EXPECT_NE(dev.Call(relay_, node_pub_, "status").find("pair this device first"), std::string::npos);
}

}  // namespace
}  // namespace orv::cli
