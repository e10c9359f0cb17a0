// orv relay serve as a user runs it, with a node and two paired devices
// that reach each other only through it: the handshake and the sealed
// messages cross the relay as Base64 text it cannot read.
#include <csignal>
#include <chrono>
#include <string>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/transport/relay_client.h"
#include "rigwell/mesh/mesh.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/relay_device.h"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
namespace mesh = rigwell::mesh;

mesh::Identity NewIdentity() {
  mesh::Identity id;
  id.Private = *base::Ed25519Generate();
  id.Public = id.Private.substr(32);
  return id;
}

// One party on the relay: its identity, its relay client and its pace
// within the relay's budget.
struct Party {
  mesh::Identity id;
  transport::Client relay;
  RelayPacer pacer;
  std::string Hex() const { return base::Hex(id.Public); }

  void Connect(const std::string& url) {
    relay.URL = url;
    relay.Public = id.Public;
    relay.Private = id.Private;
    auto r = relay.Connect(base::Context::Background().WithTimeout(10s), 3);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The next delivered message, or a failure of the test.
  relaywire::Message Next() {
    auto m = relay.Recv(base::Context::Background().WithTimeout(10s));
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : relaywire::Message{};
  }
  void SendHello(const std::string& session, const mesh::Hello& h, const std::string& role) {
    relaywire::Message m;
    m.To = session;
    m.Hello = mesh::EncodeHello(h);
    m.Role = role;
    pacer.Take();
    ASSERT_TRUE(relay.Send(m));
  }
  base::Result<> SendEnvelope(const std::string& session, const mesh::Envelope& env) {
    pacer.Take();
    return relay.SendEnvelope(session, env);
  }
};

mesh::Envelope Sealed(const relaywire::Message& m) {
  auto nonce = base::DecodeBase64URL(m.Nonce);
  auto ct = base::DecodeBase64URL(m.CT);
  EXPECT_TRUE(nonce && ct) << "not Base64: " << m.Nonce << " " << m.CT;
  return mesh::Envelope{nonce.value_or(""), ct.value_or("")};
}

class RelayServe : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = std::make_unique<OrvProcess>(std::vector<std::string>{"relay", "serve", "--addr", " 127.0.0.1:0"},
                                         OrvEnv(home_.path()));
    ASSERT_TRUE(proc_->started());
    std::string line = proc_->ReadLine(30s);
    ASSERT_TRUE(line.starts_with("ws://127.0.0.1:") && line.ends_with("/v1/relay\n")) << line << proc_->Stderr();
    url_ = line.substr(0, line.size() - 1);
    addr_ = url_.substr(5, url_.size() - 5 - std::string("/v1/relay").size());
  }

  TempDir home_;
  std::unique_ptr<OrvProcess> proc_;
  std::string url_, addr_;
};

