// Device requests through a relay on loopback: a paired device's sealed
// "status" request and its sealed answer (open, dispatch, seal) per round
// trip, against the same relay carrying the same frames to a bare relay
// client that sends each envelope straight back unopened, in the same run.
// Single device, closed loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/random.h"
#include "internal/cli/serve_modes.h"
#include "internal/relaywire/relaywire.h"
#include "internal/runtime/runtime.h"
#include "internal/transport/relay_client.h"
#include "pkg/orvproto/pairuri.h"
#include "pkg/orvproto/rpc.h"
#include "rigwell/mesh/mesh.h"

namespace orv {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace mesh = rigwell::mesh;
using tcp = asio::ip::tcp;

// A relay on 127.0.0.1 holding one node connection.
class Relay {
 public:
  Relay() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Relay() {
    ioc_.stop();
    thread_.join();
  }
  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/relay";
  }
  void Deliver(const relaywire::EnvelopeParams& p) {
    std::string frame = R"({"jsonrpc":"2.0","method":"mesh.deliver","params":)" + relaywire::ParamsJson(p) + "}";
    asio::post(ioc_, [this, frame = std::move(frame)] {
      if (auto ws = current_.lock()) {
        beast::error_code ec;
        ws->write(asio::buffer(frame), ec);
      }
    });
  }
  relaywire::EnvelopeParams Next() {
    std::unique_lock hold(mu_);
    cv_.wait(hold, [&] { return !envelopes_.empty(); });
    auto e = std::move(envelopes_.front());
    envelopes_.pop_front();
    return e;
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
  asio::awaitable<void> Serve(tcp::socket sock) {
    beast::error_code opt_ec;
    sock.set_option(tcp::no_delay(true), opt_ec);
    auto ws = std::make_shared<Ws>(std::move(sock));
    auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    ws->text(true);
    current_ = ws;
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto r = orvproto::DecodeRequest(beast::buffers_to_string(b.data()));
      if (!r) continue;
      std::string body = R"("result":{})";
      if (r->Method == "node.register") {
        body = R"("result":{"challenge":")" + base::Base64Std(base::RandomBytes(32)) + R"("})";
      }
      std::string out = R"({"jsonrpc":"2.0","id":)" + r->ID + "," + body + "}";
      beast::error_code wec;
      ws->write(asio::buffer(out), wec);
      if (r->Method == "mesh.envelope") {
        auto p = relaywire::DecodeEnvelopeParams(r->Params);
        if (!p) continue;
        {
          std::lock_guard hold(mu_);
          envelopes_.push_back(std::move(*p));
        }
        cv_.notify_all();
      }
    }
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::weak_ptr<Ws> current_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<relaywire::EnvelopeParams> envelopes_;
};

relaywire::EnvelopeParams HelloParams(const std::string& to, const mesh::Hello& h, std::string_view role) {
  relaywire::EnvelopeParams p;
  p.SessionID = to;
  p.From = "dev";
  p.Hello = mesh::EncodeHello(h);
  p.Role = std::string(role);
  p.Nonce = std::string(role);
  p.Ciphertext = base::Base64URL(base::Sha256(p.Hello));
  return p;
}

relaywire::EnvelopeParams Sealed(const std::string& to, const mesh::Envelope& env) {
  relaywire::EnvelopeParams p;
  p.SessionID = to;
  p.From = "dev";
  p.Nonce = base::Base64URL(env.Nonce);
  p.Ciphertext = base::Base64URL(env.Ciphertext);
  return p;
}

constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","id":1,"method":"status"})";

void BM_SealedStatusThroughRelay(benchmark::State& state) {
  ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
  const auto home = std::filesystem::temp_directory_path() / ("orv-relay-bench-" + base::Hex(base::RandomBytes(6)));
  Relay relay;
  auto rt = runtime::Runtime::Open(home.string()).value();
  rt->MutableLayout().Config.RelayURL = relay.URL();
  const std::string node_pub = rt->Layout().Public;
  const std::string node_id = base::Hex(node_pub);
  {
    auto modes = cli::newServeModes(rt).value();
    if (!modes->Apply(base::Context::Background(), "relay")) {
      state.SkipWithError("relay dial failed");
      return;
    }
    // Pair the device in the store, then handshake through the relay.
    std::string priv = base::Ed25519Generate().value();
    mesh::Identity dev{priv, priv.substr(32)};
    auto uri = rt->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}).value();
    auto offer = orvproto::ParsePairURI(uri).value();
    std::string perms;
    for (const auto& p : offer.Perms) perms += (perms.empty() ? "" : ",") + p;
    auto sig = base::Ed25519Sign(priv, auth::PairRedeemMessage(node_pub, base::DecodeBase64URL(offer.Nonce).value(), perms));
    (void)rt->Auth()->Redeem(uri, dev.Public, *sig).value();
    auto off = dev.Offer(node_pub).value();
    relay.Deliver(HelloParams(node_id, off.hello, "offer"));
    auto node_offer = mesh::DecodeHello(relay.Next().Hello).value();
    relay.Deliver(HelloParams(node_id, dev.Accept(node_pub, off.key, node_offer).value(), "accept"));
    auto node_accept = mesh::DecodeHello(relay.Next().Hello).value();
    auto sess = dev.Complete(node_pub, off.key, node_accept).value();

    for (auto _ : state) {
      relay.Deliver(Sealed(node_id, sess->Seal(kRequest).value()));
      auto e = relay.Next();
      auto plain = sess->Open(mesh::Envelope{base::DecodeBase64URL(e.Nonce).value(), base::DecodeBase64URL(e.Ciphertext).value()});
      benchmark::DoNotOptimize(plain);
    }
    modes->CloseRelay();
  }
  (void)rt->Close();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealedStatusThroughRelay)->UseRealTime()->MinTime(3);

// The reference: the same frames, relayed to a bare client that echoes each
// envelope unopened.
void BM_UnsealedEchoThroughRelay(benchmark::State& state) {
  Relay relay;
  std::string priv = base::Ed25519Generate().value();
  transport::Client client;
  client.URL = relay.URL();
  client.Public = priv.substr(32);
  client.Private = priv;
  if (!client.Connect(base::Context::Background().WithTimeout(std::chrono::seconds(3)), 1)) {
    state.SkipWithError("relay dial failed");
    return;
  }
  base::Context stop;
  std::thread echo([&] {
    for (;;) {
      auto m = client.Recv(stop);
      if (!m) return;
      relaywire::Message back;
      back.To = m->To;
      back.Nonce = m->Nonce;
      back.CT = m->CT;
      (void)client.Send(back);
    }
  });
  const std::string node_id = base::Hex(client.Public);
  // The same sizes as a sealed request: 12-byte nonce, request plus tag.
  mesh::Envelope env{std::string(12, 'n'), std::string(kRequest.size() + 16, 'c')};
  for (auto _ : state) {
    relay.Deliver(Sealed(node_id, env));
    auto e = relay.Next();
    benchmark::DoNotOptimize(e);
  }
  stop.Cancel();
  client.Close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnsealedEchoThroughRelay)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace orv
