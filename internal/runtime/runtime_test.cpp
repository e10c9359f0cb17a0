/*
 * Exercises the node runtime from opening to closing, largely through Handle, as a server would
 * call it. The fixture opens a fresh node home for each of its tests and closes it afterwards; its
 * helpers turn a method name and params into a request, and can turn the result into the response
 * line a client reads. The method table tests need no open runtime and check the rows, the lists
 * derived from them and the lookup by name against one another. The remaining tests follow
 * requests through the dispatch checks into tunnels, terminals, workspace files and the node
 * store, and then look at the state left behind. Configuration changes are made straight in the
 * runtime's layout, so they hold only for that test's runtime.
 */
#include "internal/runtime/runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "internal/base/codec.h"
#include "internal/discover/methods.h"
#include "internal/nodestore/nodestore.h"
#include "internal/rpc/rpc.h"
#include "internal/runtime/accounts_methods.h"
#include "internal/runtime/pairing.h"
#include "internal/runtime/sessions.h"
#include "internal/tunnel/tunnel.h"
#include "internal/workspace/methods.h"
#include "pkg/orvproto/validate.h"
#include "internal/base/testing.h"

#include "internal/runtime/testutil_test.h"

namespace orv::runtime {
namespace {
using testing::Req;
using testing::Remote;
using testing::Listener;

namespace fs = std::filesystem;

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("orv-rt") {}
};

// The response line a client would read.
std::string Answer(const base::Result<orvproto::Value>& out) { return rpc::Respond("1", out); }

// Fixture holding one open runtime over a home in its own temporary directory. SetUp leaves the
// workspaces unset, so a test that needs a workspace root creates the directory and puts it into
// the layout itself.
class RuntimeTest : public ::testing::Test {
 protected:
  // The vault key goes into the environment before Open and overwrites any value already there, so
  // a key from the surrounding shell never reaches the test.
  void SetUp() override {
    ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
    auto rt = Runtime::Open(tmp_ / "home");
    // A fatal failure here skips the test body, which may therefore use rt_ without a check.
    // TearDown still runs in that case.
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    rt_ = *rt;
  }
  void TearDown() override {
    // rt_ is null when Open failed in SetUp.
    if (rt_) {
      // A test may have closed the runtime already: Close does its work once and then returns the
      // stored result, so this call is harmless and reports the same outcome again.
      EXPECT_TRUE(rt_->Close().has_value());
    }
  }

  // Passes one request through the whole of Handle with the fixture's context, which no test
  // cancels. An empty params string stands for a request that carries none.
  base::Result<orvproto::Value> Call(const auth::Caller& c, std::string method,
                                     std::string params = "") {
    return rt_->Handle(ctx_, c, Req(std::move(method), std::move(params)));
  }
  // The same for the local caller, as the finished response line. Answer writes the request id as
  // 1, which is why every expected line in these tests contains "id":1.
  std::string Local(std::string method, std::string params = "") {
    return Answer(Call(auth::LocalCaller(), std::move(method), std::move(params)));
  }

