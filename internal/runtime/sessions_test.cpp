// Session, board, approval and inbox methods against a real node store in a
// temporary folder and a real agent engine running fake agent tools (shell
// scripts replaying recorded streams).
#include "internal/runtime/sessions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "internal/agentrun/engine.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/nodestore/nodestore.h"
#include "internal/runtime/runtime.h"
#include "internal/workspace/files.h"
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

// A paired device that holds all permissions, so a refusal the tests see for it comes from the
// handlers' folder rules and not from a missing permission.
auth::Caller Remote() { return auth::Caller{"dev_1", auth::AllPermissions(), false}; }

// Gives each test its own folders, store and engine, and calls the handlers through
// HandleSessionMethod directly. The dispatcher's permission table is therefore not in play here;
// SessionRouting below goes through it. Tests check the JSON answer and then the store or the
// engine, so a handler that answers well but leaves wrong state behind also fails.
class SessionMethods : public ::testing::Test {
 protected:
  // A failed assertion in here ends SetUp and skips the test body, but TearDown still runs, which
  // is why TearDown checks its pointers for null.
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so the template has to be a writable
    // string, which is then read back as the folder's path.
    std::string tmpl = (fs::temp_directory_path() / "orv-sessions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Links in the temporary path are resolved up front because tests compare paths as text, for
    // instance a session's worktree_path with ws_.string().
    tmp_ = fs::canonical(tmpl);
    home_ = tmp_ / "home";
    ws_ = tmp_ / "ws";
    bin_ = tmp_ / "bin";
    user_ = tmp_ / "user";
    for (const auto& d : {home_, ws_, bin_, user_ / ".ssh", ws_ / "sub"}) fs::create_directories(d);
    auto st = nodestore::Store::Open(home_.string());
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    // The tool lookup is given bin_ as its whole PATH, so an agent tool installed on the host is
    // not picked up in place of the fake one.
    const base::Environment search{"PATH=" + bin_.string()};
    // The lambda keeps its own copy of search, as the engine calls it long after SetUp has
    // returned.
    engine_ = agentrun::NewEngine(
        store_.get(), nullptr, nullptr,
        [search](const std::optional<base::Context>& scope, const agentrun::SpawnSpec& spec) {
          return agentrun::BuildCommand(scope, spec, search);
        });
    // deps_ borrows from store_ and engine_, which stay the owners. It is handed to the handlers
    // on each call, so a test can change deps_.roots midway and the next call sees the change.
    deps_.store = store_.get();
    deps_.engine = engine_.get();
    deps_.roots.workspaces = {ws_.string()};
    deps_.roots.node_home = home_.string();
    deps_.roots.user_home = user_.string();
  }

