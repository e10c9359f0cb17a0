#include "internal/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/codec.h"
#include "internal/base/random.h"
#include "internal/base/timers.h"
#include "internal/tunnel/message_stream.h"
#include "pkg/orvproto/errors.h"
#include "pkg/orvproto/validate.h"

namespace orv::tunnel {

namespace asio = boost::asio;
using base::Error;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Dialing

namespace {

// "connection refused": the system's text with a lower-case first letter.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error DialError(std::string_view address, std::string_view detail) {
  return Error(kDial).WithText("dial tcp " + std::string(address) + ": " + std::string(detail));
}

// One non-blocking connect bounded by deadline. On failure *err holds errno
// (ETIMEDOUT for the deadline).
Result<int> ConnectOne(const sockaddr* sa, socklen_t len, std::string_view address,
                       Clock::time_point deadline, int* err) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return std::unexpected(DialError(address, "socket: " + ErrnoText(*err)));
  }
  auto fail = [&](int e, std::string detail) -> Result<int> {
    ::close(fd);
    *err = e;
    return std::unexpected(DialError(address, detail));
  };
  if (::connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS) return fail(errno, "connect: " + ErrnoText(errno));
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail(ETIMEDOUT, "i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno, "poll: " + ErrnoText(errno));
      if (n == 0) continue;  // re-check the deadline
      break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return fail(soerr, "connect: " + ErrnoText(soerr));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

std::optional<HostPort> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<uint16_t>(p)};
}

Result<int> DialHostPort(const HostPort& hp, std::string_view address, Clock::time_point deadline,
                         int* err) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, hp.host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(hp.port);
    return ConnectOne(reinterpret_cast<sockaddr*>(&v4), sizeof v4, address, deadline, err);
  }
  if (inet_pton(AF_INET6, hp.host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(hp.port);
    return ConnectOne(reinterpret_cast<sockaddr*>(&v6), sizeof v6, address, deadline, err);
  }
  *err = EINVAL;
  return std::unexpected(DialError(address, "not a numeric address"));
}

}  // namespace

Result<int> DialLoopback(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(DialError(address, "missing or invalid port in address"));
  const auto deadline = Clock::now() + kDialTimeout;
  int err = 0;
  auto fd = DialHostPort(*hp, address, deadline, &err);
  if (fd || err != ECONNREFUSED || hp->host != "127.0.0.1") return fd;
  // Nothing on IPv4 loopback: the service may listen on ::1 only.
  int err6 = 0;
  HostPort v6{"::1", hp->port};
  auto fd6 = DialHostPort(v6, "[::1]:" + std::to_string(hp->port), deadline, &err6);
  if (fd6) return fd6;
  return fd;
}

// ---------------------------------------------------------------------------
// Manager state shared with its tunnels

struct ManagerCore : std::enable_shared_from_this<ManagerCore> {
  std::mutex mu;  // guards everything down to the timer section
  int max = kDefaultMaxTunnels;
  std::chrono::milliseconds idle = kDefaultIdle;
  std::chrono::milliseconds attach_timeout = kDefaultAttachTimeout;
  DialFunc dial = DialLoopback;
  std::set<int> reserved;
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> items;

  // Attach timers, on the process's timers. tmu is the innermost lock (taken
  // under mu and a tunnel's timer_mu_) and never held across a timer call.
  std::mutex tmu;
  std::set<base::Timers::Id> timers;  // armed and not yet fired
  bool stopping = false;

