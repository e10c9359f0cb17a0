// A device pairs with orv serve: the local interface issues a pairing URI the
// device can verify on its own, the device redeems it with its key and
// signature and becomes a paired device with the offered permissions; a
// second redemption, an expired offer, a wrong signature and a tampered URI
// are refused, and pair.revoke marks the device revoked on disk.
#include <boost/json.hpp>

#include "internal/auth/store.h"
#include "internal/base/crypto.h"
#include "pkg/orvproto/pairuri.h"
#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;

struct DeviceKey {
  std::string priv = base::Ed25519Generate().value();
  std::string pub = priv.substr(32);
  std::string id = base::Hex(pub);

  // The redemption of uri: the device signs the node key, the nonce and the
  // offered permissions as they appear in the offer.
  std::string RedeemLine(const std::string& uri, std::string sig = {}) const {
    auto offer = orvproto::ParsePairURI(uri).value();
    std::string perms;
    for (const auto& p : offer.Perms) perms += (perms.empty() ? "" : ",") + p;
    if (sig.empty()) {
      sig = base::Ed25519Sign(priv, auth::PairRedeemMessage(offer.PubKey,
                                                            base::DecodeBase64URL(offer.Nonce).value(),
                                                            perms))
                .value();
    }
    json::object params{{"uri", uri}, {"public_key", base::Base64Std(pub)},
                        {"signature", base::Base64URL(sig)}};
    return R"({"jsonrpc":"2.0","id":7,"method":"pair.redeem","params":)" +
           json::serialize(params) + "}";
  }
};

TEST(PairingE2E, CreateRedeemRefuseAndRevokeThroughServe) {
  TempDir home;
  SidecarNode node(home.path());
  ASSERT_FALSE(node.addr().empty()) << node.proc().Stderr();

  auto create = [&](const std::string& params) {
    json::value v = Parse(node.Call(R"({"jsonrpc":"2.0","id":1,"method":"pair.create","params":)" +
                                    params + "}"));
    EXPECT_EQ(ErrorText(v), "");
    return std::string(v.at("result").at("url").as_string());
  };
  const std::string uri = create(R"({"perms":["tunnel","workspace.read"]})");
  const std::string short_lived = create(R"({"perms":["pty"],"ttl_seconds":1})");

  // The device checks the offer by itself: signed by the node it names.
  auto offer = orvproto::ParsePairURI(uri);
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_TRUE(orvproto::VerifyPairURISignature(*offer));
  EXPECT_EQ(offer->Perms, (std::vector<std::string>{"tunnel", "workspace:read"}));

  DeviceKey dev;
  // A wrong signature and a tampered URI change nothing.
  EXPECT_EQ(ErrorText(Parse(node.Call(dev.RedeemLine(uri, std::string(64, 'x'))))),
            "auth: signature rejected");
  std::string tampered = uri;
  const std::size_t at = tampered.find("perms=tunnel");
  ASSERT_NE(at, std::string::npos);
  tampered.replace(at, 12, "perms=pty");
  EXPECT_EQ(ErrorText(Parse(node.Call(dev.RedeemLine(tampered)))), "auth: signature rejected");

  // The redemption admits the device with the offered permissions.
  json::value redeemed = Parse(node.Call(dev.RedeemLine(uri)));
  ASSERT_EQ(ErrorText(redeemed), "");
  EXPECT_EQ(redeemed.at("result").at("id").as_string(), dev.id);
  EXPECT_EQ(json::serialize(redeemed.at("result").at("permissions")),
            R"(["tunnel","workspace.read"])");
  EXPECT_EQ(redeemed.at("result").at("revoked").as_bool(), false);
  // Once only.
  EXPECT_EQ(ErrorText(Parse(node.Call(dev.RedeemLine(uri)))), "auth: challenge already used");
  // An expired offer.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(ErrorText(Parse(node.Call(DeviceKey().RedeemLine(short_lived)))),
            "auth: challenge expired");

  // Listing and revoking.
  json::value list = Parse(node.Call(R"({"jsonrpc":"2.0","id":2,"method":"pair.list"})"));
  ASSERT_EQ(list.at("result").as_array().size(), 1u);
  EXPECT_EQ(ErrorText(Parse(node.Call(
                R"({"jsonrpc":"2.0","id":3,"method":"pair.revoke","params":{"id":"nobody"}})"))),
            "auth: unknown device");
  EXPECT_EQ(node.Call(R"({"jsonrpc":"2.0","id":3,"method":"pair.revoke","params":{"id":")" + dev.id +
                      "\"}}"),
            R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})");
  list = Parse(node.Call(R"({"jsonrpc":"2.0","id":2,"method":"pair.list"})"));
  EXPECT_TRUE(list.at("result").at(0).at("revoked").as_bool());
  const std::string on_disk = Slurp(home.path() + "/devices.json");
  EXPECT_NE(on_disk.find("\"revoked\": true"), std::string::npos) << on_disk;
  // The URI never reaches the node's output.
  EXPECT_EQ(node.proc().Stderr().find("orv://pair"), std::string::npos);
}

}  // namespace
}  // namespace orv::e2e
