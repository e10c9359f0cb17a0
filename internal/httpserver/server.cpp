#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <limits>
#include <set>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/httpserver/head.h"

namespace orv::httpserver {

namespace bhttp = beast::http;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

void SetCloseOnExec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// ---------------------------------------------------------------------------
// WorkerPool

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;         // normal tasks
  std::condition_variable urgent_cv;  // urgent tasks
  std::condition_variable idle_cv;
  std::deque<Task> queue;
  std::deque<Task> urgent;
  std::size_t max = 1;
  std::size_t threads = 0;         // every thread, reserved ones included
  std::size_t urgent_threads = 0;  // reserved for urgent tasks
  std::size_t idle = 0;            // normal threads waiting for a task
  std::size_t busy = 0;
  bool stopping = false;
  std::vector<std::thread> handles;
  WorkerPool::ThreadStarter start;

  // The tasks of each key of PostOrdered, the running one first. Its own
  // lock, taken before mu (never the other way).
  std::mutex ordered_mu;
  std::unordered_map<std::string, std::deque<Task>> ordered;
};

namespace {

void WorkerLoop(std::shared_ptr<WorkerPool::State> s, bool urgent) {
  pthread_setname_np(pthread_self(), urgent ? "orv-urgent" : "orv-worker");
  std::deque<WorkerPool::Task>& queue = urgent ? s->urgent : s->queue;
  std::condition_variable& cv = urgent ? s->urgent_cv : s->cv;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!urgent) ++s->idle;
    cv.wait(lock, [&] { return !queue.empty() || s->stopping; });
    if (!urgent) --s->idle;
    if (queue.empty()) break;  // stopping and nothing left
    WorkerPool::Task task = std::move(queue.front());
    queue.pop_front();
    ++s->busy;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's exception is a programming error; the pool keeps going.
    }
    task = Task();
    lock.lock();
    --s->busy;
  }
  --s->threads;
  if (urgent) --s->urgent_threads;
  s->idle_cv.notify_all();
}

