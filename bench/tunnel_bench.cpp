// Port-tunnel throughput against a direct loopback connection, in the same
// run: a local service streams bytes to a client, once directly and once
// through a tunnel (TCP -> node -> WebSocket). Also a small-message round
// trip both ways. Counters: MB/s of each path and their ratio.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/tunnel/beast_stream.h"
#include "internal/tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using orv::tunnel::Manager;

// 67,108,864 bytes. Sender and receivers share this constant: the service sends exactly this much,
// and the download functions treat another total as an error.
constexpr std::size_t kDownload = 64 << 20;

// Opens a listening socket on a port chosen by the kernel, so parallel runs do not collide, and
// reports that port through the pointer. The caller owns the returned descriptor.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // sin_port was left at 0 for the bind; getsockname overwrites the address with the port actually
  // assigned, which must happen before it is read below.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 64);
  *port = ntohs(a.sin_port);
  return fd;
}

// A local service: in download mode each connection gets kDownload bytes and
// is closed; in echo mode it echoes until the peer leaves.
class Service {
 public:
  explicit Service(bool echo) : echo_(echo) {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (true) {
        // Blocks until a client arrives; the error return after the destructor shuts the listener
        // down is what ends this thread.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // One thread per connection, so a client that stays connected does not hold up the next
        // accept.
        std::thread([this, c] { echo_ ? Echo(c) : Send(c); }).detach();
      }
    });
  }
  ~Service() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Relies on the shutdown above: on Linux it wakes a blocked accept4 with an error, without
    // which this join would wait forever. Only the accept thread is joined; the connection threads
    // are detached.
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static void Send(int c) {
    std::vector<char> buf(256 << 10, 'x');
    std::size_t left = kDownload;
    while (left > 0) {
      // The min trims the last piece so that exactly kDownload bytes go out. MSG_NOSIGNAL turns a
      // vanished client into an error return instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(c, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    // After the write side is shut, reads until the client closes too. Closing with unread input
    // could reset the connection and cost the client data still in flight.
    char sink[64];
    while (::read(c, sink, sizeof sink) > 0) {
    }
    ::close(c);
  }
  static void Echo(int c) {
    char buf[64 << 10];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(c);
  }
  bool echo_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The node side: a tunnel manager and a WebSocket attach endpoint on one
// I/O thread, as the interface server runs it.
class Node {
 public:
  // Binds to port 0 and reads the assigned port back, then queues the first accept before the I/O
  // thread starts to run the context.
  Node() : acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The order matters. The tunnels close first, then the guard goes so that run() may return once
  // no work is left. The acceptor is closed on the I/O thread, as it is not safe to use from two
  // threads at once; its pending accept then completes with an error and is not renewed. Only
  // after that can the join finish.
  ~Node() {
    manager_.CloseAll();
    guard_.reset();
    asio::post(ioc_, [this] { acceptor_.close(); });
    thread_.join();
  }
  Manager& manager() { return manager_; }
  int port() const { return port_; }
  // CPU seconds used so far by the node's I/O thread (all tunnel copying).
  double CpuSeconds() {
    // Reads the CPU clock of that one thread, not of the process, so the client and service
    // threads are left out. Callers use the difference of two readings; a failed lookup gives 0.
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // Names the tunnel that the next WebSocket client will be joined to. It must be called before
  // that client connects, and as there is one slot, a second call replaces the first.
  void Expect(std::string id) {
    std::lock_guard<std::mutex> hold(mu_);
    id_ = std::move(id);
  }

 private:
  // Starts one asynchronous accept whose handler starts the next, so the chain lasts until an
  // accept fails, as it does when the acceptor is closed. Each socket gets its own strand.
  void Accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      auto ws = std::make_shared<orv::tunnel::PlainWebSocket>(std::move(s));
      // The handler holds a copy of the shared pointer, which keeps the WebSocket alive until the
      // handshake has completed.
      ws->async_accept([this, ws](boost::system::error_code aec) {
        if (aec) return;
        std::string id;
        {
          // The id is written by the benchmark thread and read here on the I/O thread. The inner
          // scope releases the lock before any tunnel work.
          std::lock_guard<std::mutex> hold(mu_);
          id = id_;
        }
        auto t = manager_.GetFor(id, "local", true);
        // Moves the socket out of ws, so from here both the refusal and the serving path must go
        // through stream.
        auto stream = orv::tunnel::WrapWebSocket(std::move(*ws));
        // The attach has to be claimed before serving starts; an unknown id or a refused claim
        // closes the stream instead.
        if (!t || !(*t)->TryAttach()) return stream->Close();
        (*t)->ServeAttachedAsync(stream);
      });
      Accept();
    });
  }
  // Declared first and so destroyed last, after the I/O context and any handlers still stored in
  // it.
  Manager manager_;
  asio::io_context ioc_;
  // Keeps run() from returning while no operation is pending; it is built from ioc_ and so must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string id_;
};

