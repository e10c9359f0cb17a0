// The terminal methods, the emergency stop and status through the runtime's
// dispatcher: real terminals, a real node store and fake agent tools.
#include "internal/runtime/terminals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "internal/agentrun/command.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/base/thread.h"
#include "internal/pty/session.h"
#include "internal/runtime/runtime.h"
#include "internal/tunnel/tunnel.h"
#include "internal/workspace/roots.h"
#include "pkg/orvproto/errors.h"

#include "internal/runtime/testutil_test.h"

namespace orv::runtime {
namespace {
using testing::FixturesDir;
using testing::Q;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

auth::Caller Device(std::string id) {
  auth::Caller c;
  c.DeviceID = std::move(id);
  c.Permissions = auth::AllPermissions();
  return c;
}

auth::Caller LocalConn(std::string conn) {
  auth::Caller c = auth::LocalCaller();
  c.ConnectionID = std::move(conn);
  return c;
}

bool GroupAlive(int pgid) { return ::kill(-pgid, 0) == 0; }

// Waits until no process of the group is left (killed ones may linger as
// zombies of init for a moment).
bool GroupGone(int pgid, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (GroupAlive(pgid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Terminals : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
    for (const char* d : {"home", "ws", "bin"}) fs::create_directories(tmp_ / d);
    auto rt = Runtime::Open(tmp_ / "home");
    ASSERT_TRUE(rt) << rt.error().message();
    rt_ = *rt;
    rt_->MutableLayout().Config.Workspaces = {tmp_ / "ws"};
  }
  void TearDown() override {
    if (rt_) {
      EXPECT_TRUE(rt_->Close());
    }
  }

  base::Result<json::value> Try(const auth::Caller& c, std::string method, std::string params = "") {
    orvproto::Request r;
    r.JSONRPC = "2.0";
    r.ID = "1";
    r.Method = std::move(method);
    r.Params = std::move(params);
    ORV_TRY(out, rt_->Handle(base::Context::Background(), c, r));
    auto text = orvproto::Encode(out);
    EXPECT_TRUE(text);
    auto v = base::ParseJson(*text);
    EXPECT_TRUE(v) << *text;
    return *v;
  }
  json::value Call(const auth::Caller& c, std::string method, std::string params = "") {
    auto v = Try(c, method, params);
    EXPECT_TRUE(v) << method << " " << params << ": " << v.error().message();
    return v ? *v : json::value();
  }
  std::string Open(const auth::Caller& c, const std::string& argv_json) {
    auto v = Call(c, "pty.open", R"({"argv":)" + argv_json + R"(,"cols":80,"rows":24})");
    return v.is_object() ? std::string(v.at("id").as_string()) : "";
  }
  // Writes text (may be empty) and returns the decoded new output.
  std::string Data(const auth::Caller& c, const std::string& id, const std::string& text = "") {
    auto v = Call(c, "pty.data", R"({"id":")" + id + R"(","data":")" + base::Base64Std(text) + "\"}");
    if (!v.is_object()) return "";
    auto raw = base::DecodeBase64Std(v.at("data").as_string());
    EXPECT_TRUE(raw);
    return raw ? *raw : "";
  }
  std::string ReadUntil(const auth::Caller& c, const std::string& id, std::string_view want) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      got += Data(c, id);
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }

  // Sends input, then reads until want shows; output that came back with the
  // write itself counts (a fast shell answers before the next read).
  std::string SendAndReadUntil(const auth::Caller& c, const std::string& id, const std::string& input,
                               std::string_view want) {
    std::string got = Data(c, id, input);
    if (got.find(want) == std::string::npos) got += ReadUntil(c, id, want);
    return got;
  }