// Starts one thread under s->mu; false when the system has none to give.
bool StartWorkerLocked(const std::shared_ptr<WorkerPool::State>& s, bool urgent) {
  try {
    s->handles.reserve(s->handles.size() + 1);
    auto loop = [s, urgent] { WorkerLoop(s, urgent); };
    s->handles.push_back(s->start ? s->start(loop) : std::thread(loop));
    ++s->threads;
    if (urgent) ++s->urgent_threads;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs the tasks of key one after the other until none is left.
void DrainOrdered(const std::shared_ptr<WorkerPool::State>& s, const std::string& key) {
  for (;;) {
    WorkerPool::Task task;
    {
      std::lock_guard lock(s->ordered_mu);
      task = std::move(s->ordered.at(key).front());
    }
    try {
      task();
    } catch (...) {
      // As in WorkerLoop.
    }
    task = Task();
    std::lock_guard lock(s->ordered_mu);
    auto it = s->ordered.find(key);
    it->second.pop_front();
    if (it->second.empty()) {
      s->ordered.erase(it);
      return;
    }
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, ThreadStarter start) : s_(std::make_shared<State>()) {
  s_->max = max_threads == 0 ? 1 : max_threads;
  s_->start = std::move(start);
}

// Never waits for a task still running: its thread ends on its own.
WorkerPool::~WorkerPool() { Stop(std::chrono::milliseconds(0)); }

bool WorkerPool::Post(Task task, Lane lane) {
  std::unique_lock lock(s_->mu);
  if (lane == Lane::kUrgent && s_->urgent_threads > 0) {
    s_->urgent.push_back(std::move(task));
    lock.unlock();
    s_->urgent_cv.notify_one();
    return true;
  }
  const std::size_t normal = s_->threads - s_->urgent_threads;
  if (s_->idle < s_->queue.size() + 1 && normal < s_->max) {
    // The thread starts before the task is queued: a thread that cannot
    // start leaves the pool as it was. The new thread waits for mu. With
    // no thread to spare, the threads already running take the task in
    // turn; with none at all it cannot run.
    if (!StartWorkerLocked(s_, false) && normal == 0) return false;
  }
  if (lane == Lane::kUrgent) {
    s_->queue.push_front(std::move(task));
  } else {
    s_->queue.push_back(std::move(task));
  }
  lock.unlock();
  s_->cv.notify_one();
  return true;
}

bool WorkerPool::PostOrdered(const std::string& key, Task task) {
  std::lock_guard lock(s_->ordered_mu);
  std::deque<Task>& tasks = s_->ordered[key];
  tasks.push_back(std::move(task));
  if (tasks.size() > 1) return true;  // the drain of this key runs it in turn
  auto s = s_;
  if (Post([s, key] { DrainOrdered(s, key); })) return true;
  s_->ordered.erase(key);
  return false;
}

std::size_t WorkerPool::Prestart(std::size_t n) {
  std::lock_guard lock(s_->mu);
  while (s_->threads - s_->urgent_threads < std::min(n, s_->max)) {
    if (!StartWorkerLocked(s_, false)) break;
  }
  return s_->threads - s_->urgent_threads;
}

std::size_t WorkerPool::ReserveUrgent(std::size_t n) {
  std::lock_guard lock(s_->mu);
  while (s_->urgent_threads < n) {
    if (!StartWorkerLocked(s_, true)) break;
  }
  return s_->urgent_threads;
}

void WorkerPool::Stop(std::chrono::milliseconds limit) {
  std::vector<std::thread> handles;
  {
    std::unique_lock lock(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
    s_->urgent_cv.notify_all();
    s_->idle_cv.wait_for(lock, limit, [&] { return s_->threads == 0; });
    handles = std::move(s_->handles);
    s_->handles.clear();
  }
  const auto self = std::this_thread::get_id();
  const bool all_done = [&] {
    std::lock_guard lock(s_->mu);
    return s_->threads == 0;
  }();
  for (auto& t : handles) {
    // Threads that finished are joined; one still inside a long task is
    // left to end by itself (it holds the state).
    if (all_done && t.get_id() != self) {
      t.join();
    } else {
      t.detach();
    }
  }
}

// ---------------------------------------------------------------------------
// IoCore

IoCore::IoCore(int threads) {
  // The work guard lives in the loop: the threads run until Stop.
  auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
      ioc_.get_executor());
  threads_.reserve(static_cast<std::size_t>(threads < 1 ? 1 : threads));
  for (int i = 0; i < (threads < 1 ? 1 : threads); ++i) {
    try {
      threads_.emplace_back([this, guard] {
        pthread_setname_np(pthread_self(), "orv-io");
        ioc_.run();
      });
    } catch (const std::exception&) {
      // Fewer threads than asked serve the same loop; with none at all
      // there is no server.
      if (threads_.empty()) throw;
      break;
    }
  }
}

IoCore::~IoCore() {
  // Stop may have run; a core released on a worker thread after Stop has no
  // threads left to join.
  Stop();
}

void IoCore::Stop() {
  {
    std::lock_guard hold(mu_);
    stopped_ = true;
    if (joined_) return;
    joined_ = true;
  }
  ioc_.stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

bool IoCore::TryPost(const net::any_io_executor& ex, Task fn) {
  std::lock_guard hold(mu_);
  if (stopped_) return false;
  net::post(ex, std::move(fn));
  return true;
}

net::awaitable<void> Signal::Wait() {
  co_await timer_.async_wait(kTuple);
  timer_.expires_at(net::steady_timer::time_point::max());
}

// ---------------------------------------------------------------------------
// Server

struct Server::Shared {
  // Not owned: connections hold Shared, and the loop holds connections, so
  // owning the loop here would keep it alive forever.
  IoCore* core;
  Limits limits;
  Route route;
  TlsRoute tls_route;
  std::unique_ptr<net::ssl::context> tls;  // set by UseTls for a TLS server
  tcp::acceptor acceptor;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<ConnState>> conns;
  bool stopping = false;
  // Held for the moment no descriptor is left (accept loop only).
  int spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ~Shared() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  Shared(IoCore* c, Limits l, Route r)
      : core(c), limits(l), route(std::move(r)), acceptor(net::make_strand(core->context())) {}
  Shared(IoCore* c, Limits l, TlsRoute r)
      : core(c), limits(l), tls_route(std::move(r)), acceptor(net::make_strand(core->context())) {}

  net::awaitable<void> Call(Exchange& x) { co_await route(x); }
  net::awaitable<void> Call(TlsExchange& x) { co_await tls_route(x); }
};

namespace {

// Registers a connection for the life of its coroutine.
class ConnGuard {
 public:
  ConnGuard(std::shared_ptr<Server::Shared> sh, std::shared_ptr<ConnState> c)
      : sh_(std::move(sh)), c_(std::move(c)) {
    std::lock_guard hold(sh_->mu);
    sh_->conns.insert(c_);
    refused_ = sh_->stopping;
  }
  ~ConnGuard() {
    c_->on_shutdown = nullptr;  // on the strand: a posted shutdown finds nothing
    std::lock_guard hold(sh_->mu);
    sh_->conns.erase(c_);
    sh_->cv.notify_all();
  }
  bool refused() const { return refused_; }

 private:
  std::shared_ptr<Server::Shared> sh_;
  std::shared_ptr<ConnState> c_;
  bool refused_ = false;
};

void CloseStream(Stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

void CloseStream(TlsStream& stream) { CloseStream(stream.next_layer()); }

// A read of the request header that ended without a request: the peer went
// away, timed out or was shut down, so no error page is owed.
bool QuietEnd(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::bad_descriptor || ec == net::ssl::error::stream_truncated;
}

// The request loop of one connection, plain or TLS. header_deadline bounds
// the first request's header (a TLS handshake has already used part of it).
template <class S>
net::awaitable<bool> ServeRequests(const std::shared_ptr<Server::Shared>& sh, S& stream, ConnState& conn,
                                   std::chrono::steady_clock::time_point first_deadline) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (!first && buffer.size() == 0) {
      // Keep-alive: wait for the first byte of the next request.
      tcp_layer.expires_after(sh->limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(sh->limits.header_limit));
    // Routes that read a body bound it themselves.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (first) {
      tcp_layer.expires_at(first_deadline);
    } else {
      tcp_layer.expires_after(sh->limits.header_timeout);
    }
    first = false;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    (void)n;
    if (ec) {
      tcp_layer.expires_after(std::chrono::seconds(5));
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await WriteText(stream, 11, bhttp::status::request_header_fields_too_large,
                           "431 Request Header Fields Too Large", false, sh->limits.error_headers);
      } else if (!QuietEnd(ec)) {
        co_await WriteText(stream, 11, bhttp::status::bad_request, "400 Bad Request", false,
                           sh->limits.error_headers);
      }
      break;
    }
    tcp_layer.expires_never();
    BasicExchange<S> x{stream, buffer, parser, conn};
    x.keep_alive = parser.get().keep_alive();
    try {
      co_await sh->Call(x);
    } catch (const std::exception&) {
      x.keep_alive = false;
    }
    if (x.taken) co_return true;
    if (!x.keep_alive || !parser.is_done()) break;
  }
  co_return false;
}

net::awaitable<void> RunConnection(std::shared_ptr<Server::Shared> sh, tcp::socket sock) {
  Stream stream(std::move(sock));
  auto conn = std::make_shared<ConnState>();
  conn->executor = stream.get_executor();
  conn->on_shutdown = [&stream] { CloseStream(stream); };
  ConnGuard guard(sh, conn);
  if (guard.refused()) {
    CloseStream(stream);
    co_return;
  }
  const auto deadline = std::chrono::steady_clock::now() + sh->limits.header_timeout;
  const bool taken = co_await ServeRequests(sh, stream, *conn, deadline);
  if (!taken) CloseStream(stream);
}

net::awaitable<void> RunTlsConnection(std::shared_ptr<Server::Shared> sh, tcp::socket sock) {
  TlsStream stream(beast::tcp_stream(std::move(sock)), *sh->tls);
  auto conn = std::make_shared<ConnState>();
  conn->executor = stream.get_executor();
  conn->on_shutdown = [&stream] { CloseStream(stream); };
  ConnGuard guard(sh, conn);
  if (guard.refused()) {
    CloseStream(stream);
    co_return;
  }
  // The handshake and the first request header share one deadline.
  const auto deadline = std::chrono::steady_clock::now() + sh->limits.header_timeout;
  stream.next_layer().expires_at(deadline);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kTuple);
  if (ec) {
    CloseStream(stream);
    co_return;
  }
  const bool taken = co_await ServeRequests(sh, stream, *conn, deadline);
  if (!taken) CloseStream(stream);
}

// At the descriptor limit: the spare descriptor is given up to accept each
// waiting connection and end it at once (a plain server first answers 503),
// so that clients learn now instead of waiting in the backlog until they give
// up; then the spare is taken back.
void ShedWaiting(Server::Shared& sh) {
  if (sh.spare_fd >= 0) {
    ::close(sh.spare_fd);
    sh.spare_fd = -1;
  }
  const int lfd = sh.acceptor.native_handle();
  for (int shed = 0; shed < 1024; ++shed) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    if (!sh.tls) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 39\r\nConnection: close\r\n\r\n503 Service Unavailable: no descriptor\n";
      [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(fd);
  }
  sh.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

net::awaitable<void> AcceptLoop(std::shared_ptr<Server::Shared> sh) {
  for (;;) {
    auto [ec, sock] = co_await sh->acceptor.async_accept(net::make_strand(sh->core->context()), kTuple);
    if (ec) {
      {
        std::lock_guard hold(sh->mu);
        if (sh->stopping) break;
      }
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) break;
      if (ec == net::error::no_descriptors || ec.value() == ENFILE) ShedWaiting(*sh);
      // Out of descriptors and the like: back off briefly and go on.
      net::steady_timer t(sh->acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
      continue;
    }
    SetCloseOnExec(sock.native_handle());
    beast::error_code opt_ec;
    sock.set_option(tcp::no_delay(true), opt_ec);
    if (sh->limits.stall_timeout.count() > 0) {
      // The kernel ends the connection (reads and writes then fail) once
      // sent bytes have waited this long; it also bounds the probes of a
      // receive window that stays shut.
      const unsigned int ms = static_cast<unsigned int>(sh->limits.stall_timeout.count());
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    auto ex = sock.get_executor();
    if (sh->tls) {
      net::co_spawn(ex, RunTlsConnection(sh, std::move(sock)), [](std::exception_ptr) {});
    } else {
      net::co_spawn(ex, RunConnection(sh, std::move(sock)), [](std::exception_ptr) {});
    }
  }
}

}  // namespace

Server::Server(std::shared_ptr<IoCore> core, Limits limits, Route route)
    : core_(std::move(core)), shared_(std::make_shared<Shared>(core_.get(), limits, std::move(route))) {}

Server::Server(std::shared_ptr<IoCore> core, Limits limits, TlsRoute route)
    : core_(std::move(core)), shared_(std::make_shared<Shared>(core_.get(), limits, std::move(route))) {}

base::Result<> Server::UseTls(const TlsConfig& config) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  beast::error_code ec;
  // TLS 1.2 and newer only; no session tickets or compression to keep state.
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1 | net::ssl::context::no_compression | SSL_OP_NO_TICKET,
                   ec);
  if (ec) return base::FailText("tls: options: " + ec.message());
  // TLS 1.2: forward-secret key exchange and AEAD ciphers only (no CBC, no
  // SHA-1 MACs). TLS 1.3 suites are all AEAD and keep their defaults.
  if (SSL_CTX_set_cipher_list(ctx->native_handle(),
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return base::FailText("tls: cipher list");
  }
  ctx->set_verify_mode(net::ssl::verify_none, ec);
  if (ec) return base::FailText("tls: verify mode: " + ec.message());
  ctx->use_certificate(net::buffer(config.cert_der), net::ssl::context::asn1, ec);
  if (ec) return base::FailText("tls: certificate: " + ec.message());
  ctx->use_private_key(net::buffer(config.key_der), net::ssl::context::asn1, ec);
  if (ec) return base::FailText("tls: private key: " + ec.message());
  shared_->tls = std::move(ctx);
  return {};
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

base::Result<> Server::Listen(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::FailText("listen tcp " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  auto ip = net::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return base::FailText("listen tcp " + std::string(address) + ": invalid address");
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::FailText("listen tcp " + std::string(address) + ": invalid port");
  }
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto& acc = shared_->acceptor;
  auto fail = [&](std::string_view what) {
    beast::error_code ignored;
    acc.close(ignored);
    return base::FailText("listen tcp " + std::string(address) + ": " + std::string(what) + ": " + ec.message());
  };
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  SetCloseOnExec(acc.native_handle());
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acc.bind(ep, ec);
  if (ec) return fail("bind");
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  auto local = acc.local_endpoint(ec);
  if (ec) return fail("getsockname");
  port_ = local.port();
  const std::string h = local.address().to_string();
  addr_ = local.address().is_v6() ? "[" + h + "]:" + std::to_string(port_) : h + ":" + std::to_string(port_);
  return {};
}

void Server::Serve() {
  auto sh = shared_;
  net::co_spawn(sh->acceptor.get_executor(), AcceptLoop(sh), [](std::exception_ptr) {});
}

bool Server::Shutdown(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard hold(shared_->mu);
    if (!shared_->stopping) {
      shared_->stopping = true;
      auto sh = shared_;
      core_->TryPost(sh->acceptor.get_executor(), [sh] {
        beast::error_code ec;
        sh->acceptor.close(ec);
      });
    }
    conns.assign(shared_->conns.begin(), shared_->conns.end());
  }
  for (auto& c : conns) {
    core_->TryPost(c->executor, [c] {
      if (c->on_shutdown) c->on_shutdown();
    });
  }
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->conns.empty(); });
}

