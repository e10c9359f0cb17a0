// The Direct listener: the local interface's three paths for paired devices
// on the network, over TLS, admitted by device signatures.
//
// Every answer carries the certificate pin and the node's signature of it.
// NDJSON takes one signed request per HTTP request (headers X-Orv-Device-Id,
// -Nonce, -Timestamp, -Signature over the method and the exact params); a
// WebSocket is admitted by the same headers over "ws.connect", or by a signed
// answer to a first-frame challenge, and each of its frames is an envelope
// signed on its own; a tunnel attach is signed over its id. "pair.redeem" on
// NDJSON is the one request that needs no signature: it is how a device
// becomes known. Verification and dispatch run on the worker pool (the store
// lock can be held across fsyncs); revoking a device closes its WebSockets and
// tunnels through the pairing store's live set.
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/json/value.hpp>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/httpserver/websocket.h"
#include "internal/rpc/rpc.h"
#include "internal/sidecar/internal.h"
#include "internal/sidecar/redeem_limit.h"
#include "internal/tunnel/beast_stream.h"

namespace orv::sidecar {

namespace websocket = beast::websocket;
using http::Signal;
using http::TlsExchange;
using TlsWs = http::TlsWebSocket;

namespace {

constexpr std::string_view kDeviceAuthRequired = "device authentication required";
constexpr std::size_t kExternalMessage = 1 << 20;  // one WebSocket message
// The answer to the first-frame challenge: a device id, a timestamp, a nonce
// and a signature.
constexpr std::size_t kChallengeAnswerMessage = 4 << 10;
constexpr std::chrono::seconds kChallengeTimeout{5};
constexpr std::chrono::seconds kBodyTimeout{60};
// A request without device headers can only redeem a pairing: its body is a
// pairing URI, a key and a signature, and must arrive promptly.
constexpr std::size_t kMaxPreAuthBody = 16 << 10;
constexpr std::chrono::seconds kPreAuthBodyTimeout{10};
// Bytes all connections of one listener may hold for request bodies not yet
// verified (read buffers included): beyond it a request is refused at once.
constexpr std::size_t kUnverifiedBudget = 16 << 20;
constexpr std::string_view kBusy = "server busy";
// A share of the listener's budget of unverified bytes, given back when it
// goes.
class UnverifiedBytes {
 public:
  explicit UnverifiedBytes(std::atomic<std::size_t>& pool) : pool_(pool) {}
  ~UnverifiedBytes() { Release(); }
  UnverifiedBytes(const UnverifiedBytes&) = delete;
  UnverifiedBytes& operator=(const UnverifiedBytes&) = delete;
  bool Grow(std::size_t n) {
    std::size_t now = pool_.load(std::memory_order_relaxed);
    do {
      if (n > kUnverifiedBudget - std::min(now, kUnverifiedBudget)) return false;
    } while (!pool_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    held_ += n;
    return true;
  }
  void Release() {
    pool_.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
  }

 private:
  std::atomic<std::size_t>& pool_;
  std::size_t held_ = 0;
};

// The state of one Direct listener, shared with its connections.
struct DirectState {
  std::shared_ptr<DirectHost> host;
  std::string pin;
  std::string pin_sig;
  std::string pin_b64;      // unpadded URL-safe Base64
  std::string pin_sig_b64;  // unpadded URL-safe Base64
  std::string pin_lines;    // both pin headers as header lines
  std::string node_id;      // lowercase hex of the node key
  RedeemLimiter redeem;
  std::atomic<std::size_t> unverified{0};  // see UnverifiedBytes
};

std::string RandHex8() { return base::Hex(base::RandomBytes(8)); }

// A signature of 64 bytes in either Base64 alphabet.
base::Result<std::string> DecodeSig(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty()) {
    if (auto raw = base::DecodeBase64Any(text); raw && raw->size() == 64) return std::move(*raw);
  }
  return base::Fail(auth::kSignatureRejected);
}

// The signed fields of a JSON object (a frame's envelope, the answer to the
// challenge) over body; kSignatureRejected when one is missing or wrong.
base::Result<auth::Meta> SignedFields(const boost::json::object& o, std::string body) {
  auto dev = base::GetString(o, "device_id");
  auto ts = base::GetInt(o, "ts");
  auto nonce = base::GetString(o, "nonce");
  auto sig_text = base::GetString(o, "signature");
  if (!dev || !ts || !nonce || !sig_text) return base::Fail(auth::kSignatureRejected);
  auto sig = DecodeSig(sig_text->value_or(""));
  if (!sig) return base::Fail(sig.error());
  return auth::Meta{dev->value_or(""), ts->value_or(0), nonce->value_or(""), std::move(*sig), std::move(body)};
}

// The four device headers as received (trimmed), taken on the I/O thread.
struct DeviceHeaders {
  std::string device_id;
  std::string nonce;
  std::string ts;
  std::string signature;
  bool any = false;
};

DeviceHeaders ReadDeviceHeaders(const TlsExchange& x) {
  DeviceHeaders h;
  h.device_id = base::TrimSpace(Header(x, "X-Orv-Device-Id"));
  h.nonce = base::TrimSpace(Header(x, "X-Orv-Nonce"));
  h.ts = base::TrimSpace(Header(x, "X-Orv-Timestamp"));
  h.signature = base::TrimSpace(Header(x, "X-Orv-Signature"));
  h.any = !h.device_id.empty() || !h.nonce.empty() || !h.ts.empty() || !h.signature.empty();
  return h;
}

// Checks the device headers over method and body; runs on a worker (Verify
// may wait for the store lock).
base::Result<auth::Caller> VerifyHeaders(auth::Store& store, const DeviceHeaders& h, std::string_view method,
                                         std::string body) {
  auth::Meta meta;
  auto ts = base::ParseInt64(h.ts);
  if (!ts) return base::Fail(auth::kSignatureRejected);
  meta.TS = *ts;
  auto sig = DecodeSig(h.signature);
  if (!sig) return base::Fail(sig.error());
  meta.DeviceID = h.device_id;
  meta.Nonce = h.nonce;
  meta.Signature = std::move(*sig);
  meta.Body = std::move(body);
  return store.Verify(method, meta);
}

// The checks of the device headers that need no body (see Precheck).
base::Result<> PrecheckHeaders(auth::Store& store, const DeviceHeaders& h) {
  auth::Meta meta;
  auto ts = base::ParseInt64(h.ts);
  if (!ts) return base::Fail(auth::kSignatureRejected);
  meta.TS = *ts;
  auto sig = DecodeSig(h.signature);
  if (!sig) return base::Fail(sig.error());
  meta.DeviceID = h.device_id;
  meta.Nonce = h.nonce;
  meta.Signature = std::move(*sig);
  return store.Precheck(meta);
}

// Runs fn on the server's worker pool (in its urgent lane when urgent);
// gone when the server is gone.
template <class T, class Fn>
net::awaitable<T> OnWorker(const DirectHost& host, bool urgent, Fn fn, T gone) {
  auto core = host.core.lock();
  if (!core) co_return gone;
  const auto lane = urgent ? http::WorkerPool::Lane::kUrgent : http::WorkerPool::Lane::kNormal;
  try {
    auto work = http::RunOnWorker<T>(*host.pool, std::move(core), std::move(fn), lane);
    co_return co_await std::move(work);
  } catch (const std::exception&) {
  }
  co_return gone;
}

// Whether the peer has ended its side of the connection (or the connection
// failed), seen without reading: the bytes of TLS records stay where they
// are, and a close_notify followed by the end of the stream counts as an end
// even while its record is unread.
bool PeerHungUp(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  for (;;) {
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
}

// Watches a connection while its request is worked out, and cancels the
// request's context when the client has gone, so what the request starts
// (a terminal, a tunnel, a run) is not left behind for an answer nobody can
// read. Stop ends the watch; it must be awaited before the watch goes and
// before the connection is read again (writes may go on meanwhile).
class PeerWatch {
 public:
  PeerWatch(beast::tcp_stream& stream, base::Context ctx)
      : sock_(stream.socket()), ctx_(std::move(ctx)), tick_(stream.get_executor()), finished_(stream.get_executor()) {
    // A client already gone (it sent its request and went, or gave up while
    // it waited) is cancelled before its request starts.
    if (PeerHungUp(sock_.native_handle())) {
      ctx_.Cancel();
      done_ = true;
      return;
    }
    net::co_spawn(stream.get_executor(), Run(), [this](std::exception_ptr) {
      done_ = true;
      finished_.Notify();
    });
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  net::awaitable<void> Stop() {
    stop_ = true;
    // Only the watch's own wait is cancelled: other operations on the
    // socket (a WebSocket's writes) go on.
    if (waiting_) stop_wait_.emit(net::cancellation_type::terminal);
    tick_.cancel();
    while (!done_) co_await finished_.Wait();
  }

 private:
  net::awaitable<void> Run() {
    const int fd = sock_.native_handle();
    // Readable bytes without an end (a next request, a close_notify whose
    // end of stream has not come yet) keep the socket readable: from then
    // on the end is looked for at intervals instead.
    bool pending = false;
    while (!stop_) {
      if (PeerHungUp(fd)) {
        ctx_.Cancel();
        break;
      }
      if (!pending) {
        waiting_ = true;
        auto [ec] = co_await sock_.async_wait(net::socket_base::wait_read,
                                              net::bind_cancellation_slot(stop_wait_.slot(), kTuple));
        waiting_ = false;
        if (stop_) break;
        if (ec) {
          if (ec != net::error::operation_aborted) ctx_.Cancel();
          break;
        }
        pending = !PeerHungUp(fd);
      } else {
        tick_.expires_after(kTick);
        (void)co_await tick_.async_wait(kTuple);
      }
    }
  }

  static constexpr std::chrono::milliseconds kTick{100};
  net::ip::tcp::socket& sock_;
  base::Context ctx_;
  net::steady_timer tick_;
  net::cancellation_signal stop_wait_;
  Signal finished_;
  bool stop_ = false;
  bool waiting_ = false;
  bool done_ = false;
};

bool UrgentMethod(const DirectHost& host, const orvproto::Request& req) {
  return host.requests && host.requests->LaneOf(req, false) == Lane::kUrgent;
}

// ---------------------------------------------------------------------------
// NDJSON: one signed request per HTTP request.

net::awaitable<void> ServeExternalNDJSON(const std::shared_ptr<DirectState>& st, TlsExchange& x) {
  auto& p = x.parser;
  const unsigned version = p.get().version();
  const std::string& pins = st->pin_lines;
  const DirectHost& host = *st->host;
  if (!host.auth) {
    x.keep_alive = false;
    co_await http::WriteText(x.stream, version, bhttp::status::unauthorized, kDeviceAuthRequired, false, pins);
    co_return;
  }
  // Nothing of the body is read before the headers are judged: a request
  // with device headers must name a paired device with a fresh timestamp
  // and nonce; one without them may only redeem a pairing, whose body is
  // small. The connection is not kept after a refusal: its unread body
  // would be taken for the next request.
  DeviceHeaders headers = ReadDeviceHeaders(x);
  const bool pre_auth = !headers.any;
  if (!pre_auth) {
    auto store = host.auth;
    auto work = [store, headers]() -> bool { return PrecheckHeaders(*store, headers).has_value(); };
    const bool plausible = co_await OnWorker<bool>(host, false, std::move(work), false);
    if (!plausible) {
      x.keep_alive = false;
      co_await http::WriteText(x.stream, version, bhttp::status::unauthorized, kDeviceAuthRequired, false, pins);
      co_return;
    }
  }
  const std::size_t limit = pre_auth ? kMaxPreAuthBody : kMaxNDJSONBody;
  // The read buffer and the body count against the listener's budget of
  // bytes held for requests not yet verified.
  UnverifiedBytes held(st->unverified);
  const std::size_t chunk = std::min<std::size_t>(65536, limit);
  if (!held.Grow(pre_auth ? chunk + limit : chunk)) {
    x.keep_alive = false;
    co_await http::WriteText(x.stream, version, bhttp::status::service_unavailable, kBusy, false, pins);
    co_return;
  }
  if (!co_await AnswerExpectContinue(x)) co_return;
  // The whole body, at most limit bytes, read straight into its string: room
  // for the declared length (a signed request is small), else a block at a
  // time, never filled before the read.
  std::string body;
  bool too_large = false, failed = false, busy = false;
  {
    const auto declared = p.content_length();
    x.buffer.reserve(std::min<std::size_t>(chunk, declared ? std::max<std::size_t>(*declared, 1) : chunk));
    x.stream.next_layer().expires_after(pre_auth ? kPreAuthBodyTimeout : kBodyTimeout);
    while (!p.is_done()) {
      // One byte past the limit shows a body that is too large.
      std::size_t room = std::min(chunk, limit + 1 - body.size());
      if (declared && *declared > body.size()) room = std::min<std::size_t>(room, *declared - body.size());
      room = std::max<std::size_t>(room, 1);
      const std::size_t at = body.size();
      body.resize_and_overwrite(at + room, [](char*, std::size_t n) { return n; });
      p.get().body().data = body.data() + at;
      p.get().body().size = room;
      auto [ec, n] = co_await bhttp::async_read_some(x.stream, x.buffer, p, kTuple);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = room - p.get().body().size;
      body.resize(at + got);
      if (got > limit - at) {
        too_large = true;
        break;
      }
      if (!pre_auth && !held.Grow(got)) {
        busy = true;
        break;
      }
      if (ec) {
        failed = true;
        break;
      }
    }
    x.stream.next_layer().expires_never();
    if (x.buffer.capacity() > 4096) x.buffer.shrink_to_fit();
  }
  held.Release();  // verified at once below, on a worker
  if (busy) {
    x.keep_alive = false;
    co_await http::WriteText(x.stream, version, bhttp::status::service_unavailable, kBusy, false, pins);
    co_return;
  }
  if (too_large || failed) {
    x.keep_alive = false;
    const bool written =
        co_await http::WriteText(x.stream, version, bhttp::status::payload_too_large, "request too large", false, pins);
    // A client still sending reads the answer instead of a reset connection.
    if (written && too_large && !pre_auth) co_await DropRemainder(x.stream);
    co_return;
  }
  constexpr std::string_view kNDJSON = "application/x-ndjson";
  auto req = orvproto::DecodeRequest(body);
  if (!req) {
    const std::string answer = rpc::Respond("", orvproto::Value(), &req.error()) + "\n";
    co_await http::WriteBody(x.stream, version, bhttp::status::bad_request, kNDJSON, answer, x.keep_alive, pins);
    co_return;
  }

  if (pre_auth && req->Method != "pair.redeem") {
    co_await http::WriteText(x.stream, version, bhttp::status::unauthorized, kDeviceAuthRequired, x.keep_alive,
                             pins);
    co_return;
  }
  if (req->Method == "pair.redeem") {
    // Before authentication: the device is not known yet. Bounded per peer
    // address, since each attempt costs two signature checks and a save.
    beast::error_code ec;
    const auto peer = x.stream.next_layer().socket().remote_endpoint(ec);
    const std::string peer_ip = ec ? std::string() : peer.address().to_string();
    if (!st->redeem.Allow(peer_ip)) {
      co_await http::WriteText(x.stream, version, bhttp::status::too_many_requests, "too many pairing attempts",
                               x.keep_alive, pins);
      co_return;
    }
    auto store = host.auth;
    auto work = [store, r = *req]() -> std::string {
      auto device = auth::RedeemRequest(*store, r.Params);
      if (!device) return rpc::Respond(r.ID, base::Result<orvproto::Value>(base::Fail(device.error())));
      return rpc::Respond(r.ID, base::Result<orvproto::Value>(orvproto::Value(std::move(*device))));
    };
    std::string gone = ErrorAnswer(req->ID, kClosed);
    std::string answer = co_await OnWorker<std::string>(host, false, std::move(work), std::move(gone));
    answer += '\n';
    co_await http::WriteBody(x.stream, version, bhttp::status::ok, kNDJSON, answer, x.keep_alive, pins);
    co_return;
  }

  base::Context ctx = host.root.WithCancel();
  struct Outcome {
    bool admitted = false;
    std::string answer;
  };
  auto work = [st, headers = std::move(headers), r = *req, ctx]() -> Outcome {
    auto caller = VerifyHeaders(*st->host->auth, headers, r.Method, r.Params);
    if (!caller) return {};
    return {true, DispatchRequest(*st->host->env, ctx, *caller, nullptr, r)};
  };
  Outcome gone{true, ErrorAnswer(req->ID, kClosed)};
  const bool urgent = UrgentMethod(host, *req);
  PeerWatch watch(x.stream.next_layer(), ctx);
  Outcome out = co_await OnWorker<Outcome>(host, urgent, std::move(work), std::move(gone));
  co_await watch.Stop();
  ctx.Cancel();
  if (!out.admitted) {
    co_await http::WriteText(x.stream, version, bhttp::status::unauthorized, kDeviceAuthRequired, x.keep_alive,
                             pins);
    co_return;
  }
  out.answer += '\n';
  co_await http::WriteBody(x.stream, version, bhttp::status::ok, kNDJSON, out.answer, x.keep_alive, pins);
}

// ---------------------------------------------------------------------------
// WebSocket

// What the live set's closer reaches: set and cleared on the connection's
// strand, so a closer that runs after the connection ended finds nothing.
struct ConnControl {
  base::Context ctx;
  net::any_io_executor ex;
  std::weak_ptr<http::IoCore> core;
  std::function<void()> close;  // strand only
  std::once_flag once;
};

auth::Closer MakeCloser(std::shared_ptr<ConnControl> ctl) {
  return [ctl] {
    std::call_once(ctl->once, [&] {
      ctl->ctx.Cancel();
      if (auto core = ctl->core.lock()) {
        core->TryPost(ctl->ex, [ctl] {
          if (ctl->close) ctl->close();
        });
      }
    });
  };
}

// The upgrade's response carries the pin headers too.
std::function<void(websocket::response_type&)> PinDecorator(const DirectState& st) {
  return [pin = st.pin_b64, sig = st.pin_sig_b64](websocket::response_type& res) {
    res.set("X-Orv-Node-Pin", pin);
    res.set("X-Orv-Node-Pin-Sig", sig);
  };
}

// The write side of one external WebSocket: answers and event
// notifications, one message at a time (strand only but for the outbox).
struct ExtOut {
  explicit ExtOut(const net::any_io_executor& ex) : ready(ex) {}
  std::shared_ptr<Outbox> outbox;
  // Vectors, not deques: an idle connection keeps no block for them.
  std::vector<std::string> answers;
  bool closed = false;  // stop now
  bool finish = false;  // write what is queued, then stop
  bool failed = false;
  Signal ready;
};

net::awaitable<void> ExtWriteLoop(TlsWs& ws, ExtOut& out) {
  std::vector<Outbox::Note> notes;
  std::vector<std::string> batch;
  while (!out.closed) {
    while (out.answers.empty() && out.outbox->Empty() && !out.closed && !out.finish) co_await out.ready.Wait();
    if (out.closed || (out.finish && out.answers.empty())) break;
    batch.swap(out.answers);
    // At most kMaxWriteBatch of documents per turn; the rest waits, shared,
    // in the outbox for the next.
    out.outbox->Take(notes, kMaxWriteBatch);
    for (auto& m : batch) {
      // A client that does not read is closed by the stream's write deadline.
      auto [ec, n] = co_await ws.async_write(net::buffer(m), kTuple);
      (void)n;
      if (ec) {
        out.failed = true;
        out.closed = true;
        break;
      }
    }
    batch.clear();
    // Each notification is framed from the document every subscriber
    // shares, never copied into one of its own.
    for (const auto& note : notes) {
      if (out.closed) break;
      const std::array<net::const_buffer, 3> parts{net::buffer(kNotePrefix), net::buffer(*note.doc),
                                                   net::buffer(kNoteSuffix)};
      auto [ec, n] = co_await ws.async_write(parts, kTuple);
      (void)n;
      if (ec) {
        out.failed = true;
        out.closed = true;
      }
    }
    notes.clear();
    if (notes.capacity() > kKeptNotes) std::vector<Outbox::Note>().swap(notes);
  }
}

struct Frame {
  std::string answer;
  bool leave = false;  // the device was revoked: answer, then close
};

// One frame of an authenticated connection (on a worker).
Frame HandleFrame(const DirectState& st, const base::Context& ctx, const std::string& device,
                  const std::string& conn_id, const std::shared_ptr<WsSubs>& subs, const std::string& msg) {
  auto members = base::ScanObject(msg);
  std::string_view request_raw;
  if (members) {
    for (const auto& m : *members) {
      if (m.key == "request") request_raw = m.raw;
    }
  }
  auto parsed = base::ParseJson(msg);
  if (!members || !parsed || !parsed->is_object() || request_raw.empty() || request_raw == "null") {
    return {ErrorAnswer("", auth::kSignatureRejected)};
  }
  auto req = orvproto::DecodeRequest(request_raw);
  if (!req) return {rpc::Respond("", orvproto::Value(), &req.error())};
  auto meta = SignedFields(parsed->as_object(), req->Params);
  if (!meta) return {ErrorAnswer(req->ID, auth::kSignatureRejected)};
  auto caller = st.host->auth->Verify(req->Method, *meta);
  if (!caller) {
    const bool revoked = base::Is(caller.error(), auth::kDeviceRevoked);
    return {rpc::Respond(req->ID, base::Result<orvproto::Value>(base::Fail(caller.error()))), revoked};
  }
  if (caller->DeviceID != device) return {ErrorAnswer(req->ID, auth::kSignatureRejected)};
  caller->ConnectionID = conn_id;
  return {DispatchRequest(*st.host->env, ctx, *caller, subs.get(), *req)};
}

// For a client without device headers (a browser): the challenge, its signed
// answer, the device's caller.
net::awaitable<base::Result<auth::Caller>> FirstFrame(const std::shared_ptr<DirectState>& st, TlsWs& ws) {
  const std::string challenge = base::RandomBytes(32);
  if (challenge.size() != 32) co_return base::Fail(auth::kSignatureRejected);
  std::string note = R"({"jsonrpc":"2.0","method":"ws.challenge","params":{"challenge":)";
  base::AppendJsonString(note, base::Base64URL(challenge), base::JsonMode::kPlain);
  note += R"(,"node_id":)";
  base::AppendJsonString(note, st->node_id, base::JsonMode::kPlain);
  note += "}}";
  auto& under = ws.next_layer();
  ws.text(true);
  under.SetWriteTimeout(kChallengeTimeout);
  {
    auto [ec, n] = co_await ws.async_write(net::buffer(note), kTuple);
    (void)n;
    if (ec) co_return base::Fail(auth::kSignatureRejected);
  }
  under.SetWriteTimeout(kWriteTimeout);
  under.SetReadDeadline(std::chrono::steady_clock::now() + kChallengeTimeout);
  beast::flat_buffer buf;
  {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    (void)n;
    if (ec) co_return base::Fail(auth::kSignatureRejected);
  }
  under.SetReadDeadline(std::nullopt);
  const std::string reply = beast::buffers_to_string(buf.data());
  auto work = [st, reply, challenge]() -> base::Result<auth::Caller> {
    auto v = base::ParseJson(reply);
    if (!v || !v->is_object()) return base::Fail(auth::kSignatureRejected);
    const auto& o = v->as_object();
    auto method = base::GetString(o, "method");
    if (!method || method->value_or("") != "ws.auth") return base::Fail(auth::kSignatureRejected);
    const auto* params = o.if_contains("params");
    if (params == nullptr || !params->is_object()) return base::Fail(auth::kSignatureRejected);
    auto meta = SignedFields(params->as_object(), challenge);
    if (!meta) return base::Fail(meta.error());
    return st->host->auth->Verify("ws.connect", *meta);
  };
  base::Result<auth::Caller> gone = base::Fail(kClosed);
  auto verified = co_await OnWorker<base::Result<auth::Caller>>(*st->host, false, std::move(work), std::move(gone));
  co_return verified;
}

net::awaitable<void> ServeExternalWS(const std::shared_ptr<DirectState>& st, TlsExchange& x) {
  const unsigned version = x.parser.get().version();
  const std::string& pins = st->pin_lines;
  const DirectHost& host = *st->host;
  if (!host.auth) {
    x.keep_alive = false;
    co_await http::WriteText(x.stream, version, bhttp::status::unauthorized, kDeviceAuthRequired, false, pins);
    co_return;
  }
  // Headers first; a client without them (a browser) answers a challenge.
  base::Result<auth::Caller> caller = base::Fail(auth::kSignatureRejected);
  DeviceHeaders headers = ReadDeviceHeaders(x);
  if (headers.any) {
    auto store = host.auth;
    auto work = [store, headers]() { return VerifyHeaders(*store, headers, "ws.connect", ""); };
    base::Result<auth::Caller> gone = base::Fail(kClosed);
    caller = co_await OnWorker<base::Result<auth::Caller>>(host, false, std::move(work), std::move(gone));
  }
  // A refused Origin is refused before the upgrade either way (the upgrade
  // applies the same rule); a missing one is accepted.
  if (HasHeader(x, bhttp::field::origin) && !host.origins->Allowed(Header(x, bhttp::field::origin))) {
    x.keep_alive = false;
    co_await http::WriteText(x.stream, version, bhttp::status::forbidden, "origin rejected", false, pins);
    co_return;
  }
  const auto ex = x.stream.get_executor();
  // A first frame sent with the upgrade request is kept.
  TlsWs ws = http::TakeWebSocket(x);
  ws.next_layer().SetWriteTimeout(kWriteTimeout);
  x.conn.on_shutdown = [&ws] { CloseSocket(ws); };
  // Until the device is known a message can only be the challenge's answer.
  ws.read_message_max(caller ? kExternalMessage : kChallengeAnswerMessage);
  if (!co_await http::Accept(ws, x, PinDecorator(*st))) {
    CloseSocket(ws);
    x.conn.on_shutdown = nullptr;
    co_return;
  }
  ws.text(true);
  if (!caller) {
    caller = co_await FirstFrame(st, ws);
    if (!caller) {
      CloseSocket(ws);
      x.conn.on_shutdown = nullptr;
      co_return;
    }
    ws.read_message_max(kExternalMessage);
  }
  const std::string device = caller->DeviceID;
  const std::string conn_id = "extws:" + RandHex8();
  auto ctl = std::make_shared<ConnControl>();
  ctl->ctx = host.root.WithCancel();
  ctl->ex = ex;
  ctl->core = host.core;
  ctl->close = [&ws] { CloseSocket(ws); };
  host.auth->LiveSet().Register(device, conn_id, MakeCloser(ctl));

  auto out = std::make_shared<ExtOut>(ex);
  std::weak_ptr<ExtOut> weak_out = out;
  out->outbox = std::make_shared<Outbox>([weak_out, core = host.core, ex] {
    auto c = core.lock();
    if (!c) return;
    c->TryPost(ex, [weak_out] {
      if (auto o = weak_out.lock()) o->ready.Notify();
    });
  });
  auto subs = std::make_shared<WsSubs>(out->outbox, host.events);
  subs->connection_id = conn_id;
  bool writer_done = false;
  Signal writer_sig(ex);
  net::co_spawn(ex, ExtWriteLoop(ws, *out), [&](std::exception_ptr) {
    writer_done = true;
    writer_sig.Notify();
  });
  try {
    beast::flat_buffer buf;
    while (!out->closed) {
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      (void)n;
      if (ec) break;
      std::string msg = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (buf.capacity() > kKeptReadBuffer) buf.shrink_to_fit();
      base::Context ctx = ctl->ctx;
      auto work = [st, ctx, device, conn_id, subs, msg = std::move(msg)] {
        return HandleFrame(*st, ctx, device, conn_id, subs, msg);
      };
      Frame gone{"", true};
      // Nothing reads the connection while a frame is worked out: a client
      // that leaves meanwhile is watched for, so the frame's request is
      // cancelled rather than left to start what nobody will hear of.
      PeerWatch watch(beast::get_lowest_layer(ws), ctx);
      Frame f = co_await OnWorker<Frame>(host, false, std::move(work), std::move(gone));
      co_await watch.Stop();
      if (out->closed) break;
      if (!f.answer.empty()) {
        out->answers.push_back(std::move(f.answer));
        out->ready.Notify();
      }
      if (f.leave) {
        // The answer goes out before the connection closes.
        out->finish = true;
        out->ready.Notify();
        break;
      }
    }
  } catch (const std::exception&) {
  }
  // Clean-up: cancel, end the subscriptions, let the writer finish what it
  // has, unregister, close.
  ctl->ctx.Cancel();
  subs->CloseAll();
  out->outbox->Close();
  if (!out->finish) out->closed = true;
  out->ready.Notify();
  while (!writer_done) co_await writer_sig.Wait();
  host.auth->LiveSet().Unregister(device, conn_id);
  ctl->close = nullptr;
  CloseSocket(ws);
  x.conn.on_shutdown = nullptr;
}

// ---------------------------------------------------------------------------
// Tunnel attach

net::awaitable<void> ServeExternalTunnel(const std::shared_ptr<DirectState>& st, TlsExchange& x, const std::string& id) {
  const unsigned version = x.parser.get().version();
  const std::string& pins = st->pin_lines;
  const DirectHost& host = *st->host;
  auto refuse = [&](bhttp::status status, std::string_view text) -> net::awaitable<void> {
    x.keep_alive = false;
    co_await http::WriteText(x.stream, version, status, text, false, pins);
  };
  if (!host.auth) {
    co_await refuse(bhttp::status::unauthorized, kDeviceAuthRequired);
    co_return;
  }
  if (!host.tunnels) {
    co_await refuse(bhttp::status::not_found, "tunnels unavailable");
    co_return;
  }
  DeviceHeaders headers = ReadDeviceHeaders(x);
  auto store = host.auth;
  auto work = [store, headers, id]() { return VerifyHeaders(*store, headers, "tunnel.attach", id); };
  base::Result<auth::Caller> gone = base::Fail(kClosed);
  auto caller = co_await OnWorker<base::Result<auth::Caller>>(host, false, std::move(work), std::move(gone));
  if (!caller) {
    co_await refuse(bhttp::status::unauthorized, kDeviceAuthRequired);
    co_return;
  }
  if (!caller->Allows(orvproto::PermTunnel)) {
    co_await refuse(bhttp::status::forbidden, "forbidden");
    co_return;
  }
  auto t = host.tunnels->GetFor(id, caller->DeviceID, false);
  if (!t) {
    if (base::Is(t.error(), tunnel::kForbidden)) {
      co_await refuse(bhttp::status::forbidden, "forbidden");
    } else {
      co_await refuse(bhttp::status::not_found, "tunnel not found");
    }
    co_return;
  }
  std::shared_ptr<tunnel::Tunnel> tun = *t;
  if (!tun->TryAttach()) {
    co_await refuse(bhttp::status::conflict, "tunnel already attached");
    co_return;
  }
  if (HasHeader(x, bhttp::field::origin) && !host.origins->Allowed(Header(x, bhttp::field::origin))) {
    (void)tun->Close();
    co_await refuse(bhttp::status::forbidden, "origin rejected");
    co_return;
  }
  const auto ex = x.stream.get_executor();
  // Bytes sent with the upgrade request are the tunnel's first frames.
  TlsWs ws = http::TakeWebSocket(x);
  x.conn.on_shutdown = [&ws] { CloseSocket(ws); };
  if (!co_await http::Accept(ws, x, PinDecorator(*st))) {
    CloseSocket(ws);
    (void)tun->Close();
    x.conn.on_shutdown = nullptr;
    co_return;
  }
  const std::string device = caller->DeviceID;
  const std::string key = "tunws:" + id;
  x.conn.on_shutdown = [tun] { (void)tun->Close(); };
  host.auth->LiveSet().Register(device, key, [tun] { (void)tun->Close(); });
  co_await ServeAttached(tun, tunnel::WrapWebSocket(std::move(ws)), ex, host.core);
  host.auth->LiveSet().Unregister(device, key);
  x.conn.on_shutdown = nullptr;
}

net::awaitable<void> RouteExternal(const std::shared_ptr<DirectState>& st, TlsExchange& x) {
  const auto& req = x.parser.get();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/v1/ndjson") {
    co_await ServeExternalNDJSON(st, x);
  } else if (path == "/v1/ws") {
    co_await ServeExternalWS(st, x);
  } else if (path.starts_with("/v1/tunnel/") && path.size() > 11 &&
             path.substr(11).find('/') == std::string_view::npos) {
    const std::string id(path.substr(11));
    co_await ServeExternalTunnel(st, x, id);
  } else {
    x.keep_alive = x.keep_alive && x.parser.is_done();
    co_await http::WriteText(x.stream, req.version(), bhttp::status::not_found, "404 page not found",
                             x.keep_alive, st->pin_lines);
  }
}

class DirectListener final : public ExternalListener {
 public:
  DirectListener(std::unique_ptr<http::Server> server, std::shared_ptr<DirectState> st)
      : server_(std::move(server)), st_(std::move(st)) {}
  ~DirectListener() override { server_->Shutdown(std::chrono::milliseconds(0)); }
  std::string Addr() const override { return server_->Addr(); }
  std::string Pin() const override { return st_->pin; }
  std::string PinSig() const override { return st_->pin_sig; }
  // Ends the listener and every connection it accepted, upgraded WebSockets
  // and attached tunnels included.
  void Shutdown(std::chrono::milliseconds limit) override { server_->Shutdown(limit); }

 private:
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<DirectState> st_;
};

}  // namespace

ExternalOpener DirectOpener(DirectIdentityMaker make_identity) {
  return [make_identity](const ExternalOptions& o) -> base::Result<std::unique_ptr<ExternalListener>> {
    if (!o.host || !make_identity) return base::Fail(kDirectUnavailable);
    auto core = o.host->core.lock();
    if (!core) return base::Fail(kClosed);
    auto st = std::make_shared<DirectState>();
    st->host = o.host;
    st->node_id = base::Hex(o.node_pub);
    auto identity = make_identity(o.node_pub, o.node_priv);
    if (!identity) return base::Fail(identity.error());
    st->pin = identity->pin;
    st->pin_sig = identity->pin_sig;
    st->pin_b64 = base::Base64URL(st->pin);
    st->pin_sig_b64 = base::Base64URL(st->pin_sig);
    st->pin_lines = "X-Orv-Node-Pin: " + st->pin_b64 + "\r\nX-Orv-Node-Pin-Sig: " + st->pin_sig_b64 + "\r\n";
    // Requests the server layer cannot read are answered with the pin too.
    http::Limits limits;
    limits.error_headers = st->pin_lines;
    auto server = std::make_unique<http::Server>(
        core, limits, [st](TlsExchange& x) -> net::awaitable<void> { co_await RouteExternal(st, x); });
    if (auto listened = server->Listen(o.addr); !listened) return base::Fail(listened.error());
    if (auto tls = server->UseTls(http::TlsConfig{identity->cert_der, identity->key_der}); !tls) {
      return base::Fail(tls.error());
    }
    server->Serve();
    return std::unique_ptr<ExternalListener>(new DirectListener(std::move(server), std::move(st)));
  };
}

}  // namespace orv::sidecar
