#include "internal/relayd/relayd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/httpserver/head.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/websocket.h"
#include "internal/relaywire/labels.h"
#include "internal/relaywire/relaywire.h"
#include "internal/sig/sig.h"
#include "pkg/orvproto/rpc.h"

namespace orv::relayd {

namespace http = ::orv::httpserver;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = Server::Clock;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using WebSocket = http::PlainWebSocket;
using Frame = std::shared_ptr<const std::string>;

// The reply sent when a reply cannot be encoded.
constexpr std::string_view kEncodeFailure = R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"encode"}})";
static_assert(kEncodeFailure.size() == 60);

constexpr int kCodeLocked = -32001;
constexpr int kCodeInvalidParams = -32602;

bool IsRPC(std::string_view frame) { return frame.find("\"jsonrpc\"") != std::string_view::npos; }

// The token bucket of one peer: whole periods only, the remainder dropped.
struct Bucket {
  std::mutex mu;
  int64_t left = 0;
  int64_t max = 0;
  Clock::time_point last{};
  Clock::duration every = std::chrono::seconds(1);

  bool Allow(Clock::time_point now) {
    std::lock_guard hold(mu);
    if (max <= 0) return true;
    if (every > Clock::duration::zero() && now > last) {
      const int64_t n = (now - last) / every;
      if (n > 0) {
        left = std::min(max, left + std::min(n, max));
        last = now;
      }
    }
    if (left <= 0) return false;
    --left;
    return true;
  }
  void Reset(int64_t size, Clock::duration period, Clock::time_point now) {
    std::lock_guard hold(mu);
    max = size;
    left = size;
    every = period;
    last = now;
  }
};

enum class Push { kQueued, kClosed, kFull };

}  // namespace

struct Peer;

// The members of one relay session, under the room's own lock: forwarding
// reads them without the server-wide locks.
struct Room {
  std::mutex mu;
  std::vector<std::shared_ptr<Peer>> members;
};

// One connection on /v1/relay, registered or registering. Everything but the
// queue and the bucket is touched on the connection's strand only: its
// reads, its writer and its bindings all run there.
struct Peer {
  Peer(WebSocket w, const net::any_io_executor& e) : ws(std::move(w)), ex(e), writer_ended(e) {}

  WebSocket ws;
  net::any_io_executor ex;
  std::string hub, id, pub, key;  // key: hub, NUL, id
  // The session the peer is bound to, once bound: its id, the key of its
  // room and of the peer bound to that id (hub, NUL, session id), and the
  // room itself (until the peer leaves).
  std::string session_id;
  std::string room_key;
  std::shared_ptr<Room> room;

  std::mutex qmu;
  std::deque<Frame> queue;
  // Frames of the write under way past its first: they hold places of the
  // queue until written, so a receiver holds at most kSendQueue frames
  // besides the one being written, however its frames are batched.
  std::size_t held = 0;
  // The writer has been woken or is writing: producers wake it only when
  // not, so one wake is pending at most.
  bool draining = false;
  bool stopped = false;

  Bucket lim;

  // Strand only.
  http::Signal writer_ended;
  bool writer_started = false;
  bool writer_done = false;
  bool writing = false;        // a batch is being written
  std::vector<Frame> batch;    // kept for its capacity
  bool registered = false;
  bool shutting = false;       // Shutdown reached the connection while registering
  Clock::time_point register_end{};  // the whole registration's deadline (steady clock)
  bool write_broken = false;   // a registration write was cut: no error frame
  // Gives the registration slot back; called once the proof is checked, so
  // a client told it is registered may register another key at once.
  std::function<void()> release_slot;

  void CloseSocket() { http::CloseSocket(ws); }
  // Cancels the pending read or write without closing the socket.
  void CancelSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().cancel(ignored);
  }
};

struct Server::Impl {
  // Settings with defaults filled.
  std::size_t max_frame = 65536;
  int64_t burst = 32;
  Clock::duration idle = std::chrono::seconds(60);
  Clock::duration write_timeout = std::chrono::seconds(10);
  std::size_t max_nodes = 256;
  bool capture_on = false;
  std::map<std::string, bool> allowed_nodes;
  std::vector<std::string> allowed_origins;
  std::string hub_pub;
  int64_t node_burst = 256;
  Clock::duration node_every = std::chrono::milliseconds(10);
  int per_address = 8;
  int max_registrations = kRegistrationSlots;
  bool trust_forwarded = false;
  Clock::duration register_timeout = std::chrono::seconds(5);
  std::function<Clock::time_point()> now;
  std::function<int64_t()> unix_now;

  // Registered peers by key, in shards each under its own lock, so a
  // forward looks a receiver up without a server-wide lock. peer_count is
  // changed under the lock of the shard that gains or loses the peer.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Peer>> peers;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards;
  std::atomic<std::size_t> peer_count{0};
  // Set once by Shutdown before it collects the peers of every shard: an
  // Install either sees it or is collected.
  std::atomic<bool> shut{false};

  // Rooms by key (hub, NUL, session id). Binding and leaving take rooms_mu
  // and then the room's lock; forwarding takes the room's lock only.
  mutable std::mutex rooms_mu;
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms;

  mutable std::mutex capture_mu;
  std::deque<std::string> capture;

  std::mutex slot_mu;
  int slots_used = 0;
  std::unordered_map<std::string, int> registering;

