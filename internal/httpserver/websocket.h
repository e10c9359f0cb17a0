// The WebSocket connection every server of this package upgrades to: the
// local interface's event socket, its tunnel attach, the Direct listener's
// socket and tunnel attach, and the relay server. One type for all, so what
// each needs of the byte stream holds for every path at once:
//
// - bytes the HTTP layer read past the upgrade request's head (a client's
//   first frame sent in the same packet as the upgrade) are the start of
//   the frames, never dropped;
// - writes gather in order (a large message in its own buffer, moved in,
//   the rest appended to one buffer) and leave in one gathered socket write
//   per flush, whole frames only, so frames queued together (a batch of
//   messages, a pong the WebSocket layer answers meanwhile, the Close frame)
//   never interleave;
// - a write that makes no progress within the write deadline ends the
//   connection: the deadline is Beast's own (expires_after on the TCP
//   stream), applied to writes only, so an idle reader is never cut by it.
//
// Strand only: every member is used on the connection's strand.
//
// This header pulls in Beast's WebSocket: include it only in the .cpp files
// of servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "internal/httpserver/head.h"
#include "internal/httpserver/server.h"

namespace orv::httpserver {

// The size from which AppendSharedText writes a body from the shared buffer
// instead of copying it: below it, the copy costs less than the socket
// writes more buffers take (a write gathers at most 16).
inline constexpr std::size_t kSharedBodyMin = 1024;

// The byte stream under a server's WebSocket. Next is the connection's
// stream: Stream (plain TCP) or TlsStream.
template <class Next>
class WsByteStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using Clock = std::chrono::steady_clock;

