// Many subscribers on one busy run, and another client's requests meanwhile:
// `orv serve` with a fake agent that prints its lines as fast as it can, N
// WebSockets each subscribed to every session and read promptly, and one
// more WebSocket that sends ping after ping while the run's events fan out.
// Reports that client's ping latency (p50, p99, max) with 0, 1 and N
// subscribers, measured in the same run of this program, and the ratios to
// the figures with no subscriber; also the share of the events each
// subscriber received and the node's resident memory: before the
// subscribers connect, at its highest during their run, and once they have
// left (the node has closed their sockets), with the difference per
// subscriber.
//
// Everything runs on the loopback interface with a node home in a temporary
// folder (on tmpfs, /dev/shm, when there is one). Runs the orv built beside
// this program (../cmd/orv/orv), or the one named by --orv.
//
//   subscribers_bench [--orv PATH] [--lines N] [--subscribers N] [--rounds N]
//                     [--text-bytes N]
//
// --text-bytes pads the text of each line to N bytes (default: the short
// text "soak line <n>").
#include <sys/epoll.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "internal/base/codec.h"
#include "internal/base/process.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = orv::base::Base64Std(std::string(32, '\x42'));

std::string DefaultOrv() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "cmd/orv/orv").string();
}

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as a number.
long ProcStatus(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One WebSocket to the node.
class Ws {
 public:
  // rcvbuf > 0: the receive buffer, set before connecting so the window
  // never grows past it.
  explicit Ws(const std::string& addr, int rcvbuf = 0) {
    const auto colon = addr.rfind(':');
    if (rcvbuf > 0) {
      ws_.next_layer().open(tcp::v4());
      ws_.next_layer().set_option(net::socket_base::receive_buffer_size(rcvbuf));
    }
    ws_.next_layer().connect(
        tcp::endpoint(net::ip::make_address(addr.substr(0, colon)), static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set("Authorization", "Bearer " + kToken);
      req.set("Origin", "http://localhost");
    }));
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1", "/v1/ws", ec_);
  }
  bool ok() const { return !ec_; }
  void Send(const std::string& msg) {
    ws_.text(true);
    ws_.write(net::buffer(msg), ec_);
  }
  // The next message; nullopt on a read error or the end of the connection.
  std::optional<std::string> Read() {
    buf_.clear();
    beast::error_code ec;
    ws_.read(buf_, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf_.data());
  }
  // Answer of one call; notifications in between are skipped.
  json::value Call(const std::string& method, const std::string& params) {
    const int id = ++next_id_;
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
    for (;;) {
      auto msg = Read();
      if (!msg) return nullptr;
      boost::system::error_code ec;
      json::value v = json::parse(*msg, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.as_object();
      if (o.contains("id") && o.at("id") == json::value(id)) return v;
    }
  }
  json::value Result(const std::string& method, const std::string& params) {
    json::value v = Call(method, params);
    if (v.is_object() && v.as_object().contains("result")) return v.at("result");
    std::fprintf(stderr, "%s: %s\n", method.c_str(), json::serialize(v).c_str());
    return nullptr;
  }
  // Ends a blocking Read on another thread.
  void Shutdown() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }
  int fd() { return ws_.next_layer().native_handle(); }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::flat_buffer buf_;
  beast::error_code ec_;
  int next_id_ = 0;
};

