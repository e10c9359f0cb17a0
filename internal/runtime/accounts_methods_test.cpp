/*
 * Runs the account, profile and routing methods against a real Runtime in a temporary home.
 * Requests go through Runtime::Handle and rpc::Respond and are parsed back from the response line,
 * so the tests see permissions, error texts and JSON the way a client does. Call returns the
 * result or the error message, and Error narrows that to the message. SetRoute is not a request
 * method and is called on the runtime directly, with its effect read back from the service, the
 * file and the layout.
 */
#include "internal/runtime/accounts_methods.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include <boost/json.hpp>

#include "internal/accounts/service.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/config/config.h"
#include "internal/rpc/rpc.h"
#include "internal/runtime/runtime.h"

#include "internal/runtime/testutil_test.h"

namespace orv::runtime {
namespace {
using testing::Remote;

namespace json = boost::json;

// Text in the shape of an access token, joined from pieces so that the whole string does not stand
// in the source.
std::string Token() { return std::string("gh") + "p_" + std::string(20, 'Q'); }

// Gives each test its own home and runtime, so slots, profiles and routes do not carry over from
// one test to another.
class AccountMethodsTest : public ::testing::Test {
 protected:
  // The environment variable is set before Open, so it is in place when the runtime starts. Its
  // value is the Base64 form of 32 equal bytes.
  void SetUp() override {
    ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
    auto rt = Runtime::Open(tmp_ / "home");
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    rt_ = *rt;
  }
  void TearDown() override {
    // SetUp stops at a failed Open and leaves rt_ null, yet TearDown still runs.
    if (rt_) {
      EXPECT_TRUE(rt_->Close().has_value());
    }
  }
  // The secret is derived from the id, so slots never share one unless they share the id.
  void AddSlot(const std::string& id, const std::string& provider, std::string label = "") {
    accounts::AddOptions o;
    o.ID = id;
    o.Provider = provider;
    o.Secret = "secret-" + id;
    o.AccountLabel = std::move(label);
    auto p = rt_->Accts()->AddWithOptions(o);
    ASSERT_TRUE(p) << p.error().message();
  }
  // The parsed result, or the error text as a JSON string.
  json::value Call(const std::string& method, const std::string& params = "",
                   const auth::Caller& caller = auth::LocalCaller()) {
    orvproto::Request r;
    r.JSONRPC = "2.0";
    r.ID = "1";
    r.Method = method;
    r.Params = params;
    auto line = rpc::Respond("1", rt_->Handle(ctx_, caller, r));
    auto v = base::ParseJson(line);
    EXPECT_TRUE(v) << line;
    if (!v) return nullptr;
    const auto& o = v->as_object();
    // The message comes back as a plain JSON string, so a caller that expects a result must check
    // its type first.
    if (auto* e = o.if_contains("error")) return e->as_object().at("message");
    return o.at("result");
  }
  // Takes any string answer for an error text. Other answers come back as "(no error)" with their
  // JSON, so a failed comparison shows what was returned.
  std::string Error(const std::string& method, const std::string& params = "",
                    const auth::Caller& caller = auth::LocalCaller()) {
    auto v = Call(method, params, caller);
    return v.is_string() ? std::string(v.as_string()) : "(no error) " + json::serialize(v);
  }