  // Declared before rt_ and so destroyed after it: the fixture lets go of the runtime while the
  // directory object still exists.
  TempDir tmp_;
  base::Context ctx_;
  std::shared_ptr<Runtime> rt_;
};

// The home does not exist when SetUp runs, so Open falls from Load to Init, and opening the node
// store adds node.db. The three files checked here show that each of these steps took place.
TEST_F(RuntimeTest, OpenCreatesTheHomeAndTheTransportViewShowsTheConfiguredMode) {
  EXPECT_TRUE(fs::exists(tmp_ / "home/identity.key"));
  EXPECT_TRUE(fs::exists(tmp_ / "home/config.json"));
  EXPECT_TRUE(fs::exists(tmp_ / "home/node.db"));
  EXPECT_EQ(rt_->Transport().Mode(), rt_->Layout().Config.Transport);
  EXPECT_EQ(rt_->AnnotationsFile(), tmp_ / "home/annotations.json");
  // SetMode changes only the view that status reads; the mode in the layout's configuration keeps
  // its value.
  rt_->Transport().SetMode("direct");
  EXPECT_EQ(rt_->Transport().Mode(), "direct");
}

// A damaged home must fail to open instead of receiving a new identity, since a new key would no
// longer match the configuration that is still there. Load fails first, and the Init that follows
// has to refuse as well.
TEST(RuntimeOpen, RefusesAHomeWhoseIdentityKeyIsMissing) {
  TempDir tmp;
  ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
  {
    // The first open makes a complete home. Its runtime is closed and released at the end of this
    // block, before the home is damaged and opened again.
    auto rt = Runtime::Open(tmp / "home");
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    (void)(*rt)->Close();
  }
  // Read while the key still exists, because Load is expected to fail without it. The check that
  // it is not empty, at the end, proves the first open wrote a real identity.
  const std::string node_id = [&] {
    auto l = config::Load(tmp / "home");
    return l ? l->Config.NodeID : std::string();
  }();
  fs::remove(tmp / "home/identity.key");
  auto rt = Runtime::Open(tmp / "home");
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(base::Is(rt.error(), config::kIdentityKeyMissing)) << rt.error().message();
  // The refused open must not have written a replacement key on its way out.
  EXPECT_FALSE(fs::exists(tmp / "home/identity.key"));
  EXPECT_FALSE(node_id.empty());
}

// Pins the size of the permission table: 57 names, 51 of them with a permission, which leaves 6
// that need none, ping and pair.create among them. Adding a method means changing these counts on
// purpose.
TEST(PermissionTable, HoldsFiftyOneMethodsWithValidPermissions) {
  std::set<std::string_view> seen;
  int with_perm = 0;
  for (std::string_view m : KnownMethods()) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(seen.insert(m).second) << "duplicate " << m;
    if (auto p = MethodPermission(m)) {
      ++with_perm;
      EXPECT_TRUE(orvproto::ValidatePermission(*p).has_value()) << m;
    }
  }
  EXPECT_EQ(with_perm, 51);
  EXPECT_EQ(KnownMethods().size(), 57u);
  EXPECT_FALSE(MethodPermission("ping").has_value());
  EXPECT_FALSE(MethodPermission("pair.create").has_value());
  EXPECT_EQ(MethodPermission("file.write"), "workspace.write");
  EXPECT_EQ(MethodPermission("test.run"), "pty");
  EXPECT_EQ(MethodPermission("git.annotate"), "git.diff");
}

