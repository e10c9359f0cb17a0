// Private to the interface server's package: what its files share. The
// server's state (Sidecar::Impl) with the lanes requests run on; the header,
// socket and answer helpers used by the local endpoints and the Direct
// listener alike. Pulls in Asio and Beast: include only from this package's
// .cpp files.
//
// The files: sidecar.cpp (start, close, lanes), admission.cpp (token, origin,
// CORS, routing), origin.cpp (the origin rules), ndjson.cpp, websocket.cpp,
// tunnel_attach.cpp, mode.cpp, dispatch.cpp (the methods the server answers
// itself), direct.cpp (the Direct listener).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "internal/base/cancel.h"
#include "internal/base/text.h"
#include "internal/httpserver/head.h"
#include "internal/httpserver/server.h"
#include "internal/rpc/rpc.h"
#include "internal/sidecar/direct.h"
#include "internal/sidecar/dispatch.h"
#include "internal/sidecar/endpoint.h"
#include "internal/sidecar/sidecar.h"
#include "internal/tunnel/tunnel.h"

namespace orv::sidecar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace http = ::orv::httpserver;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);
inline constexpr std::string_view kSubprotocol = "orv.v1";
// The read buffer a WebSocket connection keeps between messages: one large
// request (a file.write) does not leave megabytes behind for its life.
inline constexpr std::size_t kKeptReadBuffer = 64 << 10;
inline constexpr std::string_view kTokenProtocolPrefix = "orv-token.";

// ---------------------------------------------------------------------------
// Request headers, for plain and TLS exchanges alike.

template <class X>
std::string_view Header(const X& x, bhttp::field f) {
  const auto& req = x.parser.get();
  auto it = req.find(f);
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

template <class X>
std::string_view Header(const X& x, std::string_view name) {
  const auto& req = x.parser.get();
  auto it = req.find(name);
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

template <class X>
bool HasHeader(const X& x, bhttp::field f) {
  const auto& req = x.parser.get();
  return req.find(f) != req.end();
}

// ---------------------------------------------------------------------------
// Connections

// Shuts down and closes the TCP socket under a stream (plain, TLS or a
// WebSocket over either).
template <class S>
void CloseSocket(S& s) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(s).socket();
  sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// The decoration of a local upgrade's answer: the subprotocol, when the
// client offered it.
std::function<void(beast::websocket::response_type&)> SubprotocolDecorator(bool select_protocol);

// Answers "Expect: 100-continue" of a request whose body is still to come.
// False when writing failed (the connection is then not kept).
template <class X>
net::awaitable<bool> AnswerExpectContinue(X& x) {
  const auto& p = x.parser;
  if (p.is_done() || p.get().version() < 11 || base::AsciiLower(Header(x, bhttp::field::expect)) != "100-continue") {
    co_return true;
  }
  auto [ec, n] = co_await net::async_write(x.stream, net::buffer(http::kContinue), kTuple);
  (void)n;
  if (ec) {
    x.keep_alive = false;
    co_return false;
  }
  co_return true;
}

// After a refused body: reads and drops a bounded remainder for a moment, so
// a client still sending reads its answer instead of a reset connection.
template <class S>
net::awaitable<void> DropRemainder(S& stream) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  std::vector<char> sink(65536);
  std::size_t dropped = 0;
  tcp_layer.expires_after(std::chrono::seconds(2));
  while (dropped < kMaxNDJSONBody) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
    if (ec) break;
    dropped += n;
  }
  tcp_layer.expires_never();
}

// Serves an accepted tunnel WebSocket until the tunnel ends it. The caller
// has attached the tunnel and points the connection's shutdown at it.
net::awaitable<void> ServeAttached(const std::shared_ptr<tunnel::Tunnel>& tun,
                                   std::shared_ptr<tunnel::MessageStream> ws, const net::any_io_executor& ex,
                                   std::weak_ptr<http::IoCore> core);

// ---------------------------------------------------------------------------
// The request endpoint (endpoint.cpp)

// Where a decoded request runs: at once on the calling thread (an I/O
// thread: subscriptions, methods the handler marks non-blocking), on a
// worker, or in the pool's urgent lane.
enum class Lane { kInline, kPool, kUrgent };

struct Endpoint::Impl {
  // The loop is owned by the server (or by an Endpoint started on its own),
  // never by the endpoint's callers: the last of them may let go on one of
  // the loop's own threads.
  std::weak_ptr<http::IoCore> core;
  net::io_context* loop = nullptr;
  std::shared_ptr<http::WorkerPool> pool;
  std::shared_ptr<const DispatchEnv> env;    // with the server's own methods
  std::shared_ptr<const DispatchEnv> plain;  // the handler for every method
  std::shared_ptr<EventSource> events;
  std::shared_ptr<http::IoCore> own_core;  // started by Endpoint::Start
  bool owned = false;                      // pools started by Endpoint::Start

