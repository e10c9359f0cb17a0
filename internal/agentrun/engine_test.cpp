// End-to-end tests of the agent engine: fake agent tools (shell scripts on a
// temporary PATH replaying recorded streams) run against a real node store
// in a temporary folder and, where slots or budgets matter, a real account
// service.
#include "internal/agentrun/engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/accounts/keystore.h"
#include "internal/accounts/provider.h"
#include "internal/accounts/service.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/base/thread.h"
#include "internal/nodestore/nodestore.h"

namespace orv::agentrun {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using nodestore::SessionEvent;

fs::path FixturesDir() {
  if (const char* src = std::getenv("ORV_SOURCE_DIR"); src && *src) {
    return fs::path(src) / "tests/fixtures/agents";
  }
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "tests/fixtures/agents";
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data, bool exec = false) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  if (exec) ::chmod(p.c_str(), 0755);
}

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

json::object Obj(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::object{};
}

struct Tool {
  std::string kind;     // agent kind given to Start
  std::string program;  // the program the factory runs
};

const std::vector<Tool> kTools = {
    {"claude", "claude"},   {"codex", "codex"},       {"cursor", "cursor-agent"},
    {"gemini", "gemini"},   {"copilot", "copilot"},   {"opencode", "opencode"},
    {"aider", "aider"},     {"acp", "acp"},
};

class MemoryKeys : public accounts::VaultKeyStore {
 public:
  std::optional<std::string> Load() override { return std::nullopt; }
  bool Save(std::string_view) override { return false; }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-engine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root / "home";
    work = root / "work";
    bin = root / "bin";
    fs::create_directories(work);
    fs::create_directories(bin);
    auto st = nodestore::Store::Open(home.string());
    ASSERT_TRUE(st) << st.error().message();
    store = std::move(*st);
    auto prj = store->AddProject(ctx, "shop", work.string(), "main");
    ASSERT_TRUE(prj) << prj.error().message();
    project = prj->ID;
  }

  void TearDown() override {
    engine.reset();
    accts.reset();
    if (store) (void)store->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void OpenAccounts(int64_t daily_max = 0, int64_t run_max = 0) {
    accounts::Service::Options o;
    o.dir = home;
    o.daily_max = daily_max;
    o.run_max = run_max;
    o.env = base::Environment{"ORV_VAULT_KEY=" + base::Base64Std(std::string(32, 'K'))};
    o.key_store = std::make_shared<MemoryKeys>();
    o.log = [](std::string_view) {};
    auto s = accounts::Service::Open(o);
    ASSERT_TRUE(s) << s.error().message();
    accts = std::move(*s);
  }

  void AddSlot(const std::string& id, const std::string& kind, const std::string& secret) {
    ASSERT_TRUE(accts->Add(id, accounts::NormalizeProvider(kind), secret, 0, 0));
  }

  void MakeEngine(int max_failover = 0) {
    engine = NewEngine(store.get(), accts.get(), nullptr, nullptr, 0, max_failover);
    const base::Environment search{"PATH=" + bin.string()};
    engine->SetCommandFactory([search](const std::optional<base::Context>& scope,
                                       const SpawnSpec& spec) {
      return BuildCommand(scope, spec, search);
    });
  }

  void WriteTool(const std::string& program, const std::string& body) {
    WriteFile(bin / program, "#!/bin/sh\n" + body, true);
  }
  void ReplayTool(const std::string& program, const fs::path& stream, const std::string& prefix = "") {
    WriteTool(program, prefix + "exec " + Q(FixturesDir() / "replay") + " " + Q(stream) + "\n");
  }
  fs::path Stream(const std::string& name, const std::string& lines) {
    fs::path p = root / (name + ".jsonl");
    WriteFile(p, lines);
    return p;
  }

  std::string NewSession(const std::string& kind) {
    nodestore::CreateSessionParams p;
    p.ProjectID = project;
    p.AgentKind = kind;
    auto s = store->CreateSession(ctx, p);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : std::string();
  }

  DispatchRequest Req(const std::string& sid, const std::string& kind) {
    DispatchRequest r;
    r.SessionID = sid;
    r.Prompt = "fix the cart total";
    r.AgentKind = kind;
    r.Workdir = work.string();
    r.ProjectID = project;
    return r;
  }

  // Starts and waits for the end of the run.
  void RunToEnd(const DispatchRequest& req) {
    auto done = engine->Start(req);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE((*done)->WaitFor(20s)) << "run did not end";
  }

  std::vector<SessionEvent> Events(const std::string& sid) {
    auto evs = store->ListEvents(ctx, sid, 0, 2000);
    EXPECT_TRUE(evs);
    return evs ? *evs : std::vector<SessionEvent>{};
  }
  std::vector<std::string> Kinds(const std::string& sid) {
    std::vector<std::string> k;
    for (const auto& e : Events(sid)) k.push_back(e.Kind);
    return k;
  }
  nodestore::Session Session(const std::string& sid) {
    auto s = store->GetSession(ctx, sid);
    EXPECT_TRUE(s);
    return s ? *s : nodestore::Session{};
  }
  // The final event's payload.
  json::object Last(const std::string& sid) {
    auto evs = Events(sid);
    if (evs.empty()) return {};
    return Obj(evs.back().PayloadJSON);
  }

  base::Context ctx = base::Context::Background();
  fs::path root, home, work, bin;
  std::unique_ptr<nodestore::Store> store;
  std::unique_ptr<accounts::Service> accts;
  std::unique_ptr<Engine> engine;
  std::string project;
};

// What the parser makes of a fixture stream, line by line (events only).
struct Expected {
  std::vector<std::string> kinds;
  std::vector<json::object> payloads;
  int64_t cents = 0;
  bool done = false;
};

Expected ReadExpected(const fs::path& p) {
  Expected e;
  std::istringstream in(ReadAll(p));
  std::string line;
  while (std::getline(in, line)) {
    json::object o = Obj(line);
    if (!o["ok"].as_bool() || o["rate_limited"].as_bool()) continue;
    e.kinds.push_back(std::string(o["kind"].as_string()));
    e.payloads.push_back(o["payload"].as_object());
    e.cents += o["cost_cents"].to_number<int64_t>();
    if (e.kinds.back() == "done") e.done = true;
  }
  return e;
}

// ---- streaming ----

