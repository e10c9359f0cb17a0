#include "internal/sidecar/sidecar.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <initializer_list>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/base/codec.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/rpc/rpc.h"
#include "internal/sidecar/direct.h"
#include "internal/sidecar/dispatch.h"
#include "internal/httpserver/server.h"
#include "internal/tunnel/beast_stream.h"
#include "internal/tunnel/tunnel.h"

namespace orv::sidecar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace http = ::orv::httpserver;
using http::Exchange;
using http::Signal;
using WebSocket = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view kSubprotocol = "orv.v1";
constexpr std::string_view kTokenProtocolPrefix = "orv-token.";

bool IsModeWord(std::string_view w) {
  return w == kModeLocalOnly || w == kModeDirect || w == kModeRelay || w == kModeAuto;
}

std::string_view Header(const Exchange& x, bhttp::field f) {
  const auto& req = x.parser.get();
  auto it = req.find(f);
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

bool HasHeader(const Exchange& x, bhttp::field f) {
  const auto& req = x.parser.get();
  return req.find(f) != req.end();
}

// The offers of Sec-WebSocket-Protocol, trimmed.
std::vector<std::string_view> ProtocolOffers(const Exchange& x) {
  std::vector<std::string_view> out;
  const auto& req = x.parser.get();
  for (auto it = req.find(bhttp::field::sec_websocket_protocol);
       it != req.end() && it->name() == bhttp::field::sec_websocket_protocol; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      item = base::TrimSpace(item);
      if (!item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

namespace {

// Wakes the writers of connections whose outbox has just turned non-empty.
// Publishing threads only add to a list; the first addition posts one task
// to the I/O loop, which wakes each writer on its own strand. A publish
// thus costs at most one post, however many connections follow it. Under a
// steady stream the wake-ups are at least kWakeEvery apart, so each writer
// sends what gathered meanwhile in one write instead of one write (and one
// wake-up of its reader) per event; a first event after a pause goes at once.
class WriterWaker : public std::enable_shared_from_this<WriterWaker> {
 public:
  static constexpr auto kWakeEvery = std::chrono::microseconds(500);

  explicit WriterWaker(std::weak_ptr<http::IoCore> core) : core_(std::move(core)) {}

  void Wake(const net::any_io_executor& strand, std::function<void()> notify) {
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard hold(mu_);
      pending_.push_back({strand, std::move(notify)});
      if (pending_.size() > 1) return;  // a drain is already on its way
      at = last_ + kWakeEvery;
    }
    auto core = core_.lock();
    if (!core) return;
    auto ex = core->context().get_executor();
    if (std::chrono::steady_clock::now() >= at) {
      core->TryPost(ex, [self = shared_from_this()] { self->Drain(); });
      return;
    }
    core->TryPost(ex, [self = shared_from_this(), ex, at] {
      auto timer = std::make_shared<net::steady_timer>(ex, at);
      timer->async_wait([self, timer](beast::error_code) { self->Drain(); });
    });
  }

 private:
  struct Entry {
    net::any_io_executor strand;
    std::function<void()> notify;
  };
  void Drain() {
    std::vector<Entry> list;
    {
      std::lock_guard hold(mu_);
      list.swap(pending_);
      last_ = std::chrono::steady_clock::now();
    }
    for (auto& e : list) net::post(e.strand, std::move(e.notify));
  }

  std::weak_ptr<http::IoCore> core_;
  std::mutex mu_;
  std::vector<Entry> pending_;
  std::chrono::steady_clock::time_point last_;  // of the last drain
};

}  // namespace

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

  // Declared in this order so the listener goes before the pool and the
  // loop it runs on.
  std::shared_ptr<http::IoCore> core;
  std::shared_ptr<http::WorkerPool> pool;
  std::shared_ptr<http::WorkerPool> urgent;  // reserved for Handler::Urgent methods
  std::shared_ptr<WriterWaker> waker;
  std::unique_ptr<http::Server> local;
  base::Context root;  // parent of every request's context; Close cancels it
  std::shared_ptr<DispatchEnv> env = std::make_shared<DispatchEnv>();

  std::mutex mode_mu;  // serialises SetMode and Close; taken before mu
  mutable std::mutex mu;
  std::string mode{kModeLocalOnly};
  std::unique_ptr<ExternalListener> ext;
  bool closed = false;  // under mode_mu

  ~Impl() {
    if (local) local->Shutdown(std::chrono::milliseconds(0));
    local.reset();
    if (pool) pool->Stop(std::chrono::milliseconds(0));
    if (urgent) urgent->Stop(std::chrono::milliseconds(0));
  }

  // Admission of the local endpoints.
  bool TokenMatch(std::string_view text) const;
  bool TokenMatchURL(std::string_view text) const;
  net::awaitable<void> Route(Exchange& x);
  net::awaitable<bool> Admit(Exchange& x, bool upgrade, bool* select_protocol);
  net::awaitable<void> ServeNDJSON(Exchange& x);
  net::awaitable<void> ServeWS(Exchange& x, bool select_protocol);
  net::awaitable<void> ServeTunnel(Exchange& x, std::string id, bool select_protocol);
  // Where a decoded request runs: at once on the I/O thread (subscriptions,
  // methods the handler marks non-blocking), on a worker, or on a worker of
  // the urgent pool.
  enum class Lane { kInline, kPool, kUrgent };
  Lane LaneOf(const orvproto::Request& req, bool ws) const;
  net::awaitable<std::string> RunRequest(const base::Context& ctx, std::shared_ptr<WsSubs> subs,
                                         orvproto::Request req);
  // Runs requests bound for the pool one after the other on one worker;
  // each answer goes to deliver (on the connection's strand) as soon as it
  // is ready. Stops early, after at least one, once the answers exceed
  // about max_bytes. Returns how many ran.
  net::awaitable<std::size_t> RunBatch(const base::Context& ctx, std::vector<orvproto::Request> reqs,
                                       std::size_t max_bytes,
                                       std::function<void(std::vector<std::string>&)> deliver);

  base::Result<> SetMode(std::string_view word);
  std::string Mode() const {
    std::lock_guard hold(mu);
    return mode;
  }
};

bool Sidecar::Impl::TokenMatch(std::string_view text) const {
  auto decoded = base::DecodeBase64Std(base::TrimSpace(text));
  if (!decoded || decoded->size() != token.size()) {
    // The same amount of work as a real comparison.
    (void)base::ConstantTimeEqual(token, token);
    return false;
  }
  return base::ConstantTimeEqual(*decoded, token);
}

bool Sidecar::Impl::TokenMatchURL(std::string_view text) const {
  auto decoded = base::DecodeBase64URL(text);
  if (!decoded || decoded->size() != token.size()) {
    (void)base::ConstantTimeEqual(token, token);
    return false;
  }
  return base::ConstantTimeEqual(*decoded, token);
}

// Token first (401), then origin (403). WebSocket upgrades may carry the
// token as the subprotocol offer "orv-token.<URL-safe Base64>" beside
// "orv.v1", which browsers can send where they cannot set headers.
net::awaitable<bool> Sidecar::Impl::Admit(Exchange& x, bool upgrade, bool* select_protocol) {
  const unsigned version = x.parser.get().version();
  bool ok = false;
  std::string_view header_token;
  {
    const auto& req = x.parser.get();
    auto it = req.find("X-Orv-Local-Token");
    if (it != req.end() && !it->value().empty()) header_token = std::string_view(it->value().data(), it->value().size());
  }
  bool have = !header_token.empty();
  if (!have) {
    std::string_view authz = Header(x, bhttp::field::authorization);
    if (authz.size() > 7 && authz.substr(0, 7) == "Bearer ") {
      header_token = authz.substr(7);
      have = true;
    }
  }
  bool offers_v1 = false;
  std::string_view proto_token;
  bool have_proto_token = false;
  if (upgrade) {
    for (std::string_view offer : ProtocolOffers(x)) {
      if (offer == kSubprotocol) offers_v1 = true;
      if (offer.starts_with(kTokenProtocolPrefix) && !have_proto_token) {
        proto_token = offer.substr(kTokenProtocolPrefix.size());
        have_proto_token = true;
      }
    }
  }
  if (have) {
    ok = TokenMatch(header_token);
  } else if (have_proto_token && offers_v1) {
    ok = TokenMatchURL(proto_token);
  }
  if (!ok) {
    co_await http::WriteText(x.stream, version, bhttp::status::unauthorized, "unauthorized", false);
    x.keep_alive = false;
    co_return false;
  }
  if (!HasHeader(x, bhttp::field::origin) || !OriginAllowed(Header(x, bhttp::field::origin))) {
    co_await http::WriteText(x.stream, version, bhttp::status::forbidden, "origin rejected", false);
    x.keep_alive = false;
    co_return false;
  }
  *select_protocol = offers_v1;
  co_return true;
}

net::awaitable<void> Sidecar::Impl::Route(Exchange& x) {
  const auto& req = x.parser.get();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  const unsigned version = req.version();
  const bool body_done = x.parser.is_done();

  enum class Endpoint { kNone, kWS, kNDJSON, kTunnel } ep = Endpoint::kNone;
  std::string tunnel_id;
  if (path == "/v1/ws") {
    ep = Endpoint::kWS;
  } else if (path == "/v1/ndjson") {
    ep = Endpoint::kNDJSON;
  } else if (path.starts_with("/v1/tunnel/")) {
    std::string_view id = path.substr(11);
    if (!id.empty() && id.find('/') == std::string_view::npos) {
      ep = Endpoint::kTunnel;
      tunnel_id = std::string(id);
    }
  }
  if (ep == Endpoint::kNone) {
    x.keep_alive = x.keep_alive && body_done;
    co_await http::WriteText(x.stream, version, bhttp::status::not_found, "404 page not found", x.keep_alive);
    co_return;
  }

  // CORS preflight from an allowed origin: answered without a token, since
  // browsers never send credentials on it.
  if (req.method() == bhttp::verb::options && HasHeader(x, bhttp::field::origin) &&
      OriginAllowed(Header(x, bhttp::field::origin))) {
    std::string extra = "Access-Control-Allow-Origin: " + std::string(Header(x, bhttp::field::origin)) +
                        "\r\nAccess-Control-Allow-Headers: Authorization, Content-Type, X-Orv-Local-Token"
                        "\r\nAccess-Control-Allow-Methods: POST\r\nAccess-Control-Max-Age: 600"
                        "\r\nVary: Origin\r\n";
    x.keep_alive = x.keep_alive && body_done;
    co_await http::WriteEmpty(x.stream, version, bhttp::status::no_content, x.keep_alive, extra);
    co_return;
  }

  bool select_protocol = false;
  const bool upgrade = ep != Endpoint::kNDJSON;
  if (!co_await Admit(x, upgrade, &select_protocol)) co_return;
  switch (ep) {
    case Endpoint::kNDJSON:
      co_await ServeNDJSON(x);
      break;
    case Endpoint::kWS:
      co_await ServeWS(x, select_protocol);
      break;
    case Endpoint::kTunnel:
      co_await ServeTunnel(x, std::move(tunnel_id), select_protocol);
      break;
    case Endpoint::kNone:
      break;
  }
}

namespace {

// The answer to a request whose dispatch failed beneath the dispatcher.
std::string FailedAnswer(const orvproto::Request& req, bool with_subs) {
  if (with_subs && req.Method == "session.subscribe") {
    return rpc::Respond(req.ID, base::Result<orvproto::Value>(base::Fail(ErrEventStreamingUnavailable)));
  }
  return rpc::Respond(req.ID, base::Result<orvproto::Value>(base::FailText("internal error")));
}

}  // namespace

Sidecar::Impl::Lane Sidecar::Impl::LaneOf(const orvproto::Request& req, bool ws) const {
  const std::string& m = req.Method;
  // Subscribing adds a sink and unsubscribing removes one: brief, never
  // blocking, answered here on the I/O thread. Setting the mode may wait.
  const bool subscription = ws && (m == "session.subscribe" || m == "session.unsubscribe");
  if (subscription) return Lane::kInline;
  if (m == "appserver.set_mode") return Lane::kPool;
  if (handler && handler->NonBlocking(m)) return Lane::kInline;
  return handler && handler->Urgent(m) ? Lane::kUrgent : Lane::kPool;
}

net::awaitable<std::string> Sidecar::Impl::RunRequest(const base::Context& ctx, std::shared_ptr<WsSubs> subs,
                                                      orvproto::Request req) {
  const bool with_subs = subs != nullptr;
  // Every request is answered, whatever throws beneath it: a worker that
  // cannot be started, a handler or an event source that throws.
  try {
    // Each WebSocket connection is a caller of its own (its own terminal cursors).
    auth::Caller caller = auth::LocalCaller();
    if (subs) caller.ConnectionID = subs->connection_id;
    const Lane lane = LaneOf(req, with_subs);
    if (lane == Lane::kInline) co_return DispatchRequest(*env, ctx, caller, subs.get(), req);
    http::WorkerPool& workers = lane == Lane::kUrgent ? *urgent : *pool;
    // The worker holds what dispatch needs, never the server itself.
    auto work = [env = std::shared_ptr<const DispatchEnv>(env), ctx, subs = std::move(subs), r = req,
                 caller = std::move(caller)] { return DispatchRequest(*env, ctx, caller, subs.get(), r); };
    auto answer = http::RunOnWorker<std::string>(workers, core, std::move(work));
    co_return co_await std::move(answer);
  } catch (const std::exception&) {
  }
  co_return FailedAnswer(req, with_subs);
}

namespace {

// The answers of one batch on their way from the worker to the strand.
struct BatchHandOff {
  std::mutex mu;
  std::vector<std::string> ready;  // not yet delivered, oldest first
  bool armed = true;               // the next answer posts a delivery
  bool active = true;              // the batch's caller still waits (strand only)
};

}  // namespace

net::awaitable<std::size_t> Sidecar::Impl::RunBatch(const base::Context& ctx, std::vector<orvproto::Request> reqs,
                                                     std::size_t max_bytes,
                                                     std::function<void(std::vector<std::string>&)> deliver) {
  auto hand = std::make_shared<BatchHandOff>();
  const net::any_io_executor ex = co_await net::this_coro::executor;
  // Runs on the strand: hands over what is ready, unless the batch is over
  // (its caller then takes the rest itself).
  auto take = [hand, deliver] {
    std::vector<std::string> got;
    {
      std::lock_guard hold(hand->mu);
      got.swap(hand->ready);
      hand->armed = true;
    }
    if (hand->active && !got.empty()) deliver(got);
  };
  auto work = [env = std::shared_ptr<const DispatchEnv>(env), ctx, reqs = std::move(reqs), hand, max_bytes,
               weak_core = std::weak_ptr<http::IoCore>(core), ex, take]() -> std::size_t {
    const auth::Caller caller = auth::LocalCaller();
    std::size_t ran = 0, bytes = 0;
    for (const auto& r : reqs) {
      if (ran > 0 && bytes > max_bytes) break;
      std::string answer = DispatchRequest(*env, ctx, caller, nullptr, r);
      bytes += answer.size();
      ++ran;
      bool post = false;
      {
        std::lock_guard hold(hand->mu);
        hand->ready.push_back(std::move(answer));
        post = std::exchange(hand->armed, false);
      }
      // The last answer goes back with the batch's end.
      if (post && ran < reqs.size()) {
        if (auto c = weak_core.lock()) c->TryPost(ex, take);
      }
    }
    return ran;
  };
  std::size_t ran = 0;
  try {
    auto done = http::RunOnWorker<std::size_t>(*pool, core, std::move(work));
    ran = co_await std::move(done);
  } catch (const std::exception&) {
    ran = 0;
  }
  hand->active = false;
  std::vector<std::string> rest;
  {
    std::lock_guard hold(hand->mu);
    rest.swap(hand->ready);
  }
  if (!rest.empty()) deliver(rest);
  co_return ran;
}

// ---------------------------------------------------------------------------
// NDJSON: a reader takes lines off the body while the answers of earlier
// lines are written, one read and one write outstanding at a time.

namespace {

// The size line of one chunk of a chunked body.
std::string ChunkSize(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  for (; n > 0; n >>= 4) size.insert(size.begin(), kHex[n & 15]);
  size += "\r\n";
  return size;
}

struct NDJSONState {
  explicit NDJSONState(const net::any_io_executor& ex) : lines_ready(ex), watch_wanted(ex) {}
  std::deque<std::string> lines;
  bool body_done = false;    // no more lines will come
  bool reader_done = false;  // the reader coroutine has ended
  bool stop_watch = false;
  // A line went to a worker: from then on the reader watches for the client
  // leaving (lines answered at once need no watch).
  bool watch = false;
  std::string read_error;
  Signal lines_ready;
  Signal watch_wanted;
};

// Whether the peer has closed: a pending end of stream or error, seen
// without consuming data (pipelined bytes stay for the next request).
bool PeerGone(int fd) {
  char c;
  for (;;) {
    const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return false;
    if (r == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

net::awaitable<void> ReadNDJSON(Exchange& x, NDJSONState& st, base::Context ctx) {
  auto& p = x.parser;
  // Room for the declared body (most POSTs are small), at most 64 KiB;
  // left uninitialised, as the reads fill it.
  std::size_t room = 65536;
  if (auto declared = p.content_length(); declared && *declared < room) room = std::max<std::size_t>(*declared, 1);
  std::span<char> buf(new char[room], room);
  std::unique_ptr<char[]> own(buf.data());
  std::string pending;
  std::size_t total = 0;  // body bytes so far
  while (!p.is_done()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    auto [ec, n] = co_await bhttp::async_read_some(x.stream, x.buffer, p, kTuple);
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = buf.size() - p.get().body().size;
    bool too_large = false;
    if (got > kMaxNDJSONBody - total) {
      got = kMaxNDJSONBody - total;
      too_large = true;
    }
    total += got;
    std::string_view data(buf.data(), got);
    bool added = false;
    while (!data.empty()) {
      const auto lf = data.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(data);
        break;
      }
      pending.append(data.substr(0, lf));
      data.remove_prefix(lf + 1);
      if (pending.size() >= kMaxMessage) break;
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      st.lines.push_back(std::move(pending));
      pending.clear();
      added = true;
    }
    if (added) st.lines_ready.Notify();
    if (pending.size() >= kMaxMessage) {
      st.read_error = "ndjson: line too long";
      break;
    }
    if (too_large) {
      st.read_error = "http: request body too large";
      break;
    }
    if (ec) {
      {
        st.read_error = "ndjson: read body: " + ec.message();
        ctx.Cancel();  // the client went away
      }
      break;
    }
  }
  if (st.read_error.empty() && !pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    st.lines.push_back(std::move(pending));
  }
  st.body_done = true;
  st.lines_ready.Notify();
  if (st.read_error.empty()) {
    // The body is in; watch for the client going away while the last
    // answers are worked out, so their handlers are cancelled.
    while (!st.watch && !st.stop_watch) co_await st.watch_wanted.Wait();
    while (!st.stop_watch) {
      auto [ec] = co_await x.stream.socket().async_wait(net::socket_base::wait_read, kTuple);
      if (ec || st.stop_watch) break;
      if (PeerGone(x.stream.socket().native_handle())) {
        ctx.Cancel();
        break;
      }
      // Bytes of a next request: leave them for the request loop.
      const int fd = x.stream.socket().native_handle();
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) break;
    }
  }
  st.reader_done = true;
  st.lines_ready.Notify();
}

struct OutState {
  explicit OutState(const net::any_io_executor& ex) : done(ex) {}
  std::string head;     // response header, sent with the first write
  std::string pending;  // answers not yet written
  bool finish = false;  // end the body with the next write
  bool finished = false;
  bool writing = false;
  bool failed = false;
  Signal done;

  bool HasWork() const { return !head.empty() || !pending.empty() || (finish && !finished); }
};

net::awaitable<void> WriteOut(http::Stream& stream, OutState& out, bool chunked) {
  std::string body;  // the answers of one write, moved out of pending (no copy)
  while (out.HasWork() && !out.failed) {
    std::string head = std::move(out.head);
    out.head.clear();
    std::string size_line, tail;
    body.clear();
    body.swap(out.pending);
    if (chunked && !body.empty()) {
      size_line = ChunkSize(body.size());
      tail = "\r\n";
    }
    if (out.finish && !out.finished) {
      if (chunked) tail += "0\r\n\r\n";
      out.finished = true;
    }
    const std::array<net::const_buffer, 4> bufs{net::buffer(head), net::buffer(size_line), net::buffer(body),
                                                net::buffer(tail)};
    auto [ec, n] = co_await net::async_write(stream, bufs, kTuple);
    (void)n;
    if (ec) out.failed = true;
    // The buffer goes back for the next answers, its room kept.
    if (out.pending.empty()) {
      body.clear();
      out.pending.swap(body);
    }
    out.done.Notify();
  }
  out.writing = false;
  out.done.Notify();
}

}  // namespace

net::awaitable<void> Sidecar::Impl::ServeNDJSON(Exchange& x) {
  auto& p = x.parser;
  const auto& req = p.get();
  const unsigned version = req.version();
  const bool chunked = version >= 11;
  const auto ex = x.stream.get_executor();

  if (!p.is_done() && version >= 11 && base::AsciiLower(Header(x, bhttp::field::expect)) == "100-continue") {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await net::async_write(x.stream, net::buffer(kContinue), kTuple);
    (void)n;
    if (ec) {
      x.keep_alive = false;
      co_return;
    }
  }
  std::string head = version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Content-Type: application/x-ndjson\r\n";
  if (auto origin = Header(x, bhttp::field::origin); !origin.empty()) {
    head += "Access-Control-Allow-Origin: ";
    head += origin;
    head += "\r\nVary: Origin\r\n";
  }
  head += chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
  head += "\r\n";

  base::Context ctx = root.WithCancel();
  NDJSONState st(ex);
  net::co_spawn(ex, ReadNDJSON(x, st, ctx), [](std::exception_ptr) {});

  // Answers are written as soon as they are ready; those that come while a
  // write is under way go out together with the next one.
  OutState out(ex);
  out.head = std::move(head);
  auto flush = [&] {
    if (out.writing || !out.HasWork() || out.failed) return;
    out.writing = true;
    net::co_spawn(ex, WriteOut(x.stream, out, chunked), [](std::exception_ptr) {});
  };
  // Lines already read go out in one write where they can: the answers of
  // lines answered at once are flushed when no further line waits (or much
  // is pending), and consecutive lines bound for the worker pool run on one
  // worker, one after the other, each answer handed back when ready.
  auto append = [&out](std::string_view answer) {
    out.pending += answer;
    out.pending += '\n';
  };
  auto deliver = [&](std::vector<std::string>& answers) {
    for (const auto& a : answers) append(a);
    flush();
  };
  constexpr std::size_t kFlushAt = 64 << 10;
  // No line waits but more may come: what is pending goes out now. (At the
  // end of the body it goes out with the body's end, in one write.)
  auto idle_now = [&st] { return st.lines.empty() && !st.body_done; };
  constexpr std::size_t kBatchLines = 256;
  std::vector<std::string> batch_lines;
  std::vector<orvproto::Request> batch;
  for (;;) {
    while (st.lines.empty() && !st.body_done) co_await st.lines_ready.Wait();
    if (st.lines.empty() || out.failed) break;
    batch_lines.clear();
    batch.clear();
    while (!st.lines.empty() && batch.size() < kBatchLines) {
      std::string line = std::move(st.lines.front());
      st.lines.pop_front();
      auto req = orvproto::DecodeRequest(line);
      if (req && LaneOf(*req, false) == Lane::kPool) {
        batch.push_back(std::move(*req));
        batch_lines.push_back(std::move(line));
        continue;
      }
      if (!batch.empty()) {
        // Runs after the batch ahead of it.
        st.lines.push_front(std::move(line));
        break;
      }
      if (!req) {
        append(rpc::Respond("", orvproto::Value(), &req.error()));
      } else {
        if (LaneOf(*req, false) != Lane::kInline) {
          flush();  // nothing waits behind a worker
          st.watch = true;
          st.watch_wanted.Notify();
        }
        append(co_await RunRequest(ctx, nullptr, std::move(*req)));
      }
      if (idle_now() || out.pending.size() >= kFlushAt) flush();
      if (out.pending.size() > kMaxMessage) break;
    }
    if (!batch.empty()) {
      flush();
      st.watch = true;
      st.watch_wanted.Notify();
      const std::size_t n = batch.size();
      const std::size_t ran = co_await RunBatch(ctx, std::move(batch), kMaxMessage, deliver);
      if (ran == 0) {
        // No worker could take it: the first line is answered as failed,
        // the others are tried again.
        auto req = orvproto::DecodeRequest(batch_lines.front());
        if (req) append(FailedAnswer(*req, false));
      }
      // Lines the batch left for later, back in front, in order.
      for (std::size_t i = n; i > std::max<std::size_t>(ran, 1); --i) st.lines.push_front(std::move(batch_lines[i - 1]));
    }
    if (idle_now() || out.pending.size() >= kFlushAt) flush();
    // A client that does not read its answers holds up the stream.
    while (out.pending.size() > kMaxMessage && out.writing) co_await out.done.Wait();
  }
  if (!out.failed && !st.read_error.empty()) {
    const base::Error err = base::Error::Text(st.read_error);
    out.pending += rpc::Respond("", orvproto::Value(), &err);
    out.pending += '\n';
    flush();
  }
  out.finish = true;
  flush();
  while (out.writing) co_await out.done.Wait();
  const bool write_failed = out.failed;
  // Only the reader can still be waiting on the socket now.
  st.stop_watch = true;
  st.watch_wanted.Notify();
  if (!st.reader_done) {
    beast::error_code ec;
    x.stream.socket().cancel(ec);
    while (!st.reader_done) co_await st.lines_ready.Wait();
  }
  ctx.Cancel();
  x.keep_alive = x.keep_alive && chunked && !write_failed && st.read_error.empty() && p.is_done();
  if (!write_failed && !st.read_error.empty() && !p.is_done()) {
    // A refused body: read and drop a bounded remainder for a moment, so a
    // client still sending sees its answers instead of a reset connection.
    std::vector<char> sink(65536);
    std::size_t dropped = 0;
    x.stream.expires_after(std::chrono::seconds(2));
    while (dropped < kMaxNDJSONBody) {
      auto [ec, n] = co_await x.stream.async_read_some(net::buffer(sink), kTuple);
      if (ec) break;
      dropped += n;
    }
    x.stream.expires_never();
  }
}

// ---------------------------------------------------------------------------
// WebSocket: the reader takes one message at a time and reads the next only
// once the answer of this one is on its way, so a Close frame or a
// half-close right behind a request never costs its answer. While a request
// runs, a watcher looks at the socket to cancel it when the client has gone.
// One writer sends answers and event notifications alike, several per
// socket write when they are queued.

namespace {

// The byte stream under the event WebSocket: every write is appended to a
// buffer and completes at once; one flush at a time writes everything
// buffered with a single socket write. Frames queued together (a batch of
// notifications, a pong the WebSocket layer answers meanwhile) leave in one
// system call and never interleave. Reads pass through. Strand only.
class BufferedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit BufferedStream(beast::tcp_stream s) : next_(std::move(s)) {}
  BufferedStream(BufferedStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          beast::error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            n = net::buffer_size(b);
            const std::size_t at = pending_.size();
            pending_.resize(at + n);
            net::buffer_copy(net::buffer(pending_.data() + at, n), b);
            Kick();
          }
          auto hex = net::get_associated_executor(handler, next_.get_executor());
          net::post(hex, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  // Appends one complete text message as a single unmasked frame (no
  // extension is ever negotiated, so the frame is the header and the bytes).
  // Written with the next Flush. Only whole frames are ever buffered, so
  // frames of the WebSocket layer (pongs, Close) never split one.
  void AppendText(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    pending_ += static_cast<char>(0x81);  // FIN, text
    if (n < 126) {
      pending_ += static_cast<char>(n);
    } else if (n < 65536) {
      pending_ += static_cast<char>(126);
      pending_ += static_cast<char>(n >> 8);
      pending_ += static_cast<char>(n & 0xff);
    } else {
      pending_ += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) pending_ += static_cast<char>((n >> shift) & 0xff);
    }
    for (auto p : parts) pending_.append(p);
  }
  // Starts writing what is buffered unless a write is under way (which
  // takes it next).
  void Flush() { Kick(); }
  // Bytes are buffered or being written.
  bool Busy() const { return flushing_ || !pending_.empty(); }
  beast::error_code Failed() const { return failed_; }
  // Runs whenever the stream stops being busy (written out, or failed).
  void OnIdle(std::function<void()> fn) { on_idle_ = std::move(fn); }
  // Runs fn once everything buffered is written (or writing failed).
  void WhenIdle(http::Task fn) {
    if (!Busy()) {
      fn();
      return;
    }
    when_idle_.push_back(std::move(fn));
  }

 private:
  void Kick() {
    if (flushing_ || pending_.empty() || failed_) return;
    flushing_ = true;
    writing_.swap(pending_);
    pending_.clear();
    net::async_write(next_, net::buffer(writing_), [this](beast::error_code ec, std::size_t) {
      flushing_ = false;
      writing_.clear();
      // A burst's buffer is not kept for an idle connection.
      if (writing_.capacity() > kKeepBuffer) std::string().swap(writing_);
      if (ec) {
        failed_ = ec;
        pending_.clear();
      } else {
        Kick();
      }
      if (!Busy()) Idle();
    });
  }
  void Idle() {
    std::vector<http::Task> run;
    run.swap(when_idle_);
    for (auto& fn : run) fn();
    if (on_idle_) on_idle_();
  }

  static constexpr std::size_t kKeepBuffer = 256 << 10;
  beast::tcp_stream next_;
  std::string pending_;  // appended by writes
  std::string writing_;  // the flush in progress
  bool flushing_ = false;
  beast::error_code failed_;
  std::function<void()> on_idle_;
  std::vector<http::Task> when_idle_;
};

// The WebSocket layer tears the connection down through these (found by
// argument lookup): what is buffered, the Close frame included, goes out
// first.
[[maybe_unused]] void teardown(beast::role_type role, BufferedStream& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, BufferedStream& s, Handler&& handler) {
  s.WhenIdle([role, &s, h = std::forward<Handler>(handler)]() mutable {
    using websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(h));
  });
}

using EventWs = websocket::stream<BufferedStream>;

template <class Ws>
void CloseSocket(Ws& ws) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

struct OutItem {
  std::string data;
  std::function<void(bool)> done;  // the verdict once written (or not)
  bool ping = false;               // a probe of a client that may be gone
};

// The write side of one event WebSocket. The outbox is filled from any
// thread; everything else is touched on the strand only.
struct WsOut {
  explicit WsOut(const net::any_io_executor& ex) : ready(ex) {}
  std::shared_ptr<Outbox> outbox;
  std::vector<OutItem> answers;
  bool closed = false;  // no more writes
  Signal ready;         // wakes the writer
};

net::awaitable<void> WriteLoop(EventWs& ws, WsOut& out) {
  net::steady_timer deadline(ws.get_executor());
  std::vector<OutItem> items;
  std::vector<Outbox::Note> notes;
  auto& under = ws.next_layer();
  while (!out.closed) {
    while (out.answers.empty() && out.outbox->Empty() && !out.closed) co_await out.ready.Wait();
    if (out.closed) break;
    // One batch: the answers first (a request's answer never waits behind
    // a backlog of events), then every notification waiting, framed straight
    // into the buffer; the batch leaves in one socket write. Nothing is
    // written once the close handshake has begun.
    items.swap(out.answers);
    out.outbox->Take(notes);
    bool ok = ws.is_open() && !under.Failed();
    for (auto& item : items) {
      if (!ok) break;
      if (item.ping) {
        auto [ec] = co_await ws.async_ping({}, kTuple);
        ok = !ec;
      } else {
        under.AppendText({item.data});
      }
    }
    if (ok) {
      for (const auto& note : notes) under.AppendText({kNotePrefix, *note.doc, kNoteSuffix});
    }
    notes.clear();
    under.Flush();
    if (ok && under.Busy()) {
      // A client that does not read is closed by the write deadline.
      auto armed = std::make_shared<bool>(true);
      deadline.expires_after(kWriteTimeout);
      deadline.async_wait([armed, &ws](beast::error_code ec) {
        if (!ec && *armed) CloseSocket(ws);
      });
      while (under.Busy()) co_await out.ready.Wait();
      *armed = false;
      deadline.cancel();
    }
    ok = ok && !under.Failed();
    for (auto& item : items) {
      if (item.done) item.done(ok);
    }
    items.clear();
    if (!ok) {
      out.closed = true;
      CloseSocket(ws);
    }
  }
  for (auto& item : out.answers) {
    if (item.done) item.done(false);
  }
  out.answers.clear();
}

// Watches the socket while a request runs. Bytes waiting (the next message,
// a Close frame) end the watch: they are read after the answer. An end of
// stream may be a half-close of a client still waiting for its answer, or a
// client that has gone: after a second, pings tell them apart (a gone
// client answers with a reset). A reset, or a writer that failed, cancels
// the request.
struct PeerWatch {
  explicit PeerWatch(const net::any_io_executor& ex) : timer(ex), ended(ex) {}
  net::steady_timer timer;
  Signal ended;
  bool stop = false;
  bool done = false;
};

constexpr auto kWatchFirst = std::chrono::milliseconds(50);
constexpr auto kWatchEvery = std::chrono::milliseconds(100);
constexpr auto kProbeAfter = std::chrono::seconds(1);
constexpr auto kProbeEvery = std::chrono::milliseconds(250);

net::awaitable<void> WatchPeer(EventWs& ws, WsOut& out, base::Context ctx, PeerWatch& w) {
  std::optional<std::chrono::steady_clock::time_point> eof_at;
  bool first = true;
  while (!w.stop) {
    w.timer.expires_after(first ? kWatchFirst : (eof_at ? kProbeEvery : kWatchEvery));
    first = false;
    co_await w.timer.async_wait(kTuple);
    if (w.stop) break;
    if (out.closed) {
      ctx.Cancel();
      break;
    }
    const int fd = beast::get_lowest_layer(ws).socket().native_handle();
    char c;
    const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) break;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ctx.Cancel();
      break;
    }
    if (r == 0 && !eof_at) eof_at = std::chrono::steady_clock::now();
    if (eof_at && std::chrono::steady_clock::now() - *eof_at >= kProbeAfter) {
      out.answers.push_back(OutItem{{}, nullptr, true});
      out.ready.Notify();
    }
  }
}

}  // namespace

