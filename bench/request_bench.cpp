// The request path of `orv serve` beside the bare stack it is built on:
// `ping` and `workspace.projects.list` (three projects in the store) over
// WebSocket and NDJSON, 1 / 8 / 64 clients in a closed loop, against a bare
// Beast WebSocket echo server and a minimal NDJSON echo endpoint (both with
// 2 I/O threads, in a child process of their own like the node); 10,000
// lines in one POST; and the resident memory each idle WebSocket client
// costs the node and the echo server.
//
// Each comparison runs --reps times (default 3), node and reference
// interleaved; the table gives medians and the median of the per-run ratios.
// Loopback only, node home in a temporary folder. Runs the orv built beside
// this program (../cmd/orv/orv), or the one named by --orv.
//
//   request_bench [--orv PATH] [--reps N] [--ms DURATION_PER_MEASURE] [--idle N]
//                 [--only ws|ndjson|post|idle]   (one group of measures)
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/refserver.h"
#include "internal/base/codec.h"
#include "internal/base/process.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = orv::base::Base64Std(std::string(32, '\x42'));
const orv::bench::Headers kAuth = {{"Authorization", "Bearer " + kToken}, {"Origin", "http://localhost"}};
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kList = R"({"jsonrpc":"2.0","id":1,"method":"workspace.projects.list"})";

std::string DefaultOrv() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "cmd/orv/orv").string();
}

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A blocking WebSocket client (setup calls and idle connections).
class Ws {
 public:
  Ws(uint16_t port, const orv::bench::Headers& headers) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.handshake("127.0.0.1", "/v1/ws", ec_);
    ws_.text(true);
  }
  bool ok() const { return !ec_; }
  std::string Call(const std::string& msg) {
    ws_.write(net::buffer(msg), ec_);
    if (ec_) return {};
    beast::flat_buffer buf;
    ws_.read(buf, ec_);
    return ec_ ? std::string() : beast::buffers_to_string(buf.data());
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::error_code ec_;
};

// The reference servers in a child process: forked before this process
// starts any thread; ends when the parent closes its pipe.
struct EchoChild {
  int pid = -1;
  uint16_t ws_port = 0, ndjson_port = 0;
  int hold_fd = -1;

  bool Start() {
    int ports[2], hold[2];
    if (::pipe(ports) != 0 || ::pipe(hold) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      auto ws = orv::bench::StartWsEcho(2);
      auto nd = orv::bench::StartNdjsonEcho(2);
      uint16_t p[2] = {ws->port(), nd->port()};
      (void)!::write(ports[1], p, sizeof p);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      std::_Exit(0);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    hold_fd = hold[1];
    uint16_t p[2] = {0, 0};
    if (::read(ports[0], p, sizeof p) != static_cast<ssize_t>(sizeof p)) return false;
    ::close(ports[0]);
    ws_port = p[0];
    ndjson_port = p[1];
    return true;
  }
  void Stop() {
    if (pid <= 0) return;
    ::close(hold_fd);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

class Node {
 public:
  bool Start(const std::string& orv, const fs::path& root) {
    const std::string home = (root / "home").string();
    const std::string ws_root = (root / "ws").string();
    for (int i = 1; i <= 3; ++i) fs::create_directories(ws_root + "/p" + std::to_string(i));
    orv::base::Environment env = orv::base::WithoutVars(orv::base::CurrentEnvironment(),
                                                        {"ORV_HOME", "LOCAL_TOKEN", "ORV_VAULT_KEY"});
    orv::base::SetVar(env, "ORV_HOME", home);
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
    std::string cfg = Slurp(home + "/config.json");
    const std::string none = R"("workspaces": null)";
    if (const auto at = cfg.find(none); at != std::string::npos) {
      cfg.replace(at, none.size(), R"("workspaces": [")" + ws_root + "\"]");
      std::ofstream(home + "/config.json", std::ios::trunc) << cfg;
    }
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
    const std::string addr = line.substr(key.size(), line.find('"', key.size()) - key.size());
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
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
    Ws control(port_, kAuth);
    if (!control.ok()) return false;
    for (int i = 1; i <= 3; ++i) {
      const std::string r = control.Call(
          R"({"jsonrpc":"2.0","id":1,"method":"workspace.projects.add","params":{"name":"p)" + std::to_string(i) +
          R"(","root_path":")" + ws_root + "/p" + std::to_string(i) + R"(","default_branch":"main"}})");
      if (r.find("\"result\"") == std::string::npos) {
        std::fprintf(stderr, "workspace.projects.add: %s\n", r.c_str());
        return false;
      }
    }
    return true;
  }
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    if (!proc_->WaitFor(30s)) proc_->Signal(SIGKILL);
    proc_->Wait();
    if (drain_.joinable()) drain_.join();
  }
  uint16_t port() const { return port_; }
  int pid() const { return proc_->pid(); }

 private:
  std::unique_ptr<orv::base::Process> proc_;
  std::thread drain_;
  uint16_t port_ = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One row: the node's figure beside the reference's, over the repetitions.