// Only what is answered from memory may run on the server's I/O thread: a
// method that reads the store or a file must stay on a worker.
TEST(MethodTable, NonBlockingOnlyForMethodsAnsweredFromMemory) {
  // Names the table does not hold, the empty one and the wrongly capitalised "Ping" included,
  // count as non-blocking because refusing them touches no store or file.
  const struct {
    std::string_view method;
    bool non_blocking;
  } cases[] = {
      {"ping", true},
      {"bot.share", true},
      {"no.such.method", true},
      {"", true},
      {"Ping", true},  // unknown: answered at once as such
      {"status", false},
      {"workspace.projects.list", false},
      {"session.list", false},
      {"file.read", false},
      {"node.emergency_stop", false},
      {"pair.create", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NonBlockingMethod(c.method), c.non_blocking) << c.method;
}

// A terminal read runs at once; one that writes (it may wait for the command
// to take its input) and every blocking method stay on a worker.
TEST(MethodTable, NonBlockingRequestsReadTerminalsOnly) {
  // Anything that might be a write counts as one. With "data" given twice, first "eAo=" and then
  // "", the request stays on a worker although the last value is empty, and a "data" of the wrong
  // type, such as 5, does too. The "data" member matters for pty.data alone: ping stays
  // non-blocking with it, and pty.open stays blocking without it.
  const struct {
    std::string_view method;
    std::string_view params;
    bool non_blocking;
  } cases[] = {
      {"pty.data", R"({"id":"t1"})", true},
      {"pty.data", "", true},
      {"pty.data", "null", true},
      {"pty.data", R"({"id":"t1","data":""})", true},
      {"pty.data", R"({"id":"t1","data":null,"readonly":true})", true},
      {"pty.data", R"({"id":"t1","data":"eAo="})", false},
      {"pty.data", R"({"id":"t1","data":"eAo=","data":""})", false},
      {"pty.data", R"({"id":"t1","data":5})", false},
      {"pty.data", "{", true},  // refused at once by the handler
      {"ping", R"({"data":"x"})", true},
      {"pty.open", R"({"argv":["sh"]})", false},
      {"file.read", R"({"path":"a"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NonBlockingRequest(c.method, c.params), c.non_blocking) << c.method << " " << c.params;
  }
}

// The function a row of the runtime's own files calls, or nullptr when its
// handler is an owner's handler joined to the runtime.
MethodHandler OwnHandler(const MethodRow& r) {
  // target gives a pointer only when the std::function holds exactly a plain MethodHandler. For a
  // row whose handler was wrapped in some other callable it gives null, and that is how joined
  // rows are told apart.
  const MethodHandler* h = r.handler.target<MethodHandler>();
  return h == nullptr ? nullptr : *h;
}

TEST(MethodTable, EveryRowHasItsHandlerAndTheListsComeFromTheRows) {
  // Rows that answer "not available yet" on purpose; none today. Any other
  // row must reach a real handler.
  const std::set<std::string_view> seams{};
  std::set<std::string_view> names;
  int local_only = 0;
  std::set<std::string_view> urgent;
  for (const MethodRow& r : MethodTable()) {
    EXPECT_TRUE(names.insert(r.spec.name).second) << "duplicate row " << r.spec.name;
    ASSERT_TRUE(r.handler) << r.spec.name;
    // Both sides must agree: a row answers "not available yet" exactly when it is listed in seams.
    // A joined row yields nullptr here, which never equals that function.
    EXPECT_EQ(OwnHandler(r) == AnswerNotAvailableYet, seams.contains(r.spec.name)) << r.spec.name;
    // The lookups by name must say the same as the row itself, so no second list can drift away
    // from the table.
    EXPECT_EQ(LocalOnlyMethod(r.spec.name), r.spec.local_only) << r.spec.name;
    EXPECT_EQ(UrgentMethod(r.spec.name), r.spec.urgent) << r.spec.name;
    if (r.spec.local_only) ++local_only;
    if (r.spec.urgent) urgent.insert(r.spec.name);
  }
  EXPECT_EQ(local_only, 7);
  EXPECT_EQ(urgent, (std::set<std::string_view>{"node.emergency_stop", "computer_use.emergency_stop"}));
  EXPECT_FALSE(UrgentMethod("no.such.method"));
  EXPECT_TRUE(CheckMethodTable(MethodTable()).has_value());
  // KnownMethods must hold only rows that the runtime answers itself; a row kept just for its
  // local-only rule, like appserver.set_mode below, must not appear in it.
  for (std::string_view m : KnownMethods()) {
    const MethodRow* r = FindMethod(m);
    ASSERT_NE(r, nullptr) << m;
    EXPECT_TRUE(r->runtime_answers) << m;
    EXPECT_NE(OwnHandler(*r), AnswerUnknownToRuntime) << m;
  }
  // Answered by the interface server: local only here, unknown otherwise.
  const MethodRow* mode = FindMethod("appserver.set_mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_TRUE(mode->spec.local_only);
  EXPECT_FALSE(mode->runtime_answers);
  EXPECT_EQ(OwnHandler(*mode), AnswerUnknownToRuntime);
  // Unlike appserver.set_mode this name has no row at all, so the lookup finds nothing. The
  // upper-case "PING" finds nothing either, because names are matched exactly.
  EXPECT_EQ(FindMethod("session.subscribe"), nullptr);
  EXPECT_EQ(FindMethod("PING"), nullptr);

  // One identity for "runtime: unknown method", wherever it is answered.
  EXPECT_EQ(&kUnknownMethod, &orvproto::kUnknownMethod);
  // Addresses are compared, not texts: two sentinels with the same words would pass a text
  // comparison and still be different errors to a caller.
  EXPECT_EQ(&workspace::kUnknownMethod, &orvproto::kUnknownMethod);
  EXPECT_EQ(&discover::kUnknownMethod, &orvproto::kUnknownMethod);
  EXPECT_TRUE(base::Is(base::Error(workspace::kUnknownMethod), kUnknownMethod));
}

// Each owner's rows: every row has a handler of its own (no handler serves
// two methods and chooses between them by name, where a row added without
// its branch would run another method), the lookup by name gives that row,
// and the joined table holds exactly these rows, each name joined from its
// owner's row of the same name.
template <class H>
void ExpectOwnHandlers(std::span<const orvproto::MethodRowOf<H>> rows, std::vector<std::string_view>& joined,
                       const std::set<std::string_view>& shared = {}) {
  // Each row is compared with the rows before it, so every pair is looked at once: three rows give
  // the pairs (1,0), (2,0) and (2,1).
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    joined.push_back(r.spec.name);
    // A fatal failure returns from this helper only, not from the test. The rows after it are then
    // missing from joined, and the size comparison in the calling test fails too.
    ASSERT_NE(r.handler, nullptr) << r.spec.name;
    // The address is compared, so finding a different row with equal contents is a failure.
    EXPECT_EQ(orvproto::FindRow(rows, r.spec.name), &r) << r.spec.name;
    for (std::size_t j = 0; j < i; ++j) {
      if (rows[j].handler != r.handler) continue;
      // Sharing is accepted only when both names are in shared. The calls in this file leave that
      // set empty, so for them any shared handler is a failure.
      EXPECT_TRUE(shared.contains(r.spec.name) && shared.contains(rows[j].spec.name))
          << r.spec.name << " and " << rows[j].spec.name << " share one handler";
    }
  }
}

TEST(MethodTable, EveryRowOfEveryOwnerReachesItsOwnHandler) {
  std::vector<std::string_view> joined;
  std::vector<std::string_view> own;
  // Collects every row that holds a plain MethodHandler. This takes in the pairing rows as well,
  // which use the same handler type, and the subtraction below relies on that.
  for (const MethodRow& r : MethodTable()) {
    if (OwnHandler(r) != nullptr) own.push_back(r.spec.name);
  }
  // The runtime's own rows: only the two emergency stops share one answer.
  std::vector<const MethodRow*> seen;
  for (const MethodRow& r : MethodTable()) {
    const MethodHandler h = OwnHandler(r);
    // Skips joined rows, which are compared within their owner's own list, and rows that answer
    // "unknown", since giving that same answer is not a mix-up of two methods.
    if (h == nullptr || h == AnswerUnknownToRuntime) continue;
    for (const MethodRow* o : seen) {
      if (OwnHandler(*o) != h) continue;
      EXPECT_TRUE(r.spec.urgent && o->spec.urgent) << r.spec.name << " and " << o->spec.name << " share one handler";
    }
    seen.push_back(&r);
  }
  ExpectOwnHandlers(PairingMethods(), joined);
  // Must be computed here, while joined holds the pairing rows and nothing else. If own had 10
  // names and 4 of them were pairing rows, the runtime's own part would be the first 6 rows of the
  // table. After the next call the subtraction would count foreign rows too.
  const std::size_t runtime_rows = own.size() - joined.size();
  ExpectOwnHandlers(workspace::Methods(), joined);
  ExpectOwnHandlers(SessionMethods(), joined);
  ExpectOwnHandlers(discover::Methods(), joined);
  ExpectOwnHandlers(AccountMethods(), joined);
  ExpectOwnHandlers(TerminalTable::Methods(), joined);
  // The joined table: the runtime's rows, then every owner's rows in order.
  std::vector<std::string_view> table;
  for (const MethodRow& r : MethodTable()) table.push_back(r.spec.name);
  // Fatal because the next check steps runtime_rows into the table; equal sizes guarantee that
  // this position lies inside it.
  ASSERT_EQ(table.size(), runtime_rows + joined.size());
  EXPECT_EQ(std::vector<std::string_view>(table.begin() + static_cast<std::ptrdiff_t>(runtime_rows), table.end()),
            joined);
}

TEST(MethodTable, ATableWithARowWithoutHandlerOrANameTwiceIsRefused) {
  // A handler that is merely present. CheckMethodTable receives the rows and no runtime, so the
  // value 1 is never looked at.
  auto ok = [](Runtime&, const MethodCall&) -> base::Result<orvproto::Value> { return orvproto::Value(1); };
  const struct {
    const char* name;
    std::vector<MethodRow> rows;
  } cases[] = {
      {"row without handler", {{{"a.b", ""}, ok}, {{"c.d", ""}, nullptr}}},
      {"name twice", {{{"a.b", ""}, ok}, {{"a.b", "pty"}, ok}}},
      {"row without name", {{{"", ""}, ok}}},
  };
  for (const auto& c : cases) {
    auto r = CheckMethodTable(c.rows);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), kMethodTable)) << c.name;
  }
  // The good row on its own is accepted, so the refusals above come from the defect in each case
  // and not from the way the rows are built.
  EXPECT_TRUE(CheckMethodTable(std::vector<MethodRow>{{{"a.b", ""}, ok}}).has_value());
}

