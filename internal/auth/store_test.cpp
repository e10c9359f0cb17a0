#include "internal/auth/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/base/timefmt.h"
#include "internal/config/servers.h"
#include "pkg/orvproto/errors.h"
#include "pkg/orvproto/pairuri.h"

namespace orv::auth {
namespace {

using std::chrono::seconds;

struct Key {
  std::string priv = base::Ed25519Generate().value();
  std::string pub = priv.substr(32);
  std::string id = base::Hex(pub);
};

// A settable clock shared by the store and the test.
struct Clock {
  std::atomic<int64_t> unix_s{1800000000};
  base::SysTime Now() const { return base::SysTime(seconds(unix_s.load())); }
  void Advance(int64_t s) { unix_s += s; }
};

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> OpenStore(Store::Writer writer = {}) {
    Store::Options o;
    o.now = [this] { return clock.Now(); };
    o.write = std::move(writer);
    auto s = Store::Open(dir.path(), node.pub, node.priv, std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  std::string Create(Store& s, std::vector<std::string> perms = {"workspace.read", "pty"},
                     PairingEndpoint ep = {}) {
    auto uri = s.CreatePairingWithEndpoint(perms, seconds(0), ep);
    EXPECT_TRUE(uri) << uri.error().message();
    return uri.value_or("");
  }
  // The device's signature over its redemption of uri.
  static std::string RedeemSig(const Key& dev, const Key& node, std::string_view uri) {
    auto offer = orvproto::ParsePairURI(uri).value();
    std::string perms;
    for (const auto& p : offer.Perms) perms += (perms.empty() ? "" : ",") + p;
    std::string nonce = base::DecodeBase64URL(offer.Nonce).value();
    return base::Ed25519Sign(dev.priv, PairRedeemMessage(node.pub, nonce, perms)).value();
  }
  Device Pair(Store& s, const Key& dev, std::vector<std::string> perms = {"workspace.read", "pty"}) {
    std::string uri = Create(s, perms);
    auto d = s.Redeem(uri, dev.pub, RedeemSig(dev, node, uri));
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(Device{});
  }
  Meta Signed(const Key& dev, std::string_view method, int64_t ts, std::string nonce,
              std::string body = "{}") {
    Meta m;
    m.DeviceID = dev.id;
    m.TS = ts;
    m.Nonce = std::move(nonce);
    m.Body = std::move(body);
    m.Signature =
        base::Ed25519Sign(dev.priv, RequestMessage(method, m.DeviceID, ts, m.Nonce, m.Body)).value();
    return m;
  }
  int64_t Now() const { return clock.unix_s.load(); }

  base::testing::TempDir dir{"orv-auth"};
  Key node;
  Clock clock;
};

TEST_F(StoreTest, PairsADeviceAndKeepsItInTheFiles) {
  auto s = OpenStore();
  EXPECT_TRUE(s->List().empty());  // no files: empty store
  Key dev;
  std::string uri = Create(*s, {"workspace.read", "pty"});
  auto offer = orvproto::ParsePairURI(uri).value();
  EXPECT_TRUE(orvproto::VerifyPairURISignature(offer, Now()));
  EXPECT_EQ(offer.NodeID, node.id);
  EXPECT_EQ(offer.Perms, (std::vector<std::string>{"workspace:read", "pty"}));
  EXPECT_EQ(offer.Exp, Now() + 300);
  EXPECT_FALSE(offer.DirectOnlySet);

  auto d = s->Redeem(uri, dev.pub, RedeemSig(dev, node, uri));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ID, dev.id);
  EXPECT_EQ(d->Permissions, (std::vector<std::string>{"workspace.read", "pty"}));
  EXPECT_FALSE(d->Revoked);

  // The file: indented records in field order, 0600, final line feed.
  const std::string devices = base::ReadFile(dir / "devices.json").value();
  const std::string want = "[\n  {\n    \"id\": \"" + dev.id + "\",\n    \"public_key\": \"" +
                           base::Base64Std(dev.pub) +
                           "\",\n    \"permissions\": [\n      \"workspace.read\",\n      \"pty\"\n"
                           "    ],\n    \"revoked\": false,\n    \"paired_at\": \"" +
                           base::FormatRFC3339LocalNano(clock.Now()) + "\"\n  }\n]\n";
  EXPECT_EQ(devices, want);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "pairings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pairings = base::ReadFile(dir / "pairings.json").value();
  EXPECT_NE(pairings.find("\"used\": true"), std::string::npos) << pairings;

  // A second store over the same folder reads the same device.
  auto again = OpenStore();
  ASSERT_EQ(again->List().size(), 1u);
  EXPECT_EQ(again->List()[0], *d);
}

TEST_F(StoreTest, RedeemRefusals) {
  auto s = OpenStore();
  Key dev;
  Key other_node;
  const std::string uri = Create(*s);
  const std::string good_sig = RedeemSig(dev, node, uri);

  // An offer signed by this node key but never stored here.
  base::testing::TempDir elsewhere{"orv-auth-other"};
  auto foreign_store = Store::Open(elsewhere.path(), node.pub, node.priv).value();
  const std::string unknown = foreign_store->CreatePairingWithEndpoint({"pty"}, seconds(0), {}).value();
  // A valid offer of another node.
  auto other_store = Store::Open(elsewhere.path(), other_node.pub, other_node.priv).value();
  const std::string other = other_store->CreatePairingWithEndpoint({"pty"}, seconds(0), {}).value();
  // A tampered URI: a later expiry than signed.
  auto offer = orvproto::ParsePairURI(uri).value();
  std::string tampered = uri;
  tampered.replace(tampered.find("exp=") + 4, std::to_string(offer.Exp).size(),
                   std::to_string(offer.Exp + 1000));

  struct Case {
    std::string name;
    std::string uri;
    std::string key;
    std::string sig;
    const base::Sentinel* want;
  };
  const Case cases[] = {
      {"bad device key", uri, std::string(32, '\0'), good_sig, &orvproto::kInvalidDeviceKey},
      {"not a uri", "orv://pair?v=1", dev.pub, good_sig, &kSignatureRejected},
      {"tampered uri", tampered, dev.pub, good_sig, &kSignatureRejected},
      {"another node", other, dev.pub, RedeemSig(dev, other_node, other), &kSignatureRejected},
      {"wrong signature", uri, dev.pub, std::string(64, 's'), &kSignatureRejected},
      {"someone else's signature", uri, Key().pub, good_sig, &kSignatureRejected},
      {"never stored", unknown, dev.pub, RedeemSig(dev, node, unknown), &kUnknownDevice},
  };
  for (const Case& c : cases) {
    auto got = s->Redeem(c.uri, c.key, c.sig);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_TRUE(s->List().empty());

  // Once: the second redemption is refused.
  ASSERT_TRUE(s->Redeem(uri, dev.pub, good_sig));
  auto twice = s->Redeem(uri, dev.pub, good_sig);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::IsExactly(twice.error(), kChallengeUsed));

  // Expired: judged on the stored challenge, also past the URI's own expiry.
  const std::string late = Create(*s);
  clock.Advance(301);
  auto expired = s->Redeem(late, dev.pub, RedeemSig(dev, node, late));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::IsExactly(expired.error(), kChallengeExpired));
}

TEST_F(StoreTest, CreateRulesAndEndpoints) {
  auto s = OpenStore();
  EXPECT_EQ(s->CreatePairingWithEndpoint({}, seconds(0), {}).error().message(),
            "auth: permission set required");
  EXPECT_TRUE(base::Is(s->CreatePairingWithEndpoint({"root"}, seconds(0), {}).error(),
                       orvproto::kPermissionDenied));
  EXPECT_EQ(s->CreatePairingWithEndpoint({"pty"}, seconds(3601), {}).error().message(),
            "auth: pairing ttl exceeds maximum");
  auto hour = s->CreatePairingWithEndpoint({"pty"}, seconds(3600), {});
  ASSERT_TRUE(hour);
  EXPECT_EQ(orvproto::ParsePairURI(*hour)->Exp, Now() + 3600);

  struct Case {
    std::string name;
    PairingEndpoint ep;
    std::string want_error{};  // empty: success
    std::string lan{}, relay{}, hub{}, mode{};
    bool direct_only = false, direct_only_set = false;
  };
  const Case cases[] = {
      {"local_direct with hub", {.ServerMode = "local_direct", .HubURL = "https://hub.example"},
       "auth: local_direct pairing must not include hub_url"},
      {"cloud on plain http", {.ServerMode = "orv_cloud", .HubURL = "http://192.168.1.9"},
       "config: invalid hub url"},
      {"ws relay", {.Relay = "ws://192.168.1.9/v1/relay"}, "config: invalid hub url: "},
      {"direct-only without endpoints",
       {.Relay = "https://relay.example", .DirectOnly = true},
       "", "http://127.0.0.1:8787", "", "", "", true, true},
      {"local_direct mode", {.ServerMode = "local", .LAN = "http://192.168.1.5:7777/"},
       "", "http://192.168.1.5:7777", "", "", "local_direct", true, true},
      {"cloud https hub fills relay", {.ServerMode = "cloud", .HubURL = "https://Hub.Example/"},
       "", "", "https://hub.example", "https://hub.example", "cloud", false, true},
      {"self-hosted http hub fills lan", {.ServerMode = "self_hosted", .HubURL = "http://10.0.0.2:9000"},
       "", "http://10.0.0.2:9000", "", "http://10.0.0.2:9000", "selfhost", false, true},
  };
  for (const Case& c : cases) {
    auto uri = s->CreatePairingWithEndpoint({"pty"}, seconds(0), c.ep);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(uri) << c.name;
      EXPECT_TRUE(uri.error().message().starts_with(c.want_error))
          << c.name << ": " << uri.error().message();
      continue;
    }
    ASSERT_TRUE(uri) << c.name << ": " << uri.error().message();
    auto o = orvproto::ParsePairURI(*uri).value();
    EXPECT_EQ(o.LAN, c.lan) << c.name;
    EXPECT_EQ(o.Relay, c.relay) << c.name;
    EXPECT_EQ(o.HubURL, c.hub) << c.name;
    EXPECT_EQ(o.ServerMode, c.mode) << c.name;
    EXPECT_EQ(o.DirectOnly, c.direct_only) << c.name;
    EXPECT_EQ(o.DirectOnlySet, c.direct_only_set) << c.name;
    // Each offer of these is redeemable: mode and hub map back.
    Key dev;
    EXPECT_TRUE(s->Redeem(*uri, dev.pub, RedeemSig(dev, node, *uri))) << c.name;
  }
}