  // The shell's process id (its group id too), asked through the terminal.
  int ShellPid(const auth::Caller& c, const std::string& id) {
    std::string got = Data(c, id, "echo P$((7*111))=$$\n");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      got += Data(c, id);
      auto pos = got.find("P777=");
      if (pos != std::string::npos && got.find('\n', pos) != std::string::npos) {
        return std::atoi(got.c_str() + pos + 5);
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  base::testing::TempDir tmp_dir_{"orv-pty-rt"};
  fs::path tmp_{tmp_dir_.path()};
  std::shared_ptr<Runtime> rt_;
};

TEST_F(Terminals, OpenWriteReadResizeSignalClose) {
  const auth::Caller local = auth::LocalCaller();
  // Without a workspace the root's error comes first, even over bad params.
  rt_->MutableLayout().Config.Workspaces = {};
  auto none = Try(local, "pty.open", "[1]");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::IsExactly(none.error(), workspace::kNoWorkspace));
  rt_->MutableLayout().Config.Workspaces = {tmp_ / "ws"};
  // Errors of the terminal pass through.
  auto bad = Try(local, "pty.open", R"({"argv":["sh"],"cols":0,"rows":24})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "pty: invalid size");

  const std::string id = Open(local, R"(["/bin/sh"])");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rt_->Terminals().Count(), 1u);

  // Two WebSocket views each get the whole output.
  const auth::Caller a = LocalConn("1"), b = LocalConn("2");
  EXPECT_NE(SendAndReadUntil(a, id, "echo hi-$((1+1))\n", "hi-2").find("hi-2"), std::string::npos);
  EXPECT_NE(ReadUntil(b, id, "hi-2").find("hi-2"), std::string::npos);

  EXPECT_EQ(Call(local, "pty.resize", R"({"id":")" + id + R"(","cols":100,"rows":30})"),
            json::parse(R"({"ok":true})"));
  EXPECT_NE(SendAndReadUntil(a, id, "stty size\n", "30 100").find("30 100"), std::string::npos);

  // A foreground sleep is interrupted.
  Data(a, id, "sleep 30; echo slept-$((2+2))\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Call(local, "pty.signal", R"({"id":")" + id + R"(","signal":"INT"})"),
            json::parse(R"({"ok":true})"));
  auto unknown = Try(local, "pty.signal", R"({"id":")" + id + R"(","signal":"USR1"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "pty: unknown signal");

  // Readonly requests write nothing.
  auto ro = Try(local, "pty.data", R"({"id":")" + id + R"(","data":"eAo=","readonly":true})");
  ASSERT_FALSE(ro);
  EXPECT_TRUE(base::IsExactly(ro.error(), kPTYReadOnly));

  const int pid = ShellPid(a, id);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Call(local, "pty.close", R"({"id":")" + id + "\"}"), json::parse(R"({"ok":true})"));
  auto again = Try(local, "pty.close", R"({"id":")" + id + "\"}");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsExactly(again.error(), kPTYNotFound));
  EXPECT_EQ(rt_->Terminals().Count(), 0u);
  EXPECT_TRUE(GroupGone(pid));
}

TEST_F(Terminals, OwnersAccessRuleAndRevocation) {
  const auth::Caller local = auth::LocalCaller();
  const auth::Caller dev_a = Device("dev_a"), dev_b = Device("dev_b");
  const std::string mine = Open(local, R"(["cat"])");
  const std::string a_term = Open(dev_a, R"(["cat"])");
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(a_term.empty());
  EXPECT_EQ(rt_->LiveSet().Count("dev_a"), 1u);

  // Every method, for every caller that does not own the terminal. Bad
  // Base64 shows the rule runs before decoding.
  struct Case {
    std::string method, params;
  };
  auto cases = [](const std::string& id) {
    return std::vector<Case>{
        {"pty.data", R"({"id":")" + id + R"(","data":"!!"})"},
        {"pty.resize", R"({"id":")" + id + R"(","cols":10,"rows":10})"},
        {"pty.signal", R"({"id":")" + id + R"(","signal":"TERM"})"},
        {"pty.close", R"({"id":")" + id + "\"}"},
    };
  };
  for (const auto& [who, id] : std::vector<std::pair<auth::Caller, std::string>>{
           {dev_a, mine}, {dev_b, mine}, {dev_b, a_term}}) {
    for (const auto& c : cases(id)) {
      auto r = Try(who, c.method, c.params);
      ASSERT_FALSE(r) << who.DeviceID << " " << c.method;
      EXPECT_TRUE(base::IsExactly(r.error(), orvproto::kPermissionDenied)) << r.error().message();
    }
  }
  for (const auto& c : cases("0123")) {
    auto r = Try(dev_a, c.method, c.params);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsExactly(r.error(), kPTYNotFound)) << c.method;
  }
  // The owner gets the decoder's error; the local interface reaches the
  // device's terminal.
  auto bad = Try(dev_a, "pty.data", R"({"id":")" + a_term + R"(","data":"!!"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), base::kBadBase64));
  EXPECT_NE(SendAndReadUntil(dev_a, a_term, "from-a\n", "from-a").find("from-a"), std::string::npos);
  EXPECT_NE(ReadUntil(local, a_term, "from-a").find("from-a"), std::string::npos);

  // Revoking the device closes its terminal only.
  rt_->LiveSet().CloseDevice("dev_a");
  EXPECT_EQ(rt_->Terminals().Count(), 1u);
  auto gone = Try(local, "pty.data", R"({"id":")" + a_term + "\"}");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsExactly(gone.error(), kPTYNotFound));
  EXPECT_EQ(rt_->LiveSet().Count("dev_a"), 0u);
  // A revoked device's new terminal is closed at once.
  const std::string late = Open(dev_a, R"(["cat"])");
  EXPECT_EQ(rt_->Terminals().Count(), 1u);
  EXPECT_FALSE(Try(local, "pty.close", R"({"id":")" + late + "\"}"));
}

