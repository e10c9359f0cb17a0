// The whole relay chain as users run it: `orv relay serve` on 127.0.0.1,
// `orv serve --mode relay` registered at it, and two devices that reach
// the node only through it. They pair by redeeming offers of the local
// interface, are answered within their permissions and refused beyond
// them; while a busy run pours out its events, one device subscribed to
// them ends up with every event (received, or read back after the node's
// gap notice) and the other has every ping answered; a revoked device is
// refused from its next request on.
#include <set>

#include <boost/json.hpp>

#include "pkg/orvproto/pairuri.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/relay_device.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lines the fake tool prints: more than the node sends within the relay's
// budget while the run lasts, and fewer than the 500 newest events the
// node keeps of a session, so that every one of them can be read back.
constexpr int kLines = 480;
// Pings sent at once: more than the relay forwards for a device at once,
// so the device paces the rest (one per period) instead of losing them.
constexpr int kPings = 32;
// Events per session.events page: an answer must fit one relay frame.
constexpr int kPage = 200;

class RelayChain : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    const std::string project = tmp_ / "shop";
    const std::string bin = tmp_ / "bin";
    fs::create_directories(project);
    fs::create_directories(bin);

    relay_ = std::make_unique<OrvProcess>(std::vector<std::string>{"relay", "serve", "--addr", "127.0.0.1:0"},
                                          OrvEnv(tmp_ / "relay-home"));
    ASSERT_TRUE(relay_->started());
    std::string line = relay_->ReadLine(60s);
    ASSERT_TRUE(line.starts_with("ws://127.0.0.1:") && line.ends_with("/v1/relay\n")) << line << relay_->Stderr();
    relay_url_ = line.substr(0, line.size() - 1);

    // The node knows the project folder and the relay.
    OrvProcess init({"init"}, OrvEnv(home_));
    ASSERT_EQ(init.WaitExit(60s).value_or(-1), 0) << init.Stderr();
    std::string cfg = Slurp(home_ + "/config.json");
    const std::string none = R"("workspaces": null)";
    const auto at = cfg.find(none);
    ASSERT_NE(at, std::string::npos) << cfg;
    cfg.replace(at, none.size(), R"("workspaces": [")" + project + "\"]");
    const std::string key = R"("relay_url": ")";
    const auto url_at = cfg.find(key);
    ASSERT_NE(url_at, std::string::npos) << cfg;
    const auto url_end = cfg.find('"', url_at + key.size());
    cfg.replace(url_at + key.size(), url_end - url_at - key.size(), relay_url_);
    std::ofstream(home_ + "/config.json", std::ios::trunc) << cfg;

    // A busy agent tool. copilot prints plain text; these lines are made
    // up (the tool's recorded output is in tests/fixtures/agents/copilot).
    {
      const std::string tool = bin + "/copilot";
      std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\n"
                                           << "i=1\nwhile [ $i -le " << kLines << " ]; do\n"
                                           << "  echo \"Checked cart/item_$i.go: no change needed\"\n"
                                           << "  i=$((i + 1))\ndone\n";
      ::chmod(tool.c_str(), 0755);
    }

    base::Environment env = OrvEnv(home_);
    const char* path = std::getenv("PATH");
    base::SetVar(env, "PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    node_ = std::make_unique<OrvProcess>(std::vector<std::string>{"serve", "--mode", "relay"}, std::move(env));
    ASSERT_TRUE(node_->started());
    // The address line comes once the relay mode is applied: the node is
    // registered at the relay and bound to its id.
    const auto deadline = Clock::now() + 60s;
    for (;;) {
      const std::string err = node_->Stderr();
      const auto a = err.find("orv serve ");
      if (a != std::string::npos && err.find('\n', a) != std::string::npos) {
        local_ = err.substr(a + 10, err.find('\n', a) - a - 10);
        break;
      }
      ASSERT_LT(Clock::now(), deadline) << err;
      std::this_thread::sleep_for(10ms);
    }
    token_ = base::Base64Std(Slurp(home_ + "/local.token"));
  }

  void TearDown() override {
    for (OrvProcess* p : {node_.get(), relay_.get()}) {
      if (p == nullptr || !p->started()) continue;
      p->Signal(SIGTERM);
      EXPECT_TRUE(p->WaitExit(60s).has_value()) << p->Stderr();
    }
  }

  // One request on the node's local interface; its answer.
  json::value Local(const std::string& method, const std::string& params = "{}") {
    HttpReply r = Post(local_, "/v1/ndjson", {{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost"}},
                       Line(method, params) + "\n");
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return Parse(r.body);
  }

  // A pairing offer for perms; the device takes the node key from it once
  // its signature checks.
  std::string Offer(const std::string& perms_json) {
    json::value created = Local("pair.create", R"({"perms":)" + perms_json + "}");
    EXPECT_EQ(ErrorText(created), "");
    if (!HasResult(created)) return "";
    std::string uri(created.at("result").at("url").as_string());
    auto offer = orvproto::ParsePairURI(uri);
    EXPECT_TRUE(offer && orvproto::VerifyPairURISignature(*offer));
    if (offer) node_pub_ = offer->PubKey;
    return uri;
  }

  // Connects, handshakes and redeems a fresh offer.
  void Pair(RelayDevice& dev) {
    const std::string uri = Offer(R"(["workspace.read"])");
    ASSERT_FALSE(uri.empty());
    ASSERT_TRUE(dev.Connect(relay_url_, node_pub_));
    ASSERT_TRUE(dev.Handshake());
    json::value redeemed = dev.Call("pair.redeem", dev.RedeemParams(uri));
    ASSERT_TRUE(HasResult(redeemed)) << json::serialize(redeemed);
    EXPECT_EQ(redeemed.at("result").at("id").as_string(), dev.hex());
  }

  TempDir tmp_;
  std::string home_, relay_url_, local_, token_, node_pub_;
  std::unique_ptr<OrvProcess> relay_, node_;
};

TEST_F(RelayChain, PairServeABusyRunAndRevokeThroughTheRelay) {
  // Pairing through the relay: an unpaired key that completed a handshake
  // may only redeem.
  RelayDevice sub;
  {
    const std::string uri = Offer(R"(["workspace.read"])");
    ASSERT_FALSE(uri.empty());
    ASSERT_TRUE(sub.Connect(relay_url_, node_pub_));
    ASSERT_TRUE(sub.Handshake());
    EXPECT_EQ(ErrorText(sub.Call("status")), "relay: pair this device first (pair.redeem)");
    json::value redeemed = sub.Call("pair.redeem", sub.RedeemParams(uri));
    ASSERT_TRUE(HasResult(redeemed)) << json::serialize(redeemed);
    EXPECT_EQ(redeemed.at("result").at("id").as_string(), sub.hex());
    EXPECT_EQ(json::serialize(redeemed.at("result").at("permissions")), R"(["workspace.read"])");
  }

  // Within its permissions, and beyond them.
  json::value projects = sub.Call("workspace.projects.list");
  ASSERT_TRUE(HasResult(projects)) << json::serialize(projects);
  EXPECT_TRUE(projects.at("result").is_array()) << json::serialize(projects);
  EXPECT_EQ(ErrorText(sub.Call("bot.dispatch", R"({"prompt":"x"})")),
            "orvproto: permission denied: missing workspace.write");
  EXPECT_EQ(ErrorText(sub.Call("pair.list")), "runtime: local ipc required");

  RelayDevice pinger;
  Pair(pinger);
  if (HasFatalFailure()) return;

  // The busy run, started at the desktop; the subscriber follows every
  // session, the other device pings meanwhile.
  json::value subscribed = sub.Call("session.subscribe");
  ASSERT_TRUE(HasResult(subscribed)) << json::serialize(subscribed);
  json::value dispatched = Local("bot.dispatch", R"({"prompt":"Check every cart file","agent_kind":"copilot"})");
  ASSERT_TRUE(HasResult(dispatched)) << json::serialize(dispatched);
  const std::string sid(dispatched.at("result").at("session").at("id").as_string());

  // Everything below waits until one deadline at most.
  const auto deadline = Clock::now() + 60s;
  std::vector<json::value> pongs;
  std::thread pings([&] {
    std::vector<int64_t> ids;
    for (int i = 0; i < kPings; ++i) ids.push_back(pinger.Send("status"));
    for (int64_t id : ids) pongs.push_back(pinger.Answer(id, deadline));
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join_pings{pings};

  // The subscriber keeps what arrives and, on each gap notice, reads the
  // events from there on with session.events, page by page.
  std::map<int64_t, json::value> live, have;
  std::vector<int64_t> gaps;
  int catch_up_calls = 0;
  auto catch_up = [&](int64_t after) {
    for (;;) {
      ++catch_up_calls;
      json::value page = sub.Answer(sub.Send("session.events", R"({"session_id":")" + sid + R"(","after_seq":)" +
                                                                     std::to_string(after) + R"(,"limit":)" +
                                                                     std::to_string(kPage) + "}"),
                                    deadline);
      if (!HasResult(page)) {
        ADD_FAILURE() << json::serialize(page);
        return;
      }
      const auto& events = page.at("result").as_array();
      for (const auto& ev : events) have[ev.at("seq").as_int64()] = ev;
      if (events.size() < static_cast<std::size_t>(kPage)) return;
      after = events.back().at("seq").as_int64();
    }
  };
  auto take_notes = [&] {
    for (auto& note : sub.TakeNotes()) {
      const std::string method(note.at("method").as_string());
      const auto& params = note.at("params");
      if (method == "session.event") {
        EXPECT_EQ(params.at("session_id").as_string(), sid);
        live[params.at("seq").as_int64()] = params;
        have[params.at("seq").as_int64()] = params;
      } else {
        ASSERT_EQ(method, "session.events_dropped") << json::serialize(note);
        EXPECT_EQ(params.at("session_id").as_string(), sid);
        gaps.push_back(params.at("after_seq").as_int64());
        catch_up(gaps.back());
      }
    }
  };

  // Until the run is over, its log read at the desktop, and the subscriber
  // holds all of it.
  std::map<int64_t, json::value> log;
  bool ended = false;
  while (Clock::now() < deadline) {
    sub.Pump(Clock::now() + 100ms);
    take_notes();
    if (HasFatalFailure()) break;
    if (!ended) {
      json::value s = Local("session.get", R"({"id":")" + sid + R"("})");
      ended = HasResult(s) && s.at("result").at("running") == json::value(false);
      if (!ended) continue;
      for (int64_t after = 0;;) {
        json::value page = Local("session.events", R"({"session_id":")" + sid + R"(","after_seq":)" +
                                                       std::to_string(after) + R"(,"limit":2000})");
        ASSERT_TRUE(HasResult(page)) << json::serialize(page);
        const auto& events = page.at("result").as_array();
        for (const auto& ev : events) log[ev.at("seq").as_int64()] = ev;
        if (events.empty()) break;
        after = events.back().at("seq").as_int64();
      }
      ASSERT_GE(log.size(), static_cast<std::size_t>(kLines));
    }
    if (have.size() >= log.size() &&
        std::all_of(log.begin(), log.end(), [&](const auto& e) { return have.contains(e.first); })) {
      break;
    }
  }
  pings.join();
  ASSERT_TRUE(ended) << "the run did not end";
  // The subscriber has every event of the run, each as stored.
  EXPECT_EQ(have.size(), log.size()) << live.size() << " received, " << gaps.size() << " gap notices";
  for (const auto& [seq, ev] : log) {
    auto it = have.find(seq);
    if (it == have.end()) {
      ADD_FAILURE() << "event " << seq << " never reached the subscriber";
      break;
    }
    EXPECT_EQ(it->second, ev) << seq;
  }
  // What it did not receive lies past a gap it was told of.
  if (live.size() < log.size()) {
    ASSERT_FALSE(gaps.empty()) << live.size() << " of " << log.size() << " events received, no gap notice";
    const int64_t first_gap = *std::min_element(gaps.begin(), gaps.end());
    for (const auto& [seq, ev] : log) {
      if (!live.contains(seq)) {
        EXPECT_GT(seq, first_gap) << "event " << seq << " missing before any gap";
      }
    }
  }
  std::cerr << "relay chain: " << live.size() << " of " << log.size() << " events received, " << gaps.size()
            << " gap notices, " << catch_up_calls << " session.events calls, subscriber paced "
            << std::chrono::duration_cast<std::chrono::milliseconds>(sub.paced()).count() << " ms, pinger paced "
            << std::chrono::duration_cast<std::chrono::milliseconds>(pinger.paced()).count() << " ms\n";

  // Every ping was answered, the last ones after the device waited for
  // the relay's budget.
  ASSERT_EQ(pongs.size(), static_cast<std::size_t>(kPings));
  for (const auto& p : pongs) {
    EXPECT_TRUE(HasResult(p)) << json::serialize(p);
  }
  EXPECT_GT(pinger.paced(), 0s);

  // Revoked at the desktop: the device's next request on its session is
  // never answered, and a new handshake (with an offer open, so its hello
  // is answered at all) only lets it pair anew. The other device is served.
  EXPECT_EQ(json::serialize(Local("pair.revoke", R"({"id":")" + sub.hex() + R"("})")),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  sub.Send("workspace.projects.list");
  ASSERT_FALSE(Offer(R"(["workspace.read"])").empty());
  ASSERT_TRUE(sub.Handshake());
  EXPECT_EQ(ErrorText(sub.Call("workspace.projects.list")), "relay: pair this device first (pair.redeem)");
  EXPECT_TRUE(sub.late().empty()) << sub.late().front();
  EXPECT_TRUE(HasResult(pinger.Call("status")));
}

}  // namespace
}  // namespace orv::e2e