net::awaitable<void> Sidecar::Impl::ServeWS(Exchange& x, bool select_protocol) {
  const auto ex = x.stream.get_executor();
  EventWs ws(BufferedStream(std::move(x.stream)));
  x.taken = true;
  x.conn.on_shutdown = [&ws] { CloseSocket(ws); };

  auto out = std::make_shared<WsOut>(ex);
  // Everything that runs on the strand after this frame could be gone holds
  // a weak reference; the frame outlives every coroutine it starts.
  std::weak_ptr<WsOut> weak_out = out;
  out->outbox = std::make_shared<Outbox>([weak_out, waker = std::weak_ptr<WriterWaker>(waker), ex] {
    auto w = waker.lock();
    if (!w) return;
    w->Wake(ex, [weak_out] {
      if (auto o = weak_out.lock()) o->ready.Notify();
    });
  });
  ws.next_layer().OnIdle([weak_out] {
    if (auto o = weak_out.lock()) o->ready.Notify();
  });
  Signal idle(ex);

  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([select_protocol](websocket::response_type& res) {
    if (select_protocol) res.set(bhttp::field::sec_websocket_protocol, kSubprotocol);
  }));
  auto subs = std::make_shared<WsSubs>(out->outbox, events);
  bool accepted = false;
  try {
    auto [ec] = co_await ws.async_accept(x.parser.get(), kTuple);
    accepted = !ec;
  } catch (const std::exception&) {
  }

  // Once upgraded, the request's header and the HTTP read buffer serve no
  // more: an idle connection keeps neither.
  (void)x.parser.release();
  x.buffer.shrink_to_fit();

  static std::atomic<uint64_t> ws_count{0};
  subs->connection_id = "ws" + std::to_string(++ws_count);
  bool writer_done = !accepted;
  Signal writer_sig(ex);
  if (accepted) {
    net::co_spawn(ex, WriteLoop(ws, *out), [&](std::exception_ptr) {
      writer_done = true;
      writer_sig.Notify();
    });
  }
  try {
    beast::flat_buffer buf;
    while (accepted && !out->closed) {
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      (void)n;
      if (ec) break;
      const auto data = buf.data();
      auto req = orvproto::DecodeRequest(
          std::string_view(static_cast<const char*>(data.data()), data.size()));
      buf.consume(buf.size());
      std::string answer;
      if (!req) {
        answer = rpc::Respond("", orvproto::Value(), &req.error());
      } else if (LaneOf(*req, true) == Lane::kInline) {
        // Answered at once: nothing to watch, no context to cancel.
        answer = co_await RunRequest(root, subs, std::move(*req));
      } else {
        base::Context ctx = root.WithCancel();
        PeerWatch watch(ex);
        net::co_spawn(ex, WatchPeer(ws, *out, ctx, watch), [&watch](std::exception_ptr) {
          watch.done = true;
          watch.ended.Notify();
        });
        answer = co_await RunRequest(ctx, subs, std::move(*req));
        watch.stop = true;
        watch.timer.cancel();
        while (!watch.done) co_await watch.ended.Wait();
        ctx.Cancel();
      }
      if (out->closed) break;
      bool written = false, ok = false;
      Signal written_sig(ex);
      out->answers.push_back(OutItem{std::move(answer), [&](bool k) {
                                       written = true;
                                       ok = k;
                                       written_sig.Notify();
                                     }});
      out->ready.Notify();
      while (!written) co_await written_sig.Wait();
      if (!ok) break;
    }
  } catch (const std::exception&) {
    // Torn down below like any other end.
  }

  // Tear down: no sink runs after CloseAll; closing the socket ends a flush
  // still waiting on the client; then the writer ends, and the last flush
  // lets go of the buffers.
  subs->CloseAll();
  out->outbox->Close();
  out->closed = true;
  CloseSocket(ws);
  out->ready.Notify();
  while (!writer_done) co_await writer_sig.Wait();
  ws.next_layer().OnIdle([&idle] { idle.Notify(); });
  while (ws.next_layer().Busy()) co_await idle.Wait();
  ws.next_layer().OnIdle(nullptr);
  x.conn.on_shutdown = nullptr;
}

