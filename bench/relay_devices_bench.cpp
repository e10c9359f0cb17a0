// Many devices at once: 64 paired devices send sealed "status" requests
// through a relay on loopback to a node whose relay client and responder run
// on the interface server's loop and workers, as under `orv serve`; in the
// same run, 64 local WebSocket clients send the same request to the same
// node. Each caller sends its next request when its answer arrived. Reports
// requests per second and p50/p99 latency of both, their ratio, and the
// threads of the process before the relay is dialled, with it connected and
// under load.
//
// The relay here forwards without limits. The node keeps to the budget a
// relay grants it (a burst of 4, then one frame per 10 ms, all devices
// together): "budget" runs with it, "unpaced" with it lifted, to show what
// the request path itself costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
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
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/random.h"
#include "internal/cli/serve_modes.h"
#include "internal/relaywire/relaywire.h"
#include "internal/runtime/runtime.h"
#include "internal/sidecar/sidecar.h"
#include "pkg/orvproto/pairuri.h"
#include "pkg/orvproto/rpc.h"
#include "rigwell/mesh/mesh.h"

namespace orv {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace mesh = rigwell::mesh;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The local side starts this many clients too, so both halves of the comparison run at the same
// concurrency, and Relayed uses it as the number of requests in flight.
constexpr int kDevices = 64;
// Raw bytes: the server gets them as they are in StartOptions, while the clients send the Base64
// form in a header.
const std::string kToken(32, '\x01');
// The id is the same in every request. That works because a caller has one request outstanding at
// a time, so an answer never has to be matched by id.
constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","id":1,"method":"status"})";

// /proc/self/task holds one entry per live thread, so the count covers the whole process, the
// bench relay's own thread included.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A relay on 127.0.0.1 holding one node connection: delivers the bench's
// envelopes to the node and queues the node's.
class Relay {
 public:
  // Port 0 lets the kernel pick a free port, which URL() reads back. Accept() is spawned before
  // the thread starts, since run() returns at once on a context without work. The thread starts in
  // the body, when the mutex and queue declared after it exist.
  Relay() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Relay() {
    // stop() makes run() return although an accept or a read is still pending; without it join()
    // would wait forever.
    ioc_.stop();
    thread_.join();
  }
  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/relay";
  }
  // Callable from any thread: the write is posted to the relay's thread, the only one that touches
  // the stream. Being synchronous there, it cannot interleave with the reply Serve writes. With no
  // node connected the frame is dropped silently, and the caller notices only when Next times out.
  void Deliver(const relaywire::EnvelopeParams& p) {
    std::string frame = R"({"jsonrpc":"2.0","method":"mesh.deliver","params":)" + relaywire::ParamsJson(p) + "}";
    asio::post(ioc_, [this, frame = std::move(frame)] {
      if (auto ws = current_.lock()) {
        beast::error_code ec;
        ws->write(asio::buffer(frame), ec);
      }
    });
  }
  std::optional<relaywire::EnvelopeParams> Next(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mu_);
    // The predicate is checked before sleeping, so an envelope queued earlier returns at once. An
    // empty result means nothing came within the limit.
    if (!cv_.wait_for(hold, limit, [&] { return !envelopes_.empty(); })) return std::nullopt;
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
    // Serve holds the only lasting owner. When it returns, the stream is destroyed and the weak
    // current_ stops locking, so Deliver never writes to a dead connection.
    auto ws = std::make_shared<Ws>(std::move(sock));
    auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    ws->text(true);
    // A later connection replaces an earlier one as the target of Deliver.
    current_ = ws;
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto r = orvproto::DecodeRequest(beast::buffers_to_string(b.data()));
      if (!r) continue;
      std::string body = R"("result":{})";
      // Registration is answered with 32 random bytes as a challenge; every other method gets an
      // empty result, and nothing the node sends back is verified here.
      if (r->Method == "node.register") {
        body = R"("result":{"challenge":")" + base::Base64Std(base::RandomBytes(32)) + R"("})";
      }
      // The request's ID is pasted in unquoted, so it has to be JSON text already.
      std::string out = R"({"jsonrpc":"2.0","id":)" + r->ID + "," + body + "}";
      beast::error_code wec;
      // The acknowledgement goes out before the envelope is queued, so the node's reply is written
      // ahead of any frame the bench delivers in response to that envelope.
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
  // Used on the relay's thread only, hence outside the lock.
  std::weak_ptr<Ws> current_;
  // Guards envelopes_, which the relay's thread fills and the bench thread empties.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<relaywire::EnvelopeParams> envelopes_;
};

struct Device {
  std::string from;
  std::string priv;
  mesh::Identity id;
  std::shared_ptr<mesh::Session> sess;
  Clock::time_point sent{};
};

// A handshake message has no sealed payload, so Nonce repeats the role and Ciphertext is the hash
// of the encoded hello. Hello must therefore be set before Ciphertext.
relaywire::EnvelopeParams HelloParams(const std::string& to, const std::string& from, const mesh::Hello& h,
                                      std::string_view role) {
  relaywire::EnvelopeParams p;
  p.SessionID = to;
  p.From = from;
  p.Hello = mesh::EncodeHello(h);
  p.Role = std::string(role);
  p.Nonce = std::string(role);
  p.Ciphertext = base::Base64URL(base::Sha256(p.Hello));
  return p;
}

