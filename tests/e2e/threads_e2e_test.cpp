// The threads of orv serve as users run it: counted idle, then under a load
// of a device paired through `orv relay serve`, a phone on the Direct
// listener, 16 terminals and 8 agent runs at once, then again once the load
// has gone.
// Timers, subscriptions and connections own no thread: under load the node
// grows by the terminals, the runs and the workers busy with them, and it
// comes back down once they have ended. The counts are printed for the
// record (the README's performance notes quote them).
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include <boost/json.hpp>

#include "pkg/orvproto/pairuri.h"
#include "tests/e2e/direct_device.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/relay_device.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTerminals = 16;
constexpr int kRuns = 8;

int Threads(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

TEST(ServeThreads, IdleAndUnderRelayDirectTerminalsAndRuns) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string project = tmp / "shop";
  const std::string bin = tmp / "bin";
  fs::create_directories(project);
  fs::create_directories(bin);

  OrvProcess relay({"relay", "serve", "--addr", "127.0.0.1:0"}, OrvEnv(tmp / "relay-home"));
  ASSERT_TRUE(relay.started());
  std::string line = relay.ReadLine(60s);
  ASSERT_TRUE(line.starts_with("ws://127.0.0.1:")) << line << relay.Stderr();
  const std::string relay_url = line.substr(0, line.size() - 1);

  OrvProcess init({"init"}, OrvEnv(home));
  ASSERT_EQ(init.WaitExit(60s).value_or(-1), 0) << init.Stderr();
  std::string cfg = Slurp(home + "/config.json");
  const std::string none = R"("workspaces": null)";
  ASSERT_NE(cfg.find(none), std::string::npos) << cfg;
  cfg.replace(cfg.find(none), none.size(), R"("workspaces": [")" + project + "\"]");
  const std::string key = R"("relay_url": ")";
  const auto url_at = cfg.find(key);
  ASSERT_NE(url_at, std::string::npos) << cfg;
  const auto url_end = cfg.find('"', url_at + key.size());
  cfg.replace(url_at + key.size(), url_end - url_at - key.size(), relay_url);
  std::ofstream(home + "/config.json", std::ios::trunc) << cfg;

  // A slow agent tool. copilot prints plain text; these lines are made up
  // (the tool's recorded output is in tests/fixtures/agents/copilot).
  {
    const std::string tool = bin + "/copilot";
    std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\n"
                                         << "i=1\nwhile [ $i -le 30 ]; do\n"
                                         << "  echo \"Checked cart/item_$i.go: no change needed\"\n"
                                         << "  sleep 0.1\n  i=$((i + 1))\ndone\n";
    ::chmod(tool.c_str(), 0755);
  }
  base::Environment env = OrvEnv(home);
  const char* path = std::getenv("PATH");
  base::SetVar(env, "PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  // Started on the relay; the Direct listener is opened once the device is
  // paired (auto mode prefers Direct and would not dial the relay).
  const int direct_port = FreePort();
  OrvProcess node({"serve", "--mode", "relay", "--listen", "127.0.0.1:" + std::to_string(direct_port)},
                  std::move(env));
  ASSERT_TRUE(node.started());
  std::string local;
  for (const auto deadline = Clock::now() + 60s;;) {
    const std::string err = node.Stderr();
    const auto a = err.find("orv serve ");
    if (a != std::string::npos && err.find('\n', a) != std::string::npos) {
      local = err.substr(a + 10, err.find('\n', a) - a - 10);
      break;
    }
    ASSERT_LT(Clock::now(), deadline) << err;
    std::this_thread::sleep_for(10ms);
  }
  const std::string token = base::Base64Std(Slurp(home + "/local.token"));
  auto call = [&](const std::string& method, const std::string& params) {
    HttpReply r = Post(local, "/v1/ndjson", {{"Authorization", "Bearer " + token}, {"Origin", "http://localhost"}},
                       R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}\n");
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return Parse(r.body);
  };

  // Idle: the count once it has settled.
  std::this_thread::sleep_for(1s);
  const int idle = Threads(node.pid());
  ASSERT_GT(idle, 0);

  // A device paired through the relay.
  json::value created = call("pair.create", R"({"perms":["workspace.read","workspace.write","pty"]})");
  ASSERT_TRUE(HasResult(created)) << json::serialize(created);
  const std::string uri(created.at("result").at("url").as_string());
  auto offer = orvproto::ParsePairURI(uri);
  ASSERT_TRUE(offer);
  RelayDevice dev;
  ASSERT_TRUE(dev.Connect(relay_url, offer->PubKey));
  ASSERT_TRUE(dev.Handshake());
  ASSERT_TRUE(HasResult(dev.Call("pair.redeem", dev.RedeemParams(uri))));

  // A phone paired over the Direct listener, its WebSocket open; the relay
  // stays connected.
  json::value direct_on = call("appserver.set_mode", R"({"mode":"auto"})");
  ASSERT_TRUE(HasResult(direct_on)) << json::serialize(direct_on);
  json::value offered = call("pair.create", R"({"perms":["workspace.read"]})");
  ASSERT_TRUE(HasResult(offered)) << json::serialize(offered);
  const std::string phone_uri(offered.at("result").at("url").as_string());
  auto phone_offer = orvproto::ParsePairURI(phone_uri);
  ASSERT_TRUE(phone_offer);
  Phone phone;
  phone.node_pub = phone_offer->PubKey;
  std::string perms;
  for (const auto& p : phone_offer->Perms) perms += (perms.empty() ? "" : ",") + p;
  const std::string redeem_sig =
      base::Ed25519Sign(phone.priv, auth::PairRedeemMessage(phone_offer->PubKey,
                                                            base::DecodeBase64URL(phone_offer->Nonce).value(), perms))
          .value();
  json::object redeem{{"uri", phone_uri}, {"public_key", base::Base64Std(phone.pub)},
                      {"signature", base::Base64URL(redeem_sig)}};
  TlsReply redeemed = TlsPost(direct_port, "/v1/ndjson", {},
                              R"({"jsonrpc":"2.0","id":1,"method":"pair.redeem","params":)" +
                                  json::serialize(redeem) + "}\n");
  ASSERT_EQ(redeemed.status, 200) << redeemed.error << redeemed.body;
  ASSERT_TRUE(HasResult(Parse(redeemed.body))) << redeemed.body;
  TlsWs phone_ws(direct_port, phone.Sign("ws.connect", ""));
  ASSERT_TRUE(phone_ws.ok()) << phone_ws.error();
  ASSERT_TRUE(HasResult(Parse(phone_ws.Call(phone.Frame("ping", "", 1)))));
  ASSERT_TRUE(HasResult(dev.Call("status", "{}")));
  const int paired = Threads(node.pid());

  // The load: terminals and runs started, the device asking meanwhile, the
  // count sampled throughout.
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), Threads(node.pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::string> terminals;
  // One terminal's command ends by itself (its terminal is reaped later);
  // one tunnel waits to be attached.
  for (int i = 0; i < kTerminals; ++i) {
    const std::string argv = i == 0 ? R"(["sleep","0.2"])" : R"(["sleep","30"])";
    json::value t = call("pty.open", R"({"argv":)" + argv + R"(,"cols":80,"rows":24})");
    ASSERT_TRUE(HasResult(t)) << json::serialize(t);
    terminals.emplace_back(t.at("result").at("id").as_string());
  }
  const std::string relay_port = relay_url.substr(15, relay_url.find('/', 15) - 15);
  json::value tunnel = call("tunnel.open", R"({"port":)" + relay_port + "}");
  ASSERT_TRUE(HasResult(tunnel)) << json::serialize(tunnel);
  std::vector<std::string> sessions;
  for (int i = 0; i < kRuns; ++i) {
    json::value d = call("bot.dispatch", R"({"prompt":"Check every cart file","agent_kind":"copilot"})");
    ASSERT_TRUE(HasResult(d)) << json::serialize(d);
    sessions.emplace_back(d.at("result").at("session").at("id").as_string());
  }
  const auto deadline = Clock::now() + 60s;
  std::vector<int64_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(dev.Send("status"));
  for (int64_t id : ids) EXPECT_TRUE(HasResult(dev.Answer(id, deadline)));
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(HasResult(Parse(phone_ws.Call(phone.Frame("workspace.projects.list", "", 10 + i)))));
  }
  const int loaded = Threads(node.pid());

  // The load goes: terminals closed, runs ended.
  for (std::size_t i = 1; i < terminals.size(); ++i) {
    EXPECT_TRUE(HasResult(call("pty.close", R"({"id":")" + terminals[i] + "\"}")));
  }
  const std::string tunnel_id(tunnel.at("result").at("id").as_string());
  EXPECT_TRUE(HasResult(call("tunnel.close", R"({"id":")" + tunnel_id + "\"}")));
  for (const std::string& sid : sessions) {
    for (;;) {
      json::value s = call("session.get", R"({"id":")" + sid + "\"}");
      ASSERT_TRUE(HasResult(s)) << json::serialize(s);
      if (!s.at("result").at("running").as_bool()) break;
      ASSERT_LT(Clock::now(), deadline) << "run " << sid << " still running";
      std::this_thread::sleep_for(50ms);
    }
  }
  sampling = false;
  sampler.join();
  // Terminal and run threads end on their own a moment after their work;
  // the workers started for the load stay in the pool.
  // (The first terminal's command may have ended before the peak.)
  const int settled = peak.load() - (kTerminals - 1) - kRuns;
  int after = Threads(node.pid());
  while (after > settled && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    after = Threads(node.pid());
  }
  std::printf("orv serve threads: idle %d, paired over the relay and Direct %d, under load %d (peak %d), after %d\n",
              idle, paired, loaded, peak.load(), after);
  // Every terminal and run thread ended with its work.
  EXPECT_LE(after, settled);
  // Under load: a thread per terminal and per run, the workers serving them,
  // and nothing per connection, subscription or timer.
  EXPECT_LE(peak.load(), paired + kTerminals + kRuns + 16) << "idle " << idle;

  node.Signal(SIGTERM);
  EXPECT_TRUE(node.WaitExit(60s).has_value()) << node.Stderr();
  relay.Signal(SIGTERM);
  EXPECT_TRUE(relay.WaitExit(60s).has_value());
}

}  // namespace
}  // namespace orv::e2e