std::size_t Server::Connections() const {
  std::lock_guard hold(shared_->mu);
  return shared_->conns.size();
}

// ---------------------------------------------------------------------------
// Plain responses

namespace {

template <class S>
net::awaitable<bool> WriteRaw(S& stream, std::string out) {
  auto [ec, n] = co_await net::async_write(stream, net::buffer(out), kTuple);
  (void)n;
  co_return !ec;
}

template <class S>
net::awaitable<bool> WriteTextOn(S& stream, unsigned version, bhttp::status status, std::string_view text,
                                 bool keep_alive, std::string_view extra) {
  std::string fields = "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  fields += extra;
  std::string out = ResponseHead(version, status, fields, text.size() + 1, keep_alive);
  out += text;
  out += '\n';
  co_return co_await WriteRaw(stream, std::move(out));
}

template <class S>
net::awaitable<bool> WriteEmptyOn(S& stream, unsigned version, bhttp::status status, bool keep_alive,
                                  std::string_view extra) {
  const bool no_body = status == bhttp::status::no_content || status == bhttp::status::not_modified;
  co_return co_await WriteRaw(
      stream, ResponseHead(version, status, extra, no_body ? std::nullopt : std::optional<std::size_t>(0), keep_alive));
}

// A body up to this size is copied behind the head; a larger one is written
// from where it is.
constexpr std::size_t kCopyBody = 16 << 10;

template <class S>
net::awaitable<bool> WriteBodyOn(S& stream, unsigned version, bhttp::status status, std::string_view content_type,
                                 std::string_view body, bool keep_alive, std::string_view extra) {
  std::string fields = "Content-Type: ";
  fields += content_type;
  fields += "\r\n";
  fields += extra;
  std::string out = ResponseHead(version, status, fields, body.size(), keep_alive);
  if (body.size() < kCopyBody) {
    // Small: one buffer (over TLS one record, one system write).
    out += body;
    co_return co_await WriteRaw(stream, std::move(out));
  }
  // Large: the head and the body leave in one gathered write, the body
  // uncopied.
  const std::array<net::const_buffer, 2> bufs{net::buffer(out), net::buffer(body.data(), body.size())};
  auto [ec, n] = co_await net::async_write(stream, bufs, kTuple);
  (void)n;
  co_return !ec;
}

}  // namespace