// Returns a blocking socket that the caller must close. Nagle's delay is switched off so that
// small messages leave at once.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Seconds to download kDownload bytes directly.
double DirectDownload(int port) {
  // The clock starts before connecting, so set-up counts here just as it does in TunnelDownload.
  auto start = Clock::now();
  int fd = ConnectLoopback(port);
  std::vector<char> buf(64 << 10);
  std::size_t got = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) got += static_cast<std::size_t>(n);
  ::close(fd);
  // A connection that fails or ends early leaves got short, and throwing keeps a cut-off transfer
  // from passing as a fast one.
  if (got != kDownload) throw std::runtime_error("short direct download");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Opens a tunnel to the service port and connects a WebSocket client to it. Expect has to come
// before the connect, because the node looks the id up as soon as the handshake is done. Failures
// throw.
websocket::stream<beast::tcp_stream> Attach(asio::io_context& ioc, Node& node, int service_port) {
  auto t = node.manager().Open(service_port);
  if (!t) throw std::runtime_error(t.error().message());
  node.Expect((*t)->ID());
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(node.port())));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/v1/tunnel/" + (*t)->ID());
  // Sends each message as one frame instead of splitting it at the write buffer's size.
  ws.auto_fragment(false);
  return ws;
}

// Seconds to download kDownload bytes through a fresh tunnel (opening and
// attaching included).
double TunnelDownload(Node& node, int port) {
  auto start = Clock::now();
  asio::io_context ioc;
  auto ws = Attach(ioc, node, port);
  beast::flat_buffer buf;
  std::size_t got = 0;
  boost::system::error_code ec;
  // Stops on the byte count, not on a close from the node. Each read delivers one whole message,
  // and consuming its n bytes leaves the buffer empty for the next.
  while (got < kDownload) {
    std::size_t n = ws.read(buf, ec);
    if (ec) break;
    got += n;
    buf.consume(n);
  }
  if (got != kDownload) throw std::runtime_error("short tunnel download");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DownloadDirect(benchmark::State& state) {
  Service svc(false);
  for (auto _ : state) state.SetIterationTime(DirectDownload(svc.port()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
}
BENCHMARK(BM_DownloadDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_DownloadTunnel(benchmark::State& state) {
  Service svc(false);
  Node node;
  // Baseline taken after the node is built, so that the counter reports only the growth during the
  // downloads, averaged per iteration.
  const double cpu0 = node.CpuSeconds();
  for (auto _ : state) state.SetIterationTime(TunnelDownload(node, svc.port()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
  // Node CPU per 64 MiB moved.
  state.counters["node_cpu_ms"] = (node.CpuSeconds() - cpu0) * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DownloadTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// Both paths alternately in every iteration, so both see the same machine
// load; the ratio is tunnel throughput over direct throughput.
void BM_DownloadTunnelVsDirect(benchmark::State& state) {
  Service svc(false);
  Node node;
  double direct = 0;
  double tunnel = 0;
  for (auto _ : state) {
    double d = DirectDownload(svc.port());
    double t = TunnelDownload(node, svc.port());
    direct += d;
    tunnel += t;
    state.SetIterationTime(d + t);
  }
  // Decimal megabytes: each iteration moves about 67.1 MB over each path.
  const double mb = static_cast<double>(state.iterations() * kDownload) / 1e6;
  state.counters["direct_MBps"] = mb / direct;
  state.counters["tunnel_MBps"] = mb / tunnel;
  // Throughput is bytes over time and both paths move the same bytes, so the times divide the
  // other way round: 0.05 s direct and 0.10 s tunnelled give 0.5.
  state.counters["ratio"] = direct / tunnel;
}
BENCHMARK(BM_DownloadTunnelVsDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4);

// Reference point for the ratio: the plainest possible relay (one thread per
// connection, blocking 32 KiB reads and writes, no framing). A tunnel can at
// best approach this, since every byte crosses loopback twice.
class PlainRelay {
 public:
  explicit PlainRelay(int upstream) : upstream_(upstream) {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Copies from upstream to client only, which is enough for downloads; a request sent by
        // the client would not be forwarded.
        std::thread([this, c] {
          int u = ConnectLoopback(upstream_);
          // Uses the tunnel's own read size, so the two ratios differ by the tunnel's work and not
          // by buffer size.
          std::vector<char> buf(orv::tunnel::kTCPReadBuffer);
          ssize_t n;
          while ((n = ::read(u, buf.data(), buf.size())) > 0) {
            ssize_t off = 0;
            while (off < n) {
              ssize_t w = ::send(c, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          ::close(u);
          ::close(c);
        }).detach();
      }
    });
  }
  ~PlainRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int upstream_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void BM_DownloadPlainRelayVsDirect(benchmark::State& state) {
  Service svc(false);
  // Declared after the service and so destroyed before it, which stops new relay connections while
  // the upstream still exists.
  PlainRelay relay(svc.port());
  double direct = 0;
  double relayed = 0;
  for (auto _ : state) {
    double d = DirectDownload(svc.port());
    // The direct client works unchanged, as it reads to end of stream: the service shuts its write
    // side, the relay's read returns 0, and the relay closes both sockets.
    double r = DirectDownload(relay.port());
    direct += d;
    relayed += r;
    state.SetIterationTime(d + r);
  }
  const double mb = static_cast<double>(state.iterations() * kDownload) / 1e6;
  state.counters["direct_MBps"] = mb / direct;
  state.counters["relay_MBps"] = mb / relayed;
  state.counters["ratio"] = direct / relayed;
}
BENCHMARK(BM_DownloadPlainRelayVsDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4);

// 64-byte request, 64-byte answer from an echo service.
void BM_RoundTripDirect(benchmark::State& state) {
  Service svc(true);
  // One connection serves all rounds, so connecting is not part of the round-trip time.
  int fd = ConnectLoopback(svc.port());
  char msg[64] = {};
  char back[64];
  for (auto _ : state) {
    ::send(fd, msg, sizeof msg, MSG_NOSIGNAL);
    std::size_t got = 0;
    // TCP keeps no message boundaries, so the 64-byte answer may arrive in pieces and is collected
    // until complete.
    while (got < sizeof back) {
      ssize_t n = ::read(fd, back + got, sizeof back - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}
BENCHMARK(BM_RoundTripDirect)->Unit(benchmark::kMicrosecond);

void BM_RoundTripTunnel(benchmark::State& state) {
  Service svc(true);
  Node node;
  asio::io_context ioc;
  auto ws = Attach(ioc, node, svc.port());
  // Text frames must hold valid UTF-8; binary ones may carry arbitrary bytes.
  ws.binary(true);
  std::string msg(64, 'm');
  beast::flat_buffer buf;
  for (auto _ : state) {
    ws.write(asio::buffer(msg));
    std::size_t got = 0;
    // The echo may come back split over several messages, so payload bytes are counted instead of
    // messages. This form of read throws on failure, which ends the loop.
    while (got < msg.size()) {
      got += ws.read(buf);
      buf.consume(buf.size());
    }
  }
}
BENCHMARK(BM_RoundTripTunnel)->Unit(benchmark::kMicrosecond);

}  // namespace