TEST_F(RuntimeTest, EveryKnownMethodReachesAHandlerThatReadsItsParams) {
  // Params that are not an object: handlers that read params refuse them
  // before acting; none may answer as if the method were unknown or missing.
  // The discovery methods probe the host's tools and read no params.
  const std::set<std::string_view> skip{"cli.discover", "session.discover_native"};
  for (std::string_view m : KnownMethods()) {
    if (skip.contains(m)) continue;
    auto out = Call(auth::LocalCaller(), std::string(m), "[1]");
    // Success is fine for a method that ignores its params, such as ping; only the kind of error
    // matters in this loop.
    if (out) continue;
    EXPECT_FALSE(base::Is(out.error(), kUnknownMethod)) << m << ": " << out.error().message();
    EXPECT_FALSE(base::Is(out.error(), kNotAvailable)) << m << ": " << out.error().message();
  }
  // The seam a row would name explicitly.
  const auth::Caller local = auth::LocalCaller();
  // Called directly, since no row of the table uses this answer and a request could not reach it.
  auto seam = AnswerNotAvailableYet(*rt_, MethodCall{ctx_, local, "x.y", ""});
  ASSERT_FALSE(seam);
  EXPECT_TRUE(base::Is(seam.error(), kNotAvailable));
  EXPECT_EQ(seam.error().message(), "runtime: not available yet: x.y");
}