TEST_F(EngineTest, EveryToolStreamsItsEventsIntoStoreAndHubInOrder) {
  MakeEngine();
  auto sub = engine->Hub()->Subscribe("");
  for (const auto& t : kTools) {
    SCOPED_TRACE(t.kind);
    const fs::path dir = FixturesDir() / (t.kind == "cursor" ? "cursor" : t.kind);
    ReplayTool(t.program, dir / "basic.jsonl");
    const std::string sid = NewSession(t.kind);
    RunToEnd(Req(sid, t.kind));

    Expected want = ReadExpected(dir / "basic.expected.jsonl");
    if (!want.done) {
      want.kinds.push_back("done");
      want.payloads.push_back(Obj(R"({"ok":true})"));
    }
    auto evs = Events(sid);
    ASSERT_EQ(evs.size(), want.kinds.size());
    for (std::size_t i = 0; i < evs.size(); ++i) {
      EXPECT_EQ(evs[i].Kind, want.kinds[i]) << i;
      if (evs[i].PayloadJSON.find("[orv:") == std::string::npos) {
        EXPECT_EQ(Obj(evs[i].PayloadJSON), want.payloads[i]) << i;
      }
      // The subscriber gets the same events, in the same order.
      auto got = sub.events->PopFor(5s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ((*got)->Seq, evs[i].Seq);
      EXPECT_EQ((*got)->PayloadJSON, evs[i].PayloadJSON);
    }
    EXPECT_EQ(Session(sid).Status, "completed");
    EXPECT_EQ(Session(sid).CostCents, want.cents);
    EXPECT_FALSE(engine->IsRunning(sid));
  }
}

TEST_F(EngineTest, SecretsAreScrubbedBeforeStorage) {
  OpenAccounts();
  AddSlot("slot-a", "claude", "sk-ant-slotsecret-0001");
  MakeEngine();
  // The tool echoes its credential and prints an address.
  WriteTool("claude",
            "echo \"{\\\"type\\\":\\\"text\\\",\\\"text\\\":\\\"key $ANTHROPIC_API_KEY\\\"}\"\n"
            "echo 'mail ops@shop.example.com'\n"
            "echo \"oops $ANTHROPIC_API_KEY\" >&2\nexit 1\n");
  const std::string sid = NewSession("claude");
  RunToEnd(Req(sid, "claude"));
  std::string all;
  for (const auto& e : Events(sid)) all += e.PayloadJSON;
  EXPECT_EQ(all.find("slotsecret"), std::string::npos) << all;
  EXPECT_EQ(all.find("ops@shop"), std::string::npos) << all;
  EXPECT_NE(all.find("key [orv:slot-secret]"), std::string::npos) << all;
  EXPECT_EQ(std::string(Last(sid)["message"].as_string()), "oops [orv:slot-secret]");
  EXPECT_EQ(Session(sid).AccountSlotID, "slot-a");
}

// ---- rate limits and failover ----

TEST_F(EngineTest, RateLimitFailsOverToTheNextSlot) {
  struct Case {
    std::string kind, program, stream;  // stream: fixture or inline lines
  };
  const Case cases[] = {
      {"claude", "claude", "claude/rate_limited.jsonl"},
      {"codex", "codex", "codex/rate_limited.jsonl"},
      {"cursor", "cursor-agent", "cursor/rate_limited.jsonl"},
      {"gemini", "gemini", "gemini/rate_limited.jsonl"},
      {"copilot", "copilot", "copilot/rate_limited.jsonl"},
      {"opencode", "opencode", "opencode/rate_limited.jsonl"},
      {"aider", "aider", "aider/rate_limited.jsonl"},
      {"acp", "acp", ""},
  };
  OpenAccounts();
  for (const auto& c : cases) {
    AddSlot(c.kind + "-a", c.kind, "secret-" + c.kind + "-aaaa");
    AddSlot(c.kind + "-b", c.kind, "secret-" + c.kind + "-bbbb");
  }
  MakeEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path limited =
        c.stream.empty() ? Stream("acp-429", "{\"type\":\"error\",\"status\":429,\"retry_after\":7}\n")
                         : FixturesDir() / c.stream;
    const fs::path basic = FixturesDir() / c.kind / "basic.jsonl";
    const fs::path mark = root / (c.kind + ".tried");
    // The first attempt is rate limited, the next one runs normally.
    WriteTool(c.program, "if [ ! -e " + Q(mark) + " ]; then : > " + Q(mark) + "; exec " +
                             Q(FixturesDir() / "replay") + " " + Q(limited) + "; fi\nexec " +
                             Q(FixturesDir() / "replay") + " " + Q(basic) + "\n");
    const std::string sid = NewSession(c.kind);
    RunToEnd(Req(sid, c.kind));

    auto evs = Events(sid);
    ASSERT_FALSE(evs.empty());
    int failovers = 0;
    std::string first_slot;
    for (const auto& e : evs) {
      if (e.Kind != "account_failover") continue;
      ++failovers;
      json::object p = Obj(e.PayloadJSON);
      EXPECT_EQ(p["attempt"].as_int64(), 2);
      EXPECT_EQ(p["reason"].as_string(), "rate_limit_429");
      first_slot = std::string(p["from_slot"].as_string());
      EXPECT_NE(p["to_slot"].as_string(), p["from_slot"].as_string());
      // Keys in byte order.
      EXPECT_LT(e.PayloadJSON.find("\"attempt\""), e.PayloadJSON.find("\"from_slot\""));
      EXPECT_EQ(Session(sid).AccountSlotID, std::string(p["to_slot"].as_string()));
    }
    EXPECT_EQ(failovers, 1);
    EXPECT_EQ(Session(sid).Status, "completed");
    // The first slot cools down.
    for (const auto& pub : accts->List()) {
      if (pub.ID == first_slot) {
        EXPECT_EQ(pub.Status, "cooldown");
      }
    }
    // The rate-limited line itself is never emitted.
    for (const auto& e : evs) {
      if (e.Kind != "account_failover") {
        EXPECT_EQ(e.PayloadJSON.find("429"), std::string::npos) << e.PayloadJSON;
      }
    }
  }
}

TEST_F(EngineTest, RateLimitEndings) {
  const std::string always = "echo 'Error: 429 Too Many Requests' >&2\nexit 1\n";
  struct Case {
    std::string name;
    int slots;
    bool pinned;
    std::string code, message;
    int failovers;
  };
  const Case cases[] = {
      {"five slots", 5, false, "rate_limit_exceeded", "Error: 429 Too Many Requests", 4},
      {"two slots", 2, false, "rate_limit_exhausted", "all account slots rate limited", 1},
      {"pinned", 3, true, "rate_limit_exceeded", "Error: 429 Too Many Requests", 0},
      {"no slots", 0, false, "rate_limit_exceeded", "Error: 429 Too Many Requests", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    OpenAccounts();
    for (int i = 0; i < c.slots; ++i) AddSlot("s" + std::to_string(i), "codex", "secret-codex-" + std::to_string(i));
    if (c.pinned) {
      ASSERT_TRUE(accts->SetRoute("pinned", "s1"));
    }
    MakeEngine();
    WriteTool("codex", always);
    const std::string sid = NewSession("codex");
    RunToEnd(Req(sid, "codex"));
    auto kinds = Kinds(sid);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "account_failover"), c.failovers);
    json::object last = Last(sid);
    EXPECT_EQ(kinds.back(), "error");
    EXPECT_EQ(last["code"].as_string(), c.code);
    EXPECT_EQ(last["message"].as_string(), c.message);
    EXPECT_EQ(Session(sid).Status, "error");
  }
}

// A line that merely mentions a BEGIN marker opens no block that swallows
// the rest of the attempt: the answer after it is kept and a rate limit after
// it, on either stream, still fails over.
TEST_F(EngineTest, AMarkerMentionNeitherHidesOutputNorStopsRateLimits) {
  struct Case {
    std::string name, limited;  // the first attempt's script
  };
  const std::string mention =
      "echo 'Private keys start with -----BEGIN RSA PRIVATE KEY-----'\n"
      "echo 'The cart total is rounded now.'\n";
  const Case cases[] = {
      {"stderr", mention + "echo 'warning: -----BEGIN OPENSSH PRIVATE KEY----- found in .env' >&2\n"
                           "echo 'Error: 429 Too Many Requests (retry-after: 90)' >&2\nexit 1\n"},
      {"stdout", mention + "echo '{\"type\":\"error\",\"status\":429,\"message\":\"rate limited\"}'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    OpenAccounts();
    AddSlot("a", "aider", "secret-aider-aaaa");
    AddSlot("b", "aider", "secret-aider-bbbb");
    MakeEngine();
    const fs::path mark = root / "tried";
    WriteTool("aider", "if [ ! -e " + Q(mark) + " ]; then : > " + Q(mark) + "\n" + c.limited +
                           "exit 0\nfi\necho 'second slot answer'\n");
    const std::string sid = NewSession("aider");
    RunToEnd(Req(sid, "aider"));
    std::string all;
    for (const auto& e : Events(sid)) all += e.Kind + " " + e.PayloadJSON + "\n";
    auto kinds = Kinds(sid);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "account_failover"), 1) << all;
    EXPECT_EQ(Session(sid).Status, "completed") << all;
    EXPECT_NE(all.find("Private keys start with [orv:pem:"), std::string::npos) << all;
    EXPECT_NE(all.find("The cart total is rounded now."), std::string::npos) << all;
    EXPECT_NE(all.find("second slot answer"), std::string::npos) << all;
  }
}

TEST_F(EngineTest, RateLimitWithoutStderrHasTheDefaultMessage) {
  MakeEngine();
  // The line's own words, else the default text.
  ReplayTool("cursor-agent", FixturesDir() / "cursor/rate_limited.jsonl");
  std::string sid = NewSession("cursor");
  RunToEnd(Req(sid, "cursor"));
  EXPECT_EQ(Last(sid)["code"].as_string(), "rate_limit_exceeded");
  EXPECT_EQ(Last(sid)["message"].as_string(), "You've hit your usage limit for GPT-5. (HTTP 429)");

  ReplayTool("cursor-agent", Stream("bare-429", "{\"type\":\"error\",\"status\":429}\n"));
  sid = NewSession("cursor");
  RunToEnd(Req(sid, "cursor"));
  EXPECT_EQ(Last(sid)["code"].as_string(), "rate_limit_exceeded");
  EXPECT_EQ(Last(sid)["message"].as_string(), "rate limit exceeded (HTTP 429)");
}

