// orv serve as the desktop shell and local clients use it: handshake, JSON-RPC
// over NDJSON and WebSocket, admission, event subscriptions, shutdown.
#include <regex>

#include "internal/base/cancel.h"
#include "internal/nodestore/nodestore.h"
#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

class ServeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    node_ = std::make_unique<SidecarNode>(home_);
    ASSERT_FALSE(node_->addr().empty()) << "handshake: " << node_->handshake()
                                        << "\nstderr: " << node_->proc().Stderr();
    ASSERT_TRUE(node_->WaitServing()) << node_->proc().Stderr();
  }

  TempDir tmp_;
  std::string home_;
  std::unique_ptr<SidecarNode> node_;
};

TEST_F(ServeE2E, HandshakeRuntimeFileAndAddressLine) {
  const std::string& addr = node_->addr();
  ASSERT_TRUE(std::regex_match(addr, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << addr;
  EXPECT_EQ(node_->handshake(),
            R"({"addr":")" + addr + R"(","protocols":["websocket","ndjson"],"type":"handshake"})" + "\n");
  EXPECT_EQ(node_->handshake().find(node_->token()), std::string::npos);
  EXPECT_EQ(Slurp(home_ + "/runtime.json"),
            R"({"addr":")" + addr + R"(","pid":)" + std::to_string(node_->proc().pid()) + "}\n");
  // The address line (waited for by the fixture) is all of standard error.
  EXPECT_EQ(node_->proc().Stderr(), "orv serve " + addr + "\n");
  // The desktop token is never written to the home.
  EXPECT_FALSE(fs::exists(home_ + "/local.token"));
}

TEST_F(ServeE2E, NDJSONAnswersEveryLineInOrder) {
  const std::string body = node_->NDJSON(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"no.such\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"pty.open\"}\n");
  EXPECT_EQ(body,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"error\":{\"code\":-32000,\"message\":\"runtime: unknown method\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"ok\":true}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32000,\"message\":\"runtime: no workspace configured\"}}\n");
}

TEST_F(ServeE2E, TheNodesOwnListenerIsNoTunnelTarget) {
  const std::string port = node_->addr().substr(node_->addr().rfind(':') + 1);
  EXPECT_EQ(node_->Call(R"({"jsonrpc":"2.0","id":1,"method":"tunnel.open","params":{"port":)" + port + "}}"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"orvproto: port blocked: )" + port +
                R"("}})");
}

TEST_F(ServeE2E, WebSocketPingWithHeaderOrSubprotocolToken) {
  WsClient ws(node_->addr(), node_->Auth());
  ASSERT_TRUE(ws.ok()) << ws.error();
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})");
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","id":8,"method":"Ping"})"),
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"runtime: unknown method"}})");

  // A browser cannot set headers: the token rides in a subprotocol offer.
  const std::string raw = *base::DecodeBase64Std(node_->token());
  WsClient browser(node_->addr(), {{"Origin", "http://127.0.0.1:5173"},
                                   {"Sec-WebSocket-Protocol",
                                    "orv.v1, orv-token." + base::Base64URL(raw)}});
  ASSERT_TRUE(browser.ok()) << browser.error();
  EXPECT_EQ(browser.Header(http::field::sec_websocket_protocol), "orv.v1");
  EXPECT_EQ(browser.Call(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
}

TEST_F(ServeE2E, AdmissionRefusesBadTokensAndForeignOrigins) {
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  const std::string wrong = base::Base64Std(std::string(32, '\x43'));
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    int want;
  };
  const Case cases[] = {
      {"missing token", {{"Origin", "http://localhost"}}, 401},
      {"wrong token", {{"Authorization", "Bearer " + wrong}, {"Origin", "http://localhost"}}, 401},
      {"short token", {{"Authorization", "Bearer c2hvcnQ="}, {"Origin", "http://localhost"}}, 401},
      {"foreign origin",
       {{"Authorization", "Bearer " + node_->token()}, {"Origin", "https://evil.example"}},
       403},
      {"missing origin", {{"Authorization", "Bearer " + node_->token()}}, 403},
      {"good", node_->Auth(), 200},
  };
  for (const Case& c : cases) {
    HttpReply r = Post(node_->addr(), "/v1/ndjson", c.headers, ping);
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.error << r.body;
    if (c.want != 200) {
      EXPECT_EQ(r.body.find("\"result\""), std::string::npos) << c.name;
    }
  }
  WsClient no_token(node_->addr(), {{"Origin", "http://localhost"}});
  EXPECT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.status(), 401);
  WsClient foreign(node_->addr(), {{"Authorization", "Bearer " + node_->token()},
                                   {"Origin", "https://evil.example"}});
  EXPECT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.status(), 403);
}

