// Terminals through orv serve as the web interface uses them: pty.* over two
// WebSocket connections, the emergency stop over NDJSON, and the idle cost.
#include <boost/json.hpp>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// CPU time (user + system ticks) of a process.
long CpuTicks(int pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or a ')', so counting starts
  // after the last ')' rather than at the first space. A stat file that could not be read has no
  // ')' and gives -1.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The first word after the name is field 3, the process state, so i runs with the field numbers
  // of /proc stat: utime is 14 and stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// One WebSocket connection together with everything it has read of each terminal. Output taken by
// one call stays in seen_, so a later search still finds text that arrived early.
class Client {
 public:
  Client(const std::string& addr, const std::map<std::string, std::string>& auth) : ws_(addr, auth) {}
  bool ok() const { return ws_.ok(); }
  // Each call takes a fresh request id, starting at 1. An answer that does not parse fails the
  // test but still returns a null value, so the caller goes on.
  json::value Call(const std::string& method, const std::string& params) {
    const std::string id = std::to_string(++next_);
    std::string msg = ws_.Call(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method +
                               R"(","params":)" + params + "}");
    boost::system::error_code ec;
    json::value v = json::parse(msg, ec);
    EXPECT_FALSE(ec) << msg;
    return v;
  }
  // For calls that must succeed: an error answer is recorded as a failure with its text, and null
  // comes back instead of a result.
  json::value Result(const std::string& method, const std::string& params) {
    json::value v = Call(method, params);
    EXPECT_TRUE(v.is_object() && v.as_object().contains("result")) << method << ": " << json::serialize(v);
    return v.is_object() && v.as_object().contains("result") ? v.at("result") : json::value();
  }
  // pty.data both writes and reads: with empty text it is a plain poll. Data that does not decode
  // comes back as empty, the same as no new output.
  std::string Data(const std::string& id, const std::string& text = "") {
    json::value r = Result("pty.data", R"({"id":")" + id + R"(","data":")" + base::Base64Std(text) + "\"}");
    auto raw = base::DecodeBase64Std(Str(r, "data"));
    return raw ? *raw : "";
  }
  // Writes text; output that comes back with the write counts as read.
  void Send(const std::string& id, const std::string& text) { seen_[id] += Data(id, text); }
  // Polls until want shows up in what this client has read of the terminal.
  std::string ReadUntil(const std::string& id, std::string_view want, std::chrono::seconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The search covers all output kept so far, so want must be text that has not appeared before.
    // Running out of time is no failure here; the caller checks the returned text.
    while (seen_[id].find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::string part = Data(id);
      seen_[id] += part;
      if (part.empty()) std::this_thread::sleep_for(20ms);
    }
    return seen_[id];
  }
  // The shell's process (and group) id, asked through the terminal.
  int ShellPid(const std::string& id) {
    // The terminal echoes the typed line, which holds P$((7*111))= and not P777=. Finding P777=
    // therefore means the shell has run the command.
    Send(id, "echo P$((7*111))=$$\n");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::string& s = seen_[id];
      const auto pos = s.find("P777=");
      // Output may arrive in pieces, so the number is read only once its line has ended; otherwise
      // 1234 could be taken as 12.
      if (pos != std::string::npos && s.find('\n', pos) != std::string::npos) {
        return std::atoi(s.c_str() + pos + 5);
      }
      std::string part = Data(id);
      s += part;
      if (part.empty()) std::this_thread::sleep_for(20ms);
    }
    // Callers must reject 0 before GroupGone, because kill with pid 0 addresses the test's own
    // process group.
    return 0;
  }

 private:
  WsClient ws_;
  int next_ = 0;
  std::map<std::string, std::string> seen_;
};

bool GroupGone(int pgid, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Signal 0 delivers nothing and only asks whether the group still has a member. A process that
  // has ended but is not yet reaped still counts.
  while (::kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class PtyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    ws_ = tmp_ / "ws";
    fs::create_directories(ws_);
    OrvProcess init({"init"}, OrvEnv(home_));
    ASSERT_TRUE(init.started());
    auto code = init.WaitExit(30s);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << init.Stderr();
    std::string cfg = Slurp(home_ + "/config.json");
    const std::string none = R"("workspaces": null)";
    const auto at = cfg.find(none);
    ASSERT_NE(at, std::string::npos) << cfg;
    // The workspace has to be in the config on disk before the node starts below.
    cfg.replace(at, none.size(), R"("workspaces": [")" + ws_ + "\"]");
    std::ofstream(home_ + "/config.json", std::ios::trunc) << cfg;
    node_ = std::make_unique<SidecarNode>(home_);
    ASSERT_FALSE(node_->addr().empty()) << node_->proc().Stderr();
    ASSERT_TRUE(node_->WaitServing()) << node_->proc().Stderr();
  }

  // Declared before node_, so the folder is destroyed after the node that works in it.
  TempDir tmp_;
  std::string home_, ws_;
  std::unique_ptr<SidecarNode> node_;
};