// ---- approvals ----

class Approvals : public EngineTest {
 protected:
  // Waits on the hub for the session's next hitl_request and returns its item.
  std::string WaitForItem(Subscription& sub) {
    for (;;) {
      auto ev = sub.events->PopFor(10s);
      if (!ev) return {};
      if ((*ev)->Kind != "hitl_request") continue;
      json::object p = Obj((*ev)->PayloadJSON);
      if (p.contains("hitl_id") && p["wait"].is_bool() && p["wait"].as_bool()) {
        return std::string(p["hitl_id"].as_string());
      }
    }
  }
  // The runtime's answer: stored first, then handed to the run.
  bool Answer(const std::string& id, const std::string& decision, const std::string& note) {
    auto item = store->RespondHITL(ctx, id, decision, note);
    EXPECT_TRUE(item) << item.error().message();
    return engine->ResolveHITL(id, item->Status, item->DecisionNote);
  }
};

TEST_F(Approvals, EveryToolWaitsForTheAnswerOnItsStandardInput) {
  MakeEngine();
  const fs::path synthetic =
      Stream("ask", "{\"type\":\"text\",\"text\":\"before\"}\n"
                    "{\"type\":\"hitl_request\",\"title\":\"Run make?\",\"risk_level\":\"high\",\"wait\":true}\n"
                    "{\"type\":\"text\",\"text\":\"after\"}\n");
  for (const auto& t : kTools) {
    // These two get no reply channel (ApprovalsOfToolsWithoutStdinAreOnlyRecorded).
    if (t.kind == "codex" || t.kind == "opencode") continue;
    for (const std::string decision : {"approve", "reject"}) {
      SCOPED_TRACE(t.kind + " " + decision);
      fs::path stream = synthetic;
      if (t.kind == "claude") stream = FixturesDir() / "claude/approval.jsonl";
      if (t.kind == "acp") stream = FixturesDir() / "acp/approval.jsonl";
      ReplayTool(t.program, stream);
      const std::string sid = NewSession(t.kind);
      auto sub = engine->Hub()->Subscribe(sid);
      auto done = engine->Start(Req(sid, t.kind));
      ASSERT_TRUE(done);
      const std::string item = WaitForItem(sub);
      ASSERT_FALSE(item.empty());
      EXPECT_EQ(Session(sid).Status, "waiting_hitl");
      // The tool is held: nothing after the request arrives meanwhile.
      EXPECT_FALSE((*done)->WaitFor(50ms));
      const std::size_t before = Events(sid).size();
      EXPECT_TRUE(Answer(item, decision, ""));
      ASSERT_TRUE((*done)->WaitFor(20s));
      auto kinds = Kinds(sid);
      if (decision == "approve") {
        EXPECT_GT(kinds.size(), before + 1);
        EXPECT_EQ(Session(sid).Status, "completed");
      } else {
        // The attempt is stopped: the tool is killed right after the reply
        // is written (or stops by itself on reading it).
        EXPECT_EQ(kinds.size(), before + 1);
        EXPECT_EQ(Last(sid)["code"].as_string(), "process_error");
        const std::string msg(Last(sid)["message"].as_string());
        EXPECT_TRUE(msg == "signal: killed" || msg == "exit status 3") << msg;
        EXPECT_EQ(Session(sid).Status, "error");
      }
      sub.cancel();
    }
  }
}

TEST_F(Approvals, ReplyBytesReachTheTool) {
  MakeEngine();
  const fs::path got = root / "stdin.txt";
  WriteTool("acp",
            "echo '{\"type\":\"hitl_request\",\"title\":\"Deploy?\",\"wait\":true}'\n"
            "IFS= read -r reply\nprintf '%s\\n' \"$reply\" > " + Q(got) +
            "\necho '{\"type\":\"text\",\"text\":\"continuing\"}'\n");
  const std::string sid = NewSession("acp");
  auto sub = engine->Hub()->Subscribe(sid);
  auto done = engine->Start(Req(sid, "acp"));
  ASSERT_TRUE(done);
  const std::string item = WaitForItem(sub);
  ASSERT_FALSE(item.empty());
  EXPECT_FALSE(engine->ResolveHITL("hitl_nobody", "approved", ""));
  EXPECT_TRUE(engine->ResolveHITL(item, "APPROVED", "a<b"));
  EXPECT_FALSE(engine->ResolveHITL(item, "APPROVED", "again"));
  ASSERT_TRUE((*done)->WaitFor(20s));
  EXPECT_EQ(ReadAll(got), "{\"decision\":\"APPROVED\",\"note\":\"a\\u003cb\",\"type\":\"hitl_response\"}\n");
  EXPECT_EQ(Session(sid).Status, "completed");
}

TEST_F(Approvals, RequestWithoutItemIsRefusedAtOnce) {
  MakeEngine();
  // The store refuses the risk level, so no item exists: the tool gets a
  // rejection instead of waiting until the deadline.
  ReplayTool("acp", Stream("bad-risk", "{\"type\":\"hitl_request\",\"title\":\"x\",\"risk_level\":\"extreme\",\"wait\":true}\n"
                                       "{\"type\":\"text\",\"text\":\"never\"}\n"));
  const std::string sid = NewSession("acp");
  RunToEnd(Req(sid, "acp"));
  auto evs = Events(sid);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Kind, "hitl_request");
  EXPECT_FALSE(Obj(evs[0].PayloadJSON).contains("hitl_id"));
  EXPECT_EQ(Last(sid)["code"].as_string(), "process_error");
}

TEST_F(Approvals, TheToolsTextsAreStoredScrubbed) {
  MakeEngine();
  // Every text of the request comes from the tool, its kind included.
  const std::string token = "ghp_" + std::string(20, 'K');
  ReplayTool("acp", Stream("kind", "{\"type\":\"hitl_request\",\"hitl_kind\":\"" + token +
                                       "\",\"title\":\"Push with " + token + "?\",\"wait\":false}\n"));
  const std::string sid = NewSession("acp");
  RunToEnd(Req(sid, "acp"));
  auto items = store->ListHITL(ctx, "", "");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Kind, "[orv:github:1]");
  EXPECT_EQ((*items)[0].Title, "Push with [orv:github:1]?");
  for (const auto& ev : Events(sid)) EXPECT_EQ(ev.PayloadJSON.find(token), std::string::npos) << ev.PayloadJSON;
}