// Relayed undoes this encoding when it rebuilds an Envelope from the node's answer.
relaywire::EnvelopeParams Sealed(const std::string& to, const std::string& from, const mesh::Envelope& env) {
  relaywire::EnvelopeParams p;
  p.SessionID = to;
  p.From = from;
  p.Nonce = base::Base64URL(env.Nonce);
  p.Ciphertext = base::Base64URL(env.Ciphertext);
  return p;
}

// Joins the runtime to the two interfaces the server asks for; one instance is passed as both
// handler and event source, and it shares ownership of the runtime.
class Forward final : public sidecar::Handler, public sidecar::EventSource {
 public:
  explicit Forward(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}
  base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                       const orvproto::Request& req) override {
    return rt_->Handle(ctx, caller, req);
  }
  bool NonBlocking(std::string_view method) const override { return runtime::NonBlockingMethod(method); }
  base::Result<sidecar::EventSubscription> SubscribeEvents(std::string_view session_id,
                                                           sidecar::EventSink sink) override {
    auto s = rt_->SubscribeEvents(session_id, std::move(sink));
    return sidecar::EventSubscription{std::move(s.id), std::move(s.cancel)};
  }

 private:
  std::shared_ptr<runtime::Runtime> rt_;
};

struct Figures {
  double req_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Sorts the caller's vector in place. A percentile is the element at the rounded-down index p * (n
// - 1), without interpolation: for 300 samples p50 is element 149 and p99 element 296. The empty
// check also keeps n - 1 from wrapping. The rate counts completed round trips only.
Figures Summarise(std::vector<double>& lat_us, double seconds) {
  std::sort(lat_us.begin(), lat_us.end());
  auto pct = [&](double p) { return lat_us.empty() ? 0.0 : lat_us[static_cast<std::size_t>(p * (lat_us.size() - 1))]; };
  return {static_cast<double>(lat_us.size()) / seconds, pct(0.5), pct(0.99)};
}

// 64 local WebSocket clients, each on a thread of its own, per_client
// round trips each.
Figures LocalWebSocket(uint16_t port, int per_client) {
  // One vector per client, so the threads record without a lock; they are merged after the joins.
  std::vector<std::vector<double>> lats(kDevices);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kDevices; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context ioc;
      websocket::stream<tcp::socket> ws{ioc};
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      ws.next_layer().set_option(tcp::no_delay(true), ec);
      // The token and origin travel in the upgrade request, so the decorator has to be set before
      // the handshake.
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set("X-Orv-Local-Token", base::Base64Std(kToken));
        req.set(bhttp::field::origin, "http://127.0.0.1");
      }));
      ws.handshake("127.0.0.1", "/v1/ws", ec);
      ws.text(true);
      // Raised even when the connection failed, or the starting thread would spin forever. Such a
      // client then skips its loop because ec is set.
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      auto& lat = lats[static_cast<std::size_t>(c)];
      for (int i = 0; i < per_client && !ec; ++i) {
        const auto t0 = Clock::now();
        ws.write(asio::buffer(kRequest), ec);
        if (ec) break;
        // read() appends to the buffer, so without this the answers would pile up.
        buf.clear();
        ws.read(buf, ec);
        if (ec) break;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < kDevices) std::this_thread::yield();
  // The clock starts once all clients are through their handshakes, so connecting is not measured.
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lats) all.insert(all.end(), l.begin(), l.end());
  return Summarise(all, seconds);
}

// The devices in one closed loop each: a device's next request goes when
// its answer came. total answers in all.
Figures Relayed(Relay& relay, std::vector<Device>& devs, const std::string& node_id, int total) {
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(total));
  const auto start = Clock::now();
  // Puts one request per device in flight; from here on each answer triggers the next request.
  for (auto& d : devs) {
    d.sent = Clock::now();
    relay.Deliver(Sealed(node_id, d.from, d.sess->Seal(kRequest).value()));
  }
  int answered = 0;
  while (answered < total) {
    auto e = relay.Next();
    // A timeout ends the run early: the figures then cover the answers received so far, over a
    // time that includes the wait.
    if (!e) break;
    // A field that does not decode becomes empty instead of throwing; an envelope no session opens
    // is not counted.
    mesh::Envelope env{base::DecodeBase64URL(e->Nonce).value_or(""), base::DecodeBase64URL(e->Ciphertext).value_or("")};
    // Every device shares the node's relay session id: the one whose
    // session opens the envelope is the one it is for.
    for (auto& d : devs) {
      if (!d.sess->Open(env)) continue;
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - d.sent).count());
      ++answered;
      // Stops refilling so that exactly total requests are sent: with 300, answers 1 to 236 each
      // trigger another, 64 + 236 = 300, and the last 64 only drain. A total below kDevices would
      // leave answers queued for a later Next.
      if (answered + kDevices <= total) {
        d.sent = Clock::now();
        relay.Deliver(Sealed(node_id, d.from, d.sess->Seal(kRequest).value()));
      }
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Summarise(lat, seconds);
}