  // subs: the request came from a caller that holds subscriptions.
  Lane LaneOf(const orvproto::Request& req, bool subs) const;
  // Runs one request on its lane from a coroutine of the loop and returns
  // its encoded answer; every request is answered, whatever throws.
  net::awaitable<std::string> Run(const base::Context& ctx, std::shared_ptr<WsSubs> subs, auth::Caller caller,
                                  orvproto::Request req);
};

// ---------------------------------------------------------------------------
// The server

// Wakes the writers of WebSocket connections whose outbox has just turned
// non-empty (websocket.cpp).
class WriterWaker;
std::shared_ptr<WriterWaker> MakeWriterWaker(std::weak_ptr<http::IoCore> core);
// Starts the watchers of WebSocket requests that run long (websocket.cpp).
class SlowRequests;
std::shared_ptr<SlowRequests> MakeSlowRequests(std::weak_ptr<http::IoCore> core);

struct Sidecar::Impl {
  std::string token;
  std::string node_pub;
  std::string node_priv;
  std::string ext_addr;
  std::shared_ptr<sidecar::Handler> handler;
  std::shared_ptr<ModeApplier> modes;
  std::shared_ptr<EventSource> events;
  std::shared_ptr<auth::Store> auth;
  std::shared_ptr<tunnel::Manager> tunnels;
  ExternalOpener external;
  // The browser origins this server admits; fixed at Start.
  std::shared_ptr<const OriginSet> origins = std::make_shared<OriginSet>();

  // Declared in this order so the listener goes before the pool and the
  // loop it runs on.
  std::shared_ptr<http::IoCore> core;
  // The one worker pool: normal requests, and Handler::Urgent methods in its
  // urgent lane, whose threads start with the server.
  std::shared_ptr<http::WorkerPool> pool;
  std::shared_ptr<WriterWaker> waker;
  std::shared_ptr<SlowRequests> slow;
  std::unique_ptr<http::Server> local;
  base::Context root;  // parent of every request's context; Close cancels it
  std::shared_ptr<DispatchEnv> env = std::make_shared<DispatchEnv>();
  // The request endpoint of this server's callers (and of the relay's).
  std::shared_ptr<Endpoint> requests;

  std::mutex mode_mu;  // serialises SetMode and Close; taken before mu
  mutable std::mutex mu;
  std::string mode{orvproto::TransportLocalOnly};
  std::unique_ptr<ExternalListener> ext;
  bool closed = false;  // under mode_mu

  ~Impl() {
    if (local) local->Shutdown(std::chrono::milliseconds(0));
    local.reset();
    if (pool) pool->Stop(std::chrono::milliseconds(0));
  }

  // Admission of the local endpoints (admission.cpp).
  // The CORS header lines for an answer to an allowed browser origin; empty
  // for any other caller.
  std::string CorsFields(const http::Exchange& x) const;
  bool TokenMatch(std::string_view text) const;
  bool TokenMatchURL(std::string_view text) const;
  net::awaitable<void> Route(http::Exchange& x);
  net::awaitable<bool> Admit(http::Exchange& x, bool upgrade, bool* select_protocol);
  // The endpoints (ndjson.cpp, websocket.cpp, tunnel_attach.cpp).
  net::awaitable<void> ServeNDJSON(http::Exchange& x);
  net::awaitable<void> ServeWS(http::Exchange& x, bool select_protocol);
  net::awaitable<void> ServeTunnel(http::Exchange& x, std::string id, bool select_protocol);
  using Lane = sidecar::Lane;
  Lane LaneOf(const orvproto::Request& req, bool ws) const { return requests->impl()->LaneOf(req, ws); }
  net::awaitable<std::string> RunRequest(const base::Context& ctx, std::shared_ptr<WsSubs> subs,
                                         orvproto::Request req);
  // Runs requests bound for the pool one after the other on one worker;
  // each answer goes to deliver (on the connection's strand) as soon as it
  // is ready. Stops early, after at least one, once the answers exceed
  // about max_bytes. Returns how many ran; none when no worker could take
  // the batch, and then failure (when given) says why.
  net::awaitable<std::size_t> RunBatch(const base::Context& ctx, std::vector<orvproto::Request> reqs,
                                       std::size_t max_bytes,
                                       std::function<void(std::vector<std::string>&)> deliver,
                                       std::string* failure = nullptr);

  // mode.cpp
  [[nodiscard]] base::Result<> SetMode(std::string_view word);
  std::string Mode() const {
    std::lock_guard hold(mu);
    return mode;
  }
};

}  // namespace orv::sidecar