  // Builds the connection's stream from its arguments (a stream, a socket).
  template <class Arg, class... Args>
    requires(!std::is_same_v<std::decay_t<Arg>, WsByteStream>)
  explicit WsByteStream(Arg&& arg, Args&&... args) : next_(std::forward<Arg>(arg), std::forward<Args>(args)...) {}
  WsByteStream(WsByteStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Bytes already read from the socket (past the upgrade request's head),
  // handed to the next reads before the socket's own.
  void Unread(std::string bytes) {
    unread_ = std::move(bytes);
    unread_at_ = 0;
  }
  // How long one flush may wait for the peer to take its bytes before the
  // connection is ended; zero waits without limit.
  void SetWriteTimeout(std::chrono::milliseconds limit) { write_timeout_ = limit; }
  // The deadline of the reads started from now on; none reads without limit.
  // A read cut by it fails with beast::error::timeout and closes the socket.
  void SetReadDeadline(std::optional<Clock::time_point> at) { read_deadline_ = at; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (unread_.empty()) {
      // The TCP stream has one expiry for reads and writes; a flush that
      // began while no read was pending set it for the next read too. Each
      // read therefore starts with its own deadline (a write pending keeps
      // its own).
      auto& tcp = beast::get_lowest_layer(next_);
      if (read_deadline_) {
        tcp.expires_at(*read_deadline_);
      } else {
        tcp.expires_never();
      }
      return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const std::size_t n =
              net::buffer_copy(b, net::buffer(unread_.data() + unread_at_, unread_.size() - unread_at_));
          unread_at_ += n;
          if (unread_at_ == unread_.size()) {
            std::string().swap(unread_);
            unread_at_ = 0;
          }
          auto ex = net::get_associated_executor(handler, next_.get_executor());
          net::post(ex, [h = std::move(handler), n]() mutable { h(beast::error_code{}, n); });
        },
        token, buffers);
  }

  // Appends the bytes to the next flush; completes once they are written
  // (or writing failed).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const std::size_t n = net::buffer_size(b);
          if (failed_) {
            auto ex = net::get_associated_executor(handler, next_.get_executor());
            net::post(ex, [h = std::move(handler), ec = failed_]() mutable { h(ec, 0); });
            return;
          }
          if (n > 0) {
            std::string& open = OpenChunk();
            const std::size_t at = open.size();
            open.resize(at + n);
            net::buffer_copy(net::buffer(open.data() + at, n), b);
            appended_ += n;
            pending_bytes_ += n;
          }
          auto ex = net::get_associated_executor(handler, next_.get_executor());
          waiting_.push_back({appended_, [this, ex, h = std::move(handler), n]() mutable {
                                const beast::error_code ec = failed_;
                                net::post(ex, [h = std::move(h), ec, n]() mutable { h(ec, ec ? 0 : n); });
                              }});
          Kick();
          // Nothing to write (an empty write) completes at once.
          if (!flushing_) Complete();
        },
        token, buffers);
  }

  // Appends one complete text message as a single unmasked frame, written
  // with the next Flush. Only whole frames are ever buffered, so frames of
  // the WebSocket layer (pongs, Close) never split one.
  void AppendText(std::initializer_list<std::string_view> parts) {
    if (failed_) return;
    std::string& open = OpenChunk();
    const std::size_t before = open.size();
    AppendTextFrame(open, parts);
    appended_ += open.size() - before;
    pending_bytes_ += open.size() - before;
  }
  // Appends one text message made of head, body and tail, whose body is
  // shared read-only with other connections (an event document sent to
  // every subscriber): a body of kSharedBodyMin bytes or more is written
  // from the shared buffer itself, held until written, never copied; a
  // smaller one is copied like AppendText's parts.
  void AppendSharedText(std::string_view head, std::shared_ptr<const std::string> body, std::string_view tail) {
    if (failed_) return;
    if (body->size() < kSharedBodyMin) {
      AppendText({head, *body, tail});
      return;
    }
    std::string& open = OpenChunk();
    const std::size_t before = open.size();
    open += TextFrameHeader(head.size() + body->size() + tail.size());
    open.append(head);
    const std::size_t n = open.size() - before + body->size();
    Chunk shared;
    shared.own = true;
    shared.shared = std::move(body);
    chunks_.push_back(std::move(shared));
    appended_ += n;
    pending_bytes_ += n;
    if (!tail.empty()) {
      OpenChunk().append(tail);
      appended_ += tail.size();
      pending_bytes_ += tail.size();
    }
  }
  // Makes room for n more bytes of appended frames in one allocation, so a
  // batch of many small frames grows no buffer step by step (each step
  // leaves the last one behind as a free block of the heap).
  void Reserve(std::size_t n) {
    if (failed_ || n == 0) return;
    std::string& open = OpenChunk();
    if (open.capacity() - open.size() < n) open.reserve(open.size() + n);
  }
  // The same for a message given whole: a large one (a file, a burst of
  // terminal output) leaves from its own buffer, moved here, never copied.
  void AppendTextMessage(std::string message) {
    if (failed_) return;
    if (message.size() < kOwnChunk) {
      AppendText({std::string_view(message)});
      return;
    }
    const std::string head = TextFrameHeader(message.size());
    OpenChunk() += head;
    const std::size_t n = head.size() + message.size();
    chunks_.push_back(Chunk{std::move(message), true});
    appended_ += n;
    pending_bytes_ += n;
  }
  // Starts writing what is buffered unless a write is under way (which
  // takes it next).
  void Flush() { Kick(); }
  // Bytes are buffered or being written.
  bool Busy() const { return flushing_ || pending_bytes_ > 0; }
  // Why writing failed (beast::error::timeout for the write deadline).
  beast::error_code Failed() const { return failed_; }
  // Runs whenever the stream stops being busy (written out, or failed).
  void OnIdle(std::function<void()> fn) { on_idle_ = std::move(fn); }
  // Runs fn once everything buffered is written (or writing failed).
  void WhenIdle(Task fn) {
    if (!Busy()) {
      fn();
      return;
    }
    when_idle_.push_back(std::move(fn));
  }

 private:
  struct Waiter {
    std::uint64_t upto;  // complete once this many bytes are written
    Task done;
  };

  // The chunk appends go to: the last one unless it is a message's own
  // buffer; a new one starts with the buffer kept from the last write.
  std::string& OpenChunk() {
    if (chunks_.empty() || chunks_.back().own) {
      chunks_.push_back(Chunk{std::move(spare_), false});
      spare_.clear();
    }
    return chunks_.back().bytes;
  }

  void Kick() {
    if (flushing_ || pending_bytes_ == 0 || failed_) return;
    flushing_ = true;
    writing_.swap(chunks_);
    chunks_.clear();
    pending_bytes_ = 0;
    buffers_.clear();
    for (const auto& c : writing_) {
      const std::string& bytes = c.shared ? *c.shared : c.bytes;
      buffers_.push_back(net::const_buffer(bytes.data(), bytes.size()));
    }
    auto& tcp = beast::get_lowest_layer(next_);
    if (write_timeout_.count() > 0) tcp.expires_after(write_timeout_);
    net::async_write(next_, buffers_, [this](beast::error_code ec, std::size_t n) {
      flushing_ = false;
      written_ += n;
      // One appending buffer is kept for the next writes; a burst's buffer
      // is not kept for an idle connection.
      for (auto& c : writing_) {
        if (!c.own && spare_.capacity() == 0 && c.bytes.capacity() <= kKeepBuffer) {
          c.bytes.clear();
          spare_.swap(c.bytes);
        }
      }
      writing_.clear();
      buffers_.clear();
      if (ec) {
        failed_ = ec;
        chunks_.clear();
        pending_bytes_ = 0;
      } else {
        Kick();
      }
      Complete();
      if (!Busy()) Idle();
    });
  }
  void Complete() {
    std::size_t n = 0;
    while (n < waiting_.size() && (failed_ || waiting_[n].upto <= written_)) ++n;
    if (n == 0) return;
    // Taken out before any runs: a completion may append again.
    completing_.clear();
    for (std::size_t i = 0; i < n; ++i) completing_.push_back(std::move(waiting_[i].done));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<Task> run;
    run.swap(completing_);
    for (auto& done : run) done();
    run.clear();
    if (completing_.capacity() == 0) completing_.swap(run);
  }
  void Idle() {
    std::vector<Task> run;
    run.swap(when_idle_);
    for (auto& fn : run) fn();
    if (on_idle_) on_idle_();
  }

  // Bytes waiting to be written, in order: appended frames, large messages
  // in buffers of their own, and bodies shared with other connections.
  struct Chunk {
    std::string bytes;
    bool own = false;  // a message's own buffer: nothing is appended to it
    std::shared_ptr<const std::string> shared = nullptr;  // written instead of bytes (own)
  };

  static constexpr std::size_t kKeepBuffer = 16 << 10;
  static constexpr std::size_t kOwnChunk = 64 << 10;
  Next next_;
  std::string unread_;
  std::size_t unread_at_ = 0;
  std::vector<Chunk> chunks_;   // appended by writes
  std::size_t pending_bytes_ = 0;  // in chunks_
  std::vector<Chunk> writing_;  // the flush in progress
  std::vector<net::const_buffer> buffers_;  // of writing_
  std::string spare_;           // an appending buffer kept for reuse
  bool flushing_ = false;
  std::uint64_t appended_ = 0;  // bytes ever appended
  std::uint64_t written_ = 0;   // bytes ever written
  // A vector, not a deque: an idle connection keeps no block for it.
  std::vector<Waiter> waiting_;
  std::vector<Task> completing_;  // kept for reuse by Complete
  beast::error_code failed_;
  std::chrono::milliseconds write_timeout_{0};
  std::optional<Clock::time_point> read_deadline_;
  std::function<void()> on_idle_;
  std::vector<Task> when_idle_;
};