TEST_F(Approvals, CloseWhileWaitingEndsTheRun) {
  MakeEngine();
  ReplayTool("claude", FixturesDir() / "claude/approval.jsonl");
  const std::string sid = NewSession("claude");
  auto sub = engine->Hub()->Subscribe(sid);
  auto done = engine->Start(Req(sid, "claude"));
  ASSERT_TRUE(done);
  ASSERT_FALSE(WaitForItem(sub).empty());
  const auto t0 = std::chrono::steady_clock::now();
  engine->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE((*done)->Raised());
  EXPECT_EQ(Session(sid).Status, "cancelled");
  EXPECT_TRUE(Last(sid)["cancelled"].as_bool());
  auto again = engine->Start(Req(NewSession("claude"), "claude"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsExactly(again.error(), kEngineClosed));
}

// ---- cancel ----

// Running, not a zombie waiting for its reaper.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

pid_t ReadPid(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::string s = ReadAll(p);
    if (!s.empty() && s.back() == '\n') return static_cast<pid_t>(std::stol(s));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST_F(EngineTest, CancelStopsTheWholeProcessGroupOfEveryTool) {
  MakeEngine();
  std::map<std::string, fs::path> pidfiles;
  std::vector<std::string> sids;
  for (const auto& t : kTools) {
    const fs::path pf = root / (t.kind + ".pid");
    pidfiles[t.kind] = pf;
    // The tool ignores SIGTERM and leaves a grandchild that ignores it too
    // and holds the output pipes.
    const fs::path gc = root / (t.kind + "-grandchild");
    WriteFile(gc, "#!/bin/sh\ntrap '' TERM\necho $$ > " + Q(pf) + "\nwhile :; do sleep 1; done\n", true);
    WriteTool(t.program, "trap '' TERM\n" + Q(gc) + " &\n"
                             "echo '{\"type\":\"text\",\"text\":\"working\"}'\n"
                             "while :; do sleep 1; done\n");
    const std::string sid = NewSession(t.kind);
    sids.push_back(sid);
    ASSERT_TRUE(engine->Start(Req(sid, t.kind)));
  }
  std::vector<pid_t> grandchildren;
  for (const auto& t : kTools) grandchildren.push_back(ReadPid(pidfiles[t.kind]));

  // One by one with Cancel, within the kill grace plus the pipes' delay.
  const std::string first = sids[0];
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine->Cancel(first));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(engine->IsRunning(first));
  // The rest at once.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->CancelAll(), static_cast<int>(kTools.size()) - 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  for (std::size_t i = 0; i < sids.size(); ++i) {
    SCOPED_TRACE(kTools[i].kind);
    EXPECT_EQ(Session(sids[i]).Status, "cancelled");
    EXPECT_TRUE(Last(sids[i])["cancelled"].as_bool());
    ASSERT_GT(grandchildren[i], 0);
    // Killed and reaped by init shortly after.
    bool gone = false;
    for (int k = 0; k < 200 && !gone; ++k) {
      gone = !Alive(grandchildren[i]);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
  }
  auto idle = engine->Cancel(sids[0]);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(base::IsExactly(idle.error(), kSessionNotRunning));
}

// ---- nothing hangs ----

TEST_F(EngineTest, NoToolCanHangTheEngine) {
  struct Case {
    std::string name, body;
    std::chrono::milliseconds timeout;
    std::string status, code, message;
  };
  const fs::path escaped = root / "escaped.pid";
  const Case cases[] = {
      {"ignores SIGTERM past its deadline", "trap '' TERM\nwhile :; do sleep 1; done\n", 300ms,
       "cancelled", "", ""},
      {"descendant keeps the pipes after exit", "sleep 5 &\necho '{\"type\":\"text\",\"text\":\"hi\"}'\nexit 0\n",
       0ms, "completed", "", ""},
      {"escaped descendant holds the pipes",
       "setsid sh -c 'echo $$ > " + Q(escaped) + "; exec sleep 30' &\nexit 0\n", 0ms, "completed", "", ""},
      {"floods its output until the deadline", "while :; do echo '{\"type\":\"text\",\"text\":\"flood\"}'; done\n",
       500ms, "cancelled", "", ""},
      {"floods one endless line", "yes x | tr -d '\\n'\n", 500ms, "cancelled", "", ""},
      {"exits at once", "exit 0\n", 0ms, "completed", "", ""},
      {"fails at once", "exit 3\n", 0ms, "error", "process_error", "exit status 3"},
      {"closes its output and keeps running", "exec >&- 2>&-\nsleep 30\n", 300ms, "cancelled", "", ""},
  };
  MakeEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTool("codex", c.body);
    const std::string sid = NewSession("codex");
    DispatchRequest req = Req(sid, "codex");
    req.Timeout = c.timeout;
    const auto t0 = std::chrono::steady_clock::now();
    RunToEnd(req);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, c.timeout + 3s);
    if (std::getenv("ORV_TEST_TIMES")) {
      std::fprintf(stderr, "%s: %lld ms\n", c.name.c_str(),
                   (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    EXPECT_EQ(Session(sid).Status, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(Last(sid)["code"].as_string(), c.code);
      EXPECT_EQ(Last(sid)["message"].as_string(), c.message);
    }
  }
  if (pid_t p = ReadPid(escaped); p > 0) ::kill(p, SIGKILL);
}

TEST_F(EngineTest, ProcessErrors) {
  MakeEngine();
  // Twelve standard-error lines: the first ten, joined.
  std::string body;
  for (int i = 1; i <= 12; ++i) body += "echo 'line " + std::to_string(i) + "' >&2\n";
  body += "echo '   ' >&2\nexit 2\n";
  WriteTool("gemini", body);
  std::string sid = NewSession("gemini");
  RunToEnd(Req(sid, "gemini"));
  EXPECT_EQ(Last(sid)["message"].as_string(),
            "line 1 | line 2 | line 3 | line 4 | line 5 | line 6 | line 7 | line 8 | line 9 | line 10");

  // A missing executable names the program.
  sid = NewSession("copilot");
  RunToEnd(Req(sid, "copilot"));
  EXPECT_EQ(Last(sid)["code"].as_string(), "process_error");
  EXPECT_NE(std::string(Last(sid)["message"].as_string()).find("copilot"), std::string::npos);
  EXPECT_EQ(Session(sid).Status, "error");

  // A done the store refuses (over its payload limit) does not count: the
  // engine still ends the run with its own.
  WriteFile(root / "big-done.jsonl",
            "{\"type\":\"done\",\"text\":\"" + std::string(300 * 1024, 'x') + "\"}\n");
  ReplayTool("cursor-agent", root / "big-done.jsonl");
  sid = NewSession("cursor");
  RunToEnd(Req(sid, "cursor"));
  EXPECT_EQ(Kinds(sid), (std::vector<std::string>{"done"}));
  EXPECT_TRUE(Last(sid)["ok"].as_bool());
  EXPECT_EQ(Session(sid).Status, "completed");

  // A tool's own done is not doubled.
  ReplayTool("acp", FixturesDir() / "acp/basic.jsonl");
  sid = NewSession("acp");
  RunToEnd(Req(sid, "acp"));
  auto kinds = Kinds(sid);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 1);
}

// ---- budgets ----

TEST_F(EngineTest, BudgetStopsEveryToolWhenACostCrossesIt) {
  OpenAccounts(0, 4);
  MakeEngine();
  const fs::path stream = Stream("costly", "{\"type\":\"text\",\"text\":\"one\"}\n"
                                           "{\"type\":\"cost_update\",\"cost_cents\":5}\n"
                                           "{\"type\":\"text\",\"text\":\"never\"}\n");
  for (const auto& t : kTools) {
    SCOPED_TRACE(t.kind);
    ReplayTool(t.program, stream, "REPLAY_SLEEP=30; export REPLAY_SLEEP\n");
    const std::string sid = NewSession(t.kind);
    const auto t0 = std::chrono::steady_clock::now();
    RunToEnd(Req(sid, t.kind));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ((std::vector<std::string>{"text_delta", "error"}), Kinds(sid));
    EXPECT_EQ(Last(sid)["code"].as_string(), "budget_exceeded");
    EXPECT_EQ(Last(sid)["message"].as_string(),
              "agentrun: budget_exceeded: accounts: budget exceeded: run");
    EXPECT_EQ(Session(sid).Status, "error");
    // The crossing cost is recorded on the session and in the ledger.
    EXPECT_EQ(Session(sid).CostCents, 5);
    EXPECT_EQ(*accts->RunCents(sid), 5);

    // No room left: the next dispatch is refused with an error event.
    auto again = engine->Start(Req(sid, t.kind));
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), kAgentBudgetExceeded));
    EXPECT_EQ(again.error().message(), "agentrun: budget_exceeded: accounts: budget exceeded: run");
    EXPECT_EQ(Last(sid)["message"].as_string(), "accounts: budget exceeded: run");
  }
}

// ---- Start ----