  // Declared before rt_ and so destroyed after it: the fixture lets go of the runtime while its
  // home directory object still exists.
  base::testing::TempDir tmp_{"orv-acctm"};
  base::Context ctx_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(AccountMethodsTest, TelemetryListAnswersSlotsSummaryAndPresets) {
  AddSlot("c1", "claude");
  AddSlot("x1", "codex");
  // The label of this slot carries the token. The slot is expected to be left out as a whole,
  // which is why three slots are added but two are listed and counted.
  AddSlot("leak", "claude", "mine " + Token());
  auto v = Call("account.telemetry.list");
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  const auto& o = v.as_object();
  // Keys in byte order.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The parsed object keeps the order of the text, so this compares the order in which the keys
  // were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "node_label", "presets", "slots", "summary"}));
  EXPECT_EQ(o.at("node_id").as_string(), rt_->Layout().Config.NodeID);
  EXPECT_EQ(o.at("node_label").as_string(), HostNodeLabel());
  EXPECT_EQ(o.at("slots").as_array().size(), 2u);
  EXPECT_EQ(json::serialize(v).find(Token()), std::string::npos);
  EXPECT_EQ(o.at("summary").as_object().at("total").as_int64(), 2);
  EXPECT_EQ(o.at("summary").as_object().at("available").as_int64(), 2);
  EXPECT_EQ(o.at("presets").as_array().size(), accounts::PresetCatalog().size());

  // Spaces and the capital letter test the trimming and normalizing of the filter. Only c1 is
  // left: x1 has another provider, and the slot with the token stays hidden.
  v = Call("account.telemetry.list", R"({"provider":" Claude ","node_label":"  studio "})");
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  EXPECT_EQ(v.at("node_label").as_string(), "studio");
  ASSERT_EQ(v.at("slots").as_array().size(), 1u);
  EXPECT_EQ(v.at("slots").as_array()[0].at("id").as_string(), "c1");
  EXPECT_EQ(v.at("slots").as_array()[0].at("node_label").as_string(), "studio");
  // The presets carry the normalized name, which differs from the "claude" the slots were added
  // with.
  for (const auto& p : v.at("presets").as_array()) EXPECT_EQ(p.at("provider").as_string(), "claude_code");

  EXPECT_EQ(Error("account.telemetry.list", R"({"provider":"nope"})"), "accounts: unknown provider");
  EXPECT_EQ(Error("account.presets.list", R"({"provider":"nope"})"), "accounts: unknown provider");
  v = Call("account.presets.list", R"({"provider":"codex"})");
  ASSERT_TRUE(v.is_array());
  EXPECT_FALSE(v.as_array().empty());
  EXPECT_EQ(Call("account.presets.list").as_array().size(), accounts::PresetCatalog().size());
}

TEST_F(AccountMethodsTest, CalibrateChangesOnlyWhatIsSent) {
  AddSlot("c1", "claude", "Work");
  // Null counts as not sent: the plan changes, while the label keeps "Work" and the quotas are not
  // refused.
  auto v = Call("account.slot.calibrate",
                R"({"id":"c1","plan_tier":"Max 5x","account_label":null,"quotas":null})");
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  EXPECT_EQ(v.at("plan_tier").as_string(), "Max 5x");
  EXPECT_EQ(v.at("account_label").as_string(), "Work");
  EXPECT_EQ(v.at("billing_cycle").as_string(), "monthly");
  EXPECT_EQ(v.at("probe_source").as_string(), "manual_calibrated");
  EXPECT_EQ(v.at("node_id").as_string(), rt_->Layout().Config.NodeID);
  EXPECT_FALSE(v.as_object().contains("config_dir"));

  // An empty list is a sent value, unlike null, and 0 entries fall outside 1..8.
  EXPECT_EQ(Error("account.slot.calibrate", R"({"id":"c1","quotas":[]})"),
            "accounts: invalid calibration: quotas must have 1..8 entries");
  // A malformed id and a well-formed id without an account give different errors.
  EXPECT_EQ(Error("account.slot.calibrate", R"({"id":"../x"})"), "accounts: invalid slot id");
  EXPECT_EQ(Error("account.slot.calibrate", R"({"id":"zz"})"), "cliagent: unknown account");
  // rfind with position 0 matches only at the start, so this checks the beginning of the message
  // and leaves its tail free.
  EXPECT_EQ(Error("account.slot.calibrate", R"({"id":"c1","auto_renew":"yes"})").rfind("json: wrong type", 0),
            0u);
}

// The steps build on each other: the profile added first is the one selected, listed and then
// removed.
TEST_F(AccountMethodsTest, ServerProfilesThroughTheDispatcher) {
  auto v = Call("server.profile.add",
                R"({"id":"home-hub","name":"Home","mode":"self_hosted","hub_url":"https://hub.example.test"})");
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  v = Call("server.profile.select", R"({"id":"home-hub"})");
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  EXPECT_EQ(v.at("active_id").as_string(), "home-hub");
  // Devices may read the store but never change it.
  v = Call("server.profile.list", "", Remote({"workspace.read"}));
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  EXPECT_EQ(v.at("active_id").as_string(), "home-hub");
  // The caller holds all permissions and is still refused, so the local-only rule does not depend
  // on them.
  EXPECT_EQ(Error("server.profile.select", R"({"id":"orv-cloud"})", Remote(auth::AllPermissions())),
            "runtime: local ipc required");
  v = Call("server.profile.remove", R"({"id":"home-hub"})");
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  // Two profiles remain although the test added only the one it removed, so the store has entries
  // of its own.
  EXPECT_EQ(v.at("profiles").as_array().size(), 2u);
  // Removing the same profile again is an error, not a silent success.
  EXPECT_EQ(Error("server.profile.remove", R"({"id":"home-hub"})").rfind("config: server profile not found", 0), 0u);
}

// JSON text of n peer slots with ids p0, p1 and so on, each with the same list of quotas. A comma
// goes before every entry but the first, so a count of 0 gives an empty array.
std::string PeerEntries(std::size_t n, std::size_t quotas) {
  std::string q = "[";
  for (std::size_t i = 0; i < quotas; ++i) {
    if (i) q += ",";
    q += R"({"kind":"weekly","unit":"pct","used":0,"limit":100,"remaining_pct":90})";
  }
  q += "]";
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"id":"p)" + std::to_string(i) + R"(","node_id":"peer","provider":"codex","status":"active","quotas":)" + q + "}";
  }
  return out + "]";
}

TEST_F(AccountMethodsTest, RouteRecommendLimitsAndAnswer) {
  AddSlot("c1", "claude");
  auto v = Call("task.route.recommend", R"({"provider":"claude","min_remaining_pct":50})");
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  EXPECT_EQ(v.at("action").as_string(), "execute_local");
  EXPECT_EQ(v.at("recommended_slot_id").as_string(), "c1");
  EXPECT_EQ(v.at("recommended_node_id").as_string(), rt_->Layout().Config.NodeID);
  EXPECT_FALSE(v.at("credentials_exported").as_bool());

  // Both limits are met exactly, 512 slots of 16 quotas, and must pass. The node has only a claude
  // slot, so the codex task goes to a peer, and all 512 peers are listed as candidates.
  v = Call("task.route.recommend",
           R"({"provider":"codex","peer_telemetry":)" + PeerEntries(512, 16) + "}");
  ASSERT_TRUE(v.is_object()) << json::serialize(v).substr(0, 300);
  EXPECT_EQ(v.at("action").as_string(), "route_to_peer");
  EXPECT_EQ(v.at("reason").as_string(), "local_no_slot");
  EXPECT_EQ(v.at("candidates").as_array().size(), 512u);

  // One slot too many with a single quota each, so only the slot limit can be the cause.
  EXPECT_EQ(Error("task.route.recommend",
                  R"({"provider":"codex","peer_telemetry":)" + PeerEntries(513, 1) + "}"),
            "runtime: peer_telemetry exceeds maximum of 512 slots");
  // Two slots are far below the slot limit, so 17 quotas alone cause this error.
  EXPECT_EQ(Error("task.route.recommend",
                  R"({"provider":"codex","peer_telemetry":)" + PeerEntries(2, 17) + "}"),
            "runtime: peer_telemetry slot exceeds maximum of 16 quotas");
  // This error quotes the given name; the list methods answer with the bare sentinel text.
  EXPECT_EQ(Error("task.route.recommend", R"({"provider":"x"})"), "accounts: unknown provider: \"x\"");
  // A fraction is refused as a wrong type, not rounded to 1 or 2.
  EXPECT_EQ(Error("task.route.recommend", R"({"provider":"codex","min_remaining_pct":1.5})")
                .rfind("json: wrong type", 0),
            0u);
}

// Checks the three places that hold the route: the account service, config.json and the layout in
// memory.
TEST_F(AccountMethodsTest, SetRouteKeepsTheRouteInConfig) {
  AddSlot("c1", "claude");
  ASSERT_TRUE(rt_->SetRoute("pinned", "c1"));
  EXPECT_EQ(rt_->Accts()->Strategy(), "pinned");
  auto file = config::LoadFile(rt_->Layout().Dir);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->RouteStrategy, "pinned");
  EXPECT_EQ(file->PinnedAccount, "c1");
  EXPECT_EQ(rt_->Layout().Config.PinnedAccount, "c1");

  // The refused strategy must leave no trace, so the file still says "pinned" afterwards.
  auto bad = rt_->SetRoute("random", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), accounts::kUnknownStrategy));
  EXPECT_EQ(config::LoadFile(rt_->Layout().Dir)->RouteStrategy, "pinned");
}

}  // namespace
}  // namespace orv::runtime