  // The order matters: the engine works on the store through a raw pointer, so it is closed and
  // destroyed before the store is closed, and the folders go last.
  void TearDown() override {
    if (engine_) engine_->Close();
    engine_.reset();
    if (store_) (void)store_->Close();
    // With an error code, a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Installs a fake tool replaying tests/fixtures/agents/<stream>; pre is
  // shell run first (in the tool's process group).
  void Tool(const std::string& program, const std::string& stream, const std::string& pre = "") {
    // Writing to the same program name again replaces the earlier script, so one test can change
    // what the next run replays.
    const fs::path p = bin_ / program;
    // exec lets the replay program take over the shell's process, so variables exported in pre
    // reach it, and everything in pre has finished before the first replayed line is printed,
    // apart from commands put in the background.
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n"
                                      << pre << "\nexec " << Q(FixturesDir() / "replay") << " "
                                      << Q(FixturesDir() / stream) << "\n";
    ::chmod(p.c_str(), 0755);
  }

  // Runs the handler and passes its result through the wire encoding and back, so tests see the
  // values a client would read. An error of the handler or of the encoder is returned as it is.
  base::Result<json::value> Try(std::string_view method, std::string_view params,
                                const auth::Caller& caller = auth::LocalCaller()) {
    ORV_TRY(out, HandleSessionMethod(base::Context::Background(), deps_, caller, method, params));
    ORV_TRY(text, orvproto::Encode(out));
    auto v = base::ParseJson(text);
    EXPECT_TRUE(v) << text;
    return *v;
  }
  // For calls that should succeed. A failure is recorded with the method, params and message, and
  // a JSON null is returned in place of a result.
  json::value Call(std::string_view method, std::string_view params,
                   const auth::Caller& caller = auth::LocalCaller()) {
    auto v = Try(method, params, caller);
    EXPECT_TRUE(v) << method << " " << params << ": " << v.error().message();
    return v ? *v : json::value();
  }
  // For calls that should fail. If the call succeeds, the failure is already recorded, and
  // kJsonType is only a filler; a case that expects kJsonType still fails through that record.
  base::Error Err(std::string_view method, std::string_view params,
                  const auth::Caller& caller = auth::LocalCaller()) {
    auto v = Try(method, params, caller);
    EXPECT_FALSE(v) << method << " " << params << " succeeded";
    return v ? base::Error(base::kJsonType) : v.error();
  }

  // Polls until the run has ended and gives false when the limit passes, so a hung run fails the
  // caller's assertion instead of blocking the suite. Outcomes such as status and cost are read
  // after this.
  bool WaitIdle(const std::string& sid, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (engine_->IsRunning(sid)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Reads the row from the store, past the handlers, to show what was really saved. An unknown id
  // is recorded as a failure and yields a default row.
  nodestore::Session Session(const std::string& id) {
    auto s = store_->GetSession(base::Context::Background(), id);
    EXPECT_TRUE(s) << id;
    return s ? *s : nodestore::Session{};
  }

  // extra is the inside of a JSON object without its braces, such as "worktree_path":"sub". Left
  // empty, the params are {} and the session lands in the first workspace's project.
  std::string NewSession(const std::string& extra = "") {
    json::value s = Call("session.create", "{" + extra + "}");
    return std::string(s.at("id").as_string());
  }

  fs::path tmp_, home_, ws_, bin_, user_;
  std::unique_ptr<nodestore::Store> store_;
  // Declared after store_, so that it is also destroyed before it, since members go in reverse
  // order.
  std::unique_ptr<agentrun::Engine> engine_;
  SessionDeps deps_;
};

// Returns a copy, so it can be used on a value inside a temporary, such as the result of a Call in
// the same expression.
std::string Str(const json::value& v, std::string_view key) {
  return std::string(v.at(key).as_string());
}

TEST(SessionMethodNames, RoutedNamesOnly) {
  for (std::string_view m : {"session.create", "bot.dispatch", "session.cancel", "inbox.sync",
                             "board.move", "workspace.projects.remove", "hitl.list"}) {
    EXPECT_TRUE(IsSessionMethod(m)) << m;
  }
  // Several of these share a prefix with routed names, so a check by prefix would wrongly accept
  // them, and Session.create differs from a routed name by its capital alone.
  for (std::string_view m : {"hitl.respond", "session.subscribe", "cli.discover",
                             "session.import_native", "Session.create", "tree.list"}) {
    EXPECT_FALSE(IsSessionMethod(m)) << m;
  }
}

TEST(DispatchTitleTest, TrimsAndCutsOnCharacterBoundaries) {
  const std::string a100(100, 'a');
  // 79 ASCII bytes then a 3-byte character over bytes 80-82.
  const std::string split = std::string(79, 'b') + "\xe2\x82\xac" + "tail";
  // The first two cases show the title winning over the prompt, and a title of blanks counting as
  // not given. The ideographic space U+3000 is trimmed like an ASCII one. In the split case the
  // character after 79 bytes would end at byte 82, past the limit of 80, so it is dropped whole
  // and 79 bytes remain. Exactly 80 bytes stay uncut.
  struct Case {
    std::string title, prompt, want;
  } cases[] = {
      {"  My run\u3000", "ignored", "My run"},
      {" \t", "  short prompt \n", "short prompt"},
      {"", a100, std::string(80, 'a')},
      {"", split, std::string(79, 'b')},
      {"", std::string(80, 'c'), std::string(80, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(DispatchTitle(c.title, c.prompt), c.want) << c.prompt;
}

// Follows one session through two runs: the answer at the start, the project made for it, the
// stored outcome, the paging of its events and the sum of its costs.
TEST_F(SessionMethods, DispatchRunsToCompletionWithCostAndEvents) {
  Tool("claude", "claude/basic.jsonl");
  const std::string prompt(100, 'p');
  // The blanks around the prompt must not count towards the title: 100 letters are cut to 80 after
  // trimming. The null timeout is taken as not given.
  json::value r = Call("bot.dispatch", R"({"prompt":"  )" + prompt + R"(  ","timeout_seconds":null})");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("running"), json::value(true));
  const json::value& s = r.at("session");
  const std::string sid = Str(s, "id");
  EXPECT_EQ(Str(s, "title"), std::string(80, 'p'));
  EXPECT_EQ(Str(s, "worktree_path"), ws_.string());
  // The project of the first workspace, added on first use and reused after.
  json::value projects = Call("workspace.projects.list", "null");
  ASSERT_EQ(projects.as_array().size(), 1u);
  EXPECT_EQ(Str(projects.as_array()[0], "root_path"), ws_.string());
  EXPECT_EQ(Str(projects.as_array()[0], "name"), "ws");
  EXPECT_EQ(Str(projects.as_array()[0], "default_branch"), "main");
  EXPECT_EQ(Str(s, "project_id"), Str(projects.as_array()[0], "id"));

  // The dispatch answers while the run is still going, so status, cost and the closing event are
  // only settled once the engine reports it idle.
  ASSERT_TRUE(WaitIdle(sid));
  json::value got = Call("session.get", R"({"id":")" + sid + R"("})");
  EXPECT_EQ(got.at("running"), json::value(false));
  EXPECT_EQ(Str(got.at("session"), "status"), "completed");
  EXPECT_EQ(got.at("session").at("cost_cents").as_int64(), 5);

  // Every event of the run, in order, and paging by after_seq.
  json::value all = Call("session.events", R"({"session_id":")" + sid + R"("})");
  const auto& evs = all.as_array();
  // Guards the indexes used below and makes the page meaningful: with at least five events, three
  // or more follow the second, so a limit of 2 really cuts the list.
  ASSERT_GE(evs.size(), 5u);
  EXPECT_EQ(Str(evs.back(), "kind"), "done");
  for (std::size_t i = 1; i < evs.size(); ++i) {
    EXPECT_LT(evs[i - 1].at("seq").as_int64(), evs[i].at("seq").as_int64());
  }
  // after_seq is exclusive: asking after the second event's number starts the page at evs[2]. The
  // numbers are read from the answer because only their rising order is relied on.
  const int64_t second = evs[1].at("seq").as_int64();
  json::value page = Call("session.events", R"({"session_id":")" + sid +
                                                R"(","after_seq":)" + std::to_string(second) +
                                                R"(,"limit":2,"unknown":[1]})");
  ASSERT_EQ(page.as_array().size(), 2u);
  EXPECT_EQ(page.as_array()[0], evs[2]);
  // A negative after_seq is accepted and gives the full list, as if reading from the start.
  json::value neg = Call("session.events", R"({"session_id":")" + sid + R"(","after_seq":-9})");
  EXPECT_EQ(neg.as_array().size(), evs.size());

  // Continuing the session starts a second run in it.
  Tool("claude", "claude/basic.jsonl");
  json::value again = Call("bot.dispatch", R"({"session_id":")" + sid + R"(","prompt":"more"})");
  EXPECT_EQ(Str(again.at("session"), "id"), sid);
  ASSERT_TRUE(WaitIdle(sid));
  // Costs add up over the runs of a session: the recorded stream costs 5 cents, so two runs make
  // 10.
  EXPECT_EQ(Session(sid).CostCents, 10);
}

// Each refusal must come back as the right sentinel and must leave no session behind, which the
// count after the loop checks.
TEST_F(SessionMethods, DispatchRefusals) {
  const std::string sid = NewSession();
  // The cases also fix the order of checks. The first has both a blank prompt and an unknown
  // session, and the prompt is reported. The third names an existing session with a foreign
  // project, and the mismatch is reported, not a missing project. 1.0 and 1e3 are whole numbers
  // but not integer literals, so they fail as a wrong type.
  struct Case {
    std::string params;
    const base::Sentinel* want;
  } cases[] = {
      {R"({"prompt":" \u2003\n","session_id":"nope"})", &kPromptRequired},
      {R"({"session_id":"ses_unknown","prompt":"x"})", &nodestore::kNotFound},
      {R"({"session_id":")" + sid + R"(","project_id":"prj_other","prompt":"x"})",
       &kSessionNotInProject},
      {R"({"project_id":"prj_unknown","prompt":"x"})", &nodestore::kNotFound},
      {R"({"prompt":"x","timeout_seconds":1.0})", &base::kJsonType},
      {R"({"prompt":"x","timeout_seconds":1e3})", &base::kJsonType},
      {R"({"prompt":7})", &base::kJsonType},
      {R"([1])", &base::kJsonType},
  };
  for (const auto& c : cases) {
    base::Error e = Err("bot.dispatch", c.params);
    EXPECT_TRUE(base::Is(e, *c.want)) << c.params << " -> " << e.message();
  }
  // An absent prompt gives the same error as a blank one.
  EXPECT_EQ(Err("bot.dispatch", "{}").message(), "runtime: prompt required");
  // Only the session made above exists: refusals created nothing.
  EXPECT_EQ(Call("session.list", "{}").as_array().size(), 1u);

  // No workspace: an empty project id cannot be resolved.
  deps_.roots.workspaces.clear();
  // The prompt is valid here, so the call gets as far as choosing a project, and the workspace
  // error must arrive without wrapping.
  EXPECT_TRUE(base::IsExactly(Err("bot.dispatch", R"({"prompt":"x"})"), workspace::kNoWorkspace));
}

// The folder was fine when the session was created, so checking it at creation is not enough:
// dispatch must resolve the stored path again before it starts a tool there.
TEST_F(SessionMethods, DispatchRefusesWorkdirOutsideTheRoot) {
  Tool("claude", "claude/basic.jsonl");
  // A relative worktree_path is taken from the project's root and stored as an absolute path.
  const std::string sid = NewSession(R"("worktree_path":"sub")");
  EXPECT_EQ(Str(Call("session.get", R"({"id":")" + sid + R"("})").at("session"), "worktree_path"),
            (ws_ / "sub").string());
  // The folder is replaced by a link leading out of the root.
  fs::remove(ws_ / "sub");
  // The link keeps the stored path's text unchanged, so a comparison of strings would still find
  // it inside the workspace; resolving the link shows that it leads to user_.
  fs::create_directory_symlink(tmp_ / "user", ws_ / "sub");
  base::Error e = Err("bot.dispatch", R"({"session_id":")" + sid + R"(","prompt":"x"})");
  EXPECT_TRUE(base::Is(e, orvproto::kWorkdirEscapesRoot)) << e.message();
  EXPECT_FALSE(engine_->IsRunning(sid));
  // The refusal comes before the session's status is touched, so no session is left marked as
  // running without a run.
  EXPECT_EQ(Session(sid).Status, "idle");
}

TEST_F(SessionMethods, DevicesDoNotDispatchIntoHostSecretFolders) {
  Tool("claude", "claude/basic.jsonl");
  // The workspace is the user's home folder, whose ~/.kube is a link into
  // ~/dotfiles (as a dotfile manager places it).
  deps_.roots.workspaces = {user_.string()};
  fs::create_directories(user_ / "dotfiles/kube");
  // A relative link target is resolved from the folder that holds the link, so this leads to
  // user_/dotfiles/kube.
  fs::create_directory_symlink("dotfiles/kube", user_ / ".kube");
  // The three names cover a secret folder itself, a link standing in for one, and the link's
  // target named by its real path. The last has nothing secret in its own name and is caught only
  // because .kube leads to it.
  for (const char* folder : {".ssh", ".kube", "dotfiles/kube"}) {
    // The session is created by the local caller, so the refusal that follows belongs to the
    // device's dispatch and not to the creation.
    const std::string sid = NewSession(R"("worktree_path":")" + std::string(folder) + R"(")");
    base::Error e = Err("bot.dispatch", R"({"session_id":")" + sid + R"(","prompt":"x"})", Remote());
    EXPECT_TRUE(base::IsExactly(e, workspace::kSensitivePath)) << folder << ": " << e.message();
    EXPECT_FALSE(engine_->IsRunning(sid));
    EXPECT_EQ(Session(sid).Status, "idle");
  }
  // Nor may it add such a folder as a project.
  for (const char* folder : {"/.kube", "/dotfiles/kube", "/dotfiles"}) {
    EXPECT_FALSE(Try("workspace.projects.add", R"({"root_path":")" + user_.string() + folder + R"("})",
                     Remote()))
        << folder;
  }
}

TEST_F(SessionMethods, SecondDispatchIsRefusedAndCancelStopsTheProcessGroup) {
  const fs::path pidfile = tmp_ / "child.pid";
  // The tool leaves a child in its process group, then keeps running.
  Tool("codex", "codex/basic.jsonl",
       "sleep 300 & echo $! > " + Q(pidfile) + "\nexport REPLAY_SLEEP=300");
  // The timeout is the largest 64-bit integer and is cut to kMaxRunTimeout, 24 * 366 * 10 = 87840
  // hours or 316224000 seconds. Without the cut, the deadline could wrap into the past and end the
  // run at once; the checks that it is still running would then fail.
  json::value r = Call("bot.dispatch", R"({"prompt":"long","agent_kind":"codex","timeout_seconds":9223372036854775807})");
  const std::string sid = Str(r.at("session"), "id");
  ASSERT_TRUE(engine_->IsRunning(sid));
  EXPECT_EQ(Str(r.at("session"), "status"), "running");
  EXPECT_EQ(Str(r.at("session"), "agent_kind"), "codex");

  // Wait for the whole stream: six events, the two status lines before
  // them give none (the tool then sleeps).
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Kept after the loop as the event count before the refused dispatch, to be compared with the
  // count after it.
  std::size_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    n = Call("session.events", R"({"session_id":")" + sid + R"("})").as_array().size();
    // The events come from the replay program, which starts after the shell has written the pid
    // file, so at this point the file is complete and can be read.
    if (n >= 6 && fs::exists(pidfile)) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(n, 6u);
  // A second dispatch must leave the live run alone: it keeps running, its status stays, and no
  // event is added to its log.
  EXPECT_TRUE(base::IsExactly(Err("bot.dispatch", R"({"session_id":")" + sid + R"(","prompt":"x"})"),
                              agentrun::kSessionAlreadyRunning));
  EXPECT_TRUE(engine_->IsRunning(sid));
  EXPECT_EQ(Session(sid).Status, "running");
  EXPECT_EQ(Call("session.events", R"({"session_id":")" + sid + R"("})").as_array().size(), n);

  int child = 0;
  std::ifstream(pidfile) >> child;
  // Zero would mean the pid was not read, and the kill at the end with pid 0 would signal the
  // test's own process group.
  ASSERT_GT(child, 0);
  // The JSON newline and the blanks around session_id are trimmed, and since session_id is given,
  // id is not looked at.
  json::value c = Call("session.cancel", R"({"session_id":"  )" + sid + R"(\n","id":"ignored"})");
  EXPECT_EQ(c, json::parse(R"({"ok":true,"was_running":true})"));
  // There is no wait before this check: session.cancel returns once the run has ended, not when it
  // has merely been asked to stop.
  EXPECT_FALSE(engine_->IsRunning(sid));
  EXPECT_EQ(Session(sid).Status, "cancelled");
  // The tool's child went with its group (gone, or a zombie of init).
  bool gone = false;
  // Signalled processes take a moment to disappear, so the child is polled up to 500 times at 10
  // ms, about five seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    // /proc/<pid>/stat begins with the pid, the command name in parentheses and the state letter.
    // If the process is gone the file does not open, the reads fail, and that counts as gone too.
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Keeps a failed test from leaving the sleeping child on the machine for five minutes.
  if (!gone) ::kill(child, SIGKILL);
}

TEST_F(SessionMethods, CancelWithoutRunKeepsFinishedOutcomes) {
  // "running" and "waiting_hitl" are set here without a live run, as a session might be left
  // behind. They count as unfinished and become "cancelled", while the finished outcomes are kept.
  struct Case {
    std::string status, want;
  } cases[] = {
      {"idle", "cancelled"},         {"running", "cancelled"},     {"waiting_hitl", "cancelled"},
      {"completed", "completed"},    {"error", "error"},           {"cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    const std::string sid = NewSession();
    ASSERT_TRUE(store_->UpdateSessionStatus(base::Context::Background(), sid, c.status));
    // The id is taken from "id" when "session_id" is blank.
    json::value r = Call("session.cancel", R"({"session_id":" ","id":")" + sid + R"("})");
    // The answer is the same whether or not the status was changed: ok is true, and was_running
    // tells that no run was stopped.
    EXPECT_EQ(r, json::parse(R"({"ok":true,"was_running":false})"));
    EXPECT_EQ(Session(sid).Status, c.want) << c.status;
  }
  EXPECT_TRUE(base::IsExactly(Err("session.cancel", R"({"id":"ses_nope"})"), nodestore::kNotFound));
  // A null session_id and an id of one tab both count as blank, so there is nothing to look up and
  // the missing id is reported, not an unknown session.
  EXPECT_EQ(Err("session.cancel", R"({"session_id":null,"id":"\t"})").message(),
            "runtime: session_id required");
}

// Takes one run through its pause: the request appears in the inbox, the run stays alive while it
// waits, and after the answer it goes on to its end.
TEST_F(SessionMethods, ApprovalShowsInTheInboxAndTheRunWaitsForIt) {
  Tool("claude", "claude/approval.jsonl");
  const std::string sid = NewSession();
  json::value r = Call("bot.dispatch", R"({"session_id":")" + sid + R"(","prompt":"rebuild"})");
  ASSERT_TRUE(engine_->IsRunning(sid));

  // The waiting item shows in the inbox, with the session waiting for it.
  json::value inbox;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    // Both read from the one answer: the status may change between it and
    // another read.
    inbox = Call("inbox.sync", "{}");
    const auto& sessions = inbox.at("sessions").as_array();
    // Both conditions are needed, as the item may be stored before the session's status changes;
    // stopping at the item alone could leave the status check below to fail now and then.
    if (!inbox.at("hitl_items").as_array().empty() && !sessions.empty() &&
        Str(sessions[0], "status") == "waiting_hitl") {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(inbox.at("hitl_items").as_array().size(), 1u) << inbox;
  const json::value& item = inbox.at("hitl_items").as_array()[0];
  EXPECT_EQ(Str(item, "title"), "Run `rm -rf build/`?");
  EXPECT_EQ(Str(item, "risk_level"), "high");
  EXPECT_EQ(Str(item, "status"), "pending");
  ASSERT_EQ(inbox.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(Str(inbox.at("sessions").as_array()[0], "status"), "waiting_hitl");
  EXPECT_TRUE(inbox.at("board_cards").as_array().empty());
  EXPECT_EQ(Call("hitl.list", R"({"status":"pending"})").as_array().size(), 1u);
  EXPECT_TRUE(engine_->IsRunning(sid));

  // The answer as hitl.respond gives it: stored, then handed to the run.
  auto decided = store_->RespondHITL(base::Context::Background(), Str(item, "id"), "approve", "ok");
  ASSERT_TRUE(decided);
  // The run checks the store once its waiter is in place, so it may already
  // have taken the stored answer itself; either way it goes on.
  (void)engine_->ResolveHITL(decided->ID, decided->Status, decided->DecisionNote);
  // If the answer did not reach the run, it would go on waiting and this would fail when the time
  // limit passes.
  ASSERT_TRUE(WaitIdle(sid));
  EXPECT_EQ(Session(sid).Status, "completed");
  EXPECT_EQ(Session(sid).CostCents, 2);
  // The non-waiting request later in the stream stays pending.
  json::value after = Call("inbox.sync", "{}");
  ASSERT_EQ(after.at("hitl_items").as_array().size(), 1u);
  // The different id shows that the item left is another request, not the answered one still being
  // listed.
  EXPECT_NE(Str(after.at("hitl_items").as_array()[0], "id"), Str(item, "id"));
  EXPECT_EQ(Call("hitl.list", R"({"status":"approved"})").as_array().size(), 1u);
}

TEST_F(SessionMethods, BoardCardsMoveBetweenLanes) {
  const std::string sid = NewSession();
  const std::string pid = Str(Call("session.get", R"({"id":")" + sid + R"("})").at("session"),
                              "project_id");
  json::value card = Call("board.create", R"({"project_id":")" + pid + R"(","session_id":")" +
                                              sid + R"(","title":"Fix rounding","body":"cart"})");
  // No lane was given, so the card starts in the inbox.
  EXPECT_EQ(Str(card, "lane"), "inbox");
  const std::string cid = Str(card, "id");
  // Ends on "inbox", where the card started, so the board listing further down expects that lane
  // again.
  for (std::string lane : {"active", "waiting", "review", "done", "inbox"}) {
    json::value moved = Call("board.move", R"({"id":")" + cid + R"(","lane":")" + lane + R"("})");
    EXPECT_EQ(Str(moved, "lane"), lane);
    EXPECT_EQ(Str(moved, "id"), cid);
  }
  // The lane is checked before the id; a blank id moves nothing.
  base::Error bad = Err("board.move", R"({"id":"","lane":"x\u00ff"})");
  EXPECT_TRUE(base::Is(bad, orvproto::kUnknownBoardLane));
  EXPECT_EQ(bad.message(), "orvproto: unknown board lane: \"x\u00ff\"");
  // With a valid lane and a blank id there is no card to return, so the answer holds just the
  // lane.
  EXPECT_EQ(Call("board.move", R"({"id":"  ","lane":"done"})"), json::parse(R"({"lane":"done"})"));
  EXPECT_TRUE(base::IsExactly(Err("board.move", R"({"id":"crd_nope","lane":"done"})"),
                              nodestore::kNotFound));
  // An empty project id is passed on as it is, not replaced by the
  // workspace's project.
  json::value loose = Call("board.create", R"({"title":"no project","lane":"review"})");
  EXPECT_EQ(Str(loose, "project_id"), "");
  EXPECT_EQ(Str(loose, "lane"), "review");

  json::value board = Call("board.list", R"({"project_id":")" + pid + R"("})");
  // Two cards exist by now, but the one without a project is not part of this project's board.
  ASSERT_EQ(board.as_array().size(), 1u);
  EXPECT_EQ(Str(board.as_array()[0], "lane"), "inbox");
  json::value inbox = Call("inbox.sync", R"({"project_id":")" + pid + R"("})");
  EXPECT_EQ(inbox.at("board_cards"), board);
  EXPECT_EQ(inbox.at("sessions").as_array().size(), 1u);
  // Keys of the inbox in byte order.
  auto enc = orvproto::Encode(*HandleSessionMethod(base::Context::Background(), deps_,
                                                   auth::LocalCaller(), "inbox.sync",
                                                   R"({"project_id":"prj_none"})"));
  // Compared as text because comparing JSON objects ignores the order of their keys. An unknown
  // project is no error here; it gives three empty lists.
  EXPECT_EQ(*enc, R"({"board_cards":[],"hitl_items":[],"sessions":[]})");
}

// Covers who may add which folder, and then that removing a project ends its live run and takes
// its sessions with it.
TEST_F(SessionMethods, ProjectsAddRemoteRulesAndRemoveStopsRuns) {
  fs::create_directories(ws_ / "app");
  // A paired device may add folders inside a workspace only, never the
  // user's home (it holds the secret folders).
  EXPECT_FALSE(Try("workspace.projects.add", R"({"root_path":")" + user_.string() + R"("})",
                   Remote()));
  // The bin folder exists, so the refusal is for lying outside the workspace and not for a missing
  // folder.
  EXPECT_TRUE(base::Is(Err("workspace.projects.add",
                           R"({"root_path":")" + tmp_.string() + R"(/bin"})", Remote()),
                       orvproto::kWorkdirEscapesRoot));
  // The same folder that was refused to the device is accepted from the local caller.
  json::value local = Call("workspace.projects.add", R"({"root_path":")" + user_.string() + R"("})");
  EXPECT_EQ(Str(local, "root_path"), user_.string());
  json::value app = Call("workspace.projects.add",
                         R"({"name":"App","root_path":")" + (ws_ / "app").string() + R"("})",
                         Remote());
  EXPECT_EQ(Str(app, "name"), "App");
  const std::string pid = Str(app, "id");

  // The sleep keeps the tool alive after its stream, so the project is removed while the run is
  // still live.
  Tool("claude", "claude/basic.jsonl", "export REPLAY_SLEEP=300");
  json::value r = Call("bot.dispatch", R"({"project_id":")" + pid + R"(","prompt":"go"})");
  const std::string sid = Str(r.at("session"), "id");
  // With no worktree_path given, the run works in the project's root.
  EXPECT_EQ(Str(r.at("session"), "worktree_path"), (ws_ / "app").string());
  ASSERT_TRUE(engine_->IsRunning(sid));
  EXPECT_EQ(Call("workspace.projects.remove", R"({"id":")" + pid + R"("})"),
            json::parse(R"({"ok":true})"));
  // The run has ended by the time the removal answers, so no tool is left working for a deleted
  // session.
  EXPECT_FALSE(engine_->IsRunning(sid));
  EXPECT_TRUE(base::IsExactly(Err("session.get", R"({"id":")" + sid + R"("})"),
                              nodestore::kNotFound));
  // For a removed session this is an error, not an empty list, so a client can tell it from a
  // session without events.
  EXPECT_TRUE(base::IsExactly(Err("session.events", R"({"session_id":")" + sid + R"("})"),
                              nodestore::kNotFound));
  // Empty params are read like {}. The project left is user_; dispatching with an explicit project
  // did not add the workspace as another one.
  EXPECT_EQ(Call("workspace.projects.list", "").as_array().size(), 1u);
}


// Through the runtime's dispatcher: the permission table guards every method,
// and a rejection returns the session's cards to the inbox.
TEST(SessionRouting, PermissionsAndRejectionReturnCardsToTheInbox) {
  std::string tmpl = (fs::temp_directory_path() / "orv-sessions-rt-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path tmp = fs::canonical(tmpl);
  fs::create_directories(tmp / "proj");
  ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
  auto opened = Runtime::Open((tmp / "home").string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Runtime> rt = *opened;
  const base::Context ctx;
  // Sends a full request through Runtime::Handle, so the permission check runs before the handler,
  // unlike in the fixture above.
  auto handle = [&](const auth::Caller& c, std::string method,
                    std::string params) -> base::Result<json::value> {
    orvproto::Request req;
    req.JSONRPC = "2.0";
    req.ID = "1";
    req.Method = std::move(method);
    req.Params = std::move(params);
    ORV_TRY(out, rt->Handle(ctx, c, req));
    ORV_TRY(text, orvproto::Encode(out));
    auto v = base::ParseJson(text);
    if (!v) return base::Fail(v.error());
    return *v;
  };

  for (std::string_view m :
       {"workspace.projects.list", "workspace.projects.add", "workspace.projects.remove",
        "session.create", "session.list", "session.get", "session.events", "session.cancel",
        "bot.dispatch", "hitl.list", "inbox.sync", "board.list", "board.create", "board.move"}) {
    auto perm = MethodPermission(m);
    ASSERT_TRUE(perm.has_value()) << m;
    // The caller has no permissions, and the params are empty for each method, so methods that
    // need an id must fail on the permission before their params are judged.
    auto out = handle(auth::Caller{"dev_1", {}, false}, std::string(m), "{}");
    ASSERT_FALSE(out) << m;
    EXPECT_TRUE(base::Is(out.error(), orvproto::kPermissionDenied)) << m;
    // The message names the missing permission, so the user can tell what to grant.
    EXPECT_NE(out.error().message().find(*perm), std::string::npos) << out.error().message();
  }
  // workspace.read is enough for inbox.sync, board.list and session.get below, but not for moving
  // a card.
  const auth::Caller reader{"dev_r", {"workspace.read"}, false};
  const auth::Caller local = auth::LocalCaller();
  auto prj = handle(local, "workspace.projects.add",
                    R"({"name":"p","root_path":")" + (tmp / "proj").string() + R"("})");
  ASSERT_TRUE(prj) << prj.error().message();
  const std::string pid(prj->at("id").as_string());
  auto ses = handle(local, "session.create", R"({"project_id":")" + pid + R"("})");
  ASSERT_TRUE(ses) << ses.error().message();
  const std::string sid(ses->at("id").as_string());
  // The card starts in "active", so its return to the inbox after the rejection is visible.
  auto card = handle(local, "board.create", R"({"project_id":")" + pid + R"(","session_id":")" +
                                                sid + R"(","title":"t","lane":"active"})");
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_FALSE(handle(reader, "board.move", R"({"id":"x","lane":"done"})"));
  auto list = handle(reader, "inbox.sync", R"({"project_id":")" + pid + R"("})");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->at("board_cards").as_array().size(), 1u);

  nodestore::Store* st = rt->Store();
  // The waiting state is written straight to the store with no run behind it, which makes the
  // rejection itself responsible for settling the session.
  ASSERT_TRUE(st->UpdateSessionStatus(ctx, sid, "waiting_hitl"));
  nodestore::CreateHITLParams hp;
  hp.SessionID = sid;
  hp.ProjectID = pid;
  hp.Title = "rm -rf build?";
  auto item = st->CreateHITL(ctx, hp);
  ASSERT_TRUE(item);
  auto r = handle(local, "hitl.respond", R"({"id":")" + item->ID + R"(","decision":"reject"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->at("cards_returned_to_inbox"), json::value(1));
  // There is no run to wake, so nothing was unblocked although the item was decided.
  EXPECT_EQ(r->at("unblocked"), json::value(false));
  auto board = handle(reader, "board.list", R"({"project_id":")" + pid + R"("})");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->as_array()[0].at("lane"), json::value("inbox"));
  auto got = handle(reader, "session.get", R"({"id":")" + sid + R"("})");
  ASSERT_TRUE(got);
  // With no live run to set the outcome, the rejection marks the waiting session as cancelled. The
  // case with a live run below ends differently.
  EXPECT_EQ(got->at("session").at("status"), json::value("cancelled"));
  EXPECT_EQ(got->at("running"), json::value(false));
  auto inbox = handle(reader, "inbox.sync", R"({"project_id":")" + pid + R"("})");
  ASSERT_TRUE(inbox);
  // The inbox leaves out decided items, so the rejected one is gone.
  EXPECT_TRUE(inbox->at("hitl_items").as_array().empty());

  // A live run owns its session's status: answering an item that run no
  // longer waits for (its attempt was abandoned) leaves the status alone.
  fs::create_directories(tmp / "bin");
  {
    const fs::path tool = tmp / "bin" / "claude";
    // The tool loops until the file "go" appears, so the run stays live for as long as the checks
    // below need it.
    std::ofstream(tool) << "#!/bin/sh\nwhile [ ! -e '" << (tmp / "go").string()
                        << "' ]; do sleep 0.05; done\n";
    ::chmod(tool.c_str(), 0755);
  }
  // Copied into a string, as the pointer from getenv may no longer be valid after the setenv that
  // follows.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((tmp / "bin").string() + ":" + old_path).c_str(), 1);
  auto live = handle(local, "session.create", R"({"project_id":")" + pid + R"("})");
  ASSERT_TRUE(live) << live.error().message();
  const std::string live_sid(live->at("id").as_string());
  auto started = handle(local, "bot.dispatch", R"({"session_id":")" + live_sid + R"(","prompt":"go"})");
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(rt->Agent()->IsRunning(live_sid));
  ASSERT_TRUE(st->UpdateSessionStatus(ctx, live_sid, "waiting_hitl"));
  // hp is used again with its project and title; only the session changes.
  hp.SessionID = live_sid;
  auto stale = st->CreateHITL(ctx, hp);
  ASSERT_TRUE(stale);
  auto answered = handle(local, "hitl.respond", R"({"id":")" + stale->ID + R"(","decision":"reject"})");
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->at("unblocked"), json::value(false));
  // The same rejection turned the session without a run into "cancelled"; here the status stays as
  // it was set.
  EXPECT_EQ(st->GetSession(ctx, live_sid)->Status, "waiting_hitl");
  EXPECT_TRUE(rt->Agent()->IsRunning(live_sid));
  std::ofstream(tmp / "go") << "";
  // The file just written also lets the tool end by itself, so the run may be over before the
  // cancel arrives. Both outcomes are accepted, which is why was_running is not checked.
  ASSERT_TRUE(handle(local, "session.cancel", R"({"id":")" + live_sid + R"("})"));

  EXPECT_TRUE(rt->Close());
  // Releases the runtime before the folder that holds its store is deleted.
  rt.reset();
  // The run's thread reads the environment when it starts the tool: PATH goes
  // back only once every run has ended.
  ::setenv("PATH", old_path.c_str(), 1);
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
}  // namespace orv::runtime