// ---------------------------------------------------------------------------
// Tunnel attach

net::awaitable<void> Sidecar::Impl::ServeTunnel(Exchange& x, std::string id, bool select_protocol) {
  const unsigned version = x.parser.get().version();
  if (!tunnels) {
    co_await http::WriteText(x.stream, version, bhttp::status::not_found, "tunnels unavailable", false);
    x.keep_alive = false;
    co_return;
  }
  auto t = tunnels->GetFor(id, auth::kLocalDeviceID, true);
  if (!t) {
    co_await http::WriteText(x.stream, version, bhttp::status::not_found, "tunnel not found", false);
    x.keep_alive = false;
    co_return;
  }
  std::shared_ptr<tunnel::Tunnel> tun = *t;
  if (!tun->TryAttach()) {
    co_await http::WriteText(x.stream, version, bhttp::status::conflict, "tunnel already attached", false);
    x.keep_alive = false;
    co_return;
  }
  const auto ex = x.stream.get_executor();
  WebSocket ws(std::move(x.stream));
  x.taken = true;
  x.conn.on_shutdown = [&ws] { CloseSocket(ws); };
  ws.set_option(websocket::stream_base::decorator([select_protocol](websocket::response_type& res) {
    if (select_protocol) res.set(bhttp::field::sec_websocket_protocol, kSubprotocol);
  }));
  {
    auto [ec] = co_await ws.async_accept(x.parser.get(), kTuple);
    if (ec) {
      CloseSocket(ws);
      (void)tun->Close();
      x.conn.on_shutdown = nullptr;
      co_return;
    }
  }
  struct Done {
    explicit Done(const net::any_io_executor& e) : sig(e) {}
    bool done = false;
    Signal sig;
  };
  auto done = std::make_shared<Done>(ex);
  x.conn.on_shutdown = [tun] { (void)tun->Close(); };
  std::weak_ptr<http::IoCore> weak_core = core;
  tun->ServeAttachedAsync(tunnel::WrapWebSocket(std::move(ws)), [done, ex, weak_core] {
    auto c = weak_core.lock();
    if (!c) return;
    c->TryPost(ex, [done] {
      done->done = true;
      done->sig.Notify();
    });
  });
  while (!done->done) co_await done->sig.Wait();
  x.conn.on_shutdown = nullptr;
}