TEST_F(Terminals, LimitOfSixteen) {
  const auth::Caller local = auth::LocalCaller();
  std::vector<std::string> ids;
  for (int i = 0; i < TerminalTable::kDefaultMax; ++i) {
    ids.push_back(Open(local, R"(["cat"])"));
    ASSERT_FALSE(ids.back().empty());
  }
  auto over = Try(local, "pty.open", R"({"argv":["cat"],"cols":80,"rows":24})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "runtime: too many ptys");
  Call(local, "pty.close", R"({"id":")" + ids[3] + "\"}");
  EXPECT_FALSE(Open(local, R"(["cat"])").empty());
  EXPECT_EQ(rt_->Terminals().Count(), 16u);
}

TEST_F(Terminals, ExitedTerminalIsReadableUntilReaped) {
  rt_->Terminals().SetLimits(0, 400ms);
  const auth::Caller local = auth::LocalCaller();
  const std::string id = Open(local, R"x(["sh","-c","echo bye-$((1+2))"])x");
  EXPECT_NE(ReadUntil(local, id, "bye-3").find("bye-3"), std::string::npos);
  // Gone from the table within the grace time plus slack.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (rt_->Terminals().Count() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rt_->Terminals().Count(), 0u);
  auto late = Try(local, "pty.data", R"({"id":")" + id + "\"}");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::IsExactly(late.error(), kPTYNotFound));
}

// A device's answers are capped so they fit the relay frame; nothing is lost.
TEST_F(Terminals, RemoteReadsAreCappedWithoutLoss) {
  const auth::Caller dev = Device("dev_a");
  const std::string id = Open(dev, R"(["sh","-c","head -c 100000 /dev/zero | tr '\\0' q; echo; echo end-$((5+5)); sleep 30"])");
  std::string got;
  std::size_t largest = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got.find("end-10") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::string part = Data(dev, id);
    largest = std::max(largest, part.size());
    got += part;
    if (part.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(largest, kRemotePTYDataMax);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'q'), 100000);
}

TEST_F(Terminals, EmergencyStopEndsRunsAndTerminals) {
  // Fake agent tools that run until stopped.
  const fs::path bin = tmp_ / "bin";
  const fs::path tool = bin / "codex";
  std::ofstream(tool) << "#!/bin/sh\nexport REPLAY_SLEEP=300\nexec " << Q(FixturesDir() / "replay") << " "
                      << Q(FixturesDir() / "codex/basic.jsonl") << "\n";
  ::chmod(tool.c_str(), 0755);
  const base::Environment search{"PATH=" + bin.string()};
  rt_->Agent()->SetCommandFactory([search](const std::optional<base::Context>& scope,
                                           const agentrun::SpawnSpec& spec) {
    return agentrun::BuildCommand(scope, spec, search);
  });
  const auth::Caller local = auth::LocalCaller();
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    auto r = Call(local, "bot.dispatch", R"({"prompt":"long","agent_kind":"codex"})");
    ASSERT_TRUE(r.is_object());
    sessions.emplace_back(r.at("session").at("id").as_string());
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Open(i == 0 ? Device("dev_a") : local, R"(["/bin/sh"])"));
  ids.push_back(Open(local, R"(["sh","-c","trap '' HUP TERM INT; while :; do sleep 1; done"])"));
  // The shells' process groups, read from the terminals themselves.
  std::vector<int> groups;
  for (std::size_t i = 0; i < 4; ++i) groups.push_back(ShellPid(local, ids[i]));
  for (const auto& s : sessions) {
    ASSERT_TRUE(rt_->Agent()->IsRunning(s)) << Call(local, "session.events", R"({"session_id":")" + s + "\"}");
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto stop = Call(Device("dev_b"), "computer_use.emergency_stop", "not json at all");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(stop, json::parse(R"({"cancelled_runs":3,"closed_ptys":5,"ok":true})"));
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (const auto& s : sessions) EXPECT_FALSE(rt_->Agent()->IsRunning(s));
  EXPECT_EQ(rt_->Terminals().Count(), 0u);
  EXPECT_EQ(rt_->LiveSet().Count("dev_a"), 0u);
  for (int pg : groups) {
    if (pg > 0) {
      EXPECT_TRUE(GroupGone(pg)) << pg;
    }
  }
  // The runtime stays usable; a stop with nothing running still counts 0.
  EXPECT_FALSE(Open(local, R"(["cat"])").empty());
  EXPECT_EQ(Call(local, "node.emergency_stop"), json::parse(R"({"cancelled_runs":0,"closed_ptys":1,"ok":true})"));

  // Both stops left an audit record of one kind.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "home/node.db").c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT kind, detail FROM node_audit ORDER BY id", -1, &st, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"(computer_use.emergency_stop {"cancelled_runs":3,"closed_ptys":5})",
                      R"(computer_use.emergency_stop {"cancelled_runs":0,"closed_ptys":1})"}));
}