TEST_F(StoreTest, VerifyRules) {
  auto s = OpenStore();
  Key a, b;
  Pair(*s, a);
  Pair(*s, b);
  const int64_t now = Now();

  struct Case {
    std::string name;
    std::string method;
    Meta meta;
    const base::Sentinel* want;  // null: accepted
  };
  Meta bad_sig = Signed(a, "ping", now, "n-bad");
  bad_sig.Signature[0] ^= 1;
  Meta empty_nonce = Signed(a, "ping", now, "");
  Meta no_sig = Signed(a, "ping", now, "n-x");
  no_sig.Signature.clear();
  Meta stranger = Signed(Key(), "ping", now, "n-1");
  Meta empty_body = Signed(a, "ping", now, "n-body", "{}");
  empty_body.Body.clear();  // signed over "{}": the same bytes
  Meta signed_other_method = Signed(a, "ping", now, "n-m");
  const Case cases[] = {
      {"120 s ahead", "ping", Signed(a, "ping", now + 120, "n-1"), nullptr},
      {"120 s behind", "ping", Signed(a, "ping", now - 120, "n-2"), nullptr},
      {"121 s ahead", "ping", Signed(a, "ping", now + 121, "n-3"), &kTimestampSkew},
      {"121 s behind", "ping", Signed(a, "ping", now - 121, "n-4"), &kTimestampSkew},
      {"int64 max", "ping", Signed(a, "ping", std::numeric_limits<int64_t>::max(), "n-5"), &kTimestampSkew},
      {"int64 min", "ping", Signed(a, "ping", std::numeric_limits<int64_t>::min(), "n-6"), &kTimestampSkew},
      {"replayed nonce", "ping", Signed(a, "ping", now, "n-1"), &kNonceReplay},
      {"same nonce, other device", "ping", Signed(b, "ping", now, "n-1"), nullptr},
      {"bad signature", "ping", bad_sig, &kSignatureRejected},
      {"good signature after a bad one", "ping", Signed(a, "ping", now, "n-bad"), nullptr},
      {"empty nonce", "ping", empty_nonce, &kSignatureRejected},
      {"no signature", "ping", no_sig, &kSignatureRejected},
      {"unknown device", "ping", stranger, &kUnknownDevice},
      {"empty body signs as {}", "ping", empty_body, nullptr},
      {"line feed in method", "pi\nng", Signed(a, "pi\nng", now, "n-lf"), &kSignatureRejected},
      {"DEL in nonce", "ping", Signed(a, "ping", now, "n\x7f"), &kSignatureRejected},
      {"longest nonce", "ping", Signed(a, "ping", now, std::string(kMaxNonceBytes, 'n')), nullptr},
      {"nonce one byte too long", "ping", Signed(a, "ping", now, std::string(kMaxNonceBytes + 1, 'o')),
       &kSignatureRejected},
      {"signature of another method", "status", signed_other_method, &kSignatureRejected},
      {"other method's nonce still free", "ping", signed_other_method, nullptr},
  };
  for (const Case& c : cases) {
    auto got = s->Verify(c.method, c.meta);
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->DeviceID, c.meta.DeviceID) << c.name;
      EXPECT_FALSE(got->Local);
      EXPECT_EQ(got->Permissions, (std::vector<std::string>{"workspace.read", "pty"}));
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::IsExactly(got.error(), *c.want)) << c.name << ": " << got.error().message();
    }
  }
  // Failures leave no trace: seven accepted requests, seven entries.
  EXPECT_EQ(s->ReplayEntries(), 7u);
  // Entries expire at ts + 121 s.
  clock.Advance(122 + 120);
  EXPECT_TRUE(s->Verify("ping", Signed(a, "ping", Now(), "n-1")));
  EXPECT_EQ(s->ReplayEntries(), 1u);
}

