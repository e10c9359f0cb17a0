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
      if (buf.capacity() > kKeptReadBuffer) buf.shrink_to_fit();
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

}  // namespace orv::sidecar
