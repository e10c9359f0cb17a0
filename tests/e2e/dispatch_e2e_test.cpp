// A client drives agent runs through orv serve over its WebSocket: it
// subscribes to session events, dispatches a prompt to a fake `claude`
// replaying a recorded stream, answers the run's approval request, and finds
// every event again in the session's log; a second dispatch to a running
// session (a fake `codex` that keeps running) is refused, and session.cancel
// stops the run with its process group.
#include <deque>
#include <set>

#include <boost/json.hpp>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

fs::path Fixtures() {
  if (const char* src = std::getenv("ORV_SOURCE_DIR"); src && *src) {
    return fs::path(src) / "tests/fixtures/agents";
  }
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures/agents";
}

// A WebSocket client that keeps the session.event notifications arriving
// between its calls' answers.
class RpcClient {
 public:
  RpcClient(const std::string& addr, const std::map<std::string, std::string>& auth)
      : ws_(addr, auth) {}
  bool ok() const { return ws_.ok(); }
  const std::string& error() const { return ws_.error(); }

  // Sends one request and returns its whole answer (result or error).
  json::value Call(const std::string& method, const std::string& params) {
    const int id = ++next_id_;
    ws_.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
             R"(","params":)" + params + "}");
    for (;;) {
      std::string msg = ws_.Read();
      if (msg.rfind("read error", 0) == 0) {
        ADD_FAILURE() << method << ": " << msg;
        return nullptr;
      }
      json::value v = Parse(msg);
      if (Str(v, "method") == "session.event") {
        events_.push_back(v.at("params"));
        continue;
      }
      if (v.is_object() && v.as_object().contains("id") && v.at("id") == json::value(id)) {
        return v;
      }
      ADD_FAILURE() << "unexpected message: " << msg;
    }
  }
  // The result of a call; fails the test on an error answer.
  json::value Result(const std::string& method, const std::string& params) {
    json::value v = Call(method, params);
    if (!v.is_object() || !v.as_object().contains("result")) {
      ADD_FAILURE() << method << " " << params << ": " << json::serialize(v);
      return nullptr;
    }
    return v.at("result");
  }
  // The error text of a call that must fail.
  std::string ErrorText(const std::string& method, const std::string& params) {
    json::value v = Call(method, params);
    if (!v.is_object() || !v.as_object().contains("error")) {
      ADD_FAILURE() << method << " did not fail: " << json::serialize(v);
      return "";
    }
    return Str(v.at("error"), "message");
  }

  // The next event notification (already received or read now).
  std::optional<json::value> NextEvent() {
    while (events_.empty()) {
      std::string msg = ws_.Read();
      if (msg.rfind("read error", 0) == 0) {
        ADD_FAILURE() << msg;
        return std::nullopt;
      }
      json::value v = Parse(msg);
      if (Str(v, "method") != "session.event") {
        ADD_FAILURE() << "unexpected message: " << msg;
        continue;
      }
      events_.push_back(v.at("params"));
    }
    json::value ev = events_.front();
    events_.pop_front();
    return ev;
  }

 private:
  WsClient ws_;
  int next_id_ = 0;
  std::deque<json::value> events_;
};

class DispatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    project_ = tmp_ / "shop";
    bin_ = tmp_ / "bin";
    fs::create_directories(project_);
    fs::create_directories(bin_);
    // Fake tools: claude replays a run with an approval request; codex
    // replays its stream, leaves a child in its group and keeps running.
    WriteTool("claude", "exec " + Q((Fixtures() / "replay").string()) + " " +
                            Q((Fixtures() / "claude/approval.jsonl").string()));
    WriteTool("codex", "sleep 300 & echo $! > " + Q(tmp_ / "codex-child.pid") +
                           "\nREPLAY_SLEEP=300 exec " + Q((Fixtures() / "replay").string()) + " " +
                           Q((Fixtures() / "codex/basic.jsonl").string()));

    ASSERT_NO_FATAL_FAILURE(InitHomeWithWorkspace(home_, project_));

    // orv serve as the desktop shell starts it, with the fake tools first on
    // its PATH.
    token_ = base::Base64Std(std::string(32, '\x42'));
    base::Environment env = OrvEnv(home_, {});
    const char* path = std::getenv("PATH");
    base::SetVar(env, "PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    base::SetVar(env, "LOCAL_TOKEN", token_);
    node_ = std::make_unique<OrvProcess>(std::vector<std::string>{"serve", "--desktop-sidecar"},
                                         std::move(env));
    ASSERT_TRUE(node_->started());
    const std::string hello = node_->ReadLine(30s);
    const std::string key = R"({"addr":")";
    ASSERT_EQ(hello.rfind(key, 0), 0u) << hello << node_->Stderr();
    addr_ = hello.substr(key.size(), hello.find('"', key.size()) - key.size());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (node_->Stderr().find("orv serve " + addr_ + "\n") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << node_->Stderr();
      std::this_thread::sleep_for(10ms);
    }
  }

  void TearDown() override {
    // A clean stop cancels the runs still going.
    if (node_ && node_->started()) {
      node_->Signal(SIGTERM);
      EXPECT_TRUE(node_->WaitExit(30s).has_value()) << node_->Stderr();
    }
  }

  void WriteTool(const std::string& name, const std::string& body) {
    const std::string p = bin_ + "/" + name;
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  std::map<std::string, std::string> Auth() const {
    return {{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost"}};
  }

  TempDir tmp_;
  std::string home_, project_, bin_, token_, addr_;
  std::unique_ptr<OrvProcess> node_;
};

TEST_F(DispatchE2E, DispatchApproveCompleteAndReplay) {
  RpcClient c(addr_, Auth());
  ASSERT_TRUE(c.ok()) << c.error();
  json::value sub = c.Result("session.subscribe", "{}");
  EXPECT_FALSE(Str(sub, "subscription_id").empty()) << json::serialize(sub);

  json::value d = c.Result("bot.dispatch", R"({"prompt":"Fix the cart total rounding"})");
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d.at("running"), json::value(true));
  const std::string sid = Str(d.at("session"), "id");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(Str(d.at("session"), "title"), "Fix the cart total rounding");
  EXPECT_EQ(Str(d.at("session"), "agent_kind"), "claude");
  EXPECT_EQ(Str(d.at("session"), "worktree_path"), project_);

  // The run's events arrive in order; the waiting approval is answered
  // when it shows.
  std::vector<json::value> got;
  std::string answered;
  int64_t last_engine_seq = 0;
  for (;;) {
    auto ev = c.NextEvent();
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(Str(*ev, "session_id"), sid) << json::serialize(*ev);
    got.push_back(*ev);
    const std::string kind = Str(*ev, "kind");
    const json::value& payload = ev->at("payload");
    const bool decision = kind == "hitl_request" && !Str(payload, "status").empty();
    if (!decision) {
      // The engine's own events come in the order they were stored; the
      // decision event of hitl.respond is stored by the request itself.
      EXPECT_GT(ev->at("seq").as_int64(), last_engine_seq) << json::serialize(*ev);
      last_engine_seq = ev->at("seq").as_int64();
    }
    if (kind == "hitl_request" && answered.empty() && Str(payload, "hitl_id") != "") {
      answered = Str(payload, "hitl_id");
      EXPECT_EQ(Str(payload, "title"), "Run `rm -rf build/`?");
      // The item is pending in the inbox and the session waits for it.
      json::value inbox = c.Result("inbox.sync", "{}");
      ASSERT_EQ(inbox.at("hitl_items").as_array().size(), 1u) << json::serialize(inbox);
      EXPECT_EQ(Str(inbox.at("hitl_items").as_array()[0], "id"), answered);
      EXPECT_EQ(Str(inbox.at("hitl_items").as_array()[0], "risk_level"), "high");
      json::value s = c.Result("session.get", R"({"id":")" + sid + R"("})");
      EXPECT_EQ(Str(s.at("session"), "status"), "waiting_hitl");
      EXPECT_EQ(s.at("running"), json::value(true));

      json::value r = c.Result("hitl.respond",
                               R"({"id":")" + answered + R"(","decision":"approve","note":"go"})");
      EXPECT_EQ(r.at("unblocked"), json::value(true)) << json::serialize(r);
      EXPECT_EQ(Str(r.at("item"), "status"), "approved");
      EXPECT_EQ(r.at("cards_returned_to_inbox"), json::value(0));
    }
    if (kind == "done") break;
  }
  ASSERT_FALSE(answered.empty());
  // The decision event of the answer, published by hitl.respond.
  bool decision_seen = false;
  for (const auto& ev : got) {
    decision_seen = decision_seen || (Str(ev, "kind") == "hitl_request" &&
                                      Str(ev.at("payload"), "status") == "approved" &&
                                      Str(ev.at("payload"), "hitl_id") == answered);
  }
  if (!decision_seen) {
    // It may be published after the run's last event.
    auto ev = c.NextEvent();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(Str(ev->at("payload"), "status"), "approved");
    got.push_back(*ev);
  }

  // The run has completed with its cost on the session.
  json::value s;
  for (int i = 0; i < 1000; ++i) {
    s = c.Result("session.get", R"({"id":")" + sid + R"("})");
    if (s.at("running") == json::value(false)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.at("running"), json::value(false));
  EXPECT_EQ(Str(s.at("session"), "status"), "completed");
  EXPECT_EQ(s.at("session").at("cost_cents").as_int64(), 2);

  // Every event received is in the session's log, and nothing more.
  json::value log = c.Result("session.events", R"({"session_id":")" + sid + R"(","limit":2000})");
  ASSERT_TRUE(log.is_array());
  std::map<int64_t, json::value> by_seq;
  for (const auto& ev : got) by_seq[ev.at("seq").as_int64()] = ev;
  ASSERT_EQ(log.as_array().size(), by_seq.size()) << json::serialize(log);
  auto it = by_seq.begin();
  for (const auto& ev : log.as_array()) {
    EXPECT_EQ(ev, it->second);
    ++it;
  }
  // The approval is decided; the non-waiting one stays pending.
  json::value approved = c.Result("hitl.list", R"({"status":"approved"})");
  ASSERT_EQ(approved.as_array().size(), 1u);
  EXPECT_EQ(Str(approved.as_array()[0], "decision_note"), "go");
  EXPECT_EQ(c.Result("hitl.list", R"({"status":"pending"})").as_array().size(), 1u);
}

TEST_F(DispatchE2E, SecondDispatchRefusedAndCancelStopsTheGroup) {
  RpcClient c(addr_, Auth());
  ASSERT_TRUE(c.ok()) << c.error();
  c.Result("session.subscribe", "{}");
  json::value d = c.Result("bot.dispatch", R"({"prompt":"Explain the cart","agent_kind":"codex"})");
  const std::string sid = Str(d.at("session"), "id");
  ASSERT_FALSE(sid.empty());

  // Wait for the stream's last line; the tool then keeps running.
  std::size_t n = 0;
  for (;;) {
    auto ev = c.NextEvent();
    ASSERT_TRUE(ev.has_value());
    ++n;
    if (Str(*ev, "kind") == "done") break;
  }
  const std::string pidfile = tmp_ / "codex-child.pid";
  for (int i = 0; i < 1000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(10ms);
  int child = 0;
  std::ifstream(pidfile) >> child;
  ASSERT_GT(child, 0);

  // A second dispatch is refused and the run goes on untouched.
  EXPECT_EQ(c.ErrorText("bot.dispatch", R"({"session_id":")" + sid + R"(","prompt":"again"})"),
            "agentrun: session already running");
  json::value s = c.Result("session.get", R"({"id":")" + sid + R"("})");
  EXPECT_EQ(s.at("running"), json::value(true));
  EXPECT_EQ(Str(s.at("session"), "status"), "running");
  EXPECT_EQ(c.Result("session.events", R"({"session_id":")" + sid + R"("})").as_array().size(), n);

  // Cancel stops the tool and its group before answering.
  json::value cancel = c.Result("session.cancel", R"({"session_id":")" + sid + R"("})");
  EXPECT_EQ(cancel, Parse(R"({"ok":true,"was_running":true})"));
  s = c.Result("session.get", R"({"id":")" + sid + R"("})");
  EXPECT_EQ(s.at("running"), json::value(false));
  EXPECT_EQ(Str(s.at("session"), "status"), "cancelled");
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the tool's child " << child << " still runs";
  if (!gone) ::kill(child, SIGKILL);
  // Cancelling again finds no run.
  EXPECT_EQ(c.Result("session.cancel", R"({"id":")" + sid + R"("})"),
            Parse(R"({"ok":true,"was_running":false})"));
}

// `orv status` beside a node it cannot ask (started by the desktop shell, so
// there is no local.token) reads the home and leaves the node's live run as it
// is: no false "run interrupted", the session still running.
TEST_F(DispatchE2E, StatusBesideANodeItCannotAskLeavesTheLiveRunAlone) {
  RpcClient c(addr_, Auth());
  ASSERT_TRUE(c.ok()) << c.error();
  c.Result("session.subscribe", "{}");
  json::value d = c.Result("bot.dispatch", R"({"prompt":"Explain the cart","agent_kind":"codex"})");
  const std::string sid = Str(d.at("session"), "id");
  ASSERT_FALSE(sid.empty());
  for (;;) {
    auto ev = c.NextEvent();
    ASSERT_TRUE(ev.has_value());
    if (Str(*ev, "kind") == "done") break;
  }
  const std::size_t n = c.Result("session.events", R"({"session_id":")" + sid + R"("})").as_array().size();
  ASSERT_FALSE(fs::exists(home_ + "/local.token"));

  OrvProcess status({"status"}, OrvEnv(home_));
  ASSERT_TRUE(status.started());
  const auto code = status.WaitExit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << status.Stderr();
  EXPECT_NE(status.Stderr().find("did not answer; status read in this process"), std::string::npos)
      << status.Stderr();

  json::value s = c.Result("session.get", R"({"id":")" + sid + R"("})");
  EXPECT_EQ(s.at("running"), json::value(true));
  EXPECT_EQ(Str(s.at("session"), "status"), "running");
  json::value evs = c.Result("session.events", R"({"session_id":")" + sid + R"("})");
  EXPECT_EQ(evs.as_array().size(), n) << evs;
  EXPECT_EQ(json::serialize(evs).find("run interrupted"), std::string::npos) << evs;
  // Cancel stops the tool and its group.
  EXPECT_TRUE(c.Result("session.cancel", R"({"session_id":")" + sid + R"("})").is_object());
}

// The example client follows a run to its end, past a tool's error line, and
// its exit status says whether the run completed.
TEST_F(DispatchE2E, ExampleClientFollowsTheRunToItsEnd) {
  const std::string src = std::getenv("ORV_SOURCE_DIR") ? std::getenv("ORV_SOURCE_DIR") : "";
  if (src.empty() || ::system("python3 -c 'pass' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  // The example reads the local token from the node home, as for a plain serve.
  std::ofstream(home_ + "/local.token", std::ios::binary | std::ios::trunc) << std::string(32, '\x42');
  const std::string run = "ORV_HOME=" + Q(home_) + " python3 " + Q(src + "/examples/dispatch.py") +
                          " 'Fix it' claude " + Q(project_) + "; echo \"exit=$?\"";

  const std::string approved = Sh(tmp_.path(), "printf 'y\\n' | " + run);
  EXPECT_NE(approved.find("] hitl_request:"), std::string::npos) << approved;
  EXPECT_NE(approved.find("] done:"), std::string::npos) << approved;
  EXPECT_NE(approved.find("status completed"), std::string::npos) << approved;
  EXPECT_TRUE(approved.ends_with("exit=0\n")) << approved;

  // Nobody to ask: the approval is rejected, the client says so, follows the
  // run to its end and exits non-zero, without a Python traceback.
  const std::string unasked =
      Sh(tmp_.path(), "ORV_HOME=" + Q(home_) + " python3 " + Q(src + "/examples/dispatch.py") + " 'Fix it' claude " +
                          Q(project_) + " </dev/null; echo \"exit=$?\"");
  EXPECT_NE(unasked.find("dispatch: standard input is closed: rejecting"), std::string::npos) << unasked;
  EXPECT_NE(unasked.find("\nstatus "), std::string::npos) << unasked;
  EXPECT_EQ(unasked.find("Traceback"), std::string::npos) << unasked;
  EXPECT_TRUE(unasked.ends_with("(standard input is closed)\nexit=1\n")) << unasked;

  // An error line of the tool, then a failed exit: the example waits for the
  // run's end and exits with a non-zero status.
  WriteTool("claude", "REPLAY_EXIT=1 exec " + Q((Fixtures() / "replay").string()) + " " +
                          Q((Fixtures() / "claude/error_result.jsonl").string()));
  const std::string failed = Sh(tmp_.path(), run + " </dev/null");
  EXPECT_NE(failed.find("] error:"), std::string::npos) << failed;
  EXPECT_NE(failed.find("\nstatus error "), std::string::npos) << failed;
  EXPECT_TRUE(failed.ends_with("exit=1\n")) << failed;

  // No node on a home: one line, non-zero.
  const std::string none = Sh(tmp_.path(), "ORV_HOME=" + Q(tmp_ / "empty") + " python3 " +
                                               Q(src + "/examples/dispatch.py") + " hi; echo \"exit=$?\"");
  EXPECT_EQ(none, "dispatch: no orv node is running on " + (tmp_ / "empty") +
                      " (start one with: orv serve)\nexit=1\n");
}

}  // namespace
}  // namespace orv::e2e
