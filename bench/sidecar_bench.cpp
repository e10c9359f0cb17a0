// Local interface server under load: ping over WebSocket and over NDJSON
// (one POST per request on a kept-alive connection, and many lines in one
// streamed POST) with 1 and 64 concurrent clients against a trivial handler.
// Each client sends its next request when the previous answer arrived;
// counters report requests per second and p50/p99 latency.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/codec.h"
#include "internal/sidecar/sidecar.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kToken(32, '\x01');
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class PingHandler : public orv::sidecar::Handler {
 public:
  orv::base::Result<orv::orvproto::Value> Handle(const orv::base::Context&, const orv::auth::Caller&,
                                                 const orv::orvproto::Request&) override {
    return std::map<std::string, bool>{{"ok", true}};
  }
  bool NonBlocking(std::string_view) const override { return inline_ping; }
  bool inline_ping = false;
};

std::unique_ptr<orv::sidecar::Sidecar> StartServer(uint16_t* port, bool inline_ping = false) {
  orv::sidecar::StartOptions o;
  o.Token = kToken;
  auto h = std::make_shared<PingHandler>();
  h->inline_ping = inline_ping;
  o.Handler = h;
  auto s = orv::sidecar::Sidecar::Start(std::move(o));
  if (!s) return nullptr;
  const std::string addr = (*s)->localAddr();
  *port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  return std::move(*s);
}

void Report(benchmark::State& state, std::vector<double>& lat_us, double seconds) {
  std::sort(lat_us.begin(), lat_us.end());
  auto pct = [&](double p) { return lat_us.empty() ? 0.0 : lat_us[static_cast<std::size_t>(p * (lat_us.size() - 1))]; };
  state.counters["req_per_s"] = static_cast<double>(lat_us.size()) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.SetIterationTime(seconds);
}

// Runs `clients` threads, each doing `per_client` round trips with op.
template <class Setup>
void RunClients(benchmark::State& state, int clients, int per_client, Setup setup) {
  uint16_t port = 0;
  // Second argument: 1 when the handler marks ping as non-blocking (run on
  // the I/O thread), 0 when every request goes through a worker.
  auto server = StartServer(&port, state.range(1) != 0);
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<std::vector<double>> lats(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto op = setup(port);
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        auto& lat = lats[static_cast<std::size_t>(c)];
        lat.reserve(static_cast<std::size_t>(per_client));
        for (int i = 0; i < per_client; ++i) {
          const auto t0 = Clock::now();
          if (!op()) break;
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    while (ready.load() < clients) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lats) all.insert(all.end(), l.begin(), l.end());
    Report(state, all, seconds);
  }
  server->Close();
}

struct WsConn {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  explicit WsConn(uint16_t port) {
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set("X-Orv-Local-Token", orv::base::Base64Std(kToken));
      req.set(bhttp::field::origin, "http://127.0.0.1");
    }));
    ws.handshake("127.0.0.1", "/v1/ws");
    ws.text(true);
  }
  bool Ping() {
    beast::error_code ec;
    ws.write(net::buffer(kPing), ec);
    if (ec) return false;
    buf.clear();
    ws.read(buf, ec);
    return !ec;
  }
};

struct NdjsonConn {
  net::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  std::string request;
  explicit NdjsonConn(uint16_t port, int lines = 1) {
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    sock.set_option(tcp::no_delay(true));
    std::string body;
    for (int i = 0; i < lines; ++i) body += kPing + "\n";
    request = "POST /v1/ndjson HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orv-Local-Token: " + orv::base::Base64Std(kToken) +
              "\r\nOrigin: http://127.0.0.1\r\nContent-Type: application/x-ndjson\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  bool Post() {
    beast::error_code ec;
    net::write(sock, net::buffer(request), ec);
    if (ec) return false;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(64 << 20);
    bhttp::read(sock, buf, p, ec);
    return !ec && p.get().result_int() == 200;
  }
};

void BM_WebSocketPing(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  RunClients(state, clients, clients == 1 ? 20000 : 2000, [](uint16_t port) {
    auto c = std::make_shared<WsConn>(port);
    return [c] { return c->Ping(); };
  });
}
BENCHMARK(BM_WebSocketPing)->Args({1, 0})->Args({64, 0})->Args({1, 1})->Args({64, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NDJSONPing(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  RunClients(state, clients, clients == 1 ? 10000 : 1000, [](uint16_t port) {
    auto c = std::make_shared<NdjsonConn>(port);
    return [c] { return c->Post(); };
  });
}
BENCHMARK(BM_NDJSONPing)->Args({1, 0})->Args({64, 0})->Args({1, 1})->Args({64, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 10,000 lines in one POST: the whole stream's time; req_per_s counts lines.
void BM_NDJSONStream10k(benchmark::State& state) {
  uint16_t port = 0;
  auto server = StartServer(&port, state.range(0) != 0);
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  NdjsonConn c(port, 10000);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!c.Post()) state.SkipWithError("post failed");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["lines_per_s"] = 10000.0 / s;
  }
  server->Close();
}
BENCHMARK(BM_NDJSONStream10k)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Start to handshake line, and Close.
void BM_StartClose(benchmark::State& state) {
  for (auto _ : state) {
    uint16_t port = 0;
    auto s = StartServer(&port);
    if (!s) state.SkipWithError("start failed");
    s->Close();
  }
}
BENCHMARK(BM_StartClose)->Unit(benchmark::kMicrosecond);

}  // namespace