TEST_F(EngineTest, StartRefusals) {
  OpenAccounts(3, 0);
  MakeEngine();
  WriteTool("claude", "while :; do sleep 1; done\n");
  const std::string sid = NewSession("claude");
  struct Case {
    std::string name;
    DispatchRequest req;
    const base::Sentinel* want;
    std::string text;
  };
  DispatchRequest blank = Req("   ", "claude");
  DispatchRequest nowork = Req(sid, "claude");
  nowork.Workdir = " ";
  DispatchRequest nul = Req(sid, "claude");
  nul.Prompt = std::string("a\0b", 3);
  DispatchRequest unknown = Req(sid, "Vim ");
  const Case cases[] = {
      {"blank session", blank, &kSessionAndWorkdirRequired, "agentrun: session_id and workdir required"},
      {"blank folder", nowork, &kSessionAndWorkdirRequired, "agentrun: session_id and workdir required"},
      {"NUL", nul, &kPromptContainsNUL, "agentrun: prompt contains NUL byte"},
      {"unknown kind", unknown, &kUnsupportedAgentKind, "agentrun: unsupported agent kind: \"Vim \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine->Start(c.req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.want));
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(Events(sid).empty());

  // Spelling of the kind is free; a second start is refused without
  // touching the running session or its reservation.
  auto done = engine->Start(Req(sid, "  CLAUDE-Code "));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(engine->IsRunning(sid));
  for (int i = 0; i < 3; ++i) {
    auto again = engine->Start(Req(sid, "claude"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::IsExactly(again.error(), kSessionAlreadyRunning));
  }
  EXPECT_TRUE(Events(sid).empty());
  EXPECT_EQ(Session(sid).Status, "running");
  // Only this run's cent is reserved out of the daily 3.
  EXPECT_TRUE(accts->Room("other", 2));
  EXPECT_FALSE(accts->Room("other", 3));
  ASSERT_TRUE(engine->Cancel(sid));
  EXPECT_TRUE(accts->Room("other", 3));
}

TEST_F(EngineTest, RunWhoseThreadCannotStartIsUndoneAsAWhole) {
  OpenAccounts(3, 0);
  MakeEngine();
  WriteTool("claude", "echo '{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"ok\"}'\n");
  const std::string sid = NewSession("claude");
  {
    base::ThreadStartFault no_threads;
    auto r = engine->Start(Req(sid, "claude"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kRunNotStarted));
    EXPECT_NE(r.error().message().find("agent run"), std::string::npos) << r.error().message();
  }
  // No half-made run: the session ended in "error" with the reason, a
  // cancel answers at once, and the reserved cent is back.
  EXPECT_FALSE(engine->IsRunning(sid));
  EXPECT_EQ(Session(sid).Status, "error");
  ASSERT_EQ(Kinds(sid), (std::vector<std::string>{"error"}));
  EXPECT_NE(std::string(Last(sid)["message"].as_string()).find("could not be started"), std::string::npos);
  auto cancelled = engine->Cancel(sid);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::IsExactly(cancelled.error(), kSessionNotRunning));
  EXPECT_TRUE(accts->Room("other", 3));

  // Threads back: the same session runs, and the engine closes.
  RunToEnd(Req(sid, "claude"));
  EXPECT_EQ(Session(sid).Status, "completed");
  engine->Close();
}

// The final status write fails while another connection holds the
// database's write lock (as a full disk would fail it): the engine keeps the
// status, answers it, and stores it once writes work again.
TEST_F(EngineTest, FinalStatusThatCannotBeStoredIsKeptAndStoredLater) {
  MakeEngine();
  const fs::path go = root / "go";
  WriteTool("aider", "while [ ! -e " + Q(go) + " ]; do sleep 0.05; done\necho finished\n");
  const std::string sid = NewSession("aider");
  auto done = engine->Start(Req(sid, "aider"));
  ASSERT_TRUE(done) << done.error().message();

  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((home / "node.db").c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  WriteFile(go, "");
  ASSERT_TRUE((*done)->WaitFor(60s));
  EXPECT_FALSE(engine->IsRunning(sid));
  // The store still says "running"; the engine knows better.
  EXPECT_EQ(Session(sid).Status, "running");
  ASSERT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  // Writes work again: the next look stores the kept status.
  EXPECT_EQ(engine->RetryUnsavedStatuses(), 0u);
  EXPECT_EQ(Session(sid).Status, "completed");
  EXPECT_EQ(engine->UnsavedStatus(sid), std::nullopt);
}

TEST_F(EngineTest, DeadlineEndsAsCancelled) {
  MakeEngine();
  WriteTool("aider", "echo starting\nsleep 30\n");
  const std::string sid = NewSession("aider");
  DispatchRequest req = Req(sid, "aider");
  req.Timeout = 400ms;
  RunToEnd(req);
  EXPECT_EQ(Kinds(sid), (std::vector<std::string>{"text_delta", "done"}));
  EXPECT_TRUE(Last(sid)["cancelled"].as_bool());
  EXPECT_EQ(Session(sid).Status, "cancelled");
}

TEST_F(EngineTest, ToolEnvironmentLacksTheNodeSecrets) {
  ::setenv("LOCAL_TOKEN", "local-token-value", 1);
  ::setenv("ORV_RELAY_TICKET", "relay-ticket-value", 1);
  ::setenv("ANTHROPIC_API_KEY", "node-anthropic-key", 1);
  MakeEngine();
  WriteTool("claude", "echo \"lt=${LOCAL_TOKEN:-none} rt=${ORV_RELAY_TICKET:-none} ak=${ANTHROPIC_API_KEY:-none}\"\n");
  const std::string sid = NewSession("claude");
  RunToEnd(Req(sid, "claude"));
  ::unsetenv("LOCAL_TOKEN");
  ::unsetenv("ORV_RELAY_TICKET");
  ::unsetenv("ANTHROPIC_API_KEY");
  // Without slots the provider's own variables stay.
  EXPECT_EQ(Events(sid).at(0).PayloadJSON, "{\"text\":\"lt=none rt=none ak=node-anthropic-key\"}");
}

TEST_F(EngineTest, WithoutStoreEventsArePublishedWithSeqZero) {
  engine = NewEngine(nullptr, nullptr);
  const base::Environment search{"PATH=" + bin.string()};
  engine->SetCommandFactory([search](const std::optional<base::Context>& scope, const SpawnSpec& spec) {
    return BuildCommand(scope, spec, search);
  });
  WriteTool("opencode", "echo hello\n");
  auto sub = engine->Hub()->Subscribe("s1");
  RunToEnd(Req("s1", "opencode"));
  auto a = sub.events->PopFor(5s);
  auto b = sub.events->PopFor(5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Seq, 0);
  EXPECT_EQ((*a)->PayloadJSON, "{\"text\":\"hello\"}");
  EXPECT_GT((*a)->CreatedAt, 0);
  EXPECT_EQ((*b)->Kind, "done");
}

// ---- the real tools' behaviour ----

fs::path Fake(const std::string& name) { return FixturesDir() / "fakes" / name; }

TEST_F(EngineTest, ToolsThatReadStdinToItsEndComplete) {
  MakeEngine();
  // codex and opencode read standard input to its end before they start; a
  // held-open input would hang them until cancelled.
  for (const std::string kind : {"codex", "opencode"}) {
    SCOPED_TRACE(kind);
    WriteTool(kind, "exec " + Q(Fake("stdin_to_end")) + " " +
                        Q(FixturesDir() / kind / "basic.jsonl") + " \"$@\"\n");
    const std::string sid = NewSession(kind);
    DispatchRequest req = Req(sid, kind);
    req.Timeout = 10s;
    const auto t0 = std::chrono::steady_clock::now();
    RunToEnd(req);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(Session(sid).Status, "completed");
    EXPECT_GT(Events(sid).size(), 2u);
  }
}

TEST_F(EngineTest, CopilotCommandLineIsAccepted) {
  MakeEngine();
  for (const std::string prompt : {"fix", "-n looks like an option", "--"}) {
    SCOPED_TRACE(prompt);
    WriteTool("copilot", "exec " + Q(Fake("prompt_option_only")) + " " +
                             Q(FixturesDir() / "copilot/basic.jsonl") + " \"$@\"\n");
    const std::string sid = NewSession("copilot");
    DispatchRequest req = Req(sid, "copilot");
    req.Prompt = prompt;
    RunToEnd(req);
    EXPECT_EQ(Session(sid).Status, "completed") << Last(sid)["message"];
  }
}

// claude -p waits 3 s for input on its held-open standard input before it
// starts: the delay every claude run has under the engine (README).
TEST_F(EngineTest, ClaudeStartsAfterItsStdinWait) {
  MakeEngine();
  WriteTool("claude", "exec " + Q(Fake("stdin_wait_3s")) + " " +
                          Q(FixturesDir() / "claude/basic.jsonl") + " \"$@\"\n");
  const std::string sid = NewSession("claude");
  const auto t0 = std::chrono::steady_clock::now();
  RunToEnd(Req(sid, "claude"));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(Session(sid).Status, "completed");
}

TEST_F(EngineTest, ApprovalsOfToolsWithoutStdinAreOnlyRecorded) {
  MakeEngine();
  const fs::path ask = Stream("ask-nostdin",
                              "{\"type\":\"hitl_request\",\"title\":\"Run make?\",\"wait\":true}\n"
                              "{\"type\":\"text\",\"text\":\"after\"}\n");
  for (const std::string kind : {"codex", "opencode"}) {
    SCOPED_TRACE(kind);
    WriteTool(kind, "printf '%s\\n' \"$(cat " + Q(ask) + ")\"\n");
    const std::string sid = NewSession(kind);
    RunToEnd(Req(sid, kind));
    EXPECT_EQ(Kinds(sid), (std::vector<std::string>{"hitl_request", "text_delta", "done"}));
    EXPECT_TRUE(Obj(Events(sid)[0].PayloadJSON).contains("hitl_id"));
    // Not waited on: the item stays as the record of the request.
    auto item = store->GetHITL(ctx, std::string(Obj(Events(sid)[0].PayloadJSON)["hitl_id"].as_string()));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Status, "pending");
    EXPECT_EQ(Session(sid).Status, "completed");
  }
}

TEST_F(EngineTest, ClaudeShaped429FailsOverWithCooldown) {
  OpenAccounts();
  AddSlot("claude-a", "claude", "sk-ant-secret-aaaa");
  AddSlot("claude-b", "claude", "sk-ant-secret-bbbb");
  MakeEngine();
  const fs::path mark = root / "claude.tried";
  WriteTool("claude", "if [ ! -e " + Q(mark) + " ]; then : > " + Q(mark) + "; REPLAY_EXIT=1 exec " +
                          Q(FixturesDir() / "replay") + " " +
                          Q(FixturesDir() / "claude/rate_limited_api.jsonl") + "; fi\nexec " +
                          Q(FixturesDir() / "replay") + " " + Q(FixturesDir() / "claude/basic.jsonl") +
                          "\n");
  const std::string sid = NewSession("claude");
  RunToEnd(Req(sid, "claude"));
  auto kinds = Kinds(sid);
  ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "account_failover"), 1);
  std::string from;
  for (const auto& e : Events(sid)) {
    if (e.Kind == "account_failover") from = std::string(Obj(e.PayloadJSON)["from_slot"].as_string());
  }
  EXPECT_EQ(Session(sid).Status, "completed");
  for (const auto& pub : accts->List()) {
    if (pub.ID == from) {
      EXPECT_EQ(pub.Status, "cooldown");
    }
  }

  // Without slots the same stream ends the run as rate limited, with the
  // tool's own words.
  TearDown();
  SetUp();
  MakeEngine();
  ReplayTool("claude", FixturesDir() / "claude/rate_limited_api.jsonl", "REPLAY_EXIT=1; export REPLAY_EXIT\n");
  const std::string lone = NewSession("claude");
  RunToEnd(Req(lone, "claude"));
  EXPECT_EQ(Last(lone)["code"].as_string(), "rate_limit_exceeded");
}