TEST_F(StoreTest, ReplayWindowIsPerDevice) {
  auto s = OpenStore();
  Key a, b;
  Pair(*s, a);
  Pair(*s, b);
  const int64_t now = Now();
  for (std::size_t i = 0; i < kReplayPerDevice; ++i) {
    ASSERT_TRUE(s->Verify("ping", Signed(a, "ping", now, "a" + std::to_string(i))));
  }
  auto full = s->Verify("ping", Signed(a, "ping", now, "one-more"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), kNonceReplay));
  EXPECT_EQ(full.error().message(), "auth: nonce replay: replay window full for this device");
  // Another device is not locked out by the first one's traffic.
  EXPECT_TRUE(s->Verify("ping", Signed(b, "ping", now, "b0")));
  // Once the entries expire the device is served again.
  clock.Advance(kReplayKeepSeconds);
  EXPECT_TRUE(s->Verify("ping", Signed(a, "ping", Now(), "one-more")));
  EXPECT_EQ(s->ReplayEntries(), 1u);
}

// The checks a server makes before reading a body: everything Verify checks
// but the signature over method and body, and nothing recorded.
TEST_F(StoreTest, PrecheckRefusesBeforeTheBodyAndRecordsNothing) {
  auto s = OpenStore();
  Key a, gone;
  Pair(*s, a);
  Pair(*s, gone);
  ASSERT_TRUE(s->Revoke(gone.id));
  const int64_t now = Now();
  ASSERT_TRUE(s->Verify("ping", Signed(a, "ping", now, "used")));
  Meta long_nonce = Signed(a, "ping", now, "x");
  long_nonce.Nonce = std::string(kMaxNonceBytes + 1, 'n');
  Meta no_sig = Signed(a, "ping", now, "y");
  no_sig.Signature.clear();
  struct Case {
    const char* name;
    Meta meta;
    const base::Sentinel* want;
  } cases[] = {
      {"fresh", Signed(a, "ping", now, "fresh"), nullptr},
      {"unknown device", Signed(Key(), "ping", now, "n"), &kUnknownDevice},
      {"revoked device", Signed(gone, "ping", now, "n"), &kDeviceRevoked},
      {"skewed", Signed(a, "ping", now - 121, "n"), &kTimestampSkew},
      {"seen nonce", Signed(a, "ping", now, "used"), &kNonceReplay},
      {"nonce too long", long_nonce, &kSignatureRejected},
      {"no signature", no_sig, &kSignatureRejected},
  };
  for (const auto& c : cases) {
    auto got = s->Precheck(c.meta);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::IsExactly(got.error(), *c.want)) << c.name << ": " << got.error().message();
    }
  }
  EXPECT_EQ(s->ReplayEntries(), 1u);
  // The prechecked nonce is still free for the real request.
  EXPECT_TRUE(s->Verify("ping", Signed(a, "ping", now, "fresh")));
}