TEST_F(RuntimeTest, DispatchOrderLocalOnlyThenPermissionThenMethod) {
  const auto all = auth::AllPermissions();
  struct Case {
    std::string name;
    auth::Caller caller;
    std::string method;
    std::string want;  // the exact response line
  };
  // The cases show which rule speaks first. server.profile.add from a device with only
  // workspace.read is refused as local only, not for a missing permission, so the local-only rule
  // runs earlier. appserver.set_mode gives a device the same refusal, while the local caller gets
  // past that rule and meets "unknown method". A held permission that is not valid, "root", is
  // named in the error even though tree.list itself would need something else.
  const Case cases[] = {
      {"ping needs no permission", Remote({}), "ping",
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
      {"local-only beats a full permission set", Remote(all), "pair.create",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: local ipc required"}})"},
      {"local-only beats a missing permission", Remote({"workspace.read"}), "server.profile.add",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: local ipc required"}})"},
      {"set_mode from a device", Remote(all), "appserver.set_mode",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: local ipc required"}})"},
      {"missing permission names it", Remote({"workspace.read"}), "file.write",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"orvproto: permission denied: missing workspace.write"}})"},
      {"malformed held permission", Remote({"root"}), "tree.list",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"orvproto: permission denied: \"root\""}})"},
      {"method names are case-sensitive", auth::LocalCaller(), "Ping",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: unknown method"}})"},
      {"set_mode reaching the runtime", auth::LocalCaller(), "appserver.set_mode",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: unknown method"}})"},
      {"subscribe reaching the runtime", auth::LocalCaller(), "session.subscribe",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: unknown method"}})"},
      {"a terminal method reaches the terminal table", auth::LocalCaller(), "pty.open",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: no workspace configured"}})"},
      {"no device paired yet", auth::LocalCaller(), "pair.list",
       R"({"jsonrpc":"2.0","id":1,"result":[]})"},
      {"status for a device without permissions", Remote({}), "status",
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"transport":{"mode":"auto"}}})"},
      {"bot.share claims nothing", auth::LocalCaller(), "bot.share",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: bot.share is not supported"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(Call(c.caller, c.method)), c.want) << c.name;
  }
  // Every local-only method is refused to a device holding every permission.
  for (std::string_view m : {"pair.list", "pair.create", "pair.revoke", "appserver.set_mode",
                             "server.profile.add", "server.profile.select",
                             "server.profile.remove"}) {
    auto out = Call(Remote(all), std::string(m));
    ASSERT_FALSE(out.has_value()) << m;
    EXPECT_TRUE(base::IsExactly(out.error(), kLocalIPCRequired)) << m;
  }
}

TEST_F(RuntimeTest, ParamsDecoding) {
  struct Case {
    std::string params;
    std::string want_prefix;
  };
  // tunnel.open reads one integer: absent and null params ask for port 0.
  const Case cases[] = {
      {"", "orvproto: port blocked: 0"},
      {"null", "orvproto: port blocked: 0"},
      {"{}", "orvproto: port blocked: 0"},
      {R"({"port":null})", "orvproto: port blocked: 0"},
      {R"({"port":22,"extra":[1,2]})", "orvproto: port blocked: 22"},
      {R"({"port":1,"port":22})", "orvproto: port blocked: 22"},
      {R"({"port":"80"})", "json: wrong type"},
      {R"({"port":1.0})", "json: wrong type"},
      {R"({"port":1e3})", "json: wrong type"},
      {R"({"Port":22})", "orvproto: port blocked: 0"},
      {"[1]", "json: wrong type"},
      {"{", "json: invalid"},
  };
  for (const Case& c : cases) {
    auto out = Call(auth::LocalCaller(), "tunnel.open", c.params);
    ASSERT_FALSE(out.has_value()) << c.params;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of a JSON error text is left open.
    EXPECT_EQ(out.error().message().rfind(c.want_prefix, 0), 0u)
        << c.params << " -> " << out.error().message();
  }
}