// With no thread to be had, every request still answers and leaves nothing
// half-made: the stop closes all sixteen terminals on its own thread, a
// terminal or a run that cannot get its thread is not left behind.
TEST_F(Terminals, StopAndStartsUnderThreadExhaustion) {
  const auth::Caller local = auth::LocalCaller();
  std::vector<std::string> ids;
  std::vector<int> groups;
  for (int i = 0; i < TerminalTable::kDefaultMax - 1; ++i) {
    ids.push_back(Open(local, R"(["/bin/sh"])"));
    ASSERT_FALSE(ids.back().empty());
  }
  {
    base::ThreadStartFault no_threads;
    auto opened = Try(local, "pty.open", R"({"argv":["cat"],"cols":80,"rows":24})");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("terminal"), std::string::npos) << opened.error().message();
    EXPECT_EQ(rt_->Terminals().Count(), static_cast<std::size_t>(TerminalTable::kDefaultMax - 1));
  }
  ids.push_back(Open(local, R"(["/bin/sh"])"));
  ASSERT_FALSE(ids.back().empty());
  for (int i = 0; i < 3; ++i) groups.push_back(ShellPid(local, ids[i]));
  {
    base::ThreadStartFault no_threads;

    auto dispatched = Try(local, "bot.dispatch", R"({"prompt":"long","agent_kind":"codex"})");
    ASSERT_FALSE(dispatched);
    EXPECT_TRUE(base::Is(dispatched.error(), agentrun::kRunNotStarted)) << dispatched.error().message();

    auto stop = Call(local, "node.emergency_stop");
    EXPECT_EQ(stop, json::parse(R"({"cancelled_runs":0,"closed_ptys":16,"ok":true})"));
  }
  EXPECT_EQ(rt_->Terminals().Count(), 0u);
  for (int pg : groups) {
    if (pg > 0) {
      EXPECT_TRUE(GroupGone(pg)) << pg;
    }
  }
  // The session the failed dispatch made ended in "error", with no run.
  auto list = Call(local, "session.list", "{}");
  ASSERT_TRUE(list.is_array()) << list;
  ASSERT_EQ(list.as_array().size(), 1u);
  const auto& sess = list.as_array()[0].as_object();
  EXPECT_EQ(sess.at("status"), "error");
  EXPECT_FALSE(rt_->Agent()->IsRunning(std::string(sess.at("id").as_string())));
}

// A terminal opened for a client that has gone (its request's context
// ended) is closed again: nobody could know its id.
TEST_F(Terminals, OpenForAClientThatGaveUpLeavesNoTerminal) {
  base::Context gone = base::Context::Background().WithCancel();
  gone.Cancel();
  orvproto::Request r;
  r.JSONRPC = "2.0";
  r.ID = "1";
  r.Method = "pty.open";
  r.Params = R"({"argv":["cat"],"cols":80,"rows":24})";
  auto out = rt_->Handle(gone, auth::LocalCaller(), r);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::kCanceled)) << out.error().message();
  EXPECT_EQ(rt_->Terminals().Count(), 0u);
}

TEST_F(Terminals, StatusForLocalAndRemoteCallers) {
  const auth::Caller local = auth::LocalCaller();
  Open(local, R"(["cat"])");
  json::value s = Call(local, "status");
  ASSERT_TRUE(s.is_object());
  std::vector<std::string> keys;
  for (const auto& kv : s.as_object()) keys.emplace_back(kv.key());
  // active_server is present when the server profiles are readable (the
  // built-in store here).
  EXPECT_EQ(keys, (std::vector<std::string>{"account_pool", "active_ptys", "active_server", "daily_usd_cents",
                                            "paired_devices", "transport", "tunnels"}));
  EXPECT_EQ(s.at("account_pool"), json::array());
  EXPECT_EQ(s.at("active_ptys"), 1);
  EXPECT_EQ(s.at("paired_devices"), 0);
  EXPECT_EQ(s.at("tunnels"), 0);
  EXPECT_EQ(s.at("transport"), json::parse(R"({"addr":"","class":"","mode":"auto"})"));
  rt_->Transport().SetMode("local_only");
  EXPECT_EQ(Call(local, "status").at("transport").at("mode"), "local_only");
  EXPECT_EQ(Call(Device("dev_a"), "status"), json::parse(R"({"ok":true,"transport":{"mode":"local_only"}})"));
}

}  // namespace
}  // namespace orv::runtime