struct Row {
  std::string what;
  std::vector<double> node, ref, node_p99, ref_p99;
};

void Print(const Row& r, const char* unit) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < r.node.size() && i < r.ref.size(); ++i) {
    if (r.ref[i] > 0) ratios.push_back(r.node[i] / r.ref[i]);
  }
  std::printf("| %s | %.1f k%s", r.what.c_str(), Median(r.node) / 1000, unit);
  if (!r.node_p99.empty()) std::printf(" (p99 %.0f µs)", Median(r.node_p99));
  std::printf(" | %.1f k%s", Median(r.ref) / 1000, unit);
  if (!r.ref_p99.empty()) std::printf(" (p99 %.0f µs)", Median(r.ref_p99));
  std::printf(" | %.2f (%.2f–%.2f) |\n", Median(ratios),
              ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()),
              ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()));
  std::fflush(stdout);
}

// Resident memory one idle WebSocket client adds to a server process.
double IdleKiBPerClient(int pid, uint16_t port, const orv::bench::Headers& headers, int n) {
  std::this_thread::sleep_for(300ms);
  const long before = RssKiB(pid);
  std::vector<std::unique_ptr<Ws>> idle;
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Ws>(port, headers);
    if (!w->ok()) return -1;
    idle.push_back(std::move(w));
  }
  std::this_thread::sleep_for(500ms);
  const long after = RssKiB(pid);
  idle.clear();
  std::this_thread::sleep_for(300ms);
  return static_cast<double>(after - before) / n;
}

