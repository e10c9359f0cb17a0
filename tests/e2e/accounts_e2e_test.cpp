// A local client inspects and calibrates the node's account slots, manages
// the server profiles and asks for a task route, all through orv serve over
// NDJSON. The slot is put into the node home before serve starts.
#include <boost/json.hpp>

#include "internal/accounts/service.h"
#include "internal/config/config.h"
#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;

class AccountsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    ASSERT_TRUE(config::Init(home_, {}));
    accounts::Service::Options o;
    o.dir = home_;
    o.env = OrvEnv(home_);
    o.log = [](std::string_view) {};
    auto svc = accounts::Service::Open(std::move(o));
    ASSERT_TRUE(svc) << svc.error().message();
    accounts::AddOptions add;
    add.ID = "c1";
    add.Provider = "claude";
    add.Secret = "slot-secret-value";
    add.AccountLabel = "Work";
    ASSERT_TRUE((*svc)->AddWithOptions(add));
    svc->reset();

    node_ = std::make_unique<SidecarNode>(home_);
    ASSERT_FALSE(node_->addr().empty()) << node_->proc().Stderr();
    ASSERT_TRUE(node_->WaitServing()) << node_->proc().Stderr();
  }
  // The result of one call; fails the test on an error answer.
  json::value Result(const std::string& method, const std::string& params) {
    const std::string line = node_->Call(R"({"jsonrpc":"2.0","id":1,"method":")" + method +
                                         R"(","params":)" + params + "}");
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
    if (ec || !v.is_object() || !v.as_object().contains("result")) {
      ADD_FAILURE() << method << ": " << line;
      return nullptr;
    }
    EXPECT_EQ(line.find("slot-secret-value"), std::string::npos);
    return v.at("result");
  }

  TempDir tmp_;
  std::string home_;
  std::unique_ptr<SidecarNode> node_;
};

TEST_F(AccountsE2E, TelemetryPresetsCalibrationProfilesAndRoute) {
  json::value t = Result("account.telemetry.list", "{}");
  ASSERT_TRUE(t.is_object());
  ASSERT_EQ(t.at("slots").as_array().size(), 1u);
  EXPECT_EQ(t.at("slots").as_array()[0].at("provider").as_string(), "claude_code");
  EXPECT_EQ(t.at("summary").at("available").as_int64(), 1);
  EXPECT_FALSE(t.at("presets").as_array().empty());

  json::value presets = Result("account.presets.list", R"({"provider":"codex"})");
  ASSERT_TRUE(presets.is_array());
  for (const auto& p : presets.as_array()) EXPECT_EQ(p.at("provider").as_string(), "codex");

  json::value cal = Result("account.slot.calibrate",
                           R"({"id":"c1","quotas":[{"kind":"weekly","unit":"pct","used":60,"limit":100,"remaining_pct":40}]})");
  ASSERT_TRUE(cal.is_object());
  EXPECT_EQ(cal.at("account_label").as_string(), "Work");
  EXPECT_EQ(cal.at("quotas").as_array().size(), 1u);
  EXPECT_EQ(cal.at("probe_source").as_string(), "manual_calibrated");
  EXPECT_EQ(cal.at("quotas").as_array()[0].at("remaining_pct").as_int64(), 40);

  json::value store = Result("server.profile.add",
                             R"({"id":"lab","mode":"self_hosted","hub_url":"https://hub.example.test"})");
  ASSERT_TRUE(store.is_object());
  store = Result("server.profile.select", R"({"id":"lab"})");
  ASSERT_TRUE(store.is_object());
  EXPECT_EQ(store.at("active_id").as_string(), "lab");
  store = Result("server.profile.remove", R"({"id":"lab"})");
  ASSERT_TRUE(store.is_object());
  EXPECT_EQ(store.at("profiles").as_array().size(), 2u);
  EXPECT_EQ(Result("server.profile.list", "{}"), store);

  json::value route = Result("task.route.recommend",
                             R"({"provider":"claude","min_remaining_pct":50,"peer_telemetry":[)"
                             R"({"id":"p1","node_id":"peer-node","provider":"claude_code",)"
                             R"("status":"active","quotas":[{"kind":"weekly","unit":"pct",)"
                             R"("used":0,"limit":100,"remaining_pct":90}]}]})");
  ASSERT_TRUE(route.is_object());
  EXPECT_EQ(route.at("action").as_string(), "route_to_peer");
  EXPECT_EQ(route.at("reason").as_string(), "local_active");
  EXPECT_EQ(route.at("recommended_node_id").as_string(), "peer-node");
  EXPECT_EQ(route.at("candidates").as_array().size(), 2u);
}

}  // namespace
}  // namespace orv::e2e