net::awaitable<bool> WriteText(Stream& stream, unsigned version, bhttp::status status, std::string_view text,
                               bool keep_alive, std::string_view extra) {
  co_return co_await WriteTextOn(stream, version, status, text, keep_alive, extra);
}
net::awaitable<bool> WriteText(TlsStream& stream, unsigned version, bhttp::status status, std::string_view text,
                               bool keep_alive, std::string_view extra) {
  co_return co_await WriteTextOn(stream, version, status, text, keep_alive, extra);
}
net::awaitable<bool> WriteEmpty(Stream& stream, unsigned version, bhttp::status status, bool keep_alive,
                                std::string_view extra) {
  co_return co_await WriteEmptyOn(stream, version, status, keep_alive, extra);
}
net::awaitable<bool> WriteEmpty(TlsStream& stream, unsigned version, bhttp::status status, bool keep_alive,
                                std::string_view extra) {
  co_return co_await WriteEmptyOn(stream, version, status, keep_alive, extra);
}

net::awaitable<bool> WriteBody(Stream& stream, unsigned version, bhttp::status status, std::string_view content_type,
                               std::string_view body, bool keep_alive, std::string_view extra) {
  co_return co_await WriteBodyOn(stream, version, status, content_type, body, keep_alive, extra);
}
net::awaitable<bool> WriteBody(TlsStream& stream, unsigned version, bhttp::status status,
                               std::string_view content_type, std::string_view body, bool keep_alive,
                               std::string_view extra) {
  co_return co_await WriteBodyOn(stream, version, status, content_type, body, keep_alive, extra);
}

}  // namespace orv::httpserver