long Arg(int argc, char** argv, std::string_view name, long def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atol(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string orv = DefaultOrv();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--orv") orv = argv[i + 1];
  }
  const int reps = static_cast<int>(Arg(argc, argv, "--reps", 3));
  const auto dur = std::chrono::milliseconds(Arg(argc, argv, "--ms", 1500));
  const int idle_n = static_cast<int>(Arg(argc, argv, "--idle", 256));
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--only") only = argv[i + 1];
  }
  auto want = [&only](std::string_view group) { return only.empty() || only == group; };

  EchoChild echo;
  if (!echo.Start()) {
    std::fprintf(stderr, "reference servers did not start\n");
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "orv-request-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  Node node;
  if (!node.Start(orv, root)) {
    echo.Stop();
    return 1;
  }

  const int counts[] = {1, 8, 64};
  std::vector<Row> ws_rows, nd_rows;
  for (int n : counts) {
    ws_rows.push_back({"WebSocket `ping`, " + std::to_string(n) + " client(s)", {}, {}, {}, {}});
    ws_rows.push_back({"WebSocket `workspace.projects.list`, " + std::to_string(n) + " client(s)", {}, {}, {}, {}});
    nd_rows.push_back({"NDJSON `ping`, one POST each, " + std::to_string(n) + " client(s)", {}, {}, {}, {}});
    nd_rows.push_back({"NDJSON `workspace.projects.list`, one POST each, " + std::to_string(n) + " client(s)", {}, {}, {}, {}});
  }
  Row post_ping{"NDJSON, 10,000 `ping` lines in one POST", {}, {}, {}, {}};
  Row post_list{"NDJSON, 10,000 `workspace.projects.list` lines in one POST", {}, {}, {}, {}};
  std::string body_ping, body_list;
  for (int i = 0; i < 10000; ++i) {
    body_ping += kPing + "\n";
    body_list += kList + "\n";
  }
  auto add = [](Row& row, const orv::bench::LoadResult& node_r, const orv::bench::LoadResult& ref_r) {
    row.node.push_back(node_r.per_sec);
    row.node_p99.push_back(node_r.p99_us);
    row.ref.push_back(ref_r.per_sec);
    row.ref_p99.push_back(ref_r.p99_us);
  };
  for (int rep = 0; rep < reps; ++rep) {
    std::fprintf(stderr, "request_bench: round %d of %d (node pid %d)\n", rep + 1, reps, node.pid());
    for (std::size_t i = 0; i < std::size(counts); ++i) {
      const int n = counts[i];
      // The echo answers the same bytes; the node's answers are longer for
      // the list, the echo's stay the size of the request.
      if (want("ws")) {
        const auto ref_ws = orv::bench::WsClosedLoop(echo.ws_port, "/", kPing, n, dur);
        add(ws_rows[2 * i], orv::bench::WsClosedLoop(node.port(), "/v1/ws", kPing, n, dur, kAuth), ref_ws);
        add(ws_rows[2 * i + 1], orv::bench::WsClosedLoop(node.port(), "/v1/ws", kList, n, dur, kAuth), ref_ws);
      }
      if (want("ndjson")) {
        const auto ref_nd = orv::bench::NdjsonClosedLoop(echo.ndjson_port, "/", kPing + "\n", n, dur);
        add(nd_rows[2 * i], orv::bench::NdjsonClosedLoop(node.port(), "/v1/ndjson", kPing + "\n", n, dur, kAuth), ref_nd);
        add(nd_rows[2 * i + 1], orv::bench::NdjsonClosedLoop(node.port(), "/v1/ndjson", kList + "\n", n, dur, kAuth), ref_nd);
      }
    }
    if (!want("post")) continue;
    const auto ref_post = orv::bench::NdjsonPost(echo.ndjson_port, "/", body_ping);
    const auto node_ping = orv::bench::NdjsonPost(node.port(), "/v1/ndjson", body_ping, kAuth);
    const auto node_list = orv::bench::NdjsonPost(node.port(), "/v1/ndjson", body_list, kAuth);
    const double ref_rate = ref_post.ok && ref_post.seconds > 0 ? static_cast<double>(ref_post.lines) / ref_post.seconds : 0;
    auto rate = [](const orv::bench::PostResult& r) {
      return r.ok && r.lines == 10000 && r.seconds > 0 ? 10000.0 / r.seconds : 0.0;
    };
    post_ping.node.push_back(rate(node_ping));
    post_ping.ref.push_back(ref_rate);
    post_list.node.push_back(rate(node_list));
    post_list.ref.push_back(ref_rate);
  }
  const double mem_node = want("idle") ? IdleKiBPerClient(node.pid(), node.port(), kAuth, idle_n) : 0;
  const double mem_ref = want("idle") ? IdleKiBPerClient(echo.pid, echo.ws_port, {}, idle_n) : 0;

  std::printf("request path of orv serve vs the bare stack, %d round(s) of %lld ms per figure, medians\n\n", reps,
              static_cast<long long>(dur.count()));
  std::printf("| measure | node | reference | ratio (range) |\n|---|---|---|---|\n");
  for (const auto& r : ws_rows) {
    if (!r.node.empty()) Print(r, "/s");
  }
  for (const auto& r : nd_rows) {
    if (!r.node.empty()) Print(r, "/s");
  }
  if (!post_ping.node.empty()) Print(post_ping, " lines/s");
  if (!post_list.node.empty()) Print(post_list, " lines/s");
  if (want("idle")) std::printf("| memory per idle WebSocket client (%d clients) | %.1f KiB | %.1f KiB | %.2f |\n", idle_n, mem_node,
              mem_ref, mem_ref > 0 ? mem_node / mem_ref : 0);
  node.Stop();
  echo.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