  base::Timers::Id ArmTimer(const std::shared_ptr<Tunnel>& t, std::chrono::milliseconds after) {
    std::lock_guard<std::mutex> hold(tmu);
    if (stopping) return 0;
    std::weak_ptr<Tunnel> weak = t;
    // The callback holds the core weakly too: a manager gone meanwhile
    // leaves nothing to do.
    std::weak_ptr<ManagerCore> core = weak_from_this();
    auto id = std::make_shared<base::Timers::Id>(0);
    const base::Timers::Id armed = base::Timers::Shared().At(Clock::now() + after, [weak, core, id] {
      auto c = core.lock();
      if (!c) return;
      {
        std::lock_guard<std::mutex> hold(c->tmu);
        if (c->timers.erase(*id) == 0) return;  // cancelled meanwhile
      }
      if (auto t = weak.lock()) {
        bool expected = false;
        // The timer claims the tunnel like an attacher would, so exactly
        // one of them wins: an attached tunnel is never timed out.
        if (t->attached_.compare_exchange_strong(expected, true)) t->Close();
      }
    });
    *id = armed;  // before the callback can read it: it takes tmu first
    timers.insert(armed);
    return armed;
  }

  void CancelTimer(base::Timers::Id id) {
    {
      std::lock_guard<std::mutex> hold(tmu);
      if (timers.erase(id) == 0) return;
    }
    base::Timers::Shared().Cancel(id);
  }

  void StopTimers() {
    std::set<base::Timers::Id> armed;
    {
      std::lock_guard<std::mutex> hold(tmu);
      stopping = true;
      armed.swap(timers);
    }
    for (base::Timers::Id id : armed) base::Timers::Shared().Cancel(id);
  }
};

// ---------------------------------------------------------------------------
// Copying between the TCP connection and the attached WebSocket. Everything
// runs on one strand over the stream's executor; the TCP socket (a duplicate
// of the tunnel's descriptor) lives there too, so no hand-over between
// threads happens per message.