// A loopback listener that accepts whatever comes.
TEST_F(RuntimeTest, TunnelsBelongToTheirOpenerAndRevocationClosesThem) {
  Listener srv;
  const std::string params = R"({"port":)" + std::to_string(srv.port()) + "}";

  // A local tunnel: no device may close it.
  auto local = Call(auth::LocalCaller(), "tunnel.open", params);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  const std::string local_line = Answer(local);
  // The opening quote in the search text matters: the response's own "id":1 has none, so the first
  // match is the tunnel's id.
  const auto id_at = local_line.find(R"("id":")");
  ASSERT_NE(id_at, std::string::npos);
  // The search text is 6 characters long, so the id begins at id_at + 6 and runs to the next
  // quote. With id_at 40 and that quote at 54, this takes 8 characters from position 46.
  const std::string local_id = local_line.substr(id_at + 6, local_line.find('"', id_at + 6) - id_at - 6);
  EXPECT_NE(local_line.find(R"(,"port":)" + std::to_string(srv.port()) + "}"), std::string::npos)
      << local_line;
  // dev_a holds the tunnel permission, so dispatch lets the request through and the refusal comes
  // from the ownership check. The tunnel must still be there afterwards.
  auto steal = Call(Remote({"tunnel"}, "dev_a"), "tunnel.close", R"({"id":")" + local_id + "\"}");
  ASSERT_FALSE(steal.has_value());
  EXPECT_TRUE(base::IsExactly(steal.error(), orvproto::kPermissionDenied));
  EXPECT_TRUE(rt_->Tunn()->Get(local_id).has_value());

  // A device's tunnel: registered in the live set, closed by revocation,
  // and closing it forgets the registration.
  auto mine = Call(Remote({"tunnel"}, "dev_b"), "tunnel.open", params);
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_EQ(rt_->LiveSet().Count("dev_b"), 1u);
  EXPECT_EQ(rt_->Tunn()->Count(), 2);
  // An id that does not exist is reported as unknown, not as a permission error.
  auto other = Call(Remote({"tunnel"}, "dev_a"), "tunnel.close", R"({"id":"nope"})");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), tunnel::kUnknownTunnel));
  // Closing the device takes its tunnel out of the manager, from 2 to 1, and clears its
  // registration; the local tunnel is the one that stays.
  rt_->LiveSet().CloseDevice("dev_b");
  EXPECT_EQ(rt_->Tunn()->Count(), 1);
  EXPECT_EQ(rt_->LiveSet().Count("dev_b"), 0u);

  // The local caller closes its own.
  EXPECT_EQ(Local("tunnel.close", R"({"id":")" + local_id + "\"}"),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  EXPECT_EQ(rt_->Tunn()->Count(), 0);
}

// A tunnel opened for a client that has gone (its request's context ended)
// is closed again, for a device as for the local caller: nobody could know
// its id, and it would hold a place in the table until it idled out.
TEST_F(RuntimeTest, TunnelOpenedForAClientThatGaveUpIsClosed) {
  Listener srv;
  const std::string params = R"({"port":)" + std::to_string(srv.port()) + "}";
  base::Context gone = base::Context::Background().WithCancel();
  // Cancelled before the request starts, so the outcome does not depend on timing.
  gone.Cancel();
  for (const auth::Caller& caller : {auth::LocalCaller(), Remote({"tunnel"}, "dev_b")}) {
    // Handle is called directly because the Call helper would pass the fixture's live context.
    auto out = rt_->Handle(gone, caller, Req("tunnel.open", params));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(base::Is(out.error(), base::kCanceled)) << out.error().message();
    EXPECT_EQ(rt_->Tunn()->Count(), 0);
    EXPECT_EQ(rt_->LiveSet().Count("dev_b"), 0u);
  }
}

