// Soak of the event path of `orv serve`: a fake agent prints small stream
// lines as fast as it can, and WebSocket clients follow the events.
//
//   1. One run with no subscribers, then one with 64 subscribers to all
//      sessions, one per WebSocket (56 read promptly, 8 never read): stored
//      events per second, the share of the events each prompt reader
//      received, whether the 8 were closed by the write deadline, node
//      threads and resident memory.
//   2. 4 WebSockets x 64 subscriptions (every one read) and 2 agent runs at
//      once: the most node threads seen.
//   3. Memory across many short runs and a few long ones (per run or per
//      event growth).
//
// Everything runs on the loopback interface with a node home in a temporary
// folder (on tmpfs, /dev/shm, when there is one), and ends within a bounded
// time. Runs the orv built beside this
// program (../cmd/orv/orv), or the one named by --orv.
//
//   event_soak [--orv PATH] [--lines N] [--short-runs N] [--long-runs N]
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

// A reader that counts session.event notifications until told to stop.
struct Reader {
  std::unique_ptr<Ws> ws;
  std::atomic<long> events{0};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      const std::string_view mark = R"("method":"session.event")";
      while (auto msg = ws->Read()) {
        if (msg->find(mark) != std::string::npos) events.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  void Stop() {
    ws->Shutdown();
    if (thread.joinable()) thread.join();
  }
};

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
  void WriteAgent(long lines) {
    const std::string p = bin_ + "/claude";
    std::ofstream(p, std::ios::trunc)
        << "#!/bin/sh\nexec awk 'BEGIN { for (i = 1; i <= " << lines
        << "; i++) printf \"{\\\"type\\\":\\\"assistant\\\",\\\"message\\\":{\\\"content\\\":[{\\\"type\\\":"
           "\\\"text\\\",\\\"text\\\":\\\"soak line %d\\\"}]}}\\n\", i }'\n";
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

// Samples the node's thread count until stopped; the most seen.
class ThreadSampler {
 public:
  explicit ThreadSampler(const Node& node)
      : t_([this, &node] {
          while (!stop_) {
            max_ = std::max(max_.load(), node.Threads());
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  long Stop() {
    stop_ = true;
    t_.join();
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{0};
  std::thread t_;
};

struct RunFigures {
  long stored = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(stored) / seconds : 0; }
};

RunFigures TimedRun(Node& node, long lines, const std::string& prompt) {
  node.WriteAgent(lines);
  const auto t0 = Clock::now();
  const std::string sid = node.Dispatch(prompt);
  if (sid.empty()) return {};
  node.WaitDone(sid, 600s);
  RunFigures f;
  std::fprintf(stderr, "event_soak:   run of %ld lines done\n", lines);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t before = node.last_seq;
  node.last_seq = node.LastSeq(sid);
  f.stored = static_cast<long>(node.last_seq - before);
  return f;
}

bool Subscribe(Ws& ws) {
  json::value r = ws.Result("session.subscribe", "{}");
  return r.is_object();
}

// Whether the node has ended the connection: the bytes still buffered are
// read (raw) until the end of the stream, a reset, or 3 s of silence.
bool ClosedByNode(Ws& ws) {
  const int fd = ws.fd();
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

void Progress(const char* what) {
  std::fprintf(stderr, "event_soak: %s\n", what);
  std::fflush(stderr);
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
  const long lines = Arg(argc, argv, "--lines", 100000);
  const long short_runs = Arg(argc, argv, "--short-runs", 60);
  const long long_runs = Arg(argc, argv, "--long-runs", 3);
  // The node home on tmpfs when there is one, so the store measures the
  // node rather than the disk's fsyncs.
  std::error_code shm_ec;
  const fs::path base = ::access("/dev/shm", W_OK) == 0 && fs::is_directory("/dev/shm", shm_ec)
                            ? fs::path("/dev/shm")
                            : fs::temp_directory_path();
  std::string tmpl = (base / "orv-event-soak-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  Node node;
  if (!node.Start(orv, root)) return 1;
  const long idle_threads = node.Threads();

  // 1a. No subscribers.
  Progress("run without subscribers");
  ThreadSampler s0(node);
  RunFigures bare = TimedRun(node, lines, "soak without subscribers");
  const long threads_bare = s0.Stop();
  const long rss_first = node.RssKiB();

  // 1b. 64 subscribers, one per WebSocket: 56 prompt, 8 that never read.
  Progress("run with 64 subscribers");
  std::vector<std::unique_ptr<Reader>> prompt;
  std::vector<std::unique_ptr<Ws>> stalled;
  for (int i = 0; i < 56; ++i) {
    auto r = std::make_unique<Reader>();
    r->ws = std::make_unique<Ws>(node.addr());
    if (!r->ws->ok() || !Subscribe(*r->ws)) return 1;
    prompt.push_back(std::move(r));
  }
  for (int i = 0; i < 8; ++i) {
    // A small receive window: the node's socket backs up early.
    auto w = std::make_unique<Ws>(node.addr(), 4096);
    if (!w->ok() || !Subscribe(*w)) return 1;
    stalled.push_back(std::move(w));
  }
  const auto subscribed_at = Clock::now();
  for (auto& r : prompt) r->Start();
  ThreadSampler s1(node);
  RunFigures busy = TimedRun(node, lines, "soak with 64 subscribers");
  const long threads_busy = s1.Stop();
  const long rss_busy = node.RssKiB();
  // The last notifications: until no reader gets more for a second (at
  // most 60 s), so a backlog still on its way counts as received.
  const auto drain_until = Clock::now() + 60s;
  for (long last = -1, now = 0; now != last && Clock::now() < drain_until;) {
    last = now;
    std::this_thread::sleep_for(1s);
    now = 0;
    for (auto& r : prompt) now += r->events.load();
  }
  long least = busy.stored, most = 0;
  for (auto& r : prompt) {
    r->Stop();
    least = std::min(least, r->events.load());
    most = std::max(most, r->events.load());
  }
  // The node's write deadline (10 s) closes the stalled ones.
  std::this_thread::sleep_until(subscribed_at + 15s);
  int closed = 0;
  for (auto& w : stalled) closed += ClosedByNode(*w) ? 1 : 0;
  prompt.clear();
  stalled.clear();

  // 2. 4 WebSockets x 64 subscriptions, all read, and 2 runs at once.
  Progress("4 WebSockets x 64 subscriptions, 2 runs");
  std::vector<std::unique_ptr<Reader>> four;
  for (int i = 0; i < 4; ++i) {
    auto r = std::make_unique<Reader>();
    r->ws = std::make_unique<Ws>(node.addr());
    for (int k = 0; k < 64; ++k) {
      if (!Subscribe(*r->ws)) return 1;
    }
    four.push_back(std::move(r));
  }
  for (auto& r : four) r->Start();
  ThreadSampler s2(node);
  node.WriteAgent(std::max(lines / 10, 1000L));
  const std::string a = node.Dispatch("first of two runs");
  const std::string b = node.Dispatch("second of two runs");
  node.WaitDone(a, 600s);
  node.WaitDone(b, 600s);
  node.last_seq = std::max(node.LastSeq(a), node.LastSeq(b));
  const long threads_two_runs = s2.Stop();
  for (auto& r : four) r->Stop();
  four.clear();

  // 3. Memory: many short runs, then a few long ones.
  Progress("memory over many runs");
  std::this_thread::sleep_for(1s);
  std::vector<long> rss_short;
  rss_short.push_back(node.RssKiB());
  for (long i = 0; i < short_runs; ++i) {
    TimedRun(node, 1000, "short run");
    if ((i + 1) % 10 == 0 || i == 0) rss_short.push_back(node.RssKiB());
  }
  std::vector<long> rss_long;
  rss_long.push_back(node.RssKiB());
  for (long i = 0; i < long_runs; ++i) {
    TimedRun(node, lines, "long run");
    rss_long.push_back(node.RssKiB());
  }
  node.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);

  const double pct_least = busy.stored > 0 ? 100.0 * static_cast<double>(least) / static_cast<double>(busy.stored) : 0;
  const double pct_most = busy.stored > 0 ? 100.0 * static_cast<double>(most) / static_cast<double>(busy.stored) : 0;
  std::printf("event soak: %ld lines per run, loopback, node home in %s\n\n", lines, root.c_str());
  std::printf("| | no subscribers | 64 WebSocket subscribers (56 prompt, 8 never read) |\n|---|---|---|\n");
  std::printf("| events stored per second | %.0f (%ld in %.1f s) | %.0f (%ld in %.1f s), %.2f of the rate without |\n",
              bare.rate(), bare.stored, bare.seconds, busy.rate(), busy.stored, busy.seconds,
              bare.rate() > 0 ? busy.rate() / bare.rate() : 0);
  std::printf("| events each prompt reader received | - | %.2f %% to %.2f %% |\n", pct_least, pct_most);
  std::printf("| readers that never read, closed by the write deadline | - | %d of 8 |\n", closed);
  std::printf("| node threads (idle %ld) | %ld | %ld |\n", idle_threads, threads_bare, threads_busy);
  std::printf("| resident memory after the run | %ld KiB | %ld KiB |\n\n", rss_first, rss_busy);
  std::printf("node threads, 4 WebSockets x 64 subscriptions and 2 runs at once: %ld\n\n", threads_two_runs);
  std::printf("resident memory over %ld runs of 1,000 lines (KiB, after runs 0, 1, 10, 20, ...):", short_runs);
  for (long v : rss_short) std::printf(" %ld", v);
  std::printf("\nresident memory over %ld runs of %ld lines (KiB, before, then after each):", long_runs, lines);
  for (long v : rss_long) std::printf(" %ld", v);
  std::printf("\n");
  return 0;
}