TEST_F(ServeE2E, SubscriberReceivesTheDecisionEventOfAnApproval) {
  // A session waiting on an approval item, written to the node's own store
  // the way an agent run leaves it.
  const std::string root = tmp_ / "proj";
  fs::create_directories(root);
  std::string session_id, item_id;
  {
    auto st = nodestore::Store::Open(home_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    base::Context ctx;
    auto prj = (*st)->AddProject(ctx, "proj", root, "main");
    ASSERT_TRUE(prj.has_value()) << prj.error().message();
    nodestore::CreateSessionParams sp;
    sp.ProjectID = prj->ID;
    sp.Status = "waiting_hitl";
    auto ses = (*st)->CreateSession(ctx, sp);
    ASSERT_TRUE(ses.has_value()) << ses.error().message();
    nodestore::CreateHITLParams hp;
    hp.SessionID = ses->ID;
    hp.ProjectID = prj->ID;
    hp.Title = "delete build/?";
    auto item = (*st)->CreateHITL(ctx, hp);
    ASSERT_TRUE(item.has_value()) << item.error().message();
    session_id = ses->ID;
    item_id = item->ID;
    ASSERT_TRUE((*st)->Close().has_value());
  }

  WsClient ws(node_->addr(), node_->Auth());
  ASSERT_TRUE(ws.ok()) << ws.error();
  const std::string sub = ws.Call(R"({"jsonrpc":"2.0","id":1,"method":"session.subscribe","params":{"session_id":")" +
                                  session_id + "\"}}");
  ASSERT_TRUE(std::regex_match(
      sub, std::regex(R"(\{"jsonrpc":"2\.0","id":1,"result":\{"subscription_id":"sub_[0-9a-f]{16}"\}\})")))
      << sub;

  const std::string answer = node_->Call(R"({"jsonrpc":"2.0","id":2,"method":"hitl.respond","params":{"id":")" +
                                         item_id + R"(","decision":"reject","note":"not now"}})");
  EXPECT_NE(answer.find(R"("result":{"cards_returned_to_inbox":0,"item":{)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("status":"rejected")"), std::string::npos) << answer;

  const std::string note = ws.Read();
  EXPECT_NE(note.find(R"({"jsonrpc":"2.0","method":"session.event","params":{"seq":)"), std::string::npos)
      << note;
  EXPECT_NE(note.find(R"("session_id":")" + session_id + R"(","kind":"hitl_request","payload":{"decision_note":"not now","hitl_id":")" +
                      item_id + R"(","status":"rejected"})"),
            std::string::npos)
      << note;
  // The same WebSocket still answers requests after the notification.
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})");
}

TEST_F(ServeE2E, SecondServeIsRefusedAndSigtermExitsCleanly) {
  const std::string info = Slurp(home_ + "/runtime.json");
  {
    OrvProcess second({"serve"}, OrvEnv(home_));
    ASSERT_TRUE(second.started());
    auto code = second.WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(second.Stderr().find("serve: another orv serve is running on this node home"),
              std::string::npos)
        << second.Stderr();
    EXPECT_EQ(second.ReadLine(std::chrono::milliseconds(100)), "");
  }
  EXPECT_EQ(Slurp(home_ + "/runtime.json"), info);
  EXPECT_FALSE(fs::exists(home_ + "/local.token"));

  // An open WebSocket does not hold the shutdown up.
  WsClient ws(node_->addr(), node_->Auth());
  ASSERT_TRUE(ws.ok()) << ws.error();
  const auto t0 = std::chrono::steady_clock::now();
  node_->proc().Signal(SIGTERM);
  auto code = node_->proc().WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value()) << "serve did not exit after SIGTERM";
  EXPECT_EQ(*code, 0) << node_->proc().Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(home_ + "/runtime.json"));
  EXPECT_EQ(ws.Read().rfind("read error", 0), 0u);
}

}  // namespace
}  // namespace orv::e2e

namespace orv::e2e {
namespace {

// Plain orv serve, as a user or a service unit starts it: the token is the
// node home's local.token, made on first start and reused after.
TEST(PlainServeE2E, UsesAndKeepsTheLocalTokenFile) {
  TempDir tmp;
  const std::string home = tmp / "home";
  std::string first_token;
  for (int round = 0; round < 2; ++round) {
    OrvProcess serve({"serve"}, OrvEnv(home));
    ASSERT_TRUE(serve.started());
    const std::string line = serve.ReadLine(std::chrono::seconds(30));
    const std::string key = R"({"addr":")";
    ASSERT_EQ(line.rfind(key, 0), 0u) << line << serve.Stderr();
    const std::string addr = line.substr(key.size(), line.find('"', key.size()) - key.size());
    const std::string token = Slurp(home + "/local.token");
    ASSERT_EQ(token.size(), 32u);
    if (round == 0) first_token = token;
    EXPECT_EQ(token, first_token);
    HttpReply r = Post(addr, "/v1/ndjson",
                       {{"X-Orv-Local-Token", base::Base64Std(token)}, {"Origin", "http://127.0.0.1"}},
                       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
    serve.Signal(SIGINT);
    auto code = serve.WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << serve.Stderr();
    EXPECT_EQ(serve.Stderr(), "orv serve " + addr + "\n");
    EXPECT_FALSE(fs::exists(home + "/runtime.json"));
  }
}

}  // namespace
}  // namespace orv::e2e