TEST_F(RuntimeTest, WorkspaceMethodsReachTheWorkspaceRoot) {
  // No workspace configured yet.
  EXPECT_EQ(Local("tree.list"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: no workspace configured"}})");
  fs::create_directories(tmp_ / "ws/src");
  std::ofstream(tmp_ / "ws/src/a.txt") << "hello";
  // Takes effect for the next request without reopening, since the handlers find the workspace
  // root through the layout.
  rt_->MutableLayout().Config.Workspaces = {tmp_ / "ws"};

  EXPECT_EQ(Local("file.read", R"({"path":"src/a.txt"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"data":"aGVsbG8="}})");
  EXPECT_EQ(Local("file.write", R"({"path":"src/b.txt","data":"d29ybGQ="})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  std::ifstream in(tmp_ / "ws/src/b.txt");
  // The extra parentheses around the first argument keep this from being parsed as the declaration
  // of a function named got.
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "world");
  const std::string list = Local("tree.list");
  EXPECT_NE(list.find(R"("path":"src/a.txt")"), std::string::npos) << list;
  // A device holding only workspace.read cannot write.
  auto denied = Call(Remote({"workspace.read"}), "file.write", R"({"path":"c","data":""})");
  ASSERT_FALSE(denied.has_value());
  // The missing file shows that the refusal came before anything was written, not just that an
  // error was returned.
  EXPECT_FALSE(fs::exists(tmp_ / "ws/c"));
}

TEST_F(RuntimeTest, DiscoveryMethodsAreRouted) {
  const std::string tools = Local("cli.discover");
  // The prefix ends inside the array with an opening brace, so the answer must list at least one
  // entry; what it says about the host's tools is left open.
  EXPECT_EQ(tools.rfind(R"({"jsonrpc":"2.0","id":1,"result":[{)", 0), 0u) << tools;
  // An unknown source is refused by the import itself.
  auto imported = Call(auth::LocalCaller(), "session.import_native",
                       R"({"source":"nope","rel_path":"x.jsonl"})");
  ASSERT_FALSE(imported.has_value());
  auto denied = Call(Remote({"workspace.read"}), "session.import_native", "{}");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "orvproto: permission denied: missing workspace.write");
}

TEST_F(RuntimeTest, EnsureProjectIDAddsTheWorkspaceProjectOnce) {
  auto none = EnsureProjectID(ctx_, rt_->SessionDepsOf(), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "runtime: no workspace configured");
  fs::create_directories(tmp_ / "ws");
  rt_->MutableLayout().Config.Workspaces = {tmp_ / "ws"};
  // An id of blanks only is treated like an empty one and selects the project of the workspace.
  auto first = EnsureProjectID(ctx_, rt_->SessionDepsOf(), "  ");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = EnsureProjectID(ctx_, rt_->SessionDepsOf(), "");
  ASSERT_TRUE(second.has_value());
  // The second call must find the project added by the first instead of adding another.
  EXPECT_EQ(*first, *second);
  auto given = EnsureProjectID(ctx_, rt_->SessionDepsOf(), *first);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given, *first);
  // An id that is given but not stored is an error; it does not fall back to the workspace
  // project.
  auto unknown = EnsureProjectID(ctx_, rt_->SessionDepsOf(), "prj_000000000000000000000000");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), nodestore::kNotFound)) << unknown.error().message();
}

TEST_F(RuntimeTest, ErrorTextsForDevicesAreRedacted) {
  fs::create_directories(tmp_ / "ws");
  rt_->MutableLayout().Config.Workspaces = {tmp_ / "ws"};
  const std::string secret_name = "ghp_" + std::string(36, 'A');
  // A test command whose name is a credential: its start error names it.
  const std::string test_params =
      R"({"argv":[")" + secret_name + R"("],"timeout_seconds":5})";
  auto local = Call(auth::LocalCaller(), "test.run", test_params);
  auto remote = Call(Remote({"pty"}), "test.run", test_params);
  // The command may be answered with a result or an error, so the text is taken from whichever
  // there is.
  const std::string local_text = local ? Answer(local) : local.error().message();
  const std::string remote_text = remote ? Answer(remote) : remote.error().message();
  // Checked first and fatally: unless the local text contains the name, its absence from the
  // remote text would prove nothing about redaction.
  ASSERT_NE(local_text.find(secret_name), std::string::npos) << local_text;
  EXPECT_EQ(remote_text.find(secret_name), std::string::npos) << remote_text;
}