  struct Counters {
    std::atomic<uint64_t> registered{0}, forwarded{0}, skipped{0}, rate_limited{0}, answers_lost{0},
        idle_dropped{0}, write_timeouts{0};
  } counters;

  std::shared_ptr<http::IoCore> core;
  std::unique_ptr<http::Server> http_server;
  bool started = false;
  bool stopped = false;

  Clock::time_point Now() const { return now ? now() : Clock::now(); }

  Shard& ShardOf(std::string_view key) { return shards[std::hash<std::string_view>{}(key) % kShards]; }

  std::shared_ptr<Peer> FindPeer(const std::string& key) {
    Shard& sh = ShardOf(key);
    std::lock_guard hold(sh.mu);
    auto it = sh.peers.find(key);
    return it == sh.peers.end() ? nullptr : it->second;
  }

  // ---- queues -------------------------------------------------------------

  // Queues a frame for p; the first frame of a sleeping writer wakes it.
  // Any thread: the wake is posted to p's strand.
  Push Offer(const std::shared_ptr<Peer>& p, Frame frame) {
    bool wake = false;
    {
      std::lock_guard hold(p->qmu);
      if (p->stopped) return Push::kClosed;
      if (p->queue.size() + p->held >= kSendQueue) return Push::kFull;
      wake = !std::exchange(p->draining, true);
      p->queue.push_back(std::move(frame));
    }
    if (wake) core->TryPost(p->ex, [this, p] { Drain(p); });
    return Push::kQueued;
  }

