// A node short of descriptors or of tasks: a real orv serve whose open-files
// limit is lowered under it (prlimit), or that is moved into a pids cgroup
// that lets it start no thread or process more. Every request is answered at
// once, nothing is left half-made, and the node still stops on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t OpenDescriptors(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Writes text to a control file; false when it cannot be written.
bool WriteControl(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A connected socket to host_port, or -1.
int Connect(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on fd within limit, until the peer ends or limit passes.
std::string ReadFor(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class ExhaustionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    project_ = tmp_ / "shop";
    bin_ = tmp_ / "bin";
    fs::create_directories(project_);
    fs::create_directories(bin_);
    ASSERT_NO_FATAL_FAILURE(InitHomeWithWorkspace(home_, project_));
    // The fake claude: made up here, not a recording. It prints nothing
    // and ends.
    const std::string tool = bin_ + "/claude";
    std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\nexit 0\n";
    ::chmod(tool.c_str(), 0755);

    base::Environment env = OrvEnv(home_, {});
    const char* path = std::getenv("PATH");
    base::SetVar(env, "PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    base::SetVar(env, "LOCAL_TOKEN", token_);
    node_ = std::make_unique<OrvProcess>(std::vector<std::string>{"serve", "--desktop-sidecar"}, std::move(env));
    ASSERT_TRUE(node_->started());
    const std::string hello = node_->ReadLine(30s);
    const std::string key = R"({"addr":")";
    ASSERT_EQ(hello.rfind(key, 0), 0u) << hello << node_->Stderr();
    addr_ = hello.substr(key.size(), hello.find('"', key.size()) - key.size());
    const auto deadline = Clock::now() + 10s;
    while (node_->Stderr().find("orv serve " + addr_ + "\n") == std::string::npos) {
      ASSERT_LT(Clock::now(), deadline) << node_->Stderr();
      std::this_thread::sleep_for(10ms);
    }
  }

  void TearDown() override {
    if (node_ && node_->started() && !stopped_) {
      node_->Signal(SIGTERM);
      EXPECT_TRUE(node_->WaitExit(30s).has_value()) << node_->Stderr();
    }
  }

  // One request over NDJSON; the answer line as parsed (null when none).
  json::value Call(const std::string& method, const std::string& params) {
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}\n";
    HttpReply r = Post(addr_, "/v1/ndjson", Auth(), line);
    EXPECT_EQ(r.status, 200) << method << ": " << r.error << r.body;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << method << ": " << r.body;
    return ec ? json::value(nullptr) : v;
  }
  static bool IsResult(const json::value& v) { return v.is_object() && v.as_object().contains("result"); }

  // The JSON-RPC answer in a raw HTTP reply (null when there is none).
  static json::value AnswerLine(const std::string& reply) {
    const auto at = reply.find(R"({"jsonrpc")");
    if (at == std::string::npos) return nullptr;
    boost::system::error_code ec;
    json::value v = json::parse(reply.substr(at, reply.find('\n', at) - at), ec);
    return ec ? json::value(nullptr) : v;
  }

  std::map<std::string, std::string> Auth() const {
    return {{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost"}};
  }

  // The node's descriptors once the figure has held still for a second
  // (connections just answered are let go meanwhile).
  std::size_t SettledDescriptors() {
    std::size_t n = OpenDescriptors(node_->pid());
    for (auto settled = Clock::now(), until = settled + 10s; Clock::now() - settled < 1s && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      if (const std::size_t now = OpenDescriptors(node_->pid()); now != n) {
        n = now;
        settled = Clock::now();
      }
    }
    return n;
  }

  // Waits until the node holds at most n descriptors; lists what it holds
  // when the limit passes first.
  bool WaitDescriptorsAtMost(std::size_t n, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t now = OpenDescriptors(node_->pid());
    while (now > n && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      now = OpenDescriptors(node_->pid());
    }
    if (now <= n) return true;
    std::string held;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(node_->pid()) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      held += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
    }
    ADD_FAILURE() << now << " descriptors held, at most " << n << " expected:\n" << held;
    return false;
  }

  // Stops the node with SIGTERM; true when it exits within the limit.
  bool Stop(std::chrono::seconds limit = 30s) {
    node_->Signal(SIGTERM);
    stopped_ = node_->WaitExit(limit).has_value();
    return stopped_;
  }

  TempDir tmp_;
  std::string home_, project_, bin_;
  std::string token_ = base::Base64Std(std::string(32, '\x42'));
  std::unique_ptr<OrvProcess> node_;
  std::string addr_;
  bool stopped_ = false;
};

// At the open-files limit a new client is answered 503 at once instead of
// waiting in the listen backlog; a terminal, tunnel or run started for a
// client that went before its answer is closed again; once every client has
// gone, the node holds the descriptors it held idle, no terminal, no tunnel
// and no running session.
TEST_F(ExhaustionE2E, DescriptorLimitShedsNewClientsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks built in beside AddressSanitizer need a
  // descriptor to read an object's type; at the node's descriptor limit they
  // find none and report a bad object where there is none.
  GTEST_SKIP() << "the sanitizer's own checks need descriptors at the limit";
#endif
  // A tool that keeps running, so a run left behind would show.
  const std::string tool = bin_ + "/codex";
  std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\n# Made up here, not a recording: prints nothing.\nexec sleep 300\n";
  ::chmod(tool.c_str(), 0755);
  // Something on loopback for a tunnel to lead to.
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(target, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(target, 8), 0);
  ASSERT_EQ(::getsockname(target, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  const std::string target_port = std::to_string(ntohs(sa.sin_port));
  struct CloseTarget {
    int fd;
    ~CloseTarget() { ::close(fd); }
  } close_target{target};

  ASSERT_TRUE(IsResult(Call("ping", "{}")));
  const std::size_t idle = SettledDescriptors();
  ASSERT_GT(idle, 0u);
  ASSERT_LT(idle + 8, 64u) << "the node holds too many descriptors idle for this limit";
  Sh(home_, "prlimit --pid " + std::to_string(node_->pid()) + " --nofile=64:64");

  // Clients that send a request which starts something and go at once (the
  // node reads the end of their stream). Each is followed until the node has
  // closed its connection, so the node has seen every one of them go.
  const std::vector<std::pair<std::string, std::string>> gone = {
      {"pty.open", R"({"argv":["sh"],"cols":80,"rows":24})"},
      {"pty.open", R"({"argv":["sh"],"cols":80,"rows":24})"},
      {"pty.open", R"({"argv":["sh"],"cols":80,"rows":24})"},
      {"tunnel.open", R"({"port":)" + target_port + "}"},
      {"bot.dispatch", R"({"prompt":"Tidy the cart","agent_kind":"codex","timeout_seconds":120})"},
  };
  for (const auto& [method, params] : gone) {
    const int fd = Connect(addr_);
    ASSERT_GE(fd, 0);
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}\n";
    std::string req = "POST /v1/ndjson HTTP/1.1\r\nHost: " + addr_ + "\r\nContent-Type: application/x-ndjson\r\n";
    for (const auto& [k, v] : Auth()) req += k + ": " + v + "\r\n";
    req += "Content-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ::shutdown(fd, SHUT_WR);
    const auto t0 = Clock::now();
    const std::string answer = ReadFor(fd, 30s);
    ::close(fd);
    ASSERT_LT(Clock::now() - t0, 30s) << method << ": the node kept the connection of a client that went";
    // The node may finish a request (a tunnel opens in microseconds, a run
    // starts in a few) before the end of the client's stream reaches it; the
    // two race on a busy machine. Then the answer was delivered and what it
    // started is the client's, as for any client: this one ends it, as a
    // client that reads its answer would. Otherwise the node ends it itself.
    if (const json::value v = AnswerLine(answer); IsResult(v)) {
      const json::value& r = v.at("result");
      json::value closed;
      if (method == "bot.dispatch") {
        closed = Call("session.cancel", R"({"session_id":")" + std::string(r.at("session").at("id").as_string()) + "\"}");
      } else {
        const std::string kind = method.substr(0, method.find('.'));
        closed = Call(kind + ".close", R"({"id":")" + std::string(r.at("id").as_string()) + "\"}");
      }
      ASSERT_TRUE(IsResult(closed)) << method << ": " << json::serialize(closed);
    }
    // What it started is closed again before the next client comes: three
    // terminals left open at once would bring the node to its limit, and
    // the next client would be shed rather than heard.
    ASSERT_TRUE(WaitDescriptorsAtMost(idle, 30s)) << method << " answered:\n" << answer;
  }
  // What they started is closed again: the node is back to its idle
  // descriptors before the next clients come.
  ASSERT_TRUE(WaitDescriptorsAtMost(idle, 30s));

  // Clients that connect and send half a request head hold a descriptor
  // each until the node's head deadline; more than the limit allows.
  std::vector<int> holders;
  for (int i = 0; i < 80; ++i) {
    const int fd = Connect(addr_);
    if (fd < 0) break;
    const std::string part = "POST /v1/ndjson HTTP/1.1\r\n";
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    holders.push_back(fd);
  }
  // Nothing the node holds ends before the head deadline now, so a new
  // client learns at once that the node cannot take it.
  const auto t0 = Clock::now();
  const int late = Connect(addr_);
  ASSERT_GE(late, 0);
  const std::string got = ReadFor(late, 4s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_LT(Clock::now() - t0, 4s);
  holders.push_back(late);
  for (int fd : holders) ::close(fd);

  // Once every client has gone the node is back to its idle descriptors,
  // with no terminal, tunnel or run left.
  EXPECT_TRUE(WaitDescriptorsAtMost(idle, 30s));
  json::value status = Call("status", "{}");
  ASSERT_TRUE(IsResult(status)) << json::serialize(status);
  EXPECT_EQ(status.at("result").at("active_ptys"), 0) << json::serialize(status);
  EXPECT_EQ(status.at("result").at("tunnels"), 0) << json::serialize(status);
  json::value list = Call("session.list", "{}");
  ASSERT_TRUE(IsResult(list)) << json::serialize(list);
  for (const auto& s : list.at("result").as_array()) {
    EXPECT_NE(s.at("status"), "running") << json::serialize(list);
  }
  json::value stop = Call("node.emergency_stop", R"({"reason":"user"})");
  ASSERT_TRUE(IsResult(stop)) << json::serialize(stop);
  EXPECT_EQ(stop.at("result").at("closed_ptys"), 0) << json::serialize(stop);
  EXPECT_EQ(stop.at("result").at("cancelled_runs"), 0) << json::serialize(stop);
  EXPECT_TRUE(Stop());
}

// A node that can start no thread or process more: a run, a terminal, a
// subscription and the emergency stop are each answered, no session is
// left running without a run, and SIGTERM still stops the node.
TEST_F(ExhaustionE2E, TaskLimitAnswersEveryRequestAndStops) {
  // A pids cgroup of its own for the node: cgroup v1's pids hierarchy or,
  // where the pids controller is on the unified hierarchy, one there.
  std::string group;
  for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    const std::string dir = root + "/orv-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(node_->pid());
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    if (fs::exists(dir + "/pids.max")) {
      group = dir;
      break;
    }
    ::rmdir(dir.c_str());
  }
  if (group.empty()) GTEST_SKIP() << "no writable pids cgroup controller here: the task limit cannot be set";
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      // The node has ended by now; a folder still busy is left to be seen.
      for (int i = 0; i < 100 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) {
        std::this_thread::sleep_for(50ms);
      }
    }
  } cleanup{group};
  ASSERT_TRUE(WriteControl(group + "/cgroup.procs", std::to_string(node_->pid())));
  // Not one task more than the node has now.
  const std::string current = Slurp(group + "/pids.current");
  ASSERT_FALSE(current.empty());
  ASSERT_TRUE(WriteControl(group + "/pids.max", current));

  // Each answers, with a result or an error that names the cause.
  json::value d = Call("bot.dispatch", R"({"prompt":"Tidy the cart"})");
  ASSERT_TRUE(d.is_object()) << json::serialize(d);
  json::value t = Call("pty.open", R"({"argv":["sh"],"cols":80,"rows":24})");
  ASSERT_TRUE(t.is_object()) << json::serialize(t);
  EXPECT_FALSE(IsResult(t)) << "a terminal opened with no task to spare: " << json::serialize(t);
  json::value sub = Call("session.subscribe", "{}");
  ASSERT_TRUE(sub.is_object()) << json::serialize(sub);
  for (const json::value* v : {&d, &t, &sub}) {
    if (!IsResult(*v)) {
      const auto& msg = v->at("error").at("message").as_string();
      EXPECT_FALSE(msg.empty());
      EXPECT_NE(msg, "internal error") << json::serialize(*v);
    }
  }

  // The emergency stop answers.
  json::value stop = Call("node.emergency_stop", R"({"reason":"user"})");
  ASSERT_TRUE(IsResult(stop)) << json::serialize(stop);
  EXPECT_EQ(stop.at("result").at("closed_ptys"), 0) << json::serialize(stop);

  // With tasks to spare again (reads may need a worker thread): no session
  // is left running without a run.
  ASSERT_TRUE(WriteControl(group + "/pids.max", "max"));
  json::value list = Call("session.list", "{}");
  ASSERT_TRUE(IsResult(list)) << json::serialize(list);
  const std::string listed = json::serialize(list);
  if (IsResult(d)) {
    const std::string sid(d.at("result").at("session").at("id").as_string());
    json::value s;
    const auto deadline = Clock::now() + 20s;
    do {
      s = Call("session.get", R"({"id":")" + sid + R"("})");
      ASSERT_TRUE(IsResult(s)) << json::serialize(s);
      if (s.at("result").at("running") == json::value(false)) break;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    EXPECT_EQ(s.at("result").at("running"), json::value(false)) << json::serialize(s);
    EXPECT_NE(s.at("result").at("session").at("status"), json::value("running")) << json::serialize(s);
  } else {
    EXPECT_EQ(listed.find(R"("status":"running")"), std::string::npos) << listed;
  }

  // The status command reads the node.
  OrvProcess status({"status"}, OrvEnv(home_));
  ASSERT_TRUE(status.started());
  EXPECT_EQ(status.WaitExit(30s), std::optional<int>(0)) << status.Stderr();
  EXPECT_TRUE(IsResult(Call("ping", "{}")));

  // SIGTERM stops the node under the limit again.
  ASSERT_TRUE(WriteControl(group + "/pids.max", Slurp(group + "/pids.current")));
  EXPECT_TRUE(Stop()) << node_->Stderr();
}

}  // namespace
}  // namespace orv::e2e