// The WebSocket layer tears the connection down through these (found by
// argument lookup): what is buffered, the Close frame included, goes out
// first.
template <class Next>
void teardown(beast::role_type role, WsByteStream<Next>& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, WsByteStream<Next>& s, Handler&& handler) {
  // TLS ends with its own close (what Beast's teardown of a TLS stream does;
  // calling that one is ambiguous to some compilers); TCP with Beast's.
  s.WhenIdle([role, &s, h = std::forward<Handler>(handler)]() mutable {
    if constexpr (std::is_same_v<Next, TlsStream>) {
      (void)role;
      s.next_layer().async_shutdown(std::move(h));
    } else {
      beast::async_teardown(role, s.next_layer(), std::move(h));
    }
  });
}

// A server's upgraded connection.
template <class Next>
using WebSocket = beast::websocket::stream<WsByteStream<Next>>;
using PlainWebSocket = WebSocket<Stream>;
using TlsWebSocket = WebSocket<TlsStream>;

// Takes the exchange's connection for a WebSocket (the request loop ends
// with the route), with the bytes read past the request's head. The upgrade
// itself is Accept's. The HTTP read buffer serves no more afterwards.
template <class Next>
WebSocket<Next> TakeWebSocket(BasicExchange<Next>& x) {
  WebSocket<Next> ws(WsByteStream<Next>(std::move(x.stream)));
  x.taken = true;
  if (x.buffer.size() > 0) {
    const auto data = x.buffer.data();
    ws.next_layer().Unread(std::string(static_cast<const char*>(data.data()), data.size()));
    x.buffer.consume(x.buffer.size());
  }
  x.buffer.shrink_to_fit();
  return ws;
}

// Answers the exchange's upgrade request on ws (taken from x). decorate, when
// given, adds header fields to the 101 answer. Every message is one frame
// (no fragmenting of what is sent). False when the upgrade failed.
template <class Next>
net::awaitable<bool> Accept(WebSocket<Next>& ws, BasicExchange<Next>& x,
                            std::function<void(beast::websocket::response_type&)> decorate = {}) {
  ws.auto_fragment(false);
  if (decorate) ws.set_option(beast::websocket::stream_base::decorator(std::move(decorate)));
  auto [ec] = co_await ws.async_accept(x.parser.get(), net::as_tuple(net::use_awaitable));
  co_return !ec;
}

// Shuts down and closes the TCP socket under a WebSocket.
template <class Next>
void CloseSocket(WebSocket<Next>& ws) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace orv::httpserver