struct ServeSession : std::enable_shared_from_this<ServeSession> {
  // The stream's own strand when it has one (the usual case: no second
  // layer of queueing per message), else a strand made over its executor.
  static asio::any_io_executor SerialExecutor(asio::any_io_executor ex) {
    if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
        ex.target<asio::strand<asio::any_io_executor>>() != nullptr) {
      return ex;
    }
    return asio::make_strand(std::move(ex));
  }

  ServeSession(std::shared_ptr<Tunnel> t, std::shared_ptr<MessageStream> w, Clock::duration idle_for,
               std::function<void()> on_done)
      : tunnel(std::move(t)),
        ws(std::move(w)),
        strand(SerialExecutor(ws->executor())),
        tcp(strand),
        watchdog(strand),
        idle(idle_for),
        done(std::move(on_done)) {}

  ~ServeSession() {
    // Reached without Finish only when the executor was torn down with our
    // handlers still queued.
    if (!finished) {
      tunnel->Close();
      if (done) done();
    }
  }

  Result<> Adopt(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd);
      return base::FailText("tunnel: getsockname: " + std::string(std::strerror(errno)));
    }
    boost::system::error_code ec;
    tcp.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::FailText("tunnel: " + ec.message());
    }
    return {};
  }

  void Start() {
    ws->SetReadLimit(kReadMessageMax);
    last_activity = Clock::now();
    ArmWatchdog(last_activity + idle);
    ReadTcp();
    ReadWs();
  }

  // TCP to WebSocket: each TCP read (at most kTCPReadBuffer bytes) becomes
  // one binary message. Two buffers take turns, so the next read runs while
  // the previous message is being written: at most one read and one write
  // are outstanding, and messages leave in the order they were read.
  void ReadTcp() {
    ++pending;
    tcp.async_read_some(asio::buffer(bufs[read_buf]), [self = shared_from_this()](
                                                          boost::system::error_code ec, std::size_t n) {
      --self->pending;
      if (self->stopped) return self->Finish();
      if (ec) {
        // End of the service's stream (or an error): whatever was read
        // before still goes out; the tunnel stops once it has.
        self->tcp_ended = true;
        if (!self->ws_writing) self->Stop();
        return;
      }
      self->last_activity = Clock::now();
      if (self->ws_writing) {
        self->tcp_ready = n;  // both buffers busy: wait for the write
        return;
      }
      self->WriteWs(n);
    });
  }

  // Sends the buffer just read and starts reading into the other one.
  void WriteWs(std::size_t n) {
    const std::size_t which = read_buf;
    read_buf ^= 1;
    const auto now = Clock::now();
    ws_writing = true;
    ws_write_start = now;
    EnsureWatchdog(now + kWriteTimeout);
    ++pending;
    ws->AsyncWrite(std::string_view(bufs[which].data(), n), [self = shared_from_this()](Result<> r) {
      asio::dispatch(self->strand, [self, ok = r.has_value()] { self->OnWsWritten(ok); });
    });
    ReadTcp();
  }

  void OnWsWritten(bool ok) {
    --pending;
    ws_writing = false;
    ws_write_start.reset();
    if (stopped) return Finish();
    if (!ok) return Stop();
    if (tcp_ready) {
      const std::size_t n = *tcp_ready;
      tcp_ready.reset();
      return WriteWs(n);
    }
    if (tcp_ended) return Stop();
  }

  // WebSocket to TCP: the payload of every message, text or binary, written
  // raw from the stream's own buffer.
  void ReadWs() {
    ++pending;
    ws->AsyncRead([self = shared_from_this()](Result<std::string_view> r) {
      asio::dispatch(self->strand, [self, r = std::move(r)] {
        --self->pending;
        if (self->stopped) return self->Finish();
        if (!r) return self->Stop();
        const auto now = Clock::now();
        self->last_activity = now;
        self->tcp_write_start = now;
        self->EnsureWatchdog(now + kWriteTimeout);
        ++self->pending;
        asio::async_write(self->tcp, asio::const_buffer(r->data(), r->size()),
                          [self](boost::system::error_code ec, std::size_t) {
                            --self->pending;
                            self->tcp_write_start.reset();
                            if (self->stopped) return self->Finish();
                            if (ec) return self->Stop();
                            self->ReadWs();
                          });
      });
    });
  }

  // One timer for every deadline: the shared idle deadline (reset by data
  // either way) and the 10-second limit of each pending write.
  void ArmWatchdog(Clock::time_point at) {
    watchdog_at = at;
    watchdog.expires_at(at);
    ++pending;
    watchdog.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      --self->pending;
      if (self->stopped) return self->Finish();
      if (ec == asio::error::operation_aborted) return;
      self->OnWatchdog();
    });
  }

  void EnsureWatchdog(Clock::time_point at) {
    if (at < watchdog_at) ArmWatchdog(at);
  }

  void OnWatchdog() {
    const auto now = Clock::now();
    if (now - last_activity >= idle) return Stop();
    auto next = last_activity + idle;
    for (const auto& start : {tcp_write_start, ws_write_start}) {
      if (!start) continue;
      if (now - *start >= kWriteTimeout) return Stop();
      next = std::min(next, *start + kWriteTimeout);
    }
    if (now < watchdog_at && next >= watchdog_at) return;  // a later wait is armed already
    ArmWatchdog(next);
  }

  void Stop() {
    if (!stopped) {
      stopped = true;
      ws->Close();
      boost::system::error_code ec;
      tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      tcp.close(ec);
      watchdog.cancel();
      tunnel->Close();
    }
    Finish();
  }

  void Finish() {
    if (!stopped || pending > 0 || finished) return;
    finished = true;
    if (auto d = std::move(done)) d();
  }

  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<MessageStream> ws;
  asio::any_io_executor strand;
  asio::ip::tcp::socket tcp;
  asio::steady_timer watchdog;
  Clock::duration idle;
  std::function<void()> done;

  // TCP to WebSocket: read_buf is the buffer the next TCP read fills; the
  // other one is the message being written, if any.
  std::array<std::array<char, kTCPReadBuffer>, 2> bufs;
  std::size_t read_buf = 0;
  bool ws_writing = false;
  bool tcp_ended = false;
  std::optional<std::size_t> tcp_ready;  // bytes read into bufs[read_buf], not yet sent
  Clock::time_point last_activity;
  Clock::time_point watchdog_at;
  std::optional<Clock::time_point> tcp_write_start;
  std::optional<Clock::time_point> ws_write_start;
  int pending = 0;
  bool stopped = false;
  bool finished = false;
};

