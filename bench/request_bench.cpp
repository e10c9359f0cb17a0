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
// --only file: `file.read` of a 2 MiB file over WebSocket and NDJSON, one
// client in a closed loop, beside the bare echo of a message as large as the
// answer (its bytes cross the socket both ways). --only pty: `cat` of a
// 100 MB file in a terminal opened with `pty.open`, read by one WebSocket
// client polling `pty.data` as fast as it can (answers decoded as a client
// would), beside a bare pseudo-terminal read in a tight loop: the share of
// the bytes the client got and the time against the bare terminal's. These
// two run only when asked for.
//
// --server-cpus LIST and --load-cpus LIST (taskset lists, "0-1", "2,3") pin
// the node and the reference servers, and this program's clients, apart.
//
//   request_bench [--orv PATH] [--reps N] [--ms DURATION_PER_MEASURE] [--idle N]
//                 [--server-cpus LIST] [--load-cpus LIST]
//                 [--only ws|ndjson|post|idle|file|pty]   (one group of measures)
#include <poll.h>
#include <pty.h>
#include <sched.h>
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

// A taskset-style list ("0-1", "2,3,5") as a CPU set; empty when absent.
bool CpuList(std::string_view text, cpu_set_t* set) {
  CPU_ZERO(set);
  bool any = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string part(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) {
      CPU_SET(c, set);
      any = true;
    }
  }
  return any;
}

// Pins this thread (and the threads and processes it starts from now on).
void Pin(const cpu_set_t& set) { ::sched_setaffinity(0, sizeof set, &set); }

// The text value of "key" in a flat JSON answer ("" when absent).
std::string_view TextField(std::string_view json, std::string_view key) {
  const std::string pat = "\"" + std::string(key) + "\":\"";
  const auto at = json.find(pat);
  if (at == std::string_view::npos) return {};
  const auto from = at + pat.size();
  const auto end = json.find('"', from);
  return end == std::string_view::npos ? std::string_view() : json.substr(from, end - from);
}

constexpr std::size_t kTermBytes = 100u << 20;

// The bare pseudo-terminal: `cat file` on a new terminal, its output read in
// a tight loop. Seconds, or -1.
double BarePtySeconds(const std::string& file) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto t0 = Clock::now();
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return total == kTermBytes ? s : -1;
}

struct TermResult {
  double seconds = 0;    // pty.open to the last byte received
  std::size_t bytes = 0;  // decoded bytes received
  std::size_t polls = 0;
};

