// The HTTP and WebSocket server layer on Boost.Beast: one io_context on a
// small thread pool, a bounded worker pool for request handlers that may
// block, listeners with close-on-exec descriptors, the HTTP/1.1 request loop
// with header, idle and size limits, and a registry of live connections that
// Shutdown ends. The node's local interface, the Direct listener and the
// relay server are built on it; it depends on base only, so the relay server
// links none of the node.
//
// This header pulls in Asio and Beast: include it only in the .cpp files of
// servers, never from a widely included header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "internal/base/error.h"

namespace orv::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// ---------------------------------------------------------------------------
// Worker pool: bounded number of threads for blocking work. Threads start on
// demand up to the maximum and stay; Stop lets them finish what is queued.

// A move-only task (std::move_only_function of g++ 12 mishandles some
// captures).
class Task {
 public:
  Task() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Task>)
  Task(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit on purpose
  void operator()() { p_->Run(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> p_;
};

class WorkerPool {
 public:
  using Task = httpserver::Task;
  // Starts one worker thread; throws std::system_error when the system has
  // no thread to give (a low task limit). Replaceable to test that case.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  // Where a task waits: kNormal for any worker; kUrgent for the threads kept
  // for it (ReserveUrgent), so that it never waits behind long tasks.
  enum class Lane { kNormal, kUrgent };

  explicit WorkerPool(std::size_t max_threads, ThreadStarter start = {});
  // Stop with no wait: finished threads are joined, busy ones detached.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task, starting a thread for it when none is idle and the
  // maximum allows. Never throws: false (the task is dropped unrun) only
  // when no thread runs and none could be started. An urgent task goes to
  // the reserved threads; without any, it goes ahead of every normal task.
  [[nodiscard]] bool Post(Task task, Lane lane = Lane::kNormal);
  // Queues the task behind every earlier task posted with the same key:
  // those run one after the other, in order, on the normal workers (one
  // device's requests, say). False (the task dropped unrun) as for Post.
  [[nodiscard]] bool PostOrdered(const std::string& key, Task task);
  // Starts threads now, up to n in all (at most the maximum), so that work
  // posted later needs no thread started then. Returns how many threads the
  // pool has for normal tasks.
  std::size_t Prestart(std::size_t n);
  // Starts up to n threads (beyond the maximum) that take urgent tasks
  // only: a stop that must answer when the system has no thread left.
  // Returns how many the pool has.
  std::size_t ReserveUrgent(std::size_t n);
  // Refuses nothing (tasks posted later still run), but lets idle threads
  // exit; waits up to limit for busy ones and leaves those still busy to end
  // on their own (they keep the pool's state alive).
  void Stop(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// The io_context with its threads. Objects that outlive a connection and post
// to its executor from other threads (worker tasks, event forwarders) hold a
// shared_ptr so the context outlives them; TryPost refuses once stopped.

class IoCore {
 public:
  explicit IoCore(int threads);
  ~IoCore();
  IoCore(const IoCore&) = delete;
  IoCore& operator=(const IoCore&) = delete;

  net::io_context& context() { return ioc_; }
  // Stops the loop and joins the I/O threads. Never call from an I/O thread.
  void Stop();
  // Posts fn to ex unless Stop has begun; false when refused.
  bool TryPost(const net::any_io_executor& ex, Task fn);

 private:
  net::io_context ioc_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  bool stopped_ = false;
  bool joined_ = false;
};

// Runs fn() -> T on the pool and resumes the awaiting coroutine on its own
// executor with the result. core is kept alive until the result is handed
// back, so a task that outlives Shutdown never touches a destroyed context.
// The coroutine is resumed in every case: an exception thrown by fn, or a
// pool that cannot run the task, is rethrown at the co_await.
// The state of one RunOnWorker call.
template <class Handler, class Guard>
struct WorkerOp {
  WorkerOp(Handler h, Guard g, std::shared_ptr<IoCore> c)
      : handler(std::move(h)), work(std::move(g)), core(std::move(c)) {}
  Handler handler;
  Guard work;
  std::shared_ptr<IoCore> core;
};

template <class T, class Fn>
net::awaitable<T> RunOnWorker(WorkerPool& pool, std::shared_ptr<IoCore> core, Fn fn,
                              WorkerPool::Lane lane = WorkerPool::Lane::kNormal) {
  // Not a coroutine itself: the returned awaitable starts the work when it
  // is awaited. (Callers pass named objects, never temporaries built inside
  // the co_await expression, which g++ 12 may destroy twice.)
  auto initiate = [&pool, core = std::move(core), lane](auto handler, Fn f) mutable {
    auto ex = net::get_associated_executor(handler, core->context().get_executor());
    auto guard = net::make_work_guard(ex);
    // Shared between the task and this frame, so a task the pool refuses
    // (and drops) still leaves the handler to be called here.
    using Op = WorkerOp<decltype(handler), decltype(guard)>;
    auto op = std::make_shared<Op>(std::move(handler), std::move(guard), core);
    auto finish = [](const std::shared_ptr<Op>& o, std::exception_ptr err, T value) {
      auto target = o->work.get_executor();
      net::post(target, [h = std::move(o->handler), err, v = std::move(value)]() mutable { h(err, std::move(v)); });
      o->work.reset();
      o->core.reset();
    };
    const bool posted = pool.Post([op, f = std::move(f), finish]() mutable {
      std::exception_ptr err;
      T value{};
      try {
        value = f();
      } catch (...) {
        err = std::current_exception();
      }
      finish(op, err, std::move(value));
    }, lane);
    if (!posted) {
      finish(op, std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                           "no worker thread")),
             T{});
    }
  };
  return net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(initiate), net::use_awaitable, std::move(fn));
}

// A wake-up for the coroutines of one strand. Callers test their condition
// before Wait, and Notify follows every change of it on the same strand, so
// no wake-up is lost.
class Signal {
 public:
  explicit Signal(const net::any_io_executor& ex) : timer_(ex, net::steady_timer::time_point::max()) {}
  void Notify() { timer_.cancel(); }
  net::awaitable<void> Wait();

 private:
  net::steady_timer timer_;
};

// ---------------------------------------------------------------------------
// HTTP server.

struct Limits {
  std::chrono::milliseconds header_timeout{5000};  // whole request header
  std::chrono::milliseconds idle_timeout{60000};   // keep-alive wait for the next request
  // How long bytes the node has sent may wait for a client that takes none
  // of them (its receive window stays shut) or acknowledges none, before
  // the connection is ended; zero leaves the system's default. This holds
  // whether or not a write of the node still waits: answers that all went
  // into the socket buffers are bounded too.
  std::chrono::milliseconds stall_timeout{0};
  std::size_t header_limit = 65536;
  // Header lines ("Name: value\r\n" each) added to the 431 and 400 answers
  // this layer writes for a request it could not read.
  std::string error_headers;
};

using Stream = beast::tcp_stream;
// A connection of a TLS listener: TLS over the same TCP stream, so the
// deadlines of the TCP stream (get_lowest_layer) bound TLS reads and writes.
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Parser = beast::http::request_parser<beast::http::buffer_body>;

// What a TLS listener serves: one certificate (a chain of one, DER) and its
// private key (DER). Connections speak TLS 1.2 or newer, offer no
// application protocol (HTTP/1.1 only) and ask for no client certificate.
// TLS 1.2 is limited to ECDHE key exchange with AEAD ciphers; no session
// tickets are issued.
struct TlsConfig {
  std::string cert_der;
  std::string key_der;
};

// Bookkeeping of one connection, shared between its coroutine and Shutdown.
// Touched only on the connection's strand except where noted.
struct ConnState {
  net::any_io_executor executor;
  // Ends whatever the connection is doing now (closes its socket by
  // default; an upgraded connection installs its own). Run on the strand.
  std::function<void()> on_shutdown;
};

// One request whose header has been read. The route reads the body (if it
// wants it) through parser, writes its response on stream, and tells the
// loop whether the connection may serve another request.
template <class S>
struct BasicExchange {
  S& stream;
  beast::flat_buffer& buffer;
  Parser& parser;
  ConnState& conn;
  bool keep_alive = true;  // set false to close after the route returns
  bool taken = false;      // the route consumed the connection (upgrade)
};
using Exchange = BasicExchange<Stream>;
using TlsExchange = BasicExchange<TlsStream>;

class Server {
 public:
  using Route = std::function<net::awaitable<void>(Exchange&)>;
  using TlsRoute = std::function<net::awaitable<void>(TlsExchange&)>;

  // A plain TCP server.
  Server(std::shared_ptr<IoCore> core, Limits limits, Route route);
  // A TLS server: every accepted connection completes its TLS handshake
  // within the header limit of its first request, then serves requests
  // like a plain one. UseTls must succeed before Serve.
  Server(std::shared_ptr<IoCore> core, Limits limits, TlsRoute route);
  // Loads the certificate and key; an error (a bad certificate or key, or
  // a key that does not match) leaves the server without TLS.
  [[nodiscard]] base::Result<> UseTls(const TlsConfig& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens ("127.0.0.1:0" style address); descriptors are
  // close-on-exec. The error text is the system's.
  [[nodiscard]] base::Result<> Listen(std::string_view address);
  // "host:port" of the bound listener.
  std::string Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // Starts the accept loop.
  void Serve();
  // Stops accepting, runs every connection's on_shutdown and waits up to
  // limit for the connections to end; true when all ended. Never call from
  // an I/O thread.
  bool Shutdown(std::chrono::milliseconds limit);
  // Connections alive now.
  std::size_t Connections() const;

  struct Shared;

 private:
  std::shared_ptr<IoCore> core_;
  std::shared_ptr<Shared> shared_;
  std::string addr_;
  uint16_t port_ = 0;
};

// Writes a complete plain-text response: the text and a line feed, as error
// pages are written. extra header lines ("Name: value\r\n" each) are added
// as given. Returns false when writing failed.
net::awaitable<bool> WriteText(Stream& stream, unsigned version, beast::http::status status,
                               std::string_view text, bool keep_alive, std::string_view extra = {});
// The same without a body (204 and the like).
net::awaitable<bool> WriteEmpty(Stream& stream, unsigned version, beast::http::status status,
                                bool keep_alive, std::string_view extra = {});
// A complete response with a body of the given type, written as is.
net::awaitable<bool> WriteBody(Stream& stream, unsigned version, beast::http::status status,
                               std::string_view content_type, std::string_view body, bool keep_alive,
                               std::string_view extra = {});
// The same three on a TLS connection.
net::awaitable<bool> WriteText(TlsStream& stream, unsigned version, beast::http::status status,
                               std::string_view text, bool keep_alive, std::string_view extra = {});
net::awaitable<bool> WriteEmpty(TlsStream& stream, unsigned version, beast::http::status status,
                                bool keep_alive, std::string_view extra = {});
net::awaitable<bool> WriteBody(TlsStream& stream, unsigned version, beast::http::status status,
                               std::string_view content_type, std::string_view body, bool keep_alive,
                               std::string_view extra = {});

// Sets FD_CLOEXEC on a descriptor.
void SetCloseOnExec(int fd);

}  // namespace orv::httpserver