// ---------------------------------------------------------------------------
// Tunnel

Tunnel::Tunnel(std::string id, int port, std::string owner, int fd, std::shared_ptr<ManagerCore> core)
    : id_(std::move(id)), port_(port), owner_(std::move(owner)), core_(std::move(core)), fd_(fd) {}

Tunnel::~Tunnel() {
  if (fd_ >= 0) ::close(fd_);
}

void Tunnel::SetOnClose(std::function<void()> on_close) {
  {
    std::lock_guard<std::mutex> hold(core_->mu);
    if (!left_manager_) {
      on_close_ = std::move(on_close);
      return;
    }
  }
  if (on_close) on_close();
}

bool Tunnel::TryAttach() {
  bool expected = false;
  if (!attached_.compare_exchange_strong(expected, true)) return false;
  StopAttachTimer();
  return true;
}

void Tunnel::StopAttachTimer() {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> hold(timer_mu_);
    id = std::exchange(timer_id_, 0);
  }
  if (id != 0) core_->CancelTimer(id);
}

void Tunnel::ServeAttachedAsync(std::shared_ptr<MessageStream> ws, std::function<void()> done) {
  std::shared_ptr<ServeSession> session;
  {
    std::lock_guard<std::mutex> hold(conn_mu_);
    int dup = -1;
    if (fd_ >= 0 && !ws_ && !serving_) dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      Clock::duration idle;
      {
        std::lock_guard<std::mutex> core_hold(core_->mu);
        idle = core_->idle;
      }
      // No idle limit when none is set (a century stays clear of overflow).
      if (idle <= Clock::duration::zero()) idle = std::chrono::hours(24 * 365 * 100);
      session = std::make_shared<ServeSession>(shared_from_this(), ws, idle, std::move(done));
      if (session->Adopt(dup)) {
        ws_ = ws;
        serving_ = true;
      } else {
        done = std::move(session->done);
        session->finished = true;
        session.reset();
      }
    }
  }
  if (!session) {
    // Closed already, served already, or out of descriptors.
    ws->Close();
    Close();
    if (done) done();
    return;
  }
  asio::dispatch(session->strand, [session] { session->Start(); });
}

void Tunnel::ServeAttachedWS(std::shared_ptr<MessageStream> ws) {
  auto finished = std::make_shared<std::promise<void>>();
  auto wait = finished->get_future();
  ServeAttachedAsync(std::move(ws), [finished] { finished->set_value(); });
  wait.wait();
}

void Tunnel::ServeWS(std::shared_ptr<MessageStream> ws) {
  if (TryAttach()) {
    ServeAttachedWS(std::move(ws));
  } else {
    ws->Close();
  }
}

Result<> Tunnel::Close() {
  if (closed_.exchange(true)) return {};
  StopAttachTimer();
  std::shared_ptr<MessageStream> ws;
  {
    std::lock_guard<std::mutex> hold(conn_mu_);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);  // a serving session's duplicate sees it too
      ::close(fd_);
      fd_ = -1;
    }
    ws = std::move(ws_);
  }
  if (ws) ws->Close();
  std::function<void()> on_close;
  {
    std::lock_guard<std::mutex> hold(core_->mu);
    auto it = core_->items.find(id_);
    if (it != core_->items.end() && it->second.get() == this) core_->items.erase(it);
    left_manager_ = true;
    on_close = std::move(on_close_);
  }
  if (on_close) on_close();
  return {};
}

// ---------------------------------------------------------------------------
// Manager

Manager::Manager(int max, std::chrono::milliseconds idle, std::chrono::milliseconds attach_timeout)
    : core_(std::make_shared<ManagerCore>()) {
  core_->max = max;
  core_->idle = idle;
  core_->attach_timeout = attach_timeout;
}

Manager::~Manager() {
  CloseAll();
  core_->StopTimers();
}

