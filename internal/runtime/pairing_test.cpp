/*
 * Drives the pairing methods through Runtime::Handle on a real runtime in a temporary home, so the
 * dispatcher's rules and the response encoding are exercised along with the handlers. One test
 * checks how pair.create fills in what the parameters leave out, reading the result back from the
 * pairing URI. The other follows a device from redemption through an open tunnel to its
 * revocation.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/config/servers.h"
#include "internal/rpc/rpc.h"
#include "internal/runtime/runtime.h"
#include "internal/tunnel/tunnel.h"
#include "pkg/orvproto/pairuri.h"

#include "internal/runtime/testutil_test.h"

namespace orv::runtime {
namespace {
using testing::Req;
using testing::Listener;

namespace json = boost::json;

// Wall-clock seconds, the unit in which an offer's expiry is compared.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PairingMethodsTest : public ::testing::Test {
 protected:
  // The vault key goes into the environment before the runtime opens, and stays there after the
  // test.
  void SetUp() override {
    ::setenv("ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x07')).c_str(), 1);
    auto rt = Runtime::Open(tmp_ / "home");
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    rt_ = *rt;
  }
  // Runs even when SetUp stopped at its assertion, and then rt_ is still null.
  void TearDown() override {
    if (rt_) (void)rt_->Close();
  }
  // The result (or error) object of a call as parsed JSON.
  json::value Call(const auth::Caller& c, std::string method, std::string params = "") {
    // Respond turns success and failure alike into a response line, so tests read errors as a
    // client would.
    auto line = rpc::Respond("1", rt_->Handle(ctx_, c, Req(std::move(method), std::move(params))));
    return base::ParseJson(line).value();
  }
  json::value Local(std::string method, std::string params = "") {
    return Call(auth::LocalCaller(), std::move(method), std::move(params));
  }
  // Empty when the call succeeded, so comparing with "" asserts success.
  static std::string ErrorText(const json::value& v) {
    const auto* e = v.as_object().if_contains("error");
    return e ? std::string(e->at("message").as_string()) : std::string();
  }
  // A bad URI is recorded as a failure and an empty offer returned, as a fatal assertion can't be
  // used in a function that returns a value.
  static orvproto::PairOffer Offer(const json::value& v) {
    auto o = orvproto::ParsePairURI(std::string(v.at("result").at("url").as_string()));
    EXPECT_TRUE(o) << o.error().message();
    return o.value_or(orvproto::PairOffer{});
  }

  // Declared before rt_, so the directory is destroyed after the runtime that uses it.
  base::testing::TempDir tmp_{"orv-rt-pair"};
  base::Context ctx_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(PairingMethodsTest, CreateFillsDefaultsFromParamsOrTheActiveProfile) {
  const std::string relay = config::HTTPEndpoint(rt_->Layout().Config.RelayURL);
  auto profile = config::ActiveServerProfile(rt_->Layout().Dir).value();

  // No params: all seven permissions for five minutes, mode and hub of the
  // active profile.
  auto all = Local("pair.create", "{}");
  ASSERT_EQ(ErrorText(all), "");
  auto o = Offer(all);
  // The offer spells permissions with a colon where requests use a dot, except board:write's place
  // in the order, which is last.
  EXPECT_EQ(o.Perms, (std::vector<std::string>{"workspace:read", "workspace:write", "pty", "git:diff",
                                               "tunnel", "bot:share", "board:write"}));
  // The tolerance of 5 covers the time between creating the offer and reading the clock here.
  EXPECT_NEAR(static_cast<double>(o.Exp), static_cast<double>(NowUnix() + 300), 5);
  EXPECT_EQ(all.at("result").at("server_mode").as_string(), profile.Mode);
  EXPECT_EQ(all.at("result").at("hub_url").as_string(), profile.HubURL);
  EXPECT_TRUE(orvproto::VerifyPairURISignature(o));
  EXPECT_EQ(o.NodeID, base::Hex(rt_->Layout().Public));

  // Only a hub: no profile read, no mode, the relay endpoint offered.
  auto hub_only = Local("pair.create", R"({"perms":["pty"],"hub_url":" https://hub.example "})");
  ASSERT_EQ(ErrorText(hub_only), "");
  EXPECT_EQ(hub_only.at("result").at("server_mode").as_string(), "");
  // The blanks around the URL in the request are gone.
  EXPECT_EQ(hub_only.at("result").at("hub_url").as_string(), "https://hub.example");
  o = Offer(hub_only);
  EXPECT_EQ(o.Relay, relay);
  EXPECT_FALSE(o.DirectOnly);

  // local_direct: no relay endpoint.
  auto direct = Local("pair.create", R"({"server_mode":"local_direct"})");
  ASSERT_EQ(ErrorText(direct), "");
  // Giving a mode is enough to skip the profile, so this result doesn't depend on which one is
  // active.
  EXPECT_EQ(Offer(direct).Relay, "");

  // One second more than an hour is refused, not shortened.
  EXPECT_EQ(ErrorText(Local("pair.create", R"({"ttl_seconds":3601})")),
            "auth: pairing ttl exceeds maximum");
  EXPECT_NE(ErrorText(Local("pair.create", R"({"perms":"pty"})")), "");
}

// A loopback listener that accepts whatever comes.
TEST_F(PairingMethodsTest, RedeemAdmitsTheDeviceAndRevokeClosesWhatItOpened) {
  const std::string node_pub = rt_->Layout().Public;
  auto created = Local("pair.create", R"({"perms":["tunnel","workspace.read"]})");
  ASSERT_EQ(ErrorText(created), "");
  const std::string uri(created.at("result").at("url").as_string());
  auto offer = Offer(created);

  // The device, not yet paired: no permissions, not local.
  const std::string priv = base::Ed25519Generate().value();
  // The private key string carries the public key after its first 32 bytes.
  const std::string pub = priv.substr(32);
  const std::string id = base::Hex(pub);
  const std::string nonce = base::DecodeBase64URL(offer.Nonce).value();
  // The signature covers the node's key, the offer's nonce and the permissions, joined by commas
  // in the offer's colon spelling. The dotted names of the request would give a different message.
  const std::string sig =
      base::Ed25519Sign(priv, auth::PairRedeemMessage(node_pub, nonce, "tunnel,workspace:read")).value();
  // Passes the dispatcher because the pair.redeem row has neither a permission nor the local-only
  // flag.
  auth::Caller stranger{"", {}, false};
  const std::string params = R"({"uri":")" + uri + R"(","public_key":")" + base::Base64URL(pub) +
                             R"(","signature":")" + base::Base64Std(sig) + "\"}";
  auto redeemed = Call(stranger, "pair.redeem", params);
  ASSERT_EQ(ErrorText(redeemed), "");
  EXPECT_EQ(redeemed.at("result").at("id").as_string(), id);
  // Sent as URL-safe Base64, returned in the standard alphabet.
  EXPECT_EQ(redeemed.at("result").at("public_key").as_string(), base::Base64Std(pub));
  EXPECT_EQ(json::serialize(redeemed.at("result").at("permissions")), R"(["tunnel","workspace.read"])");
  // The same bytes again, signature included: the offer works once.
  EXPECT_EQ(ErrorText(Call(stranger, "pair.redeem", params)), "auth: challenge already used");
  EXPECT_EQ(ErrorText(Call(stranger, "pair.redeem", R"({"uri":"orv://pair?v=1","public_key":"!!"})")),
            "orvproto: invalid device key: public_key is not Base64");

  // The device opens a tunnel; revoking it closes the tunnel at once.
  Listener srv;
  // Carries the id and permissions just redeemed; tunnel.open needs "tunnel" among them.
  auth::Caller device{id, {"tunnel", "workspace.read"}, false};
  auto tun = Call(device, "tunnel.open", R"({"port":)" + std::to_string(srv.port()) + "}");
  ASSERT_EQ(ErrorText(tun), "");
  EXPECT_EQ(rt_->Tunn()->Count(), 1);
  // Opening the tunnel for a remote device registered its closing under the device's id, which is
  // what revocation sets off.
  EXPECT_EQ(rt_->LiveSet().Count(id), 1u);
  EXPECT_EQ(ErrorText(Local("pair.revoke", R"({"id":"nobody"})")), "auth: unknown device");
  EXPECT_EQ(json::serialize(Local("pair.revoke", R"({"id":")" + id + "\"}").at("result")),
            R"({"ok":true})");
  // Read without waiting: the tunnel is closed by the time pair.revoke has answered, and closing
  // it dropped the registration too.
  EXPECT_EQ(rt_->Tunn()->Count(), 0);
  EXPECT_EQ(rt_->LiveSet().Count(id), 0u);
  auto list = Local("pair.list");
  ASSERT_EQ(list.at("result").as_array().size(), 1u);
  // A revoked device stays in the list, marked as such.
  EXPECT_TRUE(list.at("result").at(0).at("revoked").as_bool());
}

}  // namespace
}  // namespace orv::runtime
