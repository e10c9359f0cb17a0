/*
 * Runs loopback echo servers on Boost.Beast coroutines and drives them with blocking clients, one
 * thread per connection in the closed loops. One Server class covers both protocols: its accept
 * loop hands a new socket to a WebSocket or an HTTP session, chosen by a flag at construction. The
 * closed-loop drivers connect first, hold their threads at a shared ready/go gate, collect
 * latencies per thread and merge them under a mutex. Rates and percentiles are computed after the
 * threads are joined.
 */
#include "bench/refserver.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace orv::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The clients read the answers a block at a time (a flat buffer left empty
// reads 512 bytes at a time, which would measure the client).
constexpr std::size_t kReadBlock = 64 << 10;

class Server : public RefServer {
 public:
  // Port 0 lets the system pick a free port. This acceptor constructor also binds and listens, so
  // port() is valid and clients can connect as soon as the object exists.
  Server(int threads, bool ws)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), ws_(ws) {
    // Spawned before the threads start: run() returns at once on a context without work, and the
    // pending accept is what keeps the threads in it.
    net::co_spawn(ioc_, Accept(), net::detached);
    for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // stop() makes run() return without waiting for open sessions. The joins must finish before the
  // members go, since the threads still use ioc_; coroutines left suspended are destroyed with the
  // context.
  ~Server() override {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const override { return acceptor_.local_endpoint().port(); }

 private:
  net::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      // Each accepted socket gets its own strand, so a session never runs on two threads at once
      // although several of them share ioc_.
      tcp::socket s = co_await acceptor_.async_accept(net::make_strand(ioc_),
                                                      net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      s.set_option(tcp::no_delay(true), ec);
      // Taken before the socket is moved: the order in which co_spawn's arguments are evaluated is
      // unspecified, so asking s for it inside the call could hit a moved-from socket.
      auto ex = s.get_executor();
      if (ws_) {
        net::co_spawn(ex, WsSession(std::move(s)), net::detached);
      } else {
        net::co_spawn(ex, HttpSession(std::move(s)), net::detached);
      }
    }
  }

  // Takes the socket by value, so the coroutine frame owns it and the connection closes when the
  // session returns.
  static net::awaitable<void> WsSession(tcp::socket s) {
    websocket::stream<beast::tcp_stream> ws(std::move(s));
    boost::system::error_code ec;
    co_await ws.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      co_await ws.async_read(buf, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      // Copies the frame type of the message just read, so it has to stand between the read and
      // the write.
      ws.text(ws.got_text());
      co_await ws.async_write(buf.data(), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      // async_read appends to the buffer; without this the next echo would carry the earlier
      // messages too.
      buf.consume(buf.size());
    }
  }

  static net::awaitable<void> HttpSession(tcp::socket s) {
    beast::tcp_stream stream(std::move(s));
    // Outlives the single request because a read may already take in bytes of the next one, which
    // the next pass then parses.
    beast::flat_buffer buf;
    buf.reserve(kReadBlock);
    boost::system::error_code ec;
    for (;;) {
      // A parser serves one message only, hence a new one per request.
      http::request_parser<http::string_body> parser;
      // 64 MiB, above Beast's 1 MiB default for requests. A larger body fails the read and ends
      // the session without a response.
      parser.body_limit(64u << 20);
      co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      auto& req = parser.get();
      std::string out;
      // One byte over the body covers a last line without a line feed: "a\nb" (3 bytes) becomes
      // "a\nb\n" (4). Blank lines are dropped, which only shortens the answer.
      out.reserve(req.body().size() + 1);
      std::string_view body = req.body();
      while (!body.empty()) {
        std::size_t nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        if (!line.empty()) {
          out.append(line);
          out += '\n';
        }
        if (nl == std::string_view::npos) break;
        body.remove_prefix(nl + 1);
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/x-ndjson");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(out);
      // Sets Content-Length from the body, so it must follow the assignment above.
      res.prepare_payload();
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  bool ws_;
  std::vector<std::thread> threads_;
};

// Picks the sample at the rounded-down rank q * (n - 1), without interpolation: for 100 samples
// and q = 0.99 that is 98.01, so index 98 in sorted order. q must lie in 0..1. nth_element
// reorders the caller's vector, which does not disturb a second call.
double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

std::unique_ptr<RefServer> StartWsEcho(int threads) { return std::make_unique<Server>(threads, true); }

std::unique_ptr<RefServer> StartNdjsonEcho(int threads) {
  return std::make_unique<Server>(threads, false);
}

LoadResult WsClosedLoop(uint16_t port, const std::string& target, const std::string& message,
                        int connections, std::chrono::milliseconds duration, const Headers& headers) {
  std::mutex mu;
  std::vector<double> lat;
  LoadResult out;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      bool failed = false;
      try {
        net::io_context ioc;
        tcp::socket sock(ioc);
        sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        sock.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(sock));
        // The decorator runs while handshake() builds the upgrade request, so it has to be
        // installed first. set() replaces a field of the same name, so the last of duplicate
        // headers wins.
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
        ws.text(true);
        beast::flat_buffer buf;
        ++ready;
        while (!go.load()) std::this_thread::yield();
        // Read after the gate, so connection setup does not eat into the duration. A round trip
        // begun before the deadline is still finished and counted.
        const auto until = Clock::now() + duration;
        mine.reserve(1 << 16);
        for (auto t0 = Clock::now(); t0 < until; t0 = Clock::now()) {
          ws.write(net::buffer(message));
          ws.read(buf);
          buf.consume(buf.size());
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        boost::system::error_code ec;
        // The error_code overload does not throw, so a failed close is not counted as a failed
        // connection.
        ws.close(websocket::close_code::normal, ec);
      } catch (const std::exception&) {
        failed = true;
        // A thread that fails before the gate must still report in, or the main thread would wait
        // forever.
        ++ready;
      }
      // Taken once per thread, after its loop, so the lock costs no measured round trip. Samples
      // gathered before a failure are kept.
      std::lock_guard lk(mu);
      if (failed) ++out.errors;
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  // Measured up to the last join, so it includes the overrun past the deadline and the closing
  // handshakes; the rate uses this rather than the nominal duration.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  out.count = lat.size();
  out.per_sec = static_cast<double>(lat.size()) / secs;
  out.p50_us = Percentile(lat, 0.50);
  out.p99_us = Percentile(lat, 0.99);
  return out;
}

PostResult NdjsonPost(uint16_t port, const std::string& target, const std::string& body,
                      const Headers& headers) {
  PostResult out;
  try {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/x-ndjson");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    // Started after the connect and after the request is built, so neither counts in seconds.
    const auto start = Clock::now();
    http::write(stream, req);
    beast::flat_buffer buf;
    buf.reserve(kReadBlock);  // reads of a block at a time, as curl reads
    http::response_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    http::read(stream, buf, parser);
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string& b = parser.get().body();
    // Counts line feeds, so an unterminated last line would not be included: "a\nb" gives 1.
    out.lines = static_cast<uint64_t>(std::count(b.begin(), b.end(), '\n'));
    // Reflects the status alone; a caller that expects a certain number of lines has to compare
    // lines itself.
    out.ok = parser.get().result() == http::status::ok;
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception&) {
    out.ok = false;
  }
  return out;
}

// Uses the same gate and merging as WsClosedLoop, with an HTTP POST and its full answer as the
// round trip.
LoadResult NdjsonClosedLoop(uint16_t port, const std::string& target, const std::string& body,
                            int connections, std::chrono::milliseconds duration, const Headers& headers) {
  std::mutex mu;
  std::vector<double> lat;
  LoadResult out;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      bool failed = false;
      try {
        net::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        stream.socket().set_option(tcp::no_delay(true));
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::content_type, "application/x-ndjson");
        for (const auto& [k, v] : headers) req.set(k, v);
        req.keep_alive(true);
        // The request is built once, before the gate, and sent again unchanged on each pass, so
        // its construction stays out of the latencies.
        req.body() = body;
        req.prepare_payload();
        beast::flat_buffer buf;
        buf.reserve(kReadBlock);
        ++ready;
        while (!go.load()) std::this_thread::yield();
        const auto until = Clock::now() + duration;
        mine.reserve(1 << 16);
        for (auto t0 = Clock::now(); t0 < until; t0 = Clock::now()) {
          http::write(stream, req);
          http::response_parser<http::string_body> parser;
          parser.body_limit(256u << 20);
          http::read(stream, buf, parser);
          // Thrown before the sample is stored: a non-200 answer adds no latency, ends this
          // connection's loop and counts as one error.
          if (parser.get().result() != http::status::ok) throw std::runtime_error("status");
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      } catch (const std::exception&) {
        failed = true;
        ++ready;
      }
      std::lock_guard lk(mu);
      if (failed) ++out.errors;
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  out.count = lat.size();
  out.per_sec = static_cast<double>(lat.size()) / secs;
  out.p50_us = Percentile(lat, 0.50);
  out.p99_us = Percentile(lat, 0.99);
  return out;
}

}  // namespace orv::bench