TEST_F(RelayServe, DevicesHandshakeAndExchangeSealedMessagesThroughTheRelay) {
  auto health = Post(addr_, "/healthz", {}, "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true}\n");

  Party node, dev_a, dev_b;
  for (Party* p : {&node, &dev_a, &dev_b}) {
    p->id = NewIdentity();
    p->Connect(url_);
  }
  // The node keeps its own id bound; the devices address it by that id.
  ASSERT_TRUE(node.relay.Bind(base::Context::Background().WithTimeout(5s), node.Hex()));
  ASSERT_TRUE(dev_b.relay.Bind(base::Context::Background().WithTimeout(5s), node.Hex()));

  // Device A offers; the node answers with its own offer and its accept;
  // A accepts the node's offer. Each side completes with the other's accept.
  auto offer_a = dev_a.id.Offer(node.id.Public);
  ASSERT_TRUE(offer_a);
  dev_a.SendHello(node.Hex(), offer_a->hello, "offer");
  auto got_offer = node.Next();
  EXPECT_EQ(got_offer.From, dev_a.Hex());
  EXPECT_EQ(got_offer.Role, "offer");
  auto hello_a = mesh::DecodeHello(got_offer.Hello);
  ASSERT_TRUE(hello_a);
  auto offer_n = node.id.Offer(dev_a.id.Public);
  ASSERT_TRUE(offer_n);
  auto accept_n = node.id.Accept(dev_a.id.Public, offer_n->key, *hello_a);
  ASSERT_TRUE(accept_n);
  node.SendHello(node.Hex(), offer_n->hello, "offer");
  node.SendHello(node.Hex(), *accept_n, "accept");
  auto node_offer = dev_a.Next();
  auto node_accept = dev_a.Next();
  EXPECT_EQ(node_offer.From, node.Hex());
  auto hn = mesh::DecodeHello(node_offer.Hello);
  auto an = mesh::DecodeHello(node_accept.Hello);
  ASSERT_TRUE(hn && an);
  auto accept_a = dev_a.id.Accept(node.id.Public, offer_a->key, *hn);
  ASSERT_TRUE(accept_a);
  dev_a.SendHello(node.Hex(), *accept_a, "accept");
  auto session_a = dev_a.id.Complete(node.id.Public, offer_a->key, *an);
  ASSERT_TRUE(session_a);
  auto got_accept = node.Next();
  auto ha = mesh::DecodeHello(got_accept.Hello);
  ASSERT_TRUE(ha);
  auto session_n = node.id.Complete(dev_a.id.Public, offer_n->key, *ha);
  ASSERT_TRUE(session_n);

  // A sealed request and its sealed answer.
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"pair.redeem","params":{"secret":"s3cret"}})";
  auto env = mesh::Seal(*session_a, request);
  ASSERT_TRUE(env);
  ASSERT_TRUE(dev_a.SendEnvelope(node.Hex(), *env));
  auto in = node.Next();
  EXPECT_EQ(in.From, dev_a.Hex());
  EXPECT_EQ(in.CT.find("s3cret"), std::string::npos);
  auto opened = mesh::Open(*session_n, Sealed(in));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, request);

  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";
  auto reply = mesh::Seal(*session_n, answer);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(node.SendEnvelope(node.Hex(), *reply));
  auto back = dev_a.Next();
  EXPECT_EQ(back.From, node.Hex());
  auto plain = mesh::Open(*session_a, Sealed(back));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, answer);
  // Device B, bound to the same room, saw every message of it, each
  // sender's in the order sent, hellos and sealed envelopes alike, and can
  // open none of them. (The copies of two senders may interleave: each
  // sender's messages are forwarded on its own connection.)
  std::vector<std::string> from_node;
  std::vector<std::string> from_a;
  relaywire::Message last;
  for (int i = 0; i < 6; ++i) {
    last = dev_b.Next();
    const std::string what = last.Role.empty() ? std::string("sealed") : last.Role;
    if (last.From == node.Hex()) {
      from_node.push_back(what);
    } else if (last.From == dev_a.Hex()) {
      from_a.push_back(what);
    } else {
      ADD_FAILURE() << "unexpected sender " << last.From;
    }
  }
  EXPECT_EQ(from_node, (std::vector<std::string>{"offer", "accept", "sealed"}));
  EXPECT_EQ(from_a, (std::vector<std::string>{"offer", "accept", "sealed"}));
  // The node's sealed answer again, on A's side: a replay.
  if (last.From != node.Hex()) last = back;
  EXPECT_FALSE(mesh::Open(*session_a, Sealed(last)));  // the same counter again: a replay

  // SIGTERM with everybody connected: a clean exit within the 3 s limit.
  const auto start = std::chrono::steady_clock::now();
  proc_->Signal(SIGTERM);
  auto code = proc_->WaitExit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << proc_->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(node.relay.WaitDisconnected(base::Context::Background(), 5s));
}

// On loopback the relay says nothing on stderr; on every interface it warns
// that it speaks plain ws:// and points at the TLS advice. (Listening on all
// interfaces sends nothing anywhere.)
TEST(RelayServeFlags, WarnsWhenReachableBeyondLoopback) {
  for (const char* addr : {"127.0.0.1:0", "0.0.0.0:0"}) {
    TempDir home;
    OrvProcess p({"relay", "serve", "--addr", addr, "--max-nodes", "4"}, OrvEnv(home.path()));
    ASSERT_TRUE(p.started());
    const std::string line = p.ReadLine(30s);
    ASSERT_TRUE(line.ends_with("/v1/relay\n")) << line << p.Stderr();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.WaitExit(10s));
    const std::string err = p.Stderr();
    if (std::string_view(addr).starts_with("127.")) {
      EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("speaks plain ws://"), std::string::npos) << err;
      EXPECT_NE(err.find("TLS-terminating reverse proxy"), std::string::npos) << err;
    }
  }
}

TEST(RelayServeFlags, UsageAndConflicts) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"relay"}, "relay serve [--addr host:port | --listen host:port]"},
      {{"relay", "start"}, "relay serve [--addr host:port | --listen host:port]"},
      {{"relay", "serve", "extra"}, "relay serve: unexpected argument \"extra\""},
      {{"relay", "serve", "--addr", ":9000", "--listen", ":9001"},
       "relay serve: conflicting --addr \":9000\" and --listen \":9001\""},
      {{"relay", "serve", "--addr", "127.0.0.1:notaport"}, "listen tcp 127.0.0.1:notaport"},
      {{"relay", "serve", "--max-nodes", "-1"}, "relay serve: --max-nodes out of range (1 to 1000000)"},
      {{"relay", "serve", "--max-registrations-per-address", "2000000"},
       "relay serve: --max-registrations-per-address out of range"},
  };
  for (const auto& tc : cases) {
    OrvProcess p(tc.args, OrvEnv(home.path()));
    auto code = p.WaitExit(10s);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    EXPECT_NE(p.Stderr().find(tc.want), std::string::npos) << p.Stderr();
  }
}

}  // namespace
}  // namespace orv::e2e