void BM_DevicesThroughRelayAndLocalWebSocket(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
  ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
  const auto home = std::filesystem::temp_directory_path() / ("orv-relay-devices-" + base::Hex(base::RandomBytes(6)));
  // Declared before the runtime, so it is destroyed after it.
  Relay relay;
  auto rt = runtime::Runtime::Open(home.string()).value();
  rt->MutableLayout().Config.RelayURL = relay.URL();
  const std::string node_pub = rt->Layout().Public;
  const std::string node_id = base::Hex(node_pub);
  {
    // Left at its defaults for the "budget" run.
    cli::ServeModesOptions mo;
    if (!paced) {
      // About a million frames, far above the 128 handshake replies and 6,400 answers of an
      // unpaced run, so the burst is never used up.
      mo.responder.send_burst = 1 << 20;
      mo.responder.send_every = std::chrono::microseconds(1);
      mo.responder.max_events_waiting = 1 << 20;
    }
    auto modes = std::make_shared<cli::ServeModes>(rt, "auto", mo);
    auto forward = std::make_shared<Forward>(rt);
    sidecar::StartOptions so;
    so.Token = kToken;
    so.Handler = forward;
    so.Events = forward;
    so.Modes = modes;
    so.Auth = rt->Auth();
    auto server = sidecar::Sidecar::Start(std::move(so));
    if (!server) {
      state.SkipWithError("server did not start");
      return;
    }
    const std::string addr = (*server)->localAddr();
    const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    // The server is already running here, so the later counts show what the relay adds.
    const int threads_before = Threads();
    if (!modes->Apply(base::Context::Background(), "relay")) {
      state.SkipWithError("relay dial failed");
      return;
    }
    std::vector<Device> devs(kDevices);
    // Devices are paired strictly one after another. No other traffic is in flight, so each Next
    // returns the node's reply to the hello just delivered.
    for (int i = 0; i < kDevices; ++i) {
      auto& d = devs[static_cast<std::size_t>(i)];
      d.from = "dev" + std::to_string(i);
      d.priv = base::Ed25519Generate().value();
      // The private key is 64 bytes, seed then public key, so the second half is the public key.
      d.id = mesh::Identity{d.priv, d.priv.substr(32)};
      auto uri = rt->Auth()->CreatePairingWithEndpoint({"workspace.read"}, std::chrono::seconds(0), {}).value();
      auto offer = orvproto::ParsePairURI(uri).value();
      std::string perms;
      // The signature covers this comma-joined list, together with the node's key and the decoded
      // nonce.
      for (const auto& p : offer.Perms) perms += (perms.empty() ? "" : ",") + p;
      auto sig = base::Ed25519Sign(d.priv, auth::PairRedeemMessage(node_pub, base::DecodeBase64URL(offer.Nonce).value(), perms));
      (void)rt->Auth()->Redeem(uri, d.id.Public, *sig).value();
      // off.key belongs to this one handshake and is needed twice: to accept the node's offer and
      // to complete the session from its accept.
      auto off = d.id.Offer(node_pub).value();
      relay.Deliver(HelloParams(node_id, d.from, off.hello, "offer"));
      auto node_offer = mesh::DecodeHello(relay.Next().value().Hello).value();
      relay.Deliver(HelloParams(node_id, d.from, d.id.Accept(node_pub, off.key, node_offer).value(), "accept"));
      auto node_accept = mesh::DecodeHello(relay.Next().value().Hello).value();
      d.sess = d.id.Complete(node_pub, off.key, node_accept).value();
    }
    const int threads_connected = Threads();
    for (auto _ : state) {
      Figures local = LocalWebSocket(port, paced ? 50 : 200);
      // With the budget, 300 answers at one per 10 ms take about 3 s; 6,400 would take over a
      // minute.
      Figures relayed = Relayed(relay, devs, node_id, paced ? 300 : kDevices * 100);
      // Taken after both loads: the local client threads are joined by now and not counted.
      const int threads_load = Threads();
      state.counters["local_req_per_s"] = local.req_per_s;
      state.counters["local_p50_us"] = local.p50_us;
      state.counters["local_p99_us"] = local.p99_us;
      state.counters["relay_req_per_s"] = relayed.req_per_s;
      state.counters["relay_p50_us"] = relayed.p50_us;
      state.counters["relay_p99_us"] = relayed.p99_us;
      state.counters["relay_vs_local"] = local.req_per_s > 0 ? relayed.req_per_s / local.req_per_s : 0;
      state.counters["threads_before_relay"] = threads_before;
      state.counters["threads_relay_connected"] = threads_connected;
      state.counters["threads_after_load"] = threads_load;
    }
    // The relay client runs on the server's loop, so it is closed while that loop still exists.
    modes->CloseRelay();
    (*server)->Close();
  }
  (void)rt->Close();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
// One iteration, as the body does its own repetition. Real time, because most work happens on
// threads whose CPU time the benchmark's main thread would not show.
BENCHMARK(BM_DevicesThroughRelayAndLocalWebSocket)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv
