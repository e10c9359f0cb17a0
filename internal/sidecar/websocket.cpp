// The event WebSocket: the reader takes one message at a time and reads the
// next only once the answer of this one is on its way, so a Close frame or a
// half-close right behind a request never costs its answer. While a request
// runs, a watcher looks at the socket to cancel it when the client has gone.
// One writer sends answers and event notifications alike, several per
// socket write when they are queued.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "internal/httpserver/websocket.h"
#include "internal/sidecar/internal.h"

// g++ 12 at -O2 inlines the allocation of Asio's coroutine frames into the
// large coroutines here and then takes the frame's aligned_alloc, released
// by Asio's matching free, for a mismatched new/delete pair. The pair is
// correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::sidecar {

namespace websocket = beast::websocket;
using http::Signal;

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
  // Wakes at most kWakeSlice writers, then queues itself behind what they
  // post for the rest: with thousands of connections following one run, the
  // requests of other clients wait behind one slice of writers, not behind
  // all of them.
  void Drain() {
    std::vector<Entry> list;
    bool more = false;
    {
      std::lock_guard hold(mu_);
      if (pending_.size() <= kWakeSlice) {
        list.swap(pending_);
        last_ = std::chrono::steady_clock::now();
      } else {
        const auto cut = pending_.begin() + static_cast<std::ptrdiff_t>(kWakeSlice);
        list.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(cut));
        pending_.erase(pending_.begin(), cut);
        more = true;  // pending_ stays non-empty: Wake posts no drain of its own
      }
    }
    for (auto& e : list) net::post(e.strand, std::move(e.notify));
    if (!more) return;
    auto core = core_.lock();
    if (!core || !core->TryPost(core->context().get_executor(), [self = shared_from_this()] { self->Drain(); })) {
      // The loop is stopping: nothing is written any more.
      std::lock_guard hold(mu_);
      pending_.clear();
    }
  }
  static constexpr std::size_t kWakeSlice = 32;

  std::weak_ptr<http::IoCore> core_;
  std::mutex mu_;
  std::vector<Entry> pending_;
  std::chrono::steady_clock::time_point last_;  // of the last drain
};

// While a request of an event WebSocket runs on a worker, a watcher looks at
// the socket to cancel the request when the client has gone (see WatchPeer).
// Most requests are answered long before the first look is due, so none
// starts a watcher of its own: the running ones are listed here, and one
// timer, armed only while the list is not empty, goes over it every
// kWatchFirst and has each connection whose request has run that long start
// its watcher on its own strand. A request thus costs two brief holds of one
// lock instead of a coroutine and a timer.
constexpr auto kWatchFirst = std::chrono::milliseconds(50);

class SlowRequests : public std::enable_shared_from_this<SlowRequests> {
 public:
  // One connection's place in the list, made once per connection.
  struct Slot {
    explicit Slot(net::any_io_executor s) : strand(std::move(s)) {}
    const net::any_io_executor strand;
    // On the strand: starts the watcher of the request that runs.
    std::function<void()> start;
    std::uint64_t request = 0;  // requests begun (strand)
    bool running = false;       // (strand)
    // Under the list's lock:
    std::chrono::steady_clock::time_point since;
    std::uint64_t listed = 0;  // the request listed
    std::size_t at = 0;        // index in the list
  };

  explicit SlowRequests(std::weak_ptr<http::IoCore> core) : core_(std::move(core)) {}

  // On the slot's strand, as its request starts and once it has ended.
  void Begin(const std::shared_ptr<Slot>& slot) {
    slot->running = true;
    const std::uint64_t request = ++slot->request;
    bool arm = false;
    {
      std::lock_guard hold(mu_);
      slot->since = std::chrono::steady_clock::now();
      slot->listed = request;
      slot->at = running_.size();
      running_.push_back(slot);
      arm = !ticking_;
      ticking_ = true;
    }
    if (arm) Arm();
  }
  void End(const std::shared_ptr<Slot>& slot) {
    slot->running = false;
    std::lock_guard hold(mu_);
    const std::size_t at = slot->at;
    if (at >= running_.size() || running_[at] != slot) return;  // not listed
    if (at + 1 != running_.size()) {
      running_[at] = std::move(running_.back());
      running_[at]->at = at;
    }
    running_.pop_back();
  }

 private:
  void Arm() {
    auto core = core_.lock();
    if (!core) return;
    auto ex = core->context().get_executor();
    // A loop that is stopping runs no request any more: nothing to watch.
    (void)core->TryPost(ex, [self = shared_from_this(), ex] {
      auto timer = std::make_shared<net::steady_timer>(ex, kWatchFirst);
      timer->async_wait([self, timer](beast::error_code) { self->Tick(); });
    });
  }
  void Tick() {
    std::vector<std::pair<std::shared_ptr<Slot>, std::uint64_t>> due;
    bool again = false;
    {
      std::lock_guard hold(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto& slot : running_) {
        // Each listed request is handed over once: it then leaves the list.
        if (now - slot->since >= kWatchFirst) due.emplace_back(slot, slot->listed);
      }
      for (const auto& [slot, request] : due) {
        const std::size_t at = slot->at;
        if (at + 1 != running_.size()) {
          running_[at] = std::move(running_.back());
          running_[at]->at = at;
        }
        running_.pop_back();
      }
      again = !running_.empty();
      ticking_ = again;
    }
    for (auto& [slot, request] : due) {
      const auto strand = slot->strand;
      net::post(strand, [slot = std::move(slot), request] {
        // The request may have ended meanwhile, and another begun.
        if (slot->running && slot->request == request && slot->start) slot->start();
      });
    }
    if (again) Arm();
  }

  std::weak_ptr<http::IoCore> core_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> running_;
  bool ticking_ = false;  // a tick is on its way
};

std::shared_ptr<SlowRequests> MakeSlowRequests(std::weak_ptr<http::IoCore> core) {
  return std::make_shared<SlowRequests>(std::move(core));
}

std::function<void(websocket::response_type&)> SubprotocolDecorator(bool select_protocol) {
  return [select_protocol](websocket::response_type& res) {
    if (select_protocol) res.set(bhttp::field::sec_websocket_protocol, kSubprotocol);
  };
}

std::shared_ptr<WriterWaker> MakeWriterWaker(std::weak_ptr<http::IoCore> core) {
  return std::make_shared<WriterWaker>(std::move(core));
}

namespace {

using EventWs = http::PlainWebSocket;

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
  // The waker has let this writer take notes: the writers of many busy
  // connections take turns through it, so they never crowd the loop.
  bool notes_due = false;
  bool closed = false;  // no more writes
  Signal ready;         // wakes the writer
};

// A note's frame beyond its document: the frame header (at most 10 bytes)
// and the notification's own text around the document.
constexpr std::size_t kNoteFrameOverhead = 10 + kNotePrefix.size() + kNoteSuffix.size();

net::awaitable<void> WriteLoop(EventWs& ws, WsOut& out) {
  std::vector<OutItem> items;
  std::vector<Outbox::Note> notes;
  auto& under = ws.next_layer();
  while (!out.closed) {
    while (out.answers.empty() && !out.notes_due && !out.closed) co_await out.ready.Wait();
    if (out.closed) break;
    // One batch: the answers first (a request's answer never waits behind
    // a backlog of events), then every notification waiting, framed straight
    // into the buffer; the batch leaves in one socket write. Nothing is
    // written once the close handshake has begun.
    items.swap(out.answers);
    // Notes only when the waker gave this writer its turn, and at most
    // kMaxWriteBatch of them per write: a connection far behind copies and
    // writes a bounded slice per turn, the rest waits (shared, not copied)
    // in its outbox, and the next turn is asked of the waker again.
    if (std::exchange(out.notes_due, false)) out.outbox->Take(notes, kMaxWriteBatch);
    bool ok = ws.is_open() && !under.Failed();
    for (auto& item : items) {
      if (!ok) break;
      if (item.ping) {
        auto [ec] = co_await ws.async_ping({}, kTuple);
        ok = !ec;
      } else {
        under.AppendTextMessage(std::move(item.data));
      }
    }
    if (ok && !notes.empty()) {
      // Each document is shared with every other subscriber: a large one is
      // written from there, a small one copied into this connection's
      // frames, made in one buffer of the batch's size.
      std::size_t frames = 0;
      for (const auto& note : notes) {
        frames += kNoteFrameOverhead + (note.doc->size() < http::kSharedBodyMin ? note.doc->size() : 0);
      }
      under.Reserve(frames);
      for (auto& note : notes) under.AppendSharedText(kNotePrefix, std::move(note.doc), kNoteSuffix);
    }
    // The documents are let go as soon as they are framed; a burst's list
    // is not kept for the quiet that follows.
    notes.clear();
    if (notes.capacity() > kKeptNotes) std::vector<Outbox::Note>().swap(notes);
    under.Flush();
    // A client that does not read is closed by the stream's write deadline.
    while (ok && under.Busy()) co_await out.ready.Wait();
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

constexpr auto kWatchEvery = std::chrono::milliseconds(100);
constexpr auto kProbeAfter = std::chrono::seconds(1);
constexpr auto kProbeEvery = std::chrono::milliseconds(250);

net::awaitable<void> WatchPeer(EventWs& ws, WsOut& out, base::Context ctx, PeerWatch& w) {
  std::optional<std::chrono::steady_clock::time_point> eof_at;
  // Started once the request has run kWatchFirst: the first look is at once.
  for (bool first = true; !w.stop; first = false) {
    if (!first) {
      w.timer.expires_after(eof_at ? kProbeEvery : kWatchEvery);
      co_await w.timer.async_wait(kTuple);
      if (w.stop) break;
    }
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

// What the reader of one event WebSocket shares with the answer of each of
// its messages.
struct WsConn {
  EventWs& ws;
  net::any_io_executor ex;
  std::shared_ptr<WsOut> out;
  std::shared_ptr<WsSubs> subs;
  // This connection's place in the server's list of running requests, made
  // at its first request that leaves the I/O thread; the watch of a request
  // that runs long, started through it.
  std::shared_ptr<SlowRequests::Slot> slot;
  std::unique_ptr<PeerWatch> watch;
  const base::Context* running = nullptr;  // the context of that request
};

// Answers one message and hands the answer to the writer; false when the
// connection is to end. A coroutine of its own: what a request needs lives
// in its frame only while it runs, never in an idle connection's.
net::awaitable<bool> AnswerMessage(Sidecar::Impl& impl, WsConn& c, std::string_view bytes) {
  auto req = orvproto::DecodeRequest(bytes);
  std::string answer;
  if (!req) {
    answer = rpc::Respond("", orvproto::Value(), &req.error());
  } else if (impl.LaneOf(*req, true) == Lane::kInline) {
    // Answered at once: nothing to watch, no context to cancel.
    answer = co_await impl.RunRequest(impl.root, c.subs, std::move(*req));
  } else {
    base::Context ctx = impl.root.WithCancel();
    c.running = &ctx;
    if (!c.slot) {
      c.slot = std::make_shared<SlowRequests::Slot>(c.ex);
      c.slot->start = [&c] {
        c.watch = std::make_unique<PeerWatch>(c.ex);
        PeerWatch* w = c.watch.get();
        net::co_spawn(c.ex, WatchPeer(c.ws, *c.out, *c.running, *w), [w](std::exception_ptr) {
          w->done = true;
          w->ended.Notify();
        });
      };
    }
    impl.slow->Begin(c.slot);
    answer = co_await impl.RunRequest(ctx, c.subs, std::move(*req));
    impl.slow->End(c.slot);
    if (c.watch) {
      c.watch->stop = true;
      c.watch->timer.cancel();
      while (!c.watch->done) co_await c.watch->ended.Wait();
      c.watch.reset();
    }
    c.running = nullptr;
    ctx.Cancel();
  }
  if (c.out->closed) co_return false;
  bool written = false, ok = false;
  Signal written_sig(c.ex);
  c.out->answers.push_back(OutItem{std::move(answer), [&](bool k) {
                                     written = true;
                                     ok = k;
                                     written_sig.Notify();
                                   }});
  c.out->ready.Notify();
  while (!written) co_await written_sig.Wait();
  co_return ok;
}

}  // namespace

net::awaitable<void> Sidecar::Impl::ServeWS(http::Exchange& x, bool select_protocol) {
  const auto ex = x.stream.get_executor();
  // A client may send its first message in the same packet as the upgrade:
  // the WebSocket starts with what the header read took past the head.
  EventWs ws = http::TakeWebSocket(x);
  ws.next_layer().SetWriteTimeout(kWriteTimeout);
  x.conn.on_shutdown = [&ws] { CloseSocket(ws); };

  auto out = std::make_shared<WsOut>(ex);
  // Everything that runs on the strand after this frame could be gone holds
  // a weak reference; the frame outlives every coroutine it starts.
  std::weak_ptr<WsOut> weak_out = out;
  out->outbox = std::make_shared<Outbox>([weak_out, waker = std::weak_ptr<WriterWaker>(waker), ex] {
    auto w = waker.lock();
    if (!w) return;
    w->Wake(ex, [weak_out] {
      if (auto o = weak_out.lock()) {
        o->notes_due = true;
        o->ready.Notify();
      }
    });
  });
  ws.next_layer().OnIdle([weak_out] {
    if (auto o = weak_out.lock()) o->ready.Notify();
  });
  Signal idle(ex);

  ws.read_message_max(kMaxMessage);
  auto subs = std::make_shared<WsSubs>(out->outbox, events);
  bool accepted = false;
  try {
    accepted = co_await http::Accept(ws, x, SubprotocolDecorator(select_protocol));
  } catch (const std::exception&) {
  }

  // Once upgraded, the request's header serves no more: an idle connection
  // does not keep it.
  (void)x.parser.release();

  static std::atomic<uint64_t> ws_count{0};
  subs->connection_id = "ws" + std::to_string(++ws_count);
  // The writer starts with the first message: an idle connection that has
  // sent none keeps no writer.
  bool writer_done = true;
  Signal writer_sig(ex);
  WsConn c{ws, ex, out, subs, nullptr, nullptr, nullptr};
  try {
    beast::flat_buffer buf;
    while (accepted && !out->closed) {
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      (void)n;
      if (ec) break;
      if (writer_done && !out->closed) {
        writer_done = false;
        net::co_spawn(ex, WriteLoop(ws, *out), [&](std::exception_ptr) {
          writer_done = true;
          writer_sig.Notify();
        });
      }
      const auto data = buf.data();
      const bool more =
          co_await AnswerMessage(*this, c, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buf.consume(buf.size());
      // One large request does not leave the connection holding its size.
      if (buf.capacity() > kKeptReadBuffer) buf.shrink_to_fit();
      if (!more) break;
    }
  } catch (const std::exception&) {
    // Torn down below like any other end.
  }

  // Tear down: no sink runs after CloseAll; closing the socket ends a flush
  // still waiting on the client; then the writer ends, and the last flush
  // lets go of the buffers.
  if (c.slot) {
    slow->End(c.slot);
    c.slot->start = nullptr;
  }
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

}  // namespace orv::sidecar