std::string Str(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return "";
  auto it = o->find(key);
  return it == o->end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

class Node {
 public:
  bool Start(const std::string& orv, const fs::path& root) {
    home_ = (root / "home").string();
    project_ = (root / "shop").string();
    bin_ = (root / "bin").string();
    fs::create_directories(project_);
    fs::create_directories(bin_);
    orv::base::Environment env = orv::base::WithoutVars(orv::base::CurrentEnvironment(),
                                                        {"ORV_HOME", "LOCAL_TOKEN", "ORV_VAULT_KEY"});
    orv::base::SetVar(env, "ORV_HOME", home_);
    orv::base::SetVar(env, "ORV_VAULT_KEY", orv::base::Base64Std(std::string(32, '\x11')));
    {
      orv::base::ProcessOptions o;
      o.argv = {orv, "init"};
      o.env = env;
      auto p = orv::base::Process::Start(std::move(o));
      if (!p || (*p)->Wait() != 0) {
        std::fprintf(stderr, "orv init failed\n");
        return false;
      }
    }
    std::string cfg = Slurp(home_ + "/config.json");
    const std::string none = R"("workspaces": null)";
    const auto at = cfg.find(none);
    if (at == std::string::npos) {
      std::fprintf(stderr, "config.json without workspaces\n");
      return false;
    }
    cfg.replace(at, none.size(), R"("workspaces": [")" + project_ + "\"]");
    std::ofstream(home_ + "/config.json", std::ios::trunc) << cfg;

    const char* path = std::getenv("PATH");
    orv::base::SetVar(env, "PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    orv::base::SetVar(env, "LOCAL_TOKEN", kToken);
    orv::base::ProcessOptions o;
    o.argv = {orv, "serve", "--desktop-sidecar"};
    o.env = std::move(env);
    auto p = orv::base::Process::Start(std::move(o));
    if (!p) return false;
    proc_ = std::move(*p);
    std::string line;
    const auto deadline = Clock::now() + 20s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      char buf[512];
      const ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string key = R"({"addr":")";
    if (line.rfind(key, 0) != 0) {
      std::fprintf(stderr, "no handshake: %s\n", line.c_str());
      return false;
    }
    addr_ = line.substr(key.size(), line.find('"', key.size()) - key.size());
    // The node's output is drained while it runs, so it never blocks on a
    // full pipe.
    drain_ = std::thread([out = proc_->stdout_fd(), err = proc_->stderr_fd()] {
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      int open = 2;
      while (open > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (auto& f : fds) {
          if (f.fd < 0 || f.revents == 0) continue;
          char buf[4096];
          if (::read(f.fd, buf, sizeof buf) <= 0) {
            f.fd = -1;
            --open;
          }
        }
      }
    });
    control_ = std::make_unique<Ws>(addr_);
    return control_->ok();
  }

  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    if (!proc_->WaitFor(30s)) proc_->Signal(SIGKILL);
    proc_->Wait();
    if (drain_.joinable()) drain_.join();
  }

  // The fake agent prints `lines` small assistant lines as fast as it can.
  void WriteAgent(long lines, long text_bytes) {
    const std::string p = bin_ + "/claude";
    const std::string pad(static_cast<std::size_t>(std::max(0L, text_bytes - 16)), 'x');
    std::ofstream(p, std::ios::trunc)
        << "#!/bin/sh\nexec awk 'BEGIN { for (i = 1; i <= " << lines
        << "; i++) printf \"{\\\"type\\\":\\\"assistant\\\",\\\"message\\\":{\\\"content\\\":[{\\\"type\\\":"
           "\\\"text\\\",\\\"text\\\":\\\"soak line %d"
        << pad << "\\\"}]}}\\n\", i }'\n";
    ::chmod(p.c_str(), 0755);
  }

  // Starts a run; its session id.
  std::string Dispatch(const std::string& prompt) {
    json::value d = control_->Result("bot.dispatch", R"({"prompt":")" + prompt + R"("})");
    return d.is_object() ? Str(d.at("session"), "id") : "";
  }
  bool Running(const std::string& sid) {
    json::value s = control_->Result("session.get", R"({"id":")" + sid + R"("})");
    return s.is_object() && s.at("running") == json::value(true);
  }
  void WaitDone(const std::string& sid, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Running(sid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  // The sequence number of a session's newest event (the store keeps the
  // newest 500 of each session; sequence numbers count every event stored).
  int64_t LastSeq(const std::string& sid) {
    int64_t after = 0;
    for (;;) {
      json::value page = control_->Result(
          "session.events", R"({"session_id":")" + sid + R"(","after_seq":)" + std::to_string(after) + R"(,"limit":2000})");
      if (!page.is_array() || page.as_array().empty()) break;
      after = page.as_array().back().at("seq").as_int64();
    }
    return after;
  }
  // Events stored by the run of a session, the only run since `before`.
  int64_t last_seq = 0;  // newest sequence number after the last timed run

  // Descriptors the node holds open.
  long OpenFds() const {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  int pid() const { return proc_->pid(); }
  const std::string& addr() const { return addr_; }
  long Threads() const { return ProcStatus(pid(), "Threads"); }
  long RssKiB() const { return ProcStatus(pid(), "VmRSS"); }

 private:
  std::string home_, project_, bin_, addr_;
  std::unique_ptr<orv::base::Process> proc_;
  std::unique_ptr<Ws> control_;
  std::thread drain_;
};


// Reads and drops everything that arrives on the subscribers' sockets (the
// WebSocket handshakes and subscriptions are done before), counting bytes.
class Drain {
 public:
  Drain() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    ::close(ep_);
  }
  void Add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  long long Bytes() const { return bytes_.load(); }

 private:
  void Loop() {
    std::vector<epoll_event> evs(256);
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 50);
      for (int i = 0; i < n; ++i) {
        const ssize_t got = ::recv(evs[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) {
          bytes_ += got;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, evs[i].data.fd, nullptr);
        }
      }
    }
  }
  int ep_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> bytes_{0};
  std::thread thread_;
};

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t count = 0;
};