TEST_F(StoreTest, PairingOpenOnlyWhileAnOfferCanBeRedeemed) {
  auto s = OpenStore();
  EXPECT_FALSE(s->PairingOpen());
  Key dev;
  const std::string uri = Create(*s);
  EXPECT_TRUE(s->PairingOpen());
  ASSERT_TRUE(s->Redeem(uri, dev.pub, RedeemSig(dev, node, uri)));
  EXPECT_FALSE(s->PairingOpen());  // used
  Create(*s);
  EXPECT_TRUE(s->PairingOpen());
  clock.Advance(301);
  EXPECT_FALSE(s->PairingOpen());  // expired
}

// The signature is checked outside the lock: the same request sent on many
// connections at once is still accepted exactly once.
TEST_F(StoreTest, ConcurrentReplaysAreAcceptedOnce) {
  auto s = OpenStore();
  Key dev;
  Pair(*s, dev);
  for (int round = 0; round < 20; ++round) {
    const Meta m = Signed(dev, "ping", Now(), "race" + std::to_string(round));
    std::atomic<int> accepted{0}, replayed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        auto got = s->Verify("ping", m);
        if (got) {
          ++accepted;
        } else if (base::IsExactly(got.error(), kNonceReplay)) {
          ++replayed;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(accepted.load(), 1) << round;
    ASSERT_EQ(replayed.load(), 7) << round;
  }
}

TEST_F(StoreTest, RevokeClosesEverythingAndReadmitsOnNewPairing) {
  auto s = OpenStore();
  Key dev;
  Pair(*s, dev);
  EXPECT_TRUE(base::IsExactly(s->Revoke("nobody").error(), kUnknownDevice));

  std::atomic<int> closed{0};
  Live& live = s->LiveSet();
  for (std::string key : {"extws:0001", "extws:0002", "pty:t1"}) {
    // Closers typically unregister themselves.
    live.Register(dev.id, key, [&, key, id = dev.id] {
      ++closed;
      live.Unregister(id, key);
    });
  }
  ASSERT_EQ(live.Count(dev.id), 3u);
  ASSERT_TRUE(s->Revoke(dev.id));
  EXPECT_EQ(closed.load(), 3);
  EXPECT_EQ(live.Count(dev.id), 0u);
  auto refused = s->Verify("ping", Signed(dev, "ping", Now(), "n"));
  EXPECT_TRUE(base::IsExactly(refused.error(), kDeviceRevoked));
  ASSERT_EQ(s->List().size(), 1u);
  EXPECT_TRUE(s->List()[0].Revoked);
  // A resource opened while revoked is closed at once.
  live.Register(dev.id, "tunnel:x", [&] { ++closed; });
  EXPECT_EQ(closed.load(), 4);
  // Revoking again saves and closes again without error.
  EXPECT_TRUE(s->Revoke(dev.id));
  // Pairing again admits the device and its connections.
  Pair(*s, dev);
  EXPECT_TRUE(s->Verify("ping", Signed(dev, "ping", Now(), "n")));
  live.Register(dev.id, "tunnel:y", [&] { ++closed; });
  EXPECT_EQ(live.Count(dev.id), 1u);
}

TEST_F(StoreTest, RevokeByAnotherProcessIsHonoured) {
  auto daemon = OpenStore();
  Key dev;
  Pair(*daemon, dev);
  int closed = 0;
  daemon->LiveSet().Register(dev.id, "extws:1", [&] { ++closed; });
  // The command line opens its own store on the same home and revokes.
  auto cli = OpenStore();
  ASSERT_TRUE(cli->Revoke(dev.id));
  auto got = daemon->Verify("ping", Signed(dev, "ping", Now(), "n"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsExactly(got.error(), kDeviceRevoked));
  EXPECT_EQ(closed, 1);
}

TEST_F(StoreTest, FailedSavesLeaveMemoryAndDiskUnchanged) {
  std::atomic<bool> fail_pairings{false};
  auto s = OpenStore([&](const std::filesystem::path& p, std::string_view data) -> base::Result<> {
    if (fail_pairings && p.filename() == "pairings.json") return base::FailText("disk full");
    return base::Write0600(p, data, ".auth-");
  });
  Key paired, dev;
  Pair(*s, paired);
  const std::string uri = Create(*s);
  const std::string devices_before = base::ReadFile(dir / "devices.json").value();

  fail_pairings = true;
  auto redeemed = s->Redeem(uri, dev.pub, RedeemSig(dev, node, uri));
  ASSERT_FALSE(redeemed);
  EXPECT_EQ(redeemed.error().message(), "disk full");
  EXPECT_EQ(base::ReadFile(dir / "devices.json").value(), devices_before);
  EXPECT_EQ(s->List().size(), 1u);

  EXPECT_EQ(s->Revoke(paired.id).error().message(), "disk full");
  EXPECT_EQ(base::ReadFile(dir / "devices.json").value(), devices_before);
  EXPECT_FALSE(s->List()[0].Revoked);
  EXPECT_FALSE(s->CreatePairingWithEndpoint({"pty"}, seconds(0), {}));

  // Nothing was lost: the offer is still open and redeemable.
  fail_pairings = false;
  EXPECT_TRUE(s->Redeem(uri, dev.pub, RedeemSig(dev, node, uri)));
  EXPECT_EQ(OpenStore()->List().size(), 2u);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".auth-")) << e.path();
  }
}

