// The Direct listener against a bare TLS echo on the same stack (the node's
// HTTP server layer with TLS, Beast, OpenSSL, a P-256 certificate), in the
// same run: TLS handshakes per second (connect, handshake, one answered
// request, close), and requests per second over one kept-alive connection
// (signed ping requests verified by the pairing store against plain POSTs
// echoed back).
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/testing.h"
#include "internal/httpserver/server.h"
#include "internal/sidecar/sidecar.h"
#include "internal/transport/direct_tls.h"
#include "pkg/orvproto/pairuri.h"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using namespace orv;

class PingHandler : public sidecar::Handler {
 public:
  base::Result<orvproto::Value> Handle(const base::Context&, const auth::Caller&, const orvproto::Request&) override {
    return std::map<std::string, bool>{{"ok", true}};
  }
};

// The reference: the same server layer with TLS, answering every POST with
// its body.
struct RefTls {
  std::shared_ptr<httpserver::IoCore> core = std::make_shared<httpserver::IoCore>(2);
  std::unique_ptr<httpserver::Server> server;
  uint16_t port = 0;
  RefTls() {
    server = std::make_unique<httpserver::Server>(
        core, httpserver::Limits{}, [](httpserver::TlsExchange& x) -> net::awaitable<void> {
          std::string body;
          std::vector<char> buf(65536);
          auto& p = x.parser;
          while (!p.is_done()) {
            p.get().body().data = buf.data();
            p.get().body().size = buf.size();
            auto [ec, n] = co_await bhttp::async_read_some(x.stream, x.buffer, p, net::as_tuple(net::use_awaitable));
            (void)n;
            body.append(buf.data(), buf.size() - p.get().body().size);
            if (ec && ec != bhttp::error::need_buffer) co_return;
          }
          std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
          co_await net::async_write(x.stream, net::buffer(out), net::as_tuple(net::use_awaitable));
        });
    const std::string node = base::Ed25519Generate().value();
    auto tls = transport::NewDirectTLSConfig(node.substr(32), node).value();
    (void)server->Listen("127.0.0.1:0");
    (void)server->UseTls({tls.cert_der, tls.key_der});
    server->Serve();
    port = server->Port();
  }
  ~RefTls() {
    server->Shutdown(std::chrono::seconds(1));
    server.reset();
    core->Stop();
  }
};

// orv's interface server with its Direct listener and one paired device.
struct Direct {
  // A device may hold 4,096 live replay entries (121 s each); the requests
  // rotate over enough devices to stay below that.
  static constexpr int kDevices = 48;
  base::testing::TempDir dir{"orv-direct-bench"};
  std::string node = base::Ed25519Generate().value();
  std::vector<std::string> devs;
  std::shared_ptr<auth::Store> store;
  std::unique_ptr<sidecar::Sidecar> server;
  uint16_t port = 0;
  Direct() {
    store = auth::Store::Open(dir.path(), node.substr(32), node).value();
    for (int i = 0; i < kDevices; ++i) {
      const std::string dev = base::Ed25519Generate().value();
      const std::string uri = store->CreatePairingWithEndpoint({"workspace.read"}, {}, {}).value();
      auto offer = orvproto::ParsePairURI(uri).value();
      const std::string sig =
          base::Ed25519Sign(dev, auth::PairRedeemMessage(node.substr(32), base::DecodeBase64URL(offer.Nonce).value(),
                                                         "workspace:read"))
              .value();
      (void)store->Redeem(uri, dev.substr(32), sig).value();
      devs.push_back(dev);
    }
    const int p = [] {
      net::io_context ioc;
      tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      return a.local_endpoint().port();
    }();
    sidecar::StartOptions o;
    o.Token = std::string(32, '\x01');
    o.Handler = std::make_shared<PingHandler>();
    o.Auth = store;
    o.NodePub = node.substr(32);
    o.NodePriv = node;
    o.ExtAddr = "127.0.0.1:" + std::to_string(p);
    o.External = sidecar::DirectOpener([](std::string_view pub, std::string_view priv)
                                           -> base::Result<sidecar::DirectIdentity> {
      auto t = transport::NewDirectTLSConfig(pub, priv);
      if (!t) return base::Fail(t.error());
      return sidecar::DirectIdentity{t->cert_der, t->key_der, t->pin, t->pin_sig};
    });
    server = sidecar::Sidecar::Start(std::move(o)).value();
    (void)server->SetMode(orvproto::TransportDirect).value();
    port = static_cast<uint16_t>(p);
  }
  // Signed headers of the next ping, by the next device in turn.
  std::map<std::string, std::string> Sign() const {
    static std::atomic<uint64_t> next{0};  // nonces never repeat across runs of a benchmark
    const uint64_t n = ++next;
    const std::string& dev = devs[n % devs.size()];
    const std::string id = base::Hex(dev.substr(32));
    const int64_t ts =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string nonce = "n" + std::to_string(n);
    const std::string sig = base::Ed25519Sign(dev, auth::RequestMessage("ping", id, ts, nonce, "")).value();
    return {{"X-Orv-Device-Id", id},
            {"X-Orv-Nonce", nonce},
            {"X-Orv-Timestamp", std::to_string(ts)},
            {"X-Orv-Signature", base::Base64URL(sig)}};
  }
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                          "\n";

// One POST on an open TLS connection; false on any failure or non-200.
bool PostOn(beast::ssl_stream<tcp::socket>& s, const std::map<std::string, std::string>& headers) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/ndjson", 11};
  req.set(bhttp::field::host, "orv-node.local");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = kPing;
  req.prepare_payload();
  beast::error_code ec;
  bhttp::write(s, req, ec);
  if (ec) return false;
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res, ec);
  return !ec && res.result_int() == 200;
}

// Connect, handshake, one request, close: per iteration.
void Handshakes(benchmark::State& state, uint16_t port, const Direct* signer) {
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  for (auto _ : state) {
    beast::ssl_stream<tcp::socket> s(ioc, ctx);
    s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    s.handshake(ssl::stream_base::client);
    if (!PostOn(s, signer ? signer->Sign() : std::map<std::string, std::string>{})) {
      state.SkipWithError("request failed");
      break;
    }
    beast::error_code ec;
    s.next_layer().close(ec);
  }
  state.SetItemsProcessed(state.iterations());
}

// Requests over one kept-alive connection.
void Requests(benchmark::State& state, uint16_t port, const Direct* signer) {
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  beast::ssl_stream<tcp::socket> s(ioc, ctx);
  s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  s.handshake(ssl::stream_base::client);
  for (auto _ : state) {
    if (!PostOn(s, signer ? signer->Sign() : std::map<std::string, std::string>{})) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

RefTls& Ref() {
  static RefTls r;
  return r;
}
Direct& Node() {
  static Direct d;
  return d;
}

void BM_RefTlsHandshake(benchmark::State& state) { Handshakes(state, Ref().port, nullptr); }
void BM_DirectTlsHandshake(benchmark::State& state) { Handshakes(state, Node().port, &Node()); }
void BM_RefTlsEchoOneConnection(benchmark::State& state) { Requests(state, Ref().port, nullptr); }
void BM_DirectSignedOneConnection(benchmark::State& state) { Requests(state, Node().port, &Node()); }

// Interleaved so that both sides see the same machine load.
BENCHMARK(BM_RefTlsHandshake)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DirectTlsHandshake)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RefTlsEchoOneConnection)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DirectSignedOneConnection)->MinTime(2.0)->UseRealTime();

}  // namespace