Result<std::shared_ptr<Tunnel>> Manager::OpenFor(std::string_view owner, int64_t port) {
  if (auto r = orvproto::ValidateForwardPort(port); !r) return std::unexpected(r.error());
  const int p = static_cast<int>(port);
  DialFunc dial;
  std::chrono::milliseconds attach_timeout{};
  {
    std::lock_guard<std::mutex> hold(core_->mu);
    if (core_->reserved.contains(p)) return Fail(orvproto::kPortBlocked, std::to_string(p));
    if (static_cast<int>(core_->items.size()) >= core_->max) return Fail(kTooManyTunnels);
    dial = core_->dial;
    attach_timeout = core_->attach_timeout;
  }
  std::string id = base::Hex(base::RandomBytes(16));
  auto fd = dial("127.0.0.1:" + std::to_string(p));
  if (!fd) return std::unexpected(fd.error());
  std::shared_ptr<Tunnel> t(
      new Tunnel(std::move(id), p, owner.empty() ? std::string(kLocalOwner) : std::string(owner),
                 *fd, core_));
  {
    std::lock_guard<std::mutex> hold(core_->mu);
    if (static_cast<int>(core_->items.size()) >= core_->max) {
      // The tunnel never registered: its destructor closes the connection
      // once the lock is released.
      return Fail(kTooManyTunnels);
    }
    if (attach_timeout.count() > 0) {
      std::lock_guard<std::mutex> timer_hold(t->timer_mu_);
      t->timer_id_ = core_->ArmTimer(t, attach_timeout);
    }
    core_->items.emplace(t->ID(), t);
  }
  return t;
}

Result<std::shared_ptr<Tunnel>> Manager::Open(int64_t port) { return OpenFor(kLocalOwner, port); }

Result<std::shared_ptr<Tunnel>> Manager::Get(std::string_view id) {
  std::lock_guard<std::mutex> hold(core_->mu);
  auto it = core_->items.find(std::string(id));
  if (it == core_->items.end()) return Fail(kUnknownTunnel);
  return it->second;
}

Result<std::shared_ptr<Tunnel>> Manager::GetFor(std::string_view id, std::string_view caller,
                                                bool local) {
  auto t = Get(id);
  if (!t) return t;
  if (!local && ((*t)->Owner() == kLocalOwner || (*t)->Owner() != caller)) {
    return Fail(kForbidden);
  }
  return t;
}

Result<> Manager::Close(std::string_view id) {
  auto t = Get(id);
  if (!t) return std::unexpected(t.error());
  return (*t)->Close();
}

Result<> Manager::CloseFor(std::string_view id, std::string_view caller, bool local) {
  auto t = GetFor(id, caller, local);
  if (!t) return std::unexpected(t.error());
  return (*t)->Close();
}

void Manager::CloseAll() {
  std::vector<std::shared_ptr<Tunnel>> all;
  {
    std::lock_guard<std::mutex> hold(core_->mu);
    for (auto& [id, t] : core_->items) all.push_back(t);
  }
  for (auto& t : all) t->Close();
}

int Manager::Count() {
  std::lock_guard<std::mutex> hold(core_->mu);
  return static_cast<int>(core_->items.size());
}

void Manager::SetDial(DialFunc dial) {
  std::lock_guard<std::mutex> hold(core_->mu);
  core_->dial = dial ? std::move(dial) : DialFunc(DialLoopback);
}

void Manager::SetAttachTimeout(std::chrono::milliseconds attach_timeout) {
  std::lock_guard<std::mutex> hold(core_->mu);
  core_->attach_timeout = attach_timeout;
}

void Manager::SetReservedPorts(std::set<int> ports) {
  std::lock_guard<std::mutex> hold(core_->mu);
  core_->reserved = std::move(ports);
}

std::unique_ptr<Manager> NewManager(int max, std::chrono::milliseconds idle,
                                    std::chrono::milliseconds attach_timeout) {
  return std::make_unique<Manager>(max, idle, attach_timeout);
}

}  // namespace orv::tunnel