// The offers file byte for byte: indented records in field order, the server
// mode and hub left out when empty; what is read back is what was written.
TEST(StoreFiles, PairingsFileBytes) {
  const base::SysTime at = base::SysTime(seconds(1800000000)) + std::chrono::nanoseconds(120);
  Challenge open{std::string(32, '\x01'), at, {"pty"}, "", "", false};
  Challenge used{std::string(32, '\xfe'), at, {"workspace.read", "pty"}, "self_hosted",
                 "https://hub.example", true};
  auto text = EncodeChallenges({open, used});
  ASSERT_TRUE(text) << text.error().message();
  const std::string when = base::FormatRFC3339LocalNano(at);
  const std::string want =
      "[\n  {\n    \"nonce\": \"" + base::Base64Std(open.Nonce) + "\",\n    \"expires\": \"" + when +
      "\",\n    \"permissions\": [\n      \"pty\"\n    ],\n    \"used\": false\n  },\n"
      "  {\n    \"nonce\": \"" + base::Base64Std(used.Nonce) + "\",\n    \"expires\": \"" + when +
      "\",\n    \"permissions\": [\n      \"workspace.read\",\n      \"pty\"\n    ],\n"
      "    \"server_mode\": \"self_hosted\",\n    \"hub_url\": \"https://hub.example\",\n"
      "    \"used\": true\n  }\n]\n";
  EXPECT_EQ(*text, want);
  auto back = ParseChallenges(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (std::vector<Challenge>{open, used}));
  EXPECT_EQ(EncodeChallenges({}).value(), "[]\n");
}