TEST_F(RuntimeTest, HitlRespondStoresPublishesAndUnblocksTheSession) {
  nodestore::Store* st = rt_->Store();
  fs::create_directories(tmp_ / "proj");
  auto prj = st->AddProject(ctx_, "proj", tmp_ / "proj", "main");
  ASSERT_TRUE(prj.has_value()) << prj.error().message();
  nodestore::CreateSessionParams sp;
  sp.ProjectID = prj->ID;
  sp.Status = "waiting_hitl";
  auto ses = st->CreateSession(ctx_, sp);
  ASSERT_TRUE(ses.has_value()) << ses.error().message();
  nodestore::CreateHITLParams hp;
  hp.SessionID = ses->ID;
  hp.ProjectID = prj->ID;
  hp.Title = "run rm?";
  auto item = st->CreateHITL(ctx_, hp);
  ASSERT_TRUE(item.has_value()) << item.error().message();

  // Each subscriber's documents land in a queue of its own.
  using Docs = agentrun::BoundedQueue<std::string>;
  auto sub_docs = std::make_shared<Docs>(128);
  auto all_docs = std::make_shared<Docs>(128);
  // The sink runs on the publishing thread, so it only tries to push and never waits. It holds the
  // queue by shared pointer, which keeps the queue alive for as long as the subscription may still
  // call it.
  auto sub = rt_->SubscribeEvents(ses->ID, [sub_docs](std::shared_ptr<const std::string> d) { sub_docs->TryPush(*d); });
  auto all = rt_->SubscribeEvents("", [all_docs](std::shared_ptr<const std::string> d) { all_docs->TryPush(*d); });
  const std::string line =
      Local("hitl.respond", R"({"id":")" + item->ID + R"(","decision":"approve","note":"ok <go>"})");
  EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"cards_returned_to_inbox":0,"item":{)", 0),
            0u)
      << line;
  EXPECT_NE(line.find(R"("status":"approved")"), std::string::npos) << line;
  // The flag is false here even though the session leaves waiting_hitl; that change is read back
  // from the store further down.
  EXPECT_NE(line.find(R"(},"unblocked":false}})"), std::string::npos) << line;

  // One answer must reach both the subscriber of this session and the one that asked for all
  // sessions with an empty id.
  for (auto* s : {sub_docs.get(), all_docs.get()}) {
    // The wait has a limit, so an event that never arrives fails the test instead of hanging it.
    auto msg = s->PopFor(std::chrono::seconds(10));
    ASSERT_TRUE(msg.has_value());
    EXPECT_NE(msg->find(R"("kind":"hitl_request")"), std::string::npos) << *msg;
    EXPECT_NE(msg->find(R"("payload":{"decision_note":"ok \u003cgo\u003e","hitl_id":")" + item->ID +
                        R"(","status":"approved"})"),
              std::string::npos)
        << *msg;
  }
  sub.cancel();
  all.cancel();
  auto after = st->GetSession(ctx_, ses->ID);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Status, "idle");

  // A second answer to the same item is refused and publishes nothing.
  auto again = Call(auth::LocalCaller(), "hitl.respond",
                    R"({"id":")" + item->ID + R"(","decision":"reject"})");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), nodestore::kHITLAlreadyDecided));
}

TEST_F(RuntimeTest, CloseEndsTunnelsAndTerminalsAndRefusesLaterRequests) {
  Listener srv;
  ASSERT_TRUE(Call(auth::LocalCaller(), "tunnel.open",
                   R"({"port":)" + std::to_string(srv.port()) + "}")
                  .has_value());
  fs::create_directories(tmp_ / "ws");
  rt_->MutableLayout().Config.Workspaces = {tmp_ / "ws"};
  // cat waits for input, so the terminal is still running when Close is called and Close has
  // something to end.
  ASSERT_TRUE(Call(auth::LocalCaller(), "pty.open", R"({"argv":["cat"],"cols":80,"rows":24})").has_value());
  EXPECT_EQ(rt_->Terminals().Count(), 1u);
  // Holds its own share of the manager, so the tunnels can be counted after Close.
  auto tunn = rt_->Tunn();
  ASSERT_TRUE(rt_->Close().has_value());
  EXPECT_EQ(tunn->Count(), 0);
  EXPECT_EQ(rt_->Terminals().Count(), 0u);
  auto out = Call(auth::LocalCaller(), "ping");
  ASSERT_FALSE(out.has_value());
  // Handle refuses even ping once the runtime is closed, although ping needs no resource.
  EXPECT_TRUE(base::IsExactly(out.error(), kClosed));
  // No terminal opens after Close.
  auto late = Call(auth::LocalCaller(), "pty.open", R"({"argv":["cat"],"cols":80,"rows":24})");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(rt_->Terminals().Count(), 0u);
  // A repeated Close skips the work and returns the stored result; TearDown then calls it a third
  // time.
  EXPECT_TRUE(rt_->Close().has_value());
}

}  // namespace
}  // namespace orv::runtime