Latency Summarise(std::vector<double> ms) {
  Latency l;
  l.count = ms.size();
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  l.max = ms.back();
  return l;
}

struct Round {
  Latency ping;
  double seconds = 0;       // from the dispatch until the subscribers' bytes stopped
  long long bytes = 0;      // received by all subscribers together
  long rss_kib = 0;         // the node's, at the end of the round
  long rss_peak_kib = 0;    // the node's highest seen during the round
  long rss_before_kib = 0;  // before the subscribers connected
  long rss_left_kib = 0;    // once the subscribers had left
  bool closed_any = false;  // a subscriber was ended by the node
};

// One round: the run of `lines` lines while `pinger` pings; the
// subscribers' sockets are drained by `drain`.
Round RunRound(Node& node, Ws& pinger, const Drain* drain, long lines, long text_bytes, const std::string& prompt) {
  node.WriteAgent(lines, text_bytes);
  std::atomic<bool> stop{false};
  std::vector<double> ms;
  std::atomic<long> peak{node.RssKiB()};
  std::thread sampler([&] {
    while (!stop) {
      const long now = node.RssKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::thread t([&] {
    int id = 0;
    while (!stop) {
      const auto t0 = Clock::now();
      json::value v = pinger.Call("ping", "{}");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!v.is_object()) break;
      ++id;
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto t0 = Clock::now();
  const long long before = drain ? drain->Bytes() : 0;
  const std::string sid = node.Dispatch(prompt);
  node.WaitDone(sid, 300s);
  // The fan-out may go on after the run: wait until the subscribers' bytes
  // stop growing for half a second.
  long long last = drain ? drain->Bytes() : 0;
  auto still = Clock::now();
  while (drain && Clock::now() - still < 500ms && Clock::now() - t0 < 300s) {
    std::this_thread::sleep_for(20ms);
    if (const long long now = drain->Bytes(); now != last) {
      last = now;
      still = Clock::now();
    }
  }
  Round r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  t.join();
  sampler.join();
  r.ping = Summarise(std::move(ms));
  r.bytes = (drain ? drain->Bytes() : 0) - before;
  r.rss_kib = node.RssKiB();
  r.rss_peak_kib = std::max(peak.load(), r.rss_kib);
  return r;
}

// The node's resident memory once it has closed the sockets of subscribers
// that left: its descriptors back at `fds` (or 30 s gone), then memory
// steady for half a second (or 10 s gone).
long RssAfterLeave(const Node& node, long fds) {
  const auto deadline = Clock::now() + 30s;
  while (node.OpenFds() > fds && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  long last = node.RssKiB();
  auto still = Clock::now();
  const auto settle = Clock::now() + 10s;
  while (Clock::now() - still < 500ms && Clock::now() < settle) {
    std::this_thread::sleep_for(50ms);
    if (const long now = node.RssKiB(); now != last) {
      last = now;
      still = Clock::now();
    }
  }
  return last;
}

void Print(const char* what, const Round& r, const Round& ref) {
  std::printf("%-26s ping p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  (%5zu pings)  p99 ratio %7.2f  "
              "fan-out %6.2f s  %8.1f MB to subscribers  node RSS %6.1f MiB\n",
              what, r.ping.p50, r.ping.p99, r.ping.max, r.ping.count, ref.ping.p99 > 0 ? r.ping.p99 / ref.ping.p99 : 0.0,
              r.seconds, static_cast<double>(r.bytes) / 1e6, static_cast<double>(r.rss_kib) / 1024.0);
}

// The node's memory around the round with many subscribers.
void PrintMemory(const Round& r, long subscribers) {
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  const auto per = [subscribers](long kib) {
    return subscribers > 0 ? static_cast<double>(kib) / static_cast<double>(subscribers) : 0.0;
  };
  std::printf("  node RSS before %.1f MiB, highest during %.1f MiB (+%.1f KiB per subscriber), "
              "after they left %.1f MiB (+%.1f KiB per subscriber)\n",
              mib(r.rss_before_kib), mib(r.rss_peak_kib), per(r.rss_peak_kib - r.rss_before_kib), mib(r.rss_left_kib),
              per(r.rss_left_kib - r.rss_before_kib));
}

long Arg(int argc, char** argv, std::string_view name, long def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atol(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  std::string orv = DefaultOrv();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--orv") orv = argv[i + 1];
  }
  const long lines = Arg(argc, argv, "--lines", 2000);
  const long subscribers = Arg(argc, argv, "--subscribers", 2000);
  const long rounds = Arg(argc, argv, "--rounds", 3);
  const long text_bytes = Arg(argc, argv, "--text-bytes", 0);
  // Two sockets per subscriber on this side and the node's.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < static_cast<rlim_t>(subscribers) + 256) {
    std::fprintf(stderr, "subscribers_bench: %ld subscribers need more descriptors than the limit %lu\n", subscribers,
                 static_cast<unsigned long>(nofile.rlim_cur));
    return 1;
  }
  std::error_code shm_ec;
  const fs::path base = ::access("/dev/shm", W_OK) == 0 && fs::is_directory("/dev/shm", shm_ec)
                            ? fs::path("/dev/shm")
                            : fs::temp_directory_path();
  std::string tmpl = (base / "orv-subscribers-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  Node node;
  if (!node.Start(orv, root)) return 1;
  Ws pinger(node.addr());
  if (!pinger.ok()) return 1;

  std::vector<Round> none, one, many;
  for (long r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "subscribers_bench: round %ld: no subscriber\n", r + 1);
    none.push_back(RunRound(node, pinger, nullptr, lines, text_bytes, "no subscriber"));

    std::fprintf(stderr, "subscribers_bench: round %ld: 1 subscriber\n", r + 1);
    {
      Drain drain;
      Ws sub(node.addr());
      if (!sub.ok() || !sub.Result("session.subscribe", "{}").is_object()) return 1;
      drain.Add(sub.fd());
      one.push_back(RunRound(node, pinger, &drain, lines, text_bytes, "one subscriber"));
    }

    std::fprintf(stderr, "subscribers_bench: round %ld: %ld subscribers\n", r + 1, subscribers);
    {
      const long fds = node.OpenFds();
      const long rss_before = node.RssKiB();
      Drain drain;
      std::vector<std::unique_ptr<Ws>> subs;
      for (long i = 0; i < subscribers; ++i) {
        auto ws = std::make_unique<Ws>(node.addr());
        if (!ws->ok() || !ws->Result("session.subscribe", "{}").is_object()) {
          std::fprintf(stderr, "subscribers_bench: subscriber %ld failed\n", i);
          return 1;
        }
        drain.Add(ws->fd());
        subs.push_back(std::move(ws));
      }
      many.push_back(RunRound(node, pinger, &drain, lines, text_bytes, "many subscribers"));
      many.back().rss_before_kib = rss_before;
      for (auto& ws : subs) ws->Shutdown();
      many.back().rss_left_kib = RssAfterLeave(node, fds);
    }
  }
  node.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("subscribers_bench: one run of %ld lines per round; another client pings over its own WebSocket\n",
              lines);
  for (long r = 0; r < rounds; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    std::printf("round %ld\n", r + 1);
    Print("  no subscriber", none[i], none[i]);
    Print("  1 subscriber", one[i], none[i]);
    const std::string label = "  " + std::to_string(subscribers) + " subscribers";
    Print(label.c_str(), many[i], none[i]);
    std::printf("  events per subscriber (of %ld lines): about %.0f%%\n", lines,
                one[i].bytes > 0 ? 100.0 * static_cast<double>(many[i].bytes) /
                                       (static_cast<double>(one[i].bytes) * static_cast<double>(subscribers))
                                 : 0.0);
    PrintMemory(many[i], subscribers);
  }
  return 0;
}
