// The NDJSON endpoint: a reader takes lines off the body while the answers of
// earlier lines are written, one read and one write outstanding at a time.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/sidecar/internal.h"

// g++ 12 at -O2 inlines the allocation of Asio's coroutine frames into the
// large coroutines here and then takes the frame's aligned_alloc, released
// by Asio's matching free, for a mismatched new/delete pair. The pair is
// correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::sidecar {

using http::Signal;

namespace {

struct NDJSONState {
  explicit NDJSONState(const net::any_io_executor& ex) : lines_ready(ex), watch_wanted(ex), lines_taken(ex) {}
  // The lines read and not yet taken, with their bytes: the reader pauses
  // while they exceed the backlog.
  std::deque<std::string> lines;
  std::size_t line_bytes = 0;
  void Push(std::string line) {
    line_bytes += line.size();
    lines.push_back(std::move(line));
  }
  void PushFront(std::string line) {
    line_bytes += line.size();
    lines.push_front(std::move(line));
  }
  std::string Pop() {
    std::string line = std::move(lines.front());
    lines.pop_front();
    line_bytes -= line.size();
    lines_taken.Notify();
    return line;
  }
  bool body_done = false;    // no more lines will come
  bool reader_done = false;  // the reader coroutine has ended
  bool stop_watch = false;
  // A line went to a worker: from then on the reader watches for the client
  // leaving (lines answered at once need no watch).
  bool watch = false;
  std::string read_error;
  Signal lines_ready;
  Signal watch_wanted;
  Signal lines_taken;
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

net::awaitable<void> ReadNDJSON(http::Exchange& x, NDJSONState& st, base::Context ctx) {
  auto& p = x.parser;
  // Room for the declared body (most POSTs are small), at most 64 KiB;
  // left uninitialised, as the reads fill it.
  std::size_t room = 65536;
  if (auto declared = p.content_length(); declared && *declared < room) room = std::max<std::size_t>(*declared, 1);
  std::span<char> buf(new char[room], room);
  std::unique_ptr<char[]> own(buf.data());
  // The connection's read buffer takes a block at a time off the socket (a
  // buffer left at its first size reads 512 bytes a time).
  x.buffer.reserve(room);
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
      st.Push(std::move(pending));
      pending.clear();
      added = true;
    }
    if (added) st.lines_ready.Notify();
    // A client that sends faster than its answers are read waits here: its
    // socket fills and the node holds no more of its lines.
    while (st.line_bytes > kMaxNDJSONBacklog && !st.stop_watch && !ec) co_await st.lines_taken.Wait();
    if (st.stop_watch) break;  // the answers are over: no more reads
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
    st.Push(std::move(pending));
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

// An answer at least this large is written from its own buffer.
constexpr std::size_t kOwnBuffer = 64 << 10;

net::awaitable<void> WriteOut(http::Stream& stream, OutState& out, bool chunked) {
  std::string body;  // the answers of one write, moved out of pending (no copy)
  while (out.HasWork() && !out.failed) {
    std::string head = std::move(out.head);
    out.head.clear();
    std::string size_line, tail;
    body.clear();
    body.swap(out.pending);
    if (chunked && !body.empty()) {
      size_line = http::ChunkSizeLine(body.size());
      tail = http::kChunkEnd;
    }
    if (out.finish && !out.finished) {
      if (chunked) tail += http::kLastChunk;
      out.finished = true;
    }
    const std::array<net::const_buffer, 4> bufs{net::buffer(head), net::buffer(size_line), net::buffer(body),
                                                net::buffer(tail)};
    // A client that does not read is ended by the write deadline (its
    // socket closes, which ends the reader as well).
    stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await net::async_write(stream, bufs, kTuple);
    (void)n;
    stream.expires_never();
    if (ec) out.failed = true;
    // The buffer goes back for the next answers, its room kept (a large
    // answer's own buffer is let go).
    if (body.capacity() > 4 * kOwnBuffer) std::string().swap(body);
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

net::awaitable<void> Sidecar::Impl::ServeNDJSON(http::Exchange& x) {
  auto& p = x.parser;
  const auto& req = p.get();
  const unsigned version = req.version();
  const bool chunked = version >= 11;
  const auto ex = x.stream.get_executor();

  if (!co_await AnswerExpectContinue(x)) co_return;
  std::string fields = "Content-Type: application/x-ndjson\r\n";
  if (auto origin = Header(x, bhttp::field::origin); !origin.empty()) {
    fields += "Access-Control-Allow-Origin: ";
    fields += origin;
    fields += "\r\nVary: Origin\r\n";
  }
  // HTTP/1.1 streams the answers in chunks; HTTP/1.0 ends the body by
  // closing the connection.
  if (chunked) fields += "Transfer-Encoding: chunked\r\n";
  std::string head = http::ResponseHead(version, bhttp::status::ok, fields, std::nullopt, chunked);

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
  // A large answer that finds nothing waiting becomes the buffer written
  // (its response left room for the line feed): it is never copied.
  auto append = [&out](std::string answer) {
    if (out.pending.empty() && answer.size() >= kOwnBuffer) {
      out.pending = std::move(answer);
    } else {
      out.pending += answer;
    }
    out.pending += '\n';
  };
  auto deliver = [&](std::vector<std::string>& answers) {
    for (auto& a : answers) append(std::move(a));
    flush();
  };
  constexpr std::size_t kFlushAt = 64 << 10;
  // No line waits but more may come: what is pending goes out now. (At the
  // end of the body it goes out with the body's end, in one write.)
  auto idle_now = [&st] { return st.lines.empty() && !st.body_done; };
  // Lines go to a worker: the reader watches for the client leaving from
  // now on. A client whose stream has already ended (one that sent its
  // request and went, or gave up while it waited to be accepted) is gone
  // before its request starts: the request is cancelled at once, so nothing
  // is started for an answer nobody can read.
  auto watch = [&] {
    st.watch = true;
    st.watch_wanted.Notify();
    if (st.body_done && PeerGone(x.stream.socket().native_handle())) ctx.Cancel();
  };
  constexpr std::size_t kBatchLines = 256;
  std::vector<std::string> batch_lines;
  std::vector<orvproto::Request> batch;
  for (;;) {
    while (st.lines.empty() && !st.body_done) co_await st.lines_ready.Wait();
    if (st.lines.empty() || out.failed) break;
    batch_lines.clear();
    batch.clear();
    while (!st.lines.empty() && batch.size() < kBatchLines) {
      std::string line = st.Pop();
      auto req = orvproto::DecodeRequest(line);
      if (req && LaneOf(*req, false) == Lane::kPool) {
        batch.push_back(std::move(*req));
        batch_lines.push_back(std::move(line));
        continue;
      }
      if (!batch.empty()) {
        // Runs after the batch ahead of it.
        st.PushFront(std::move(line));
        break;
      }
      if (!req) {
        append(rpc::Respond("", orvproto::Value(), &req.error()));
      } else {
        if (LaneOf(*req, false) != Lane::kInline) {
          flush();  // nothing waits behind a worker
          watch();
        }
        append(co_await RunRequest(ctx, nullptr, std::move(*req)));
      }
      if (idle_now() || out.pending.size() >= kFlushAt) flush();
      if (out.pending.size() > kMaxNDJSONBacklog) break;
    }
    if (!batch.empty()) {
      flush();
      watch();
      const std::size_t n = batch.size();
      std::string failure;
      const std::size_t ran = co_await RunBatch(ctx, std::move(batch), kMaxNDJSONBacklog, deliver, &failure);
      if (ran == 0) {
        // No worker could take it: the first line is answered as failed,
        // the others are tried again.
        auto req = orvproto::DecodeRequest(batch_lines.front());
        if (req) {
          append(failure.empty() ? FailedAnswer(*req, false) : FailedAnswer(*req, false, failure));
        }
      }
      // Lines the batch left for later, back in front, in order.
      for (std::size_t i = n; i > std::max<std::size_t>(ran, 1); --i) st.PushFront(std::move(batch_lines[i - 1]));
    }
    if (idle_now() || out.pending.size() >= kFlushAt) flush();
    // A client that does not read its answers holds up the stream; what
    // waits for it stays within the backlog.
    while (out.pending.size() > kMaxNDJSONBacklog && out.writing && !out.failed) co_await out.done.Wait();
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
  st.lines_taken.Notify();
  if (!st.reader_done) {
    beast::error_code ec;
    x.stream.socket().cancel(ec);
    while (!st.reader_done) co_await st.lines_ready.Wait();
  }
  ctx.Cancel();
  // An idle kept-alive connection keeps no block of read buffer.
  if (x.buffer.capacity() > 4096) x.buffer.shrink_to_fit();
  x.keep_alive = x.keep_alive && chunked && !write_failed && st.read_error.empty() && p.is_done();
  if (!write_failed && !st.read_error.empty() && !p.is_done()) {
    // A refused body: a client still sending sees its answers instead of a
    // reset connection.
    co_await DropRemainder(x.stream);
  }
}

}  // namespace orv::sidecar