// Each tool's rate limit, rejected key and missing credentials, replayed as
// the tool prints them: a rate limit cools the slot down for the wait the
// provider asked for (60 s when it gave none) and fails over to the next
// slot, which completes; without slots the run ends rate limited; a key or
// login failure ends the run at once. The message is the tool's own cause,
// never its noise on standard error.
TEST_F(EngineTest, EveryToolsFailuresEndWithItsOwnCause) {
  struct Case {
    std::string kind, program, stream;
    int exit;
    bool limited;
    int64_t cooldown;  // seconds, when limited
    std::string message;
  };
  const std::string rate = "This request would exceed the rate limit for your organization of 50,000 input tokens per minute.";
  const Case cases[] = {
      {"claude", "claude", "claude/rate_limited_api.jsonl", 1, true, 60, "rate_limit (HTTP 429)"},
      {"claude", "claude", "claude/rate_limited.jsonl", 1, true, 60,
       "API Error: 429 {\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"" + rate + "\"}}"},
      {"claude", "claude", "claude/unauthorized.jsonl", 1, false, 0,
       "Failed to authenticate. API Error: 401 {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}"},
      {"claude", "claude", "claude/login_failed.jsonl", 1, false, 0, "Invalid API key · Please run /login"},
      {"codex", "codex", "codex/rate_limited.jsonl", 1, true, 60,
       "exceeded retry limit, last status: 429 Too Many Requests"},
      {"codex", "codex", "codex/unauthorized.jsonl", 1, false, 0,
       "unexpected status 401 Unauthorized: Incorrect API key provided: sk-proj-****************************wxyz."},
      {"codex", "codex", "codex/not_logged_in.jsonl", 1, false, 0,
       "Not logged in. Run `codex login`, or set CODEX_API_KEY to use an API key."},
      {"gemini", "gemini", "gemini/rate_limited.jsonl", 1, true, 60,
       "[API Error: got status: 429 Too Many Requests. {\"error\":{\"code\":429,\"message\":\"Resource has been exhausted (e.g. check quota).\",\"status\":\"RESOURCE_EXHAUSTED\"}}]"},
      {"gemini", "gemini", "gemini/unauthorized.jsonl", 1, false, 0,
       "[API Error: API key not valid. Please pass a valid API key.]"},
      {"gemini", "gemini", "gemini/auth_failed.jsonl", 41, false, 0,
       "Please set an Auth method in your settings.json or specify GEMINI_API_KEY"},
      {"copilot", "copilot", "copilot/rate_limited.jsonl", 1, true, 90,
       "Error: 429 Too Many Requests (retry-after: 90)"},
      {"copilot", "copilot", "copilot/unauthorized.jsonl", 1, false, 0,
       "Error: Authentication failed (401 Unauthorized). Your GitHub token may be invalid or expired."},
      {"copilot", "copilot", "copilot/no_credentials.jsonl", 1, false, 0,
       "Error: No authentication information found. Run copilot and use /login, or set "
       "COPILOT_GITHUB_TOKEN, GH_TOKEN or GITHUB_TOKEN."},
      {"opencode", "opencode", "opencode/rate_limited.jsonl", 1, true, 7, rate + " (HTTP 429)"},
      {"opencode", "opencode", "opencode/unauthorized.jsonl", 1, false, 0, "invalid x-api-key"},
      {"opencode", "opencode", "opencode/no_credentials.jsonl", 1, false, 0,
       "Anthropic API key is missing. Pass it using the 'apiKey' parameter or the ANTHROPIC_API_KEY "
       "environment variable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const fs::path replay = FixturesDir() / "replay";
    const fs::path failing = FixturesDir() / c.stream;
    const fs::path basic = FixturesDir() / c.kind / "basic.jsonl";

    // Two slots: the first attempt fails as recorded, a second one succeeds.
    TearDown();
    SetUp();
    OpenAccounts();
    AddSlot("a", c.kind, "secret-" + c.kind + "-aaaa");
    AddSlot("b", c.kind, "secret-" + c.kind + "-bbbb");
    MakeEngine();
    const fs::path mark = root / "tried";
    WriteTool(c.program, "if [ ! -e " + Q(mark) + " ]; then : > " + Q(mark) + "; REPLAY_EXIT=" +
                             std::to_string(c.exit) + " exec " + Q(replay) + " " + Q(failing) +
                             "; fi\nexec " + Q(replay) + " " + Q(basic) + "\n");
    std::string sid = NewSession(c.kind);
    const auto before = base::Now();
    RunToEnd(Req(sid, c.kind));
    auto kinds = Kinds(sid);
    if (c.limited) {
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "account_failover"), 1);
      EXPECT_EQ(Session(sid).Status, "completed");
      std::string from;
      for (const auto& e : Events(sid)) {
        if (e.Kind == "account_failover") from = std::string(Obj(e.PayloadJSON)["from_slot"].as_string());
      }
      bool seen = false;
      for (const auto& pub : accts->List()) {
        if (pub.ID != from) continue;
        seen = true;
        EXPECT_EQ(pub.Status, "cooldown");
        auto until = base::ParseRFC3339(pub.CooldownUntil);
        ASSERT_TRUE(until) << pub.CooldownUntil;
        const auto wait = std::chrono::duration_cast<std::chrono::seconds>(*until - before);
        EXPECT_GE(wait.count(), c.cooldown - 1);
        EXPECT_LE(wait.count(), c.cooldown + 5);
      }
      EXPECT_TRUE(seen);
    } else {
      // A key or login failure is no reason to try another slot.
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "account_failover"), 0);
      EXPECT_EQ(Session(sid).Status, "error");
      EXPECT_EQ(Last(sid)["code"].as_string(), "process_error");
      EXPECT_EQ(Last(sid)["message"].as_string(), c.message);
      for (const auto& pub : accts->List()) EXPECT_NE(pub.Status, "cooldown") << pub.ID;
    }

    // Without slots the same stream ends the run with the tool's words.
    TearDown();
    SetUp();
    MakeEngine();
    ReplayTool(c.program, failing, "REPLAY_EXIT=" + std::to_string(c.exit) + "; export REPLAY_EXIT\n");
    sid = NewSession(c.kind);
    RunToEnd(Req(sid, c.kind));
    EXPECT_EQ(Session(sid).Status, "error");
    EXPECT_EQ(Last(sid)["code"].as_string(), c.limited ? "rate_limit_exceeded" : "process_error");
    EXPECT_EQ(Last(sid)["message"].as_string(), c.message);
  }
}