// ---------------------------------------------------------------------------
// Mode

base::Result<> Sidecar::Impl::SetMode(std::string_view word) {
  if (!IsModeWord(word)) {
    return base::Fail(base::Error(ErrUnknownMode).WithText("sidecar: unknown mode " + base::Quote(word)));
  }
  std::lock_guard serial(mode_mu);
  if (closed) return base::Fail(ErrClosed);
  const bool wants_ext = word == kModeDirect || word == kModeAuto;
  bool has_ext;
  {
    std::lock_guard hold(mu);
    has_ext = ext != nullptr;
  }
  if (wants_ext && !has_ext) {
    // Checked before the applier runs, so an impossible direct mode
    // changes nothing anywhere.
    if (node_pub.size() != 32 || node_priv.size() != 64) return base::Fail(ErrNoTLSIdentity);
    if (!external) return base::Fail(ErrDirectUnavailable);
  }
  if (modes) {
    if (auto applied = modes->Apply(base::Context::Background(), word); !applied) return applied;
  }
  if (wants_ext) {
    if (!has_ext) {
      auto host = std::make_shared<DirectHost>();
      host->core = core;
      host->pool = pool;
      host->urgent = urgent;
      host->env = env;
      host->events = events;
      host->auth = auth;
      host->tunnels = tunnels;
      host->root = root;
      auto opened = external(ExternalOptions{ext_addr, node_pub, node_priv, std::move(host)});
      if (!opened) return base::Fail(opened.error());
      std::lock_guard hold(mu);
      ext = std::move(*opened);
      mode = std::string(word);
    } else {
      std::lock_guard hold(mu);
      mode = std::string(word);
    }
    return {};
  }
  std::unique_ptr<ExternalListener> old;
  {
    std::lock_guard hold(mu);
    old = std::move(ext);
    mode = std::string(word);
  }
  if (old) old->Shutdown(kCloseLimit);
  return {};
}