TEST_F(StoreTest, LoadersRefuseDamagedFiles) {
  const std::string good_key = base::Base64Std(Key().pub);
  struct Case {
    std::string name;
    std::string devices;
    bool ok;
  };
  const Case cases[] = {
      {"null", "null", true},
      {"empty array", "[]", true},
      {"null permissions", R"([{"id":"d","public_key":")" + good_key + R"(","permissions":null}])", true},
      {"not json", "[{", false},
      {"object", "{}", false},
      {"zero key", R"([{"id":"d","public_key":")" + base::Base64Std(std::string(32, '\0')) + R"("}])", false},
      {"url-safe key", R"([{"id":"d","public_key":")" + base::Base64URL(std::string(32, '\xfb')) + R"("}])", false},
      {"bad time", R"([{"id":"d","public_key":")" + good_key + R"(","paired_at":"yesterday"}])", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::Write0600(dir / "devices.json", c.devices));
    auto s = Store::Open(dir.path(), node.pub, node.priv);
    EXPECT_EQ(s.has_value(), c.ok) << c.name << (s ? "" : ": " + s.error().message());
  }
  EXPECT_TRUE(base::Is(Store::Open(dir.path(), std::string(31, 'k'), node.priv).error(),
                       orvproto::kInvalidDeviceKey));
}

// Children that each add offers through their own store: with the file lock
// and the re-read no offer is lost.
TEST_F(StoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerChild = 15;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(dir.path(), node.pub, node.priv);
      if (!s) ::_exit(2);
      for (int i = 0; i < kPerChild; ++i) {
        if (!(*s)->CreatePairingWithEndpoint({"pty"}, seconds(600), {})) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto chs = ParseChallenges(base::ReadFile(dir / "pairings.json").value());
  ASSERT_TRUE(chs);
  EXPECT_EQ(chs->size(), 2u * kPerChild);
}

// A writer killed at random moments leaves each file old or new, never torn.
TEST_F(StoreTest, KillDuringWritesNeverTearsTheFiles) {
  Key dev;
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(dir.path(), node.pub, node.priv);
      if (!s) ::_exit(2);
      while (true) (void)(*s)->CreatePairingWithEndpoint({"pty"}, seconds(600), {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 17));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto text = base::ReadFileIfExists(dir / "pairings.json").value();
    if (text) {
      EXPECT_TRUE(ParseChallenges(*text)) << "round " << round;
    }
    auto s = Store::Open(dir.path(), node.pub, node.priv);
    ASSERT_TRUE(s) << s.error().message();
  }
}

}  // namespace
}  // namespace orv::auth
