// Work a run or a terminal starts ends with it, wherever it went: a fake tool
// and a terminal leave processes in sessions of their own (setsid), behind a
// double fork and immune to the hang-up (nohup); after session.cancel, the
// run's deadline, the emergency stop, pty.close, a clean stop of the node and
// kill -9 of the node followed by a new start, none of them runs on. They are
// looked for among every process on the machine by a command line unique to
// the case, never by process group.
#include <fcntl.h>

#include <boost/json.hpp>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sleep length no other process on the machine has.
std::string UniqueSleep() {
  static int n = 0;
  return "600." + std::to_string(::getpid()) + std::to_string(++n);
}

// A /proc entry, empty when unreadable: the process may end while it is
// read, and the read then fails.
std::string ReadProc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Live (not zombie) processes whose command line has word as an argument.
std::vector<int> Live(const std::string& word) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = ReadProc(e.path().string() + "/cmdline");
    if (cmd.empty()) continue;
    const std::string stat = ReadProc(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    std::stringstream parts(cmd);
    for (std::string arg; std::getline(parts, arg, '\0');) {
      if (arg == word) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

bool WaitLive(const std::string& word, std::size_t n, std::chrono::milliseconds limit = 15s) {
  const auto until = Clock::now() + limit;
  while (Live(word).size() < n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool WaitGone(const std::string& word, std::chrono::milliseconds limit = 15s) {
  const auto until = Clock::now() + limit;
  while (!Live(word).empty()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Ends what a failed case left behind, so that it does not run for ten minutes.
void KillLeft(const std::string& word) {
  for (int pid : Live(word)) ::kill(pid, SIGKILL);
}

// Shell lines that leave three processes outside the caller's group: one in
// a session of its own, one behind a double fork, one immune to the hang-up.
std::string EscapingLines(const std::string& len) {
  return "setsid sleep " + len + " </dev/null >/dev/null 2>&1 &\n"
         "( sleep " + len + " </dev/null >/dev/null 2>&1 & )\n"
         "nohup sleep " + len + " </dev/null >/dev/null 2>&1 &\n";
}

class TrackingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    project_ = tmp_ / "shop";
    bin_ = tmp_ / "bin";
    fs::create_directories(project_);
    fs::create_directories(bin_);
    ASSERT_NO_FATAL_FAILURE(InitHomeWithWorkspace(home_, project_));
    ASSERT_NO_FATAL_FAILURE(StartNode());
  }

  void TearDown() override {
    if (node_ && node_->started()) {
      node_->Signal(SIGTERM);
      EXPECT_TRUE(node_->WaitExit(30s).has_value()) << node_->Stderr();
    }
    for (const auto& len : lens_) KillLeft(len);
  }

  void StartNode() {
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

  // The fake claude: made up here, not a recording. It prints nothing,
  // leaves work outside its group and keeps running.
  std::string NewTool() {
    const std::string len = UniqueSleep();
    lens_.push_back(len);
    const std::string p = bin_ + "/claude";
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << EscapingLines(len) << "exec sleep " << len << "\n";
    ::chmod(p.c_str(), 0755);
    return len;
  }

  // One request over NDJSON; its result (the test fails on an error answer).
  json::value Result(const std::string& method, const std::string& params) {
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}\n";
    HttpReply r = Post(addr_, "/v1/ndjson", Auth(), line);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    if (ec || !v.is_object() || !v.as_object().contains("result")) {
      ADD_FAILURE() << method << ": " << r.body;
      return nullptr;
    }
    return v.at("result");
  }

  std::map<std::string, std::string> Auth() const {
    return {{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost"}};
  }

  // Starts a run of the fake tool; its session id.
  std::string Dispatch(const std::string& extra = "") {
    json::value d = Result("bot.dispatch", R"({"prompt":"Tidy the cart")" + extra + "}");
    if (!d.is_object()) return "";
    return std::string(d.at("session").at("id").as_string());
  }

  // Opens a terminal and has it leave work outside its group; the sleep
  // length, and the terminal's id in id.
  std::string OpenTerminal(std::string* id = nullptr) {
    const std::string len = UniqueSleep();
    lens_.push_back(len);
    json::value t = Result("pty.open", R"({"argv":["sh"],"cols":80,"rows":24})");
    if (!t.is_object()) return "";
    const std::string tid(t.at("id").as_string());
    Result("pty.data", R"({"id":")" + tid + R"(","data":")" + base::Base64Std(EscapingLines(len)) + "\"}");
    if (id) *id = tid;
    return len;
  }

  // The job cgroups the node's record names that are still there (none
  // where the node makes no cgroups).
  std::vector<std::string> JobCgroupsLeft() {
    std::vector<std::string> out;
    boost::system::error_code ec;
    json::value rec = json::parse(Slurp(home_ + "/procs.json"), ec);
    if (ec || !rec.is_object()) {
      ADD_FAILURE() << "no record of the process tracking in the node home";
      return out;
    }
    const std::string parent(rec.at("cgroup").as_string());
    const std::string marker(rec.at("marker").as_string());
    if (parent.empty()) return out;
    const std::string prefix = "orv-" + marker.substr(std::string("ORV_JOB_").size()) + "-";
    std::error_code fec;
    for (const auto& e : fs::directory_iterator(parent, fec)) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
    }
    return out;
  }

  std::string SessionStatus(const std::string& sid) {
    json::value s = Result("session.get", R"({"id":")" + sid + R"("})");
    return s.is_object() ? std::string(s.at("session").at("status").as_string()) : "";
  }

  TempDir tmp_;
  std::string home_, project_, bin_, addr_;
  std::string token_ = base::Base64Std(std::string(32, '\x42'));
  std::unique_ptr<OrvProcess> node_;
  std::vector<std::string> lens_;
};

TEST_F(TrackingE2E, NothingARunStartedOutlivesItsEnd) {
  enum class End { kCancel, kDeadline, kEmergencyStop };
  for (End end : {End::kCancel, End::kDeadline, End::kEmergencyStop}) {
    SCOPED_TRACE(static_cast<int>(end));
    const std::string len = NewTool();
    const std::string sid = Dispatch(end == End::kDeadline ? R"(,"timeout_seconds":2)" : "");
    ASSERT_FALSE(sid.empty());
    // The tool itself and its three escapees.
    ASSERT_TRUE(WaitLive(len, 4)) << Live(len).size() << " of 4 started";
    switch (end) {
      case End::kCancel:
        EXPECT_EQ(Result("session.cancel", R"({"session_id":")" + sid + R"("})").at("was_running"), true);
        break;
      case End::kDeadline:
        break;
      case End::kEmergencyStop:
        EXPECT_EQ(Result("node.emergency_stop", R"({"reason":"user"})").at("cancelled_runs"), 1);
        break;
    }
    EXPECT_TRUE(WaitGone(len)) << Live(len).size() << " processes of the run still run";
    const auto until = Clock::now() + 15s;
    while (SessionStatus(sid) == "running" && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_NE(SessionStatus(sid), "running");
  }
}

TEST_F(TrackingE2E, NothingATerminalStartedOutlivesIt) {
  for (bool emergency : {false, true}) {
    SCOPED_TRACE(emergency ? "emergency stop" : "pty.close");
    std::string id;
    const std::string len = OpenTerminal(&id);
    ASSERT_TRUE(WaitLive(len, 3)) << Live(len).size() << " of 3 started";
    if (emergency) {
      EXPECT_EQ(Result("node.emergency_stop", R"({"reason":"user"})").at("closed_ptys"), 1);
    } else {
      EXPECT_EQ(Result("pty.close", R"({"id":")" + id + "\"}"), json::parse(R"({"ok":true})"));
    }
    EXPECT_TRUE(WaitGone(len)) << Live(len).size() << " processes of the terminal still run";
  }
}

// A clean stop takes the work with it; a killed node's work is ended by the
// next start of the node on the same home.
TEST_F(TrackingE2E, NodeStopAndNextStartAfterAKillEndTheWork) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "kill -9, then a new start" : "clean stop");
    const std::string run = NewTool();
    const std::string sid = Dispatch();
    ASSERT_FALSE(sid.empty());
    const std::string term = OpenTerminal();
    ASSERT_TRUE(WaitLive(run, 4) && WaitLive(term, 3));
    if (killed) {
      ::kill(node_->pid(), SIGKILL);
      ASSERT_TRUE(node_->WaitExit(15s).has_value());
      // Nothing has ended the run's work yet.
      EXPECT_EQ(Live(run).size(), 4u);
      ASSERT_NO_FATAL_FAILURE(StartNode());
      EXPECT_NE(node_->Stderr().find("serve: ended "), std::string::npos) << node_->Stderr();
      EXPECT_TRUE(WaitGone(run)) << Live(run).size() << " processes of the run still run";
      EXPECT_TRUE(WaitGone(term)) << Live(term).size() << " processes of the terminal still run";
      EXPECT_NE(SessionStatus(sid), "running");
      EXPECT_TRUE(JobCgroupsLeft().empty()) << JobCgroupsLeft().front();
    } else {
      node_->Signal(SIGTERM);
      ASSERT_TRUE(node_->WaitExit(30s).has_value()) << node_->Stderr();
      EXPECT_TRUE(WaitGone(run)) << Live(run).size() << " processes of the run still run";
      EXPECT_TRUE(WaitGone(term)) << Live(term).size() << " processes of the terminal still run";
      EXPECT_TRUE(JobCgroupsLeft().empty()) << JobCgroupsLeft().front();
      ASSERT_NO_FATAL_FAILURE(StartNode());
    }
  }
}

}  // namespace
}  // namespace orv::e2e