// ---------------------------------------------------------------------------
// Public

std::string HandshakeLine(std::string_view addr) {
  std::string out = R"({"addr":)";
  base::AppendJsonString(out, addr, base::JsonMode::kPlain);
  out += R"(,"protocols":["websocket","ndjson"],"type":"handshake"})";
  out += '\n';
  return out;
}

base::Result<std::unique_ptr<Sidecar>> Sidecar::Start(StartOptions opts) {
  if (opts.Token.size() != kTokenSize) return base::Fail(ErrTokenLength);
  auto impl = std::make_shared<Impl>();
  impl->core = std::make_shared<http::IoCore>(opts.IOThreads);
  impl->waker = std::make_shared<WriterWaker>(impl->core);
  impl->pool = std::make_shared<http::WorkerPool>(static_cast<std::size_t>(opts.Workers < 1 ? 1 : opts.Workers));
  impl->urgent = std::make_shared<http::WorkerPool>(2);
  std::weak_ptr<Impl> weak = impl;
  // Connections run only while the loop runs, and the loop stops (in
  // Close) before the server state goes: a plain pointer is enough, and
  // keeps connections from owning the state that owns the loop.
  Impl* raw = impl.get();
  impl->local = std::make_unique<http::Server>(
      impl->core, http::Limits{}, [raw](Exchange& x) -> net::awaitable<void> { co_await raw->Route(x); });
  if (auto listened = impl->local->Listen("127.0.0.1:0"); !listened) {
    impl->core->Stop();
    return base::Fail(listened.error());
  }
  impl->token = std::move(opts.Token);
  impl->node_pub = std::move(opts.NodePub);
  impl->node_priv = std::move(opts.NodePriv);
  impl->ext_addr = opts.ExtAddr.empty() ? "127.0.0.1:0" : std::move(opts.ExtAddr);
  impl->handler = std::move(opts.Handler);
  impl->modes = std::move(opts.Modes);
  impl->events = std::move(opts.Events);
  impl->auth = std::move(opts.Auth);
  impl->tunnels = std::move(opts.Tunnels);
  impl->external = std::move(opts.External);
  impl->env->handler = impl->handler;
  // The dispatcher reaches the mode through a weak reference: a request
  // that outlives the server finds it gone.
  impl->env->set_mode = [weak](std::string_view word) -> base::Result<> {
    auto self = weak.lock();
    if (!self) return base::Fail(ErrClosed);
    return self->SetMode(word);
  };
  impl->env->mode = [weak]() -> std::string {
    auto self = weak.lock();
    return self ? self->Mode() : std::string(kModeLocalOnly);
  };
  impl->local->Serve();
  if (opts.Handshake) opts.Handshake(HandshakeLine(impl->local->Addr()));
  return std::unique_ptr<Sidecar>(new Sidecar(std::move(impl)));
}

Sidecar::~Sidecar() { Close(); }

base::Result<> Sidecar::SetMode(std::string_view mode) { return impl_->SetMode(mode); }

std::string Sidecar::Mode() const { return impl_->Mode(); }

std::string Sidecar::localAddr() const { return impl_->local->Addr(); }

void Sidecar::Close() {
  {
    std::lock_guard serial(impl_->mode_mu);
    if (impl_->closed) return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
  impl_->root.Cancel();
  impl_->local->Shutdown(kCloseLimit);
  std::unique_ptr<ExternalListener> old;
  {
    std::lock_guard serial(impl_->mode_mu);
    impl_->closed = true;
    std::lock_guard hold(impl_->mu);
    old = std::move(impl_->ext);
  }
  if (old) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    old->Shutdown(std::max(left, std::chrono::milliseconds(0)));
  }
  impl_->core->Stop();
  impl_->pool->Stop(std::chrono::milliseconds(200));
  impl_->urgent->Stop(std::chrono::milliseconds(200));
}

}  // namespace orv::sidecar