// A slot's secret and folder reach each tool under the names its current
// release reads, beside the older names.
TEST_F(EngineTest, SlotSecretReachesToolsUnderTheNamesTheyRead) {
  struct Case {
    std::string kind, program;
    std::vector<std::string> secret_vars, folder_vars;
  };
  const Case cases[] = {
      {"codex", "codex", {"CODEX_API_KEY", "OPENAI_API_KEY"}, {"CODEX_HOME"}},
      {"gemini", "gemini", {"GEMINI_API_KEY"}, {"GEMINI_CLI_HOME", "GEMINI_CONFIG_DIR"}},
      {"copilot", "copilot", {"GITHUB_TOKEN"}, {"COPILOT_HOME", "COPILOT_CONFIG_DIR"}},
  };
  OpenAccounts();
  for (const auto& c : cases) AddSlot(c.kind + "-a", c.kind, "secret-" + c.kind + "-slot");
  MakeEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path dump = root / (c.kind + ".env");
    WriteTool(c.program, "env > " + Q(dump) + "\nexec " + Q(FixturesDir() / "replay") + " " +
                             Q(FixturesDir() / c.kind / "basic.jsonl") + "\n");
    const std::string sid = NewSession(c.kind);
    RunToEnd(Req(sid, c.kind));
    EXPECT_EQ(Session(sid).Status, "completed");
    const std::string env = "\n" + ReadAll(dump);
    for (const auto& v : c.secret_vars) {
      EXPECT_NE(env.find("\n" + v + "=secret-" + c.kind + "-slot\n"), std::string::npos) << v;
    }
    std::string folder;
    for (const auto& v : c.folder_vars) {
      const auto at = env.find("\n" + v + "=");
      ASSERT_NE(at, std::string::npos) << v;
      const auto start = at + v.size() + 2;
      const std::string value = env.substr(start, env.find('\n', start) - start);
      EXPECT_FALSE(value.empty()) << v;
      if (folder.empty()) folder = value;
      EXPECT_EQ(value, folder) << v;  // one folder under every name
    }
  }
}

TEST_F(EngineTest, ToolsOwnFailureTextIsTheRunsError) {
  struct Case {
    std::string kind, program, stream;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      // claude warns on stderr about its input; the cause is in its result.
      {"claude", "claude", "claude/login_failed.jsonl", 1, "Invalid API key · Please run /login"},
      // A failed result with exit status 0 is no success either.
      {"claude", "claude", "claude/login_failed.jsonl", 0, "Invalid API key · Please run /login"},
      // gemini colours its message.
      {"gemini", "gemini", "gemini/auth_failed.jsonl", 41,
       "Please set an Auth method in your settings.json or specify GEMINI_API_KEY"},
  };
  MakeEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream + " exit " + std::to_string(c.exit));
    ReplayTool(c.program, FixturesDir() / c.stream,
               "REPLAY_EXIT=" + std::to_string(c.exit) + "; export REPLAY_EXIT\n");
    const std::string sid = NewSession(c.kind);
    RunToEnd(Req(sid, c.kind));
    EXPECT_EQ(Last(sid)["code"].as_string(), "process_error");
    EXPECT_EQ(Last(sid)["message"].as_string(), c.message);
    EXPECT_EQ(Session(sid).Status, "error");
  }
  // Escape sequences leave standard-error lines too.
  WriteTool("aider", "printf '\\033[1;31mError:\\033[0m model not found\\n' >&2\nexit 1\n");
  const std::string sid = NewSession("aider");
  RunToEnd(Req(sid, "aider"));
  EXPECT_EQ(Last(sid)["message"].as_string(), "Error: model not found");
}

// Every byte the node keeps: node.db with its journal files.
std::string StoreBytes(const fs::path& home) {
  std::string all;
  for (const auto& f : fs::recursive_directory_iterator(home)) {
    if (f.is_regular_file()) all += ReadAll(f.path());
  }
  return all;
}