  // An answer to the sender itself, from its own read loop: on the peer's
  // strand the writer is woken at once, without a post. Lost when the
  // sender's queue is full.
  void Answer(const std::shared_ptr<Peer>& p, std::string frame) {
    bool wake = false;
    {
      std::lock_guard hold(p->qmu);
      if (p->stopped) return;
      if (p->queue.size() + p->held >= kSendQueue) {
        counters.answers_lost.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      wake = !std::exchange(p->draining, true);
      p->queue.push_back(std::make_shared<const std::string>(std::move(frame)));
    }
    if (wake) Drain(p);
  }

  void AnswerError(const std::shared_ptr<Peer>& p, const base::Sentinel& s) {
    relaywire::Message m;
    m.Type = "error";
    m.Error = std::string(s.text());
    Answer(p, relaywire::EncodeMessage(m));
  }

  // Stops a peer once: its queue is emptied and refuses more, then on its
  // strand the socket closes and the writer wakes to end.
  void StopPeer(const std::shared_ptr<Peer>& p) {
    {
      std::lock_guard hold(p->qmu);
      if (p->stopped) return;
      p->stopped = true;
      p->queue.clear();
    }
    core->TryPost(p->ex, [this, p] {
      p->CloseSocket();
      Drain(p);
    });
  }

  // On the peer's strand.
  void Unbind(const std::shared_ptr<Peer>& p) {
    if (!p->room) return;
    std::lock_guard hold(rooms_mu);
    bool empty = false;
    {
      std::lock_guard room_hold(p->room->mu);
      auto& members = p->room->members;
      members.erase(std::remove(members.begin(), members.end(), p), members.end());
      empty = members.empty();
    }
    if (empty) {
      auto it = rooms.find(p->room_key);
      if (it != rooms.end() && it->second == p->room) rooms.erase(it);
    }
    p->room.reset();
  }

  // On the peer's strand, once its read loop has ended.
  void Drop(const std::shared_ptr<Peer>& p) {
    if (!p->key.empty()) {
      Shard& sh = ShardOf(p->key);
      std::lock_guard hold(sh.mu);
      auto it = sh.peers.find(p->key);
      if (it != sh.peers.end() && it->second == p) {
        sh.peers.erase(it);
        peer_count.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    Unbind(p);
    StopPeer(p);
  }

  void Remember(const std::string& frame) {
    if (!capture_on) return;
    std::lock_guard hold(capture_mu);
    if (capture.size() >= kCaptureFrames) capture.pop_front();
    capture.push_back(frame);
  }

  // ---- binding ------------------------------------------------------------

  // On the peer's strand: a peer stays in the first session it binds.
  bool BindSession(const std::shared_ptr<Peer>& p, const std::string& id) {
    if (!ValidID(id)) return false;
    if (!p->session_id.empty()) return p->session_id == id;
    p->session_id = id;
    p->room_key = p->hub + '\0' + id;
    {
      std::lock_guard hold(rooms_mu);
      auto& room = rooms[p->room_key];
      if (!room) room = std::make_shared<Room>();
      {
        std::lock_guard room_hold(room->mu);
        room->members.push_back(p);
      }
      p->room = room;
    }
    if (id == p->id) p->lim.Reset(node_burst, node_every, Now());
    return true;
  }

  // ---- JSON-RPC replies ----------------------------------------------------

  static std::string Reply(std::string_view id, std::string_view result) {
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject();
    w.Field("jsonrpc", "2.0");
    w.Key("result").Raw(result.empty() ? std::string_view("null") : result);
    if (!id.empty()) w.Key("id").Raw(id);
    w.EndObject();
    auto out = w.Take();
    return out ? std::move(*out) : std::string(kEncodeFailure);
  }
  static std::string ReplyError(std::string_view id, int code, std::string_view message) {
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject();
    w.Field("jsonrpc", "2.0");
    w.Key("error").BeginObject().Key("code").Int(code).Field("message", message).EndObject();
    if (!id.empty()) w.Key("id").Raw(id);
    w.EndObject();
    auto out = w.Take();
    return out ? std::move(*out) : std::string(kEncodeFailure);
  }

  // ---- forwarding ----------------------------------------------------------

  void ForwardRPC(const std::shared_ptr<Peer>& p, std::string_view frame) {
    auto req = orvproto::DecodeRequest(frame);
    if (!req) return;
    if (req->Method == relaywire::kMethodMeshBind) {
      auto params = orvproto::DecodeRelayMeshBindParams(req->Params);
      if (!params || params->SessionID.empty()) {
        Answer(p, ReplyError(req->ID, kCodeInvalidParams, "session_id required"));
        return;
      }
      if (!BindSession(p, params->SessionID)) {
        Answer(p, ReplyError(req->ID, kCodeLocked, "session locked"));
        return;
      }
      base::JsonWriter w(base::JsonMode::kPlain);
      w.BeginObject().Field("session_id", params->SessionID).EndObject();
      Answer(p, Reply(req->ID, w.str()));
      return;
    }
    if (req->Method != relaywire::kMethodMeshEnvelope) {
      Answer(p, Reply(req->ID, "null"));
      return;
    }
    ForwardEnvelope(p, *req);
  }

  void ForwardEnvelope(const std::shared_ptr<Peer>& p, const orvproto::Request& req) {
    std::string session_id, nonce, ciphertext, hello, role;
    {
      auto obj = base::ParseParamsObject(req.Params);
      if (!obj) return;
      const std::pair<std::string_view, std::string*> fields[] = {{"session_id", &session_id},
                                                                  {"nonce", &nonce},
                                                                  {"ciphertext", &ciphertext},
                                                                  {"hello", &hello},
                                                                  {"role", &role}};
      for (const auto& [key, dst] : fields) {
        auto v = base::GetString(*obj, key);
        if (!v) return;
        *dst = v->value_or("");
      }
    }
    if (session_id.empty()) return;
    if (!p->lim.Allow(Now())) {
      counters.rate_limited.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject();
    w.Field("jsonrpc", "2.0");
    w.Field("method", relaywire::kMethodMeshEnvelope);
    w.Key("params").BeginObject();
    w.Field("session_id", session_id);
    w.Field("nonce", nonce);
    w.Field("ciphertext", ciphertext);
    w.Field("from", p->id);
    w.Field("hello", hello);
    w.Field("role", role);
    w.EndObject();
    w.EndObject();
    auto encoded = w.Take();
    if (!encoded) return;
    if (!BindSession(p, session_id)) {
      Answer(p, ReplyError(req.ID, kCodeLocked, "session locked"));
      return;
    }
    auto note = std::make_shared<const std::string>(std::move(*encoded));
    Remember(*note);
    // Receivers are held while their frames are queued: one that leaves
    // meanwhile refuses the frame (it is skipped), and is freed after.
    std::vector<std::shared_ptr<Peer>> receivers;
    if (p->room) {
      std::lock_guard hold(p->room->mu);
      receivers.reserve(p->room->members.size());
      for (const auto& q : p->room->members) {
        if (q != p) receivers.push_back(q);
      }
    }
    if (auto q = FindPeer(p->room_key); q && q != p) {
      if (std::find(receivers.begin(), receivers.end(), q) == receivers.end()) receivers.push_back(std::move(q));
    }
    int64_t count = 0;
    for (const auto& q : receivers) {
      if (Offer(q, note) == Push::kQueued) {
        ++count;
      } else {
        counters.skipped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    counters.forwarded.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    base::JsonWriter r(base::JsonMode::kPlain);
    r.BeginObject().Key("forwarded").Int(count).EndObject();
    Answer(p, Reply(req.ID, r.str()));
  }

  // A legacy frame of a registered peer; false ends the read loop.
  bool ForwardLegacy(const std::shared_ptr<Peer>& p, std::string_view frame) {
    auto m = relaywire::DecodeMessage(frame);
    if (!m) return false;
    if (m->Type != "forward" || m->To.empty()) {
      AnswerError(p, kBadForward);
      return true;
    }
    if (!p->lim.Allow(Now())) {
      counters.rate_limited.fetch_add(1, std::memory_order_relaxed);
      AnswerError(p, kRateLimit);
      return true;
    }
    relaywire::Message d;
    d.Type = "deliver";
    d.To = m->To;
    d.From = p->id;
    d.Nonce = std::move(m->Nonce);
    d.CT = std::move(m->CT);
    d.Hello = std::move(m->Hello);
    d.Role = std::move(m->Role);
    auto out = std::make_shared<const std::string>(relaywire::EncodeMessage(d));
    Remember(*out);
    std::shared_ptr<Peer> receiver = FindPeer(p->hub + '\0' + m->To);
    if (!receiver) {
      AnswerError(p, kPeerOffline);
      return true;
    }
    switch (Offer(receiver, out)) {
      case Push::kQueued:
        counters.forwarded.fetch_add(1, std::memory_order_relaxed);
        break;
      case Push::kClosed:
        counters.skipped.fetch_add(1, std::memory_order_relaxed);
        AnswerError(p, kPeerOffline);
        break;
      case Push::kFull:
        counters.skipped.fetch_add(1, std::memory_order_relaxed);
        AnswerError(p, kPeerBusy);
        break;
    }
    return true;
  }

  // ---- per-peer tasks ------------------------------------------------------

  // The writer, on the peer's strand: every frame queued is framed straight
  // into the stream's buffer and the batch leaves in one socket write; the
  // next batch is taken once it is written. Nothing is written once the
  // close handshake has begun. A receiver that takes nothing is ended by the
  // stream's write deadline.
  void Drain(const std::shared_ptr<Peer>& p) {
    if (p->writing || p->writer_done) return;  // a write under way drains again when written
    bool stop = false;
    {
      std::lock_guard hold(p->qmu);
      if (p->stopped) {
        stop = true;
      } else if (p->queue.empty()) {
        p->draining = false;
        return;
      } else {
        p->batch.assign(std::make_move_iterator(p->queue.begin()), std::make_move_iterator(p->queue.end()));
        p->queue.clear();
        p->held = p->batch.size() - 1;
      }
    }
    auto& under = p->ws.next_layer();
    if (stop || !p->ws.is_open() || under.Failed()) {
      p->batch.clear();
      StopPeer(p);
      EndWriter(p);
      return;
    }
    for (const auto& frame : p->batch) under.AppendText({std::string_view(*frame)});
    p->batch.clear();
    p->writing = true;
    under.Flush();
    // The stream keeps the callback: it holds the peer weakly, so a stream
    // left with a write pending at shutdown does not keep its peer alive.
    under.WhenIdle([this, w = std::weak_ptr<Peer>(p)] {
      if (auto peer = w.lock()) Written(peer);
    });
  }

  void Written(const std::shared_ptr<Peer>& p) {
    p->writing = false;
    {
      std::lock_guard hold(p->qmu);
      p->held = 0;
    }
    if (p->ws.next_layer().Failed()) {
      StopPeer(p);
      EndWriter(p);
      return;
    }
    Drain(p);
  }

  static void EndWriter(const std::shared_ptr<Peer>& p) {
    if (p->writer_done) return;
    p->writer_done = true;
    p->writer_ended.Notify();
  }

  void StartWriter(const std::shared_ptr<Peer>& p) {
    p->writer_started = true;
    p->ws.next_layer().SetWriteTimeout(std::chrono::ceil<std::chrono::milliseconds>(write_timeout));
    Drain(p);
  }

  net::awaitable<void> ReadLoop(std::shared_ptr<Peer> p) {
    // A peer that sends no message for the idle time is dropped: each read
    // of the stream ends at the deadline counted from the last message
    // (control frames do not count).
    auto& under = p->ws.next_layer();
    under.SetReadDeadline(Clock::now() + idle);
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await p->ws.async_read(buf, kTuple);
      (void)n;
      if (ec) {
        if (ec == beast::error::timeout) counters.idle_dropped.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      under.SetReadDeadline(Clock::now() + idle);
      const auto data = buf.cdata();
      const std::string_view frame(static_cast<const char*>(data.data()), data.size());
      bool go_on = true;
      if (IsRPC(frame)) {
        ForwardRPC(p, frame);
      } else {
        go_on = ForwardLegacy(p, frame);
      }
      buf.consume(buf.size());
      if (!go_on) break;
    }
  }

  // ---- registration --------------------------------------------------------

  struct RequestInfo {
    std::string authorization;
    std::string query_ticket;
  };

  // A deadline for one registration read or write: it cancels the pending
  // operation (without failing the stream, so an error frame can follow).
  struct Deadline {
    Deadline(const std::shared_ptr<Peer>& p, Clock::duration limit) : state(std::make_shared<State>()) {
      auto st = state;
      timer = std::make_unique<net::steady_timer>(p->ex, limit);
      timer->async_wait([st, p](beast::error_code ec) {
        if (ec || st->done) return;
        st->fired = true;
        p->CancelSocket();
      });
    }
    ~Deadline() {
      state->done = true;
      timer->cancel();
    }
    bool fired() const { return state->fired; }
    struct State {
      bool fired = false;
      bool done = false;
    };
    std::shared_ptr<State> state;
    std::unique_ptr<net::steady_timer> timer;
  };

  // What is left of the registration's time; zero once it has passed.
  static Clock::duration Left(const Peer& p) {
    const auto left = p.register_end - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  net::awaitable<base::Result<std::string>> ReadFrame(std::shared_ptr<Peer> p) {
    // Shutdown may have reached the connection between two operations, when
    // there was nothing to cancel; a read started now would wait it out.
    if (p->shutting) co_return base::Fail(kShuttingDown);
    if (Left(*p) == Clock::duration::zero()) co_return base::Fail(kReadTimeout);
    Deadline d(p, Left(*p));
    beast::flat_buffer buf;
    auto [ec, n] = co_await p->ws.async_read(buf, kTuple);
    (void)n;
    if (p->shutting) co_return base::Fail(kShuttingDown);
    if (ec) {
      // The WebSocket layer answers an over-long frame with a Close frame of
      // its own: nothing may follow it.
      if (ec == websocket::error::message_too_big) p->write_broken = true;
      if (d.fired()) co_return base::Fail(kReadTimeout);
      co_return base::FailText("relay: read: " + ec.message());
    }
    co_return beast::buffers_to_string(buf.cdata());
  }

  net::awaitable<base::Result<>> WriteFrame(std::shared_ptr<Peer> p, std::string frame) {
    if (p->shutting) co_return base::Fail(kShuttingDown);  // as in ReadFrame
    if (Left(*p) == Clock::duration::zero()) co_return base::FailText("relay: write: i/o timeout");
    Deadline d(p, Left(*p));
    auto [ec, n] = co_await p->ws.async_write(net::buffer(frame), kTuple);
    (void)n;
    if (p->shutting) {
      if (ec) p->write_broken = true;
      co_return base::Fail(kShuttingDown);
    }
    if (ec) {
      p->write_broken = true;
      if (d.fired()) co_return base::FailText("relay: write: i/o timeout");
      co_return base::FailText("relay: write: " + ec.message());
    }
    co_return base::Result<>{};
  }

  // The registration's error frame. A read that was cut short by its
  // deadline or by Shutdown leaves the WebSocket layer refusing every later
  // operation, yet nothing partial has been written: the frame goes straight
  // onto the TCP stream as one unmasked text frame, under WriteTimeout.
  net::awaitable<void> WriteErrorFrame(std::shared_ptr<Peer> p, std::string text) {
    std::string frame;
    http::AppendTextFrame(frame, {text});
    auto& tcp_layer = beast::get_lowest_layer(p->ws);
    tcp_layer.expires_after(write_timeout);
    auto [ec, n] = co_await net::async_write(tcp_layer, net::buffer(frame), kTuple);
    (void)ec;
    (void)n;
    tcp_layer.expires_never();
  }

  // Puts the registered peer into peers; the first queued frame (the
  // registration's confirmation) is already in its queue, so a peer that
  // could not be installed is never told it was.
  base::Result<> Install(const std::shared_ptr<Peer>& p) {
    if (p->release_slot) p->release_slot();
    std::shared_ptr<Peer> replaced;
    {
      Shard& sh = ShardOf(p->key);
      std::lock_guard hold(sh.mu);
      if (shut.load()) return base::Fail(kShuttingDown);
      auto it = sh.peers.find(p->key);
      if (it != sh.peers.end()) {
        if (!base::ConstantTimeEqual(it->second->pub, p->pub)) return base::Fail(kAlreadyRegistered);
        replaced = it->second;
        it->second = p;
      } else {
        // The count is taken before the peer is added, so installs in other
        // shards never pass the limit together.
        std::size_t n = peer_count.load();
        do {
          if (n >= max_nodes) return base::Fail(kNodeLimit);
        } while (!peer_count.compare_exchange_weak(n, n + 1));
        sh.peers.emplace(p->key, p);
      }
      p->registered = true;
    }
    if (replaced) StopPeer(replaced);
    counters.registered.fetch_add(1, std::memory_order_relaxed);
    StartWriter(p);
    return {};
  }

  void Prepare(const std::shared_ptr<Peer>& p, std::string hub, std::string id, std::string pub,
               std::string first_frame) {
    p->hub = std::move(hub);
    p->id = std::move(id);
    p->pub = std::move(pub);
    p->key = p->hub + '\0' + p->id;
    p->lim.Reset(burst, std::chrono::seconds(1), Now());
    std::lock_guard hold(p->qmu);
    p->queue.push_back(std::make_shared<const std::string>(std::move(first_frame)));
    p->draining = true;  // StartWriter drains it
  }

  bool TicketValid(std::string_view ticket, std::string_view hub, std::string_view node,
                   std::string_view pub) const {
    const std::string msg = sig::Message(relaywire::kAdmitLabel, {hub, node, pub});
    return base::Ed25519Verify(hub_pub, msg, ticket);
  }

  net::awaitable<base::Result<>> RegisterLegacy(std::shared_ptr<Peer> p, std::string first) {
    auto m = relaywire::DecodeMessage(first);
    if (!m) co_return base::Fail(m.error());
    if (m->Type != "register" || !ValidID(m->HubID) || !ValidID(m->NodeID)) co_return base::Fail(kBadRegister);
    auto pub = base::DecodeBase64URL(m->PubKey);
    if (!pub || pub->size() != 32) co_return base::Fail(kBadPubkey);
    if (m->NodeID != base::Hex(*pub)) co_return base::Fail(kNodeIDNotKey);
    if (!allowed_nodes.empty()) {
      auto it = allowed_nodes.find(m->NodeID);
      if (it == allowed_nodes.end() || !it->second) co_return base::Fail(kNodeNotAllowed);
    }
    if (hub_pub.size() == 32) {
      auto ticket = base::DecodeBase64URL(m->Ticket);
      if (!ticket || ticket->size() != 64) co_return base::Fail(kTicketRequired);
      if (!TicketValid(*ticket, m->HubID, m->NodeID, *pub)) co_return base::Fail(kTicketRejected);
    }
    const std::string challenge = base::RandomBytes(relaywire::kChallengeSize);
    relaywire::Message c;
    c.Type = "auth";
    c.Challenge = base::Base64URL(challenge);
    if (auto w = co_await WriteFrame(p, relaywire::EncodeMessage(c)); !w) {
      co_return base::Fail(w.error());
    }
    auto frame = co_await ReadFrame(p);
    if (!frame) co_return base::Fail(frame.error());
    auto a = relaywire::DecodeMessage(*frame);
    if (!a) co_return base::Fail(a.error());
    if (a->Type != "auth") co_return base::Fail(kBadAuthFrame);
    auto signature = base::DecodeBase64URL(a->Signature);
    if (!signature) co_return base::Fail(kBadSignature);
    const std::string signed_bytes = sig::Message(relaywire::kAuthLabel, {m->HubID, m->NodeID, challenge});
    if (!base::Ed25519Verify(*pub, signed_bytes, *signature)) co_return base::Fail(kAuthRejected);
    relaywire::Message ok;
    ok.Type = "ok";
    ok.NodeID = m->NodeID;
    Prepare(p, m->HubID, m->NodeID, std::move(*pub), relaywire::EncodeMessage(ok));
    co_return Install(p);
  }

  net::awaitable<base::Result<>> RegisterRPC(std::shared_ptr<Peer> p, std::string first,
                                             RequestInfo info) {
    auto req = orvproto::DecodeRequest(first);
    if (req && req->Method == relaywire::kMethodSessionHello) {
      if (auto w = co_await WriteFrame(p, Reply(req->ID, R"({"protocol_version":"v1"})")); !w) {
        co_return base::Fail(w.error());
      }
      auto next = co_await ReadFrame(p);
      if (!next) co_return base::Fail(next.error());
      req = orvproto::DecodeRequest(*next);
    }
    if (!req || req->Method != relaywire::kMethodNodeRegister) co_return base::Fail(kBadRegister);
    std::string node_id, public_key, ticket, hub_id;
    int64_t exp = 0;
    {
      auto obj = base::ParseParamsObject(req->Params);
      if (!obj) co_return base::Fail(kBadRegister);
      const std::pair<std::string_view, std::string*> fields[] = {
          {"node_id", &node_id}, {"public_key", &public_key}, {"ticket", &ticket}, {"hub_id", &hub_id}};
      for (const auto& [key, dst] : fields) {
        auto v = base::GetString(*obj, key);
        if (!v) co_return base::Fail(kBadRegister);
        *dst = v->value_or("");
      }
      auto e = base::GetInt(*obj, "exp");
      if (!e) co_return base::Fail(kBadRegister);
      exp = e->value_or(0);
    }
    // The hub id names the namespace every forward stays inside: it obeys the
    // identifier rule here as in the legacy form.
    if (node_id.empty() || (!hub_id.empty() && !ValidID(hub_id))) co_return base::Fail(kBadRegister);
    auto pub = base::DecodeBase64Any(public_key);
    if (!pub || pub->size() != 32) co_return base::Fail(kBadPubkey);
    if (node_id != base::Hex(*pub)) co_return base::Fail(kNodeIDNotKey);
    if (!allowed_nodes.empty()) {
      auto it = allowed_nodes.find(node_id);
      if (it == allowed_nodes.end() || !it->second) co_return base::Fail(kNodeNotAllowed);
    }
    const std::string hub = hub_id.empty() ? "local" : hub_id;
    if (hub_pub.size() == 32) {
      if (exp > 0 && exp < (unix_now ? unix_now() : static_cast<int64_t>(::time(nullptr)))) {
        co_return base::Fail(kTicketExpired);
      }
      std::string text(base::TrimSpace(ticket));
      if (text.empty()) {
        std::string_view a = info.authorization;
        if (a.starts_with("Bearer ")) text = std::string(base::TrimSpace(a.substr(7)));
      }
      if (text.empty()) text = info.query_ticket;
      auto raw = base::DecodeBase64Any(text);
      if (!raw || raw->size() != 64) co_return base::Fail(kTicketRequired);
      if (!TicketValid(*raw, hub, node_id, *pub)) co_return base::Fail(kTicketRejected);
    }
    const std::string challenge = base::RandomBytes(relaywire::kChallengeSize);
    {
      base::JsonWriter w(base::JsonMode::kPlain);
      w.BeginObject().Field("challenge", base::Base64Std(challenge)).EndObject();
      if (auto r = co_await WriteFrame(p, Reply(req->ID, w.str())); !r) {
        co_return base::Fail(r.error());
      }
    }
    auto frame = co_await ReadFrame(p);
    if (!frame) co_return base::Fail(frame.error());
    auto auth = orvproto::DecodeRequest(*frame);
    if (!auth || auth->Method != relaywire::kMethodNodeAuth) co_return base::Fail(kBadAuthFrame);
    auto params = orvproto::DecodeRelayNodeAuthParams(auth->Params);
    if (!params) co_return base::Fail(kBadSignature);
    auto signature = base::DecodeBase64Std(params->Signature);
    if (!signature || !base::Ed25519Verify(*pub, challenge, *signature)) co_return base::Fail(kAuthRejected);
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject().Field("node_id", node_id).Field("ok", true).EndObject();
    Prepare(p, hub, node_id, std::move(*pub), Reply(auth->ID, w.str()));
    co_return Install(p);
  }

  net::awaitable<base::Result<>> Register(std::shared_ptr<Peer> p, RequestInfo info) {
    auto first = co_await ReadFrame(p);
    if (!first) co_return base::Fail(first.error());
    if (IsRPC(*first)) co_return co_await RegisterRPC(p, std::move(*first), std::move(info));
    co_return co_await RegisterLegacy(p, std::move(*first));
  }

  // ---- HTTP ----------------------------------------------------------------

  bool OriginAllowed(const bhttp::request<bhttp::buffer_body>& req) const {
    auto it = req.find(bhttp::field::origin);
    if (it == req.end()) return true;
    const std::string_view origin = it->value();
    return std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
  }

  // The remote address a connection is counted under: the socket's peer, or
  // with TrustForwardedFor the last X-Forwarded-For entry when there is one.
  std::string RemoteAddress(http::Exchange& x) const {
    if (trust_forwarded) {
      const auto& req = x.parser.get();
      std::string last;
      for (const auto& h : boost::make_iterator_range(req.equal_range("X-Forwarded-For"))) {
        std::string_view v = h.value();
        const auto comma = v.rfind(',');
        if (comma != std::string_view::npos) v = v.substr(comma + 1);
        v = base::TrimSpace(v);
        if (!v.empty()) last = std::string(v);
      }
      if (!last.empty()) return last;
    }
    beast::error_code ec;
    const auto remote = x.stream.socket().remote_endpoint(ec);
    return ec ? std::string() : remote.address().to_string();
  }

  bool TakeSlot(const std::string& address) {
    std::lock_guard hold(slot_mu);
    if (slots_used >= max_registrations) return false;
    int& mine = registering[address];
    if (mine >= per_address) {
      if (mine == 0) registering.erase(address);
      return false;
    }
    ++mine;
    ++slots_used;
    return true;
  }
  void GiveSlot(const std::string& address) {
    std::lock_guard hold(slot_mu);
    --slots_used;
    auto it = registering.find(address);
    if (it != registering.end() && --it->second <= 0) registering.erase(it);
  }

  net::awaitable<void> Health(http::Exchange& x) {
    const unsigned version = x.parser.get().version();
    if (shut.load()) {
      x.keep_alive = false;
      co_await http::WriteText(x.stream, version, bhttp::status::service_unavailable, "shutting down", false);
      co_return;
    }
    const bool written =
        co_await http::WriteBody(x.stream, version, bhttp::status::ok, "application/json", "{\"ok\":true}\n",
                                 x.keep_alive);
    if (!written) x.keep_alive = false;
  }

  net::awaitable<void> Relay(http::Exchange& x) {
    auto& req = x.parser.get();
    const unsigned version = req.version();
    if (shut.load() || peer_count.load() >= max_nodes) {
      x.keep_alive = false;
      co_await http::WriteText(x.stream, version, bhttp::status::service_unavailable, "relay full", false);
      co_return;
    }
    const std::string address = RemoteAddress(x);
    if (!TakeSlot(address)) {
      x.keep_alive = false;
      co_await http::WriteText(x.stream, version, bhttp::status::service_unavailable, "relay busy", false);
      co_return;
    }
    struct SlotGuard {
      Impl* s;
      std::string address;
      bool held = true;
      void Release() {
        if (held) s->GiveSlot(address);
        held = false;
      }
      ~SlotGuard() { Release(); }
    } slot{this, address};
    if (!OriginAllowed(req)) {
      x.keep_alive = false;
      co_await http::WriteText(x.stream, version, bhttp::status::forbidden, "Forbidden", false);
      co_return;
    }
    RequestInfo info;
    if (auto it = req.find(bhttp::field::authorization); it != req.end()) info.authorization = std::string(it->value());
    if (auto u = boost::urls::parse_origin_form(req.target()); u) {
      auto params = u->params();
      if (auto it = params.find("ticket"); it != params.end()) info.query_ticket = (*it).value;
    }

    const auto ex = x.stream.get_executor();
    // A first frame sent with the upgrade request is kept.
    auto p = std::make_shared<Peer>(http::TakeWebSocket(x), ex);
    x.conn.on_shutdown = [this, p] {
      if (p->registered) {
        StopPeer(p);
      } else {
        // Registering: the pending read or write ends, the registration
        // fails with "shutting down" and says so.
        p->shutting = true;
        p->CancelSocket();
      }
    };
    p->ws.read_message_max(max_frame);
    p->ws.text(true);
    if (!co_await http::Accept(p->ws, x)) {
      p->CloseSocket();
      x.conn.on_shutdown = nullptr;
      co_return;
    }
    p->release_slot = [&slot] { slot.Release(); };
    p->register_end = Clock::now() + register_timeout;
    auto reg = co_await Register(p, std::move(info));
    p->release_slot = nullptr;
    slot.Release();
    if (!reg) {
      if (!p->write_broken) {
        relaywire::Message m;
        m.Type = "error";
        m.Error = reg.error().message();
        co_await WriteErrorFrame(p, relaywire::EncodeMessage(m));
      }
      p->CloseSocket();
      x.conn.on_shutdown = nullptr;
      co_return;
    }
    co_await ReadLoop(p);
    // A write the deadline cut closed the socket under the read as well.
    // The stream keeps why its write failed (the WebSocket layer may call
    // it aborted); it is counted before the peer leaves the table.
    p->CloseSocket();
    {
      http::Signal idle(p->ex);
      p->ws.next_layer().OnIdle([&idle] { idle.Notify(); });
      while (p->ws.next_layer().Busy()) co_await idle.Wait();
      p->ws.next_layer().OnIdle(nullptr);
    }
    if (p->ws.next_layer().Failed() == beast::error::timeout) {
      counters.write_timeouts.fetch_add(1, std::memory_order_relaxed);
    }
    Drop(p);
    while (p->writer_started && !p->writer_done) co_await p->writer_ended.Wait();
    p->CloseSocket();
    x.conn.on_shutdown = nullptr;
  }

  net::awaitable<void> Route(http::Exchange& x) {
    const std::string_view target = x.parser.get().target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/healthz") {
      co_await Health(x);
    } else if (path == "/v1/relay") {
      co_await Relay(x);
    } else {
      co_await http::WriteText(x.stream, x.parser.get().version(), bhttp::status::not_found, "404 page not found",
                               x.keep_alive);
    }
  }
};

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  std::size_t i = 0;
  while (i < id.size()) {
    std::size_t len = 1;
    const char32_t c = base::DecodeRune(id, i, &len);
    if (c < 0x20 || c == 0x7f) return false;
    i += len;
  }
  return true;
}

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() {
  // Destruction: nothing left to report to.
  if (impl_->started && !impl_->stopped) (void)Shutdown(base::Context().WithTimeout(std::chrono::seconds(0)));
}

base::Result<> Server::Start() {
  auto& s = *impl_;
  if (s.started) return base::FailText("relay: already started");
  if (Addr.empty()) Addr = "127.0.0.1:0";
  if (MaxFrame > 0) s.max_frame = static_cast<std::size_t>(MaxFrame);
  if (Burst > 0) s.burst = Burst;
  if (Idle > std::chrono::nanoseconds::zero()) s.idle = std::chrono::duration_cast<Clock::duration>(Idle);
  if (WriteTimeout > std::chrono::nanoseconds::zero()) {
    s.write_timeout = std::chrono::duration_cast<Clock::duration>(WriteTimeout);
  }
  if (MaxNodes > 0) s.max_nodes = static_cast<std::size_t>(MaxNodes);
  s.capture_on = EnableCapture;
  s.allowed_nodes = AllowedNodes;
  s.allowed_origins = AllowedOrigins;
  s.hub_pub = HubPubKey;
  if (NodeBurst > 0) s.node_burst = NodeBurst;
  if (NodeEvery > std::chrono::nanoseconds::zero()) {
    s.node_every = std::chrono::duration_cast<Clock::duration>(NodeEvery);
  }
  if (MaxRegistrationsPerAddress > 0) s.per_address = MaxRegistrationsPerAddress;
  if (MaxRegistrations > 0) s.max_registrations = MaxRegistrations;
  s.trust_forwarded = TrustForwardedFor;
  if (RegisterTimeout > std::chrono::nanoseconds::zero()) {
    s.register_timeout = std::chrono::duration_cast<Clock::duration>(RegisterTimeout);
  }
  s.now = Now;
  s.unix_now = UnixNow;

  s.core = std::make_shared<http::IoCore>(IoThreads > 0 ? IoThreads : 2);
  http::Limits limits;  // headers within 5 s and 64 KiB, 60 s keep-alive
  Impl* self = impl_.get();
  s.http_server = std::make_unique<http::Server>(s.core, limits,
                                                 [self](http::Exchange& x) { return self->Route(x); });
  if (auto r = s.http_server->Listen(Addr); !r) {
    s.http_server.reset();
    s.core->Stop();
    s.core.reset();
    return r;
  }
  Addr = s.http_server->Addr();
  s.started = true;
  s.http_server->Serve();
  return {};
}

base::Result<> Server::Shutdown(const base::Context& ctx) {
  auto& s = *impl_;
  if (!s.started || s.stopped) return {};
  std::vector<std::shared_ptr<Peer>> all;
  s.shut.store(true);
  for (auto& sh : s.shards) {
    std::lock_guard hold(sh.mu);
    for (const auto& [key, p] : sh.peers) all.push_back(p);
  }
  for (const auto& p : all) s.StopPeer(p);
  all.clear();
  auto limit = std::chrono::milliseconds(0);
  if (auto d = ctx.Deadline()) {
    const auto left = *d - base::Context::Clock::now();
    if (left > Clock::duration::zero()) limit = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  } else {
    limit = std::chrono::milliseconds(std::chrono::hours(24));
  }
  const bool ended = s.http_server->Shutdown(limit);
  s.stopped = true;
  s.core->Stop();
  // Rooms and peers hold each other: the rooms are emptied, not only
  // forgotten.
  for (auto& sh : s.shards) {
    std::lock_guard hold(sh.mu);
    sh.peers.clear();
  }
  s.peer_count.store(0);
  {
    std::lock_guard hold(s.rooms_mu);
    for (auto& [key, room] : s.rooms) {
      std::lock_guard room_hold(room->mu);
      room->members.clear();
    }
    s.rooms.clear();
  }
  s.http_server.reset();
  s.core.reset();
  if (!ended) return base::Fail(base::kDeadlineExceeded);
  return {};
}

std::string Server::URL() const { return "ws://" + Addr + "/v1/relay"; }

std::size_t Server::Peers() const { return impl_->peer_count.load(); }

std::size_t Server::Registering() const {
  std::lock_guard hold(impl_->slot_mu);
  return static_cast<std::size_t>(impl_->slots_used);
}

std::size_t Server::Rooms() const {
  std::lock_guard hold(impl_->rooms_mu);
  return impl_->rooms.size();
}

std::vector<std::string> Server::Captured() const {
  std::lock_guard hold(impl_->capture_mu);
  return {impl_->capture.begin(), impl_->capture.end()};
}

Stats Server::GetStats() const {
  const auto& c = impl_->counters;
  Stats s;
  s.registered = c.registered.load();
  s.forwarded = c.forwarded.load();
  s.skipped = c.skipped.load();
  s.rate_limited = c.rate_limited.load();
  s.answers_lost = c.answers_lost.load();
  s.idle_dropped = c.idle_dropped.load();
  s.write_timeouts = c.write_timeouts.load();
  return s;
}

}  // namespace orv::relayd