// One WebSocket client runs `cat file` through pty.open and polls pty.data
// as fast as it can until the command's output is over.
TermResult NodePty(uint16_t port, const std::string& file) {
  TermResult out;
  Ws ws(port, kAuth);
  if (!ws.ok()) return out;
  const auto t0 = Clock::now();
  const std::string opened = ws.Call(R"({"jsonrpc":"2.0","id":1,"method":"pty.open","params":{"argv":["cat",")" +
                                     file + R"("],"cols":200,"rows":50}})");
  const std::string id(TextField(opened, "id"));
  if (id.empty()) {
    std::fprintf(stderr, "pty.open: %s\n", opened.c_str());
    return out;
  }
  const std::string poll = R"({"jsonrpc":"2.0","id":2,"method":"pty.data","params":{"id":")" + id + R"("}})";
  auto last = Clock::now();
  while (out.bytes < kTermBytes && Clock::now() - last < 2s) {
    const std::string answer = ws.Call(poll);
    ++out.polls;
    const std::string_view data = TextField(answer, "data");
    if (data.empty()) {
      if (answer.find("\"result\"") == std::string::npos) break;  // the terminal is gone
      continue;
    }
    auto bytes = orv::base::DecodeBase64Std(data);
    if (!bytes) break;
    out.bytes += bytes->size();
    last = Clock::now();
  }
  out.seconds = std::chrono::duration<double>(last - t0).count();
  ws.Call(R"({"jsonrpc":"2.0","id":3,"method":"pty.close","params":{"id":")" + id + R"("}})");
  return out;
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
  // The heavy measures run only when asked for.
  auto want = [&only](std::string_view group) {
    return only == group || (only.empty() && group != "file" && group != "pty");
  };
  std::string server_cpus, load_cpus;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--server-cpus") server_cpus = argv[i + 1];
    if (std::string_view(argv[i]) == "--load-cpus") load_cpus = argv[i + 1];
  }
  cpu_set_t server_set, load_set;
  const bool pin_server = CpuList(server_cpus, &server_set);
  const bool pin_load = CpuList(load_cpus, &load_set);
  cpu_set_t own_set;
  ::sched_getaffinity(0, sizeof own_set, &own_set);
  // The servers start on their CPUs (their threads inherit the set).
  if (pin_server) Pin(server_set);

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
  if (pin_load) {
    Pin(load_set);
  } else if (pin_server) {
    Pin(own_set);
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
  // file.read of 2 MiB: the node's answer against the echo of a message of
  // the answer's size.
  Row file_ws{"`file.read` of 2 MiB over WebSocket, 1 client (latency p50)", {}, {}, {}, {}};
  Row file_nd{"`file.read` of 2 MiB over NDJSON, one POST each, 1 client (latency p50)", {}, {}, {}, {}};
  if (want("file")) {
    std::string bytes(2u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream((root / "ws" / "big.bin").string(), std::ios::binary) << bytes;
    const std::string read = R"({"jsonrpc":"2.0","id":1,"method":"file.read","params":{"path":"big.bin"}})";
    const std::string same_size(orv::base::Base64Std(bytes).size() + 40, 'x');
    for (int rep = 0; rep < reps; ++rep) {
      const auto ref = orv::bench::WsClosedLoop(echo.ws_port, "/", same_size, 1, dur);
      const auto ws = orv::bench::WsClosedLoop(node.port(), "/v1/ws", read, 1, dur, kAuth);
      const auto nd = orv::bench::NdjsonClosedLoop(node.port(), "/v1/ndjson", read + "\n", 1, dur, kAuth);
      // Latencies, so the reference's over the node's is the ratio.
      file_ws.node.push_back(ws.p50_us);
      file_ws.ref.push_back(ref.p50_us);
      file_nd.node.push_back(nd.p50_us);
      file_nd.ref.push_back(ref.p50_us);
    }
  }
  // The terminal: 100 MB through cat, a real client polling.
  std::vector<double> term_share, term_ratio, term_node_s, term_bare_s, term_polls;
  if (want("pty")) {
    const std::string file = (root / "ws" / "term.bin").string();
    {
      std::ofstream out(file, std::ios::binary);
      const std::string block(1 << 20, 'x');  // no line feeds: the terminal passes the bytes unchanged
      for (std::size_t i = 0; i < kTermBytes / block.size(); ++i) out << block;
    }
    for (int rep = 0; rep < reps; ++rep) {
      if (pin_server) Pin(server_set);
      const double bare = BarePtySeconds(file);
      if (pin_load) Pin(load_set);
      const TermResult t = NodePty(node.port(), file);
      term_bare_s.push_back(bare);
      term_node_s.push_back(t.seconds);
      term_polls.push_back(static_cast<double>(t.polls));
      term_share.push_back(100.0 * static_cast<double>(t.bytes) / kTermBytes);
      term_ratio.push_back(t.seconds > 0 && bare > 0 ? bare / t.seconds : 0);
    }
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
  auto print_latency = [](const Row& r) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < r.node.size() && i < r.ref.size(); ++i) {
      if (r.node[i] > 0) ratios.push_back(r.ref[i] / r.node[i]);
    }
    std::printf("| %s | %.2f ms | %.2f ms (echo of a message the answer's size) | %.2f (%.2f–%.2f) |\n",
                r.what.c_str(), Median(r.node) / 1000, Median(r.ref) / 1000, Median(ratios),
                ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()),
                ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()));
  };
  if (!file_ws.node.empty()) print_latency(file_ws);
  if (!file_nd.node.empty()) print_latency(file_nd);
  if (!term_share.empty()) {
    std::printf("| terminal: `cat` of 100 MB, one WebSocket client polling `pty.data` | %.2f %% of the bytes "
                "(%.2f–%.2f) in %.2f s, %.0f polls | bare pseudo-terminal %.2f s | %.2f (%.2f–%.2f) |\n",
                Median(term_share), *std::min_element(term_share.begin(), term_share.end()),
                *std::max_element(term_share.begin(), term_share.end()), Median(term_node_s), Median(term_polls),
                Median(term_bare_s), Median(term_ratio), *std::min_element(term_ratio.begin(), term_ratio.end()),
                *std::max_element(term_ratio.begin(), term_ratio.end()));
  }
  if (want("idle")) std::printf("| memory per idle WebSocket client (%d clients) | %.1f KiB | %.1f KiB | %.2f |\n", idle_n, mem_node,
              mem_ref, mem_ref > 0 ? mem_node / mem_ref : 0);
  node.Stop();
  echo.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