TEST_F(EngineTest, PlantedSecretsNeverLeave) {
  MakeEngine();
  const std::string body = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  const std::string token = "ghp_" + std::string(30, 'Q') + "123456";
  const fs::path key = root / "id_test";
  WriteFile(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "\n" + body +
                     "\n-----END OPENSSH PRIVATE KEY-----\n");
  const std::string pad(1010, 'p');  // the token crosses byte 1024 of the error text
  WriteTool("aider",
            "echo 'reading the key'\ncat " + Q(key) + "\n"
            "echo '{\"type\":\"tool_result\",\"" + token + "\":\"v\",\"ops@shop.example.com\":1}'\n"
            "cat " + Q(key) + " >&2\n"
            "echo '" + pad + token + "' >&2\n"
            "exit 1\n");
  const std::string sid = NewSession("aider");
  auto sub = engine->Hub()->Subscribe(sid);
  RunToEnd(Req(sid, "aider"));
  std::string published;
  while (auto ev = sub.events->PopFor(500ms)) published += (*ev)->PayloadJSON;
  std::string stored;
  for (const auto& e : Events(sid)) stored += e.PayloadJSON;
  const std::string message(Last(sid)["message"].as_string());
  EXPECT_EQ(Last(sid)["code"].as_string(), "process_error");
  EXPECT_LE(message.size(), 1024u);
  EXPECT_NE(stored.find("[orv:pem:"), std::string::npos) << stored;
  engine.reset();
  (void)store->Close();
  const std::string disk = StoreBytes(home);
  store.reset();
  for (const std::string& secret : {body.substr(0, 24), token.substr(0, 12), std::string("QQQQQQ"),
                                    std::string("ops@shop")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
    EXPECT_EQ(published.find(secret), std::string::npos);
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(disk.find(secret), std::string::npos);
  }
}

TEST_F(EngineTest, NothingOfTheGroupSurvivesCancelOrDeadline) {
  MakeEngine();
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    const fs::path pf = root / (deadline ? "d.pid" : "c.pid");
    const fs::path gc = root / "stubborn";
    // The descendant ignores SIGTERM and holds no pipe of the tool; the tool
    // itself dies at once, so its pipes close.
    WriteFile(gc, "#!/bin/sh\ntrap '' TERM\necho $$ > " + Q(pf) + "\nwhile :; do sleep 1; done\n", true);
    WriteTool("aider", Q(gc) + " </dev/null >/dev/null 2>&1 &\necho started\nwhile :; do sleep 1; done\n");
    const std::string sid = NewSession("aider");
    DispatchRequest req = Req(sid, "aider");
    if (deadline) req.Timeout = 800ms;
    auto done = engine->Start(req);
    ASSERT_TRUE(done);
    const pid_t pid = ReadPid(pf);
    ASSERT_GT(pid, 0);
    if (!deadline) {
      ASSERT_TRUE(engine->Cancel(sid));
    }
    ASSERT_TRUE((*done)->WaitFor(20s));
    EXPECT_EQ(Session(sid).Status, "cancelled");
    bool gone = false;
    for (int k = 0; k < 100 && !gone; ++k) {
      gone = !Alive(pid);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    if (!gone) ::kill(pid, SIGKILL);
  }
}

TEST_F(Approvals, ToolThatExitsWhileWaitingEndsTheRun) {
  MakeEngine();
  // The tool asks, then ends without waiting for the answer.
  WriteTool("acp", "echo '{\"type\":\"hitl_request\",\"title\":\"Deploy?\",\"wait\":true}'\n"
                   "echo '{\"type\":\"text\",\"text\":\"gave up\"}'\nexit 0\n");
  const std::string sid = NewSession("acp");
  const auto t0 = std::chrono::steady_clock::now();
  RunToEnd(Req(sid, "acp"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The request, the tool's text, the item closed unanswered, the end.
  EXPECT_EQ(Kinds(sid), (std::vector<std::string>{"hitl_request", "text_delta", "hitl_request", "done"}));
  EXPECT_EQ(Session(sid).Status, "completed");
  EXPECT_FALSE(engine->IsRunning(sid));
  auto evs = Events(sid);
  json::object closed = Obj(evs[2].PayloadJSON);
  EXPECT_EQ(closed["hitl_id"], Obj(evs[0].PayloadJSON)["hitl_id"]);
  EXPECT_EQ(closed["status"].as_string(), "rejected");
  EXPECT_EQ(closed["decision_note"].as_string(), std::string(kAttemptEndedNote));
  auto pending = store->ListHITL(ctx, "", "pending");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

// An approval item a run waited on is closed as rejected when its attempt
// ends, however it ends; one answered before keeps its answer.
TEST_F(Approvals, UnansweredItemsCloseWhenTheAttemptEnds) {
  enum class End { kCancel, kDeadline, kAnsweredThenExit };
  struct Case {
    const char* what;
    End end;
    std::string want_status;
    std::string want_note;
  };
  const Case cases[] = {
      {"cancel", End::kCancel, "rejected", std::string(kAttemptEndedNote)},
      {"deadline", End::kDeadline, "rejected", std::string(kAttemptEndedNote)},
      {"answered", End::kAnsweredThenExit, "approved", "fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    MakeEngine();
    // Two requests: one the tool does not wait on, one it waits on.
    WriteTool("acp", "echo '{\"type\":\"hitl_request\",\"title\":\"Note\",\"wait\":false}'\n"
                     "echo '{\"type\":\"hitl_request\",\"title\":\"Deploy?\",\"wait\":true}'\n"
                     "IFS= read -r reply\nsleep 60\n");
    const std::string sid = NewSession("acp");
    auto sub = engine->Hub()->Subscribe(sid);
    DispatchRequest req = Req(sid, "acp");
    if (c.end == End::kDeadline) req.Timeout = 1500ms;
    auto done = engine->Start(req);
    ASSERT_TRUE(done);
    const std::string item = WaitForItem(sub);
    ASSERT_FALSE(item.empty());
    if (c.end == End::kCancel) {
      ASSERT_TRUE(engine->Cancel(sid));
    } else if (c.end == End::kAnsweredThenExit) {
      EXPECT_TRUE(Answer(item, "approve", "fine"));
      ASSERT_TRUE(engine->Cancel(sid));
    }
    ASSERT_TRUE((*done)->WaitFor(20s));
    sub.cancel();
    auto all = store->ListHITL(ctx, "", "");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    for (const auto& it : *all) {
      SCOPED_TRACE(it.Title);
      if (it.ID == item) {
        EXPECT_EQ(it.Status, c.want_status);
        EXPECT_EQ(it.DecisionNote, c.want_note);
      } else {
        // Not waited on: the tool went on by itself; the item stays.
        EXPECT_EQ(it.Status, "pending");
      }
    }
    EXPECT_EQ(Session(sid).Status, "cancelled");
  }
}

TEST_F(Approvals, FailoverDuringAWaitSetsTheStatusBack) {
  OpenAccounts();
  AddSlot("acp-a", "acp", "secret-acp-aaaa");
  AddSlot("acp-b", "acp", "secret-acp-bbbb");
  MakeEngine();
  const fs::path mark = root / "acp.tried";
  const fs::path go = root / "go";
  // First attempt: asks, then is rate limited while the request waits.
  // Second attempt: runs until the test lets it end.
  WriteTool("acp", "if [ ! -e " + Q(mark) + " ]; then : > " + Q(mark) +
                       "\n echo '{\"type\":\"hitl_request\",\"title\":\"Deploy?\",\"wait\":true}'\n"
                       " sleep 0.3\n echo 'HTTP 429 Too Many Requests' >&2\n sleep 30\n exit 1\nfi\n"
                       "echo '{\"type\":\"text\",\"text\":\"second\"}'\n"
                       "while [ ! -e " + Q(go) + " ]; do sleep 0.05; done\n");
  const std::string sid = NewSession("acp");
  auto sub = engine->Hub()->Subscribe(sid);
  auto done = engine->Start(Req(sid, "acp"));
  ASSERT_TRUE(done);
  const std::string item = WaitForItem(sub);
  ASSERT_FALSE(item.empty());
  // Wait for the second attempt's text.
  bool second = false;
  while (!second) {
    auto ev = sub.events->PopFor(10s);
    ASSERT_TRUE(ev.has_value());
    second = (*ev)->Kind == "text_delta";
  }
  EXPECT_EQ(Session(sid).Status, "running");
  // The abandoned item has nobody waiting for it, and is closed.
  EXPECT_FALSE(engine->ResolveHITL(item, "rejected", ""));
  auto abandoned = store->GetHITL(ctx, item);
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->Status, "rejected");
  EXPECT_EQ(abandoned->DecisionNote, std::string(kAttemptEndedNote));
  EXPECT_TRUE(engine->IsRunning(sid));
  WriteFile(go, "");
  ASSERT_TRUE((*done)->WaitFor(20s));
  EXPECT_EQ(Session(sid).Status, "completed");
}

TEST_F(EngineTest, RunsLeftLiveByAnEarlierProcessEndAsInterrupted) {
  struct Case {
    std::string status, want;
    bool event;
  };
  const Case cases[] = {
      {"running", "error", true},     {"waiting_hitl", "error", true}, {"completed", "completed", false},
      {"idle", "idle", false},        {"cancelled", "cancelled", false},
  };
  std::vector<std::string> sids;
  std::vector<std::string> items;
  for (const auto& c : cases) {
    sids.push_back(NewSession("claude"));
    ASSERT_TRUE(store->UpdateSessionStatus(ctx, sids.back(), c.status));
    nodestore::CreateHITLParams p;
    p.SessionID = sids.back();
    p.Title = "Deploy?";
    auto item = store->CreateHITL(ctx, p);
    ASSERT_TRUE(item);
    items.push_back(item->ID);
  }
  // A new engine alone ends nothing: only the node home's serving process does.
  MakeEngine();
  EXPECT_EQ(Session(sids[0]).Status, "running");
  EXPECT_TRUE(Events(sids[0]).empty());
  engine->EndInterruptedRuns();
  for (std::size_t i = 0; i < sids.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    EXPECT_EQ(Session(sids[i]).Status, cases[i].want);
    auto item = store->GetHITL(ctx, items[i]);
    ASSERT_TRUE(item);
    if (!cases[i].event) {
      EXPECT_TRUE(Events(sids[i]).empty());
      EXPECT_EQ(item->Status, "pending");
      continue;
    }
    EXPECT_EQ(Obj(Events(sids[i])[0].PayloadJSON)["message"].as_string(), std::string(kInterruptedRunText));
    if (cases[i].status != "waiting_hitl") {
      ASSERT_EQ(Kinds(sids[i]), (std::vector<std::string>{"error"}));
      EXPECT_EQ(item->Status, "pending");  // nothing waited on it
      continue;
    }
    // The run's end, then the approval it waited on, closed unanswered.
    ASSERT_EQ(Kinds(sids[i]), (std::vector<std::string>{"error", "hitl_request"}));
    EXPECT_EQ(item->Status, "rejected");
    EXPECT_EQ(item->DecisionNote, std::string(kInterruptedNote));
  }
  // A second engine on the same store finds nothing more to end.
  engine.reset();
  MakeEngine();
  engine->EndInterruptedRuns();
  EXPECT_EQ(Kinds(sids[0]).size(), 1u);
  EXPECT_EQ(Kinds(sids[1]).size(), 2u);
}

}  // namespace
}  // namespace orv::agentrun