TEST_F(PtyE2E, BashThroughTwoWebSocketClients) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
  Client a(node_->addr(), node_->Auth());
  ASSERT_TRUE(a.ok());
  json::value opened =
      a.Result("pty.open", R"({"argv":["bash","--norc","--noprofile","-i"],"cols":80,"rows":24})");
  const std::string id = Str(opened, "id");
  ASSERT_EQ(id.size(), 32u);
  a.Send(id, "echo hi-$((1+1))\n");
  EXPECT_NE(a.ReadUntil(id, "hi-2").find("hi-2"), std::string::npos);

  a.Result("pty.resize", R"({"id":")" + id + R"(","cols":120,"rows":40})");
  a.Send(id, "stty size\n");
  // stty prints rows before columns, so 120 by 40 reads as 40 120.
  EXPECT_NE(a.ReadUntil(id, "40 120").find("40 120"), std::string::npos);

  // A foreground sleep stops on SIGINT: the next command runs at once.
  a.Send(id, "sleep 60\n");
  // Gives bash time to put sleep in the foreground; an earlier signal would only meet the prompt.
  std::this_thread::sleep_for(500ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Result("pty.signal", R"({"id":")" + id + R"(","signal":"SIGINT"})"), json::parse(R"({"ok":true})"));
  a.Send(id, "echo after-$((2+3))\n");
  EXPECT_NE(a.ReadUntil(id, "after-5").find("after-5"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  // A second connection has its own cursor and sees the whole output.
  Client b(node_->addr(), node_->Auth());
  ASSERT_TRUE(b.ok());
  // This client has sent nothing, so all it finds comes from its own reads, starting with output
  // the first client already took.
  const std::string all = b.ReadUntil(id, "after-5");
  EXPECT_NE(all.find("hi-2"), std::string::npos) << all;
  EXPECT_NE(all.find("40 120"), std::string::npos);

  // Idle, the node costs no CPU.
  std::this_thread::sleep_for(300ms);
  const long before = CpuTicks(node_->proc().pid());
  std::this_thread::sleep_for(2s);
  const long after = CpuTicks(node_->proc().pid());
#if !defined(__SANITIZE_THREAD__)  // the race detector's own thread runs while idle
  // At most one clock tick over the two idle seconds.
  EXPECT_LE(after - before, 1);
#else
  (void)before;
  (void)after;
#endif

  const int pid = a.ShellPid(id);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(a.Result("pty.close", R"({"id":")" + id + "\"}"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(GroupGone(pid));
  // Uses Call, since Result would count the expected error as a failure.
  json::value again = a.Call("pty.close", R"({"id":")" + id + "\"}");
  EXPECT_EQ(Str(again.at("error"), "message"), "runtime: pty not found");
}

TEST_F(PtyE2E, EmergencyStopClosesEveryTerminal) {
  Client c(node_->addr(), node_->Auth());
  ASSERT_TRUE(c.ok());
  std::vector<int> groups;
  for (int i = 0; i < 5; ++i) {
    // Ignored signals stay ignored across exec, so the first shell survives HUP, TERM and INT, and
    // the stop has to end it by force.
    const std::string argv = i == 0 ? R"(["sh","-c","trap '' HUP TERM INT; exec sh"])" : R"(["sh"])";
    const std::string id = Str(c.Result("pty.open", R"({"argv":)" + argv + R"(,"cols":80,"rows":24})"), "id");
    ASSERT_FALSE(id.empty());
    groups.push_back(c.ShellPid(id));
    ASSERT_GT(groups.back(), 0);
  }
  json::value st = c.Result("status", "{}");
  EXPECT_EQ(st.at("active_ptys"), 5);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string answer =
      node_->Call(R"({"jsonrpc":"2.0","id":9,"method":"computer_use.emergency_stop","params":{"reason":"user"}})");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":9,"result":{"cancelled_runs":0,"closed_ptys":5,"ok":true}})");
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (int pg : groups) EXPECT_TRUE(GroupGone(pg)) << pg;
  EXPECT_EQ(c.Result("status", "{}").at("active_ptys"), 0);
}

}  // namespace
}  // namespace orv::e2e
