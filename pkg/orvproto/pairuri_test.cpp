#include "pkg/orvproto/pairuri.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "pkg/orvproto/labels.h"

namespace orv::orvproto {
namespace {

constexpr int64_t kExp = 2000000000;

struct Keys {
  std::string priv = base::Ed25519Generate().value();
  std::string pub = priv.substr(32);
};

PairOffer Offer(const Keys& k) {
  PairOffer o;
  o.NodeID = base::Hex(k.pub);
  o.PubKey = k.pub;
  o.Nonce = base::Base64URL(std::string(32, '\x07'));
  o.Exp = kExp;
  o.Perms = {"workspace:read", "pty"};
  o.LAN = "http://192.168.1.5:7777/";
  o.HubURL = "HTTPS://Hub.Example/";
  o.ServerMode = "cloud";
  o.DirectOnlySet = true;
  return o;
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(PairURI, BuildParseVerifyRoundTrip) {
  Keys k;
  PairOffer o = Offer(k);
  auto uri = BuildPairURI(k.priv, o);
  ASSERT_TRUE(uri) << uri.error().message();

  // Keys in bytewise order, values escaped, no relay/vpn/public.
  const std::string want_prefix =
      "orv://pair?direct_only=0&exp=2000000000&hub_url=https%3A%2F%2Fhub.example&lan=http%3A%2F%2F"
      "192.168.1.5%3A7777&node_id=" +
      base::Hex(k.pub) + "&nonce=" + o.Nonce + "&perms=workspace%3Aread%2Cpty&pubkey=" +
      base::Base64URL(k.pub) + "&server_mode=cloud&sig=";
  ASSERT_EQ(uri->substr(0, want_prefix.size()), want_prefix);
  EXPECT_TRUE(uri->ends_with("&v=1"));

  auto parsed = ParsePairURI(*uri);
  ASSERT_TRUE(parsed) << parsed.error().message();
  PairOffer want = o;
  want.Version = "1";
  want.LAN = "http://192.168.1.5:7777";
  want.HubURL = "https://hub.example";
  want.Sig = parsed->Sig;
  EXPECT_EQ(*parsed, want);
  EXPECT_TRUE(VerifyPairURISignature(*parsed, kExp - 1));

  // The canonical bytes: label, LF, unescaped key=value lines without sig.
  auto bytes = CanonicalPairSigningBytes(*parsed);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(kPairOfferLabel) +
                        "\ndirect_only=0\nexp=2000000000\nhub_url=https://hub.example\nlan=http://"
                        "192.168.1.5:7777\nnode_id=" +
                        base::Hex(k.pub) + "\nnonce=" + o.Nonce +
                        "\nperms=workspace:read,pty\npubkey=" + base::Base64URL(k.pub) +
                        "\nserver_mode=cloud\nv=1\n");
  EXPECT_TRUE(base::Ed25519Verify(k.pub, *bytes, parsed->Sig));

  // Without DirectOnlySet and optional fields, nothing optional is written;
  // capital scheme and host are accepted and the node id is lowered.
  PairOffer bare = Offer(k);
  bare.LAN.clear();
  bare.HubURL.clear();
  bare.ServerMode.clear();
  bare.DirectOnlySet = false;
  auto bare_uri = BuildPairURI(k.priv, bare);
  ASSERT_TRUE(bare_uri);
  EXPECT_EQ(bare_uri->find("direct_only"), std::string::npos);
  EXPECT_EQ(bare_uri->find("lan="), std::string::npos);
  std::string upper = "ORV://PAIR?" + bare_uri->substr(11);
  std::string hex_upper = base::Hex(k.pub);
  for (char& c : hex_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper = Replace(upper, base::Hex(k.pub), hex_upper);
  auto up = ParsePairURI(upper);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->NodeID, base::Hex(k.pub));
  EXPECT_TRUE(VerifyPairURISignature(*up, kExp - 1));
}

TEST(PairURI, ParseRefusals) {
  Keys k;
  const std::string good = BuildPairURI(k.priv, Offer(k)).value();
  const std::string nonce = Offer(k).Nonce;
  const std::string pub64 = base::Base64URL(k.pub);
  const std::string hex = base::Hex(k.pub);
  struct Case {
    std::string name;
    std::string uri;
    std::string want;  // exact error text
  };
  const std::string p = "orvproto: invalid server url: ";
  const Case cases[] = {
      {"empty", "   ", p + "invalid pair uri"},
      {"semicolon", good + ";x", p + "invalid pair uri"},
      {"fragment", good + "#x", p + "invalid pair uri"},
      {"backslash", Replace(good, "orv://", "orv:\\\\"), p + "invalid pair uri"},
      {"control byte", Replace(good, "&v=1", "&v=1\x01"), p + "invalid pair uri"},
      {"other scheme", Replace(good, "orv://", "https://"), p + "pairing uri must use orv://pair"},
      {"other host", Replace(good, "//pair?", "//pairs?"), p + "pairing uri must use orv://pair"},
      {"slash after host", Replace(good, "//pair?", "//pair/?"), p + "pairing uri must use orv://pair"},
      {"userinfo", Replace(good, "//pair?", "//u@pair?"), p + "pairing uri must use orv://pair"},
      {"bare question mark", "orv://pair?", p + "pairing uri must use orv://pair"},
      {"no query", "orv://pair", p + "missing pair query"},
      {"double ampersand", Replace(good, "&v=1", "&&v=1"), p + "malformed pair query"},
      {"part without =", Replace(good, "&v=1", "&v"), p + "malformed pair query"},
      {"bad escape", Replace(good, "&v=1", "&v=%G1"), p + "malformed pair query"},
      {"cut escape", good + "&x=%4", p + "malformed pair query"},
      {"non-ASCII byte", Replace(good, "&v=1", "&v=\xc3\xa9"), p + "malformed pair query"},
      {"unknown key", good + "&extra=1", p + "unknown pair param \"extra\""},
      {"duplicate key", good + "&v=1", p + "duplicate pair param \"v\""},
      {"empty lan", good + "&vpn=", p + "empty pair param \"vpn\""},
      {"version 2", Replace(good, "&v=1", "&v=2"), p + "pair version"},
      {"no version", Replace(good, "&v=1", ""), p + "pair version"},
      {"node id 63", Replace(good, "node_id=" + hex, "node_id=" + hex.substr(1)), p + "node_id"},
      {"padded pubkey", Replace(good, "pubkey=" + pub64, "pubkey=" + pub64 + "="), p + "pubkey"},
      {"short pubkey", Replace(good, "pubkey=" + pub64, "pubkey=" + base::Base64URL(k.pub.substr(1))),
       p + "pubkey"},
      {"empty nonce", Replace(good, "nonce=" + nonce, "nonce="), p + "nonce"},
      {"long nonce", Replace(good, "nonce=" + nonce, "nonce=" + std::string(132, 'A')), p + "nonce"},
      {"exp zero", Replace(good, "exp=2000000000", "exp=0"), p + "exp"},
      {"exp negative", Replace(good, "exp=2000000000", "exp=-5"), p + "exp"},
      {"exp letters", Replace(good, "exp=2000000000", "exp=soon"), p + "exp"},
      {"dotted perm", Replace(good, "workspace%3Aread", "workspace.read"), p + "perms"},
      {"repeated perm", Replace(good, "%2Cpty", "%2Cpty%2Cpty"), p + "perms"},
      {"empty perms", Replace(good, "perms=workspace%3Aread%2Cpty", "perms="), p + "perms"},
      {"server mode", Replace(good, "server_mode=cloud", "server_mode=orv_cloud"), p + "server_mode"},
      {"direct_only true", Replace(good, "direct_only=0", "direct_only=true"), p + "direct_only"},
      {"hub on public http", Replace(good, "hub_url=https%3A", "hub_url=http%3A"), ""},
  };
  for (const Case& c : cases) {
    auto got = ParsePairURI(c.uri);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), kInvalidServerURL)) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }

  // A signature of 63 bytes.
  PairOffer o = Offer(k);
  o.Sig = std::string(63, 's');
  EXPECT_EQ(BuildPairURI("", o).error().message(), "orvproto: invalid pair signature");
  auto parsed = ParsePairURI(good).value();
  std::string sig64 = base::Base64URL(parsed.Sig);
  auto short_sig = ParsePairURI(Replace(good, "sig=" + sig64, "sig=" + base::Base64URL(parsed.Sig.substr(1))));
  EXPECT_EQ(short_sig.error().message(), p + "sig");
  // direct_only 1 passes and sets both flags.
  auto d1 = ParsePairURI(Replace(good, "direct_only=0", "direct_only=1"));
  ASSERT_TRUE(d1);
  EXPECT_TRUE(d1->DirectOnly && d1->DirectOnlySet);
}

TEST(PairURI, BuildRefusals) {
  Keys k;
  PairOffer o = Offer(k);
  EXPECT_EQ(BuildPairURI(k.pub, o).error().message(), "orvproto: ed25519 private key required");
  o.Sig = std::string(10, 's');
  EXPECT_EQ(BuildPairURI(k.priv, o).error().message(), "orvproto: invalid pair signature");
  struct Case {
    std::string name;
    void (*mutate)(PairOffer&);
    std::string want;
  };
  const Case cases[] = {
      {"version", [](PairOffer& x) { x.Version = "2"; }, "orvproto: pair version"},
      {"node id", [](PairOffer& x) { x.NodeID = "zz"; }, "orvproto: node_id"},
      {"key", [](PairOffer& x) { x.PubKey.pop_back(); }, "orvproto: pubkey"},
      {"nonce", [](PairOffer& x) { x.Nonce.clear(); }, "orvproto: nonce or exp"},
      {"exp", [](PairOffer& x) { x.Exp = 0; }, "orvproto: nonce or exp"},
      {"perms", [](PairOffer& x) { x.Perms.clear(); }, "orvproto: invalid server url: perms"},
      {"mode", [](PairOffer& x) { x.ServerMode = "orv_cloud"; }, "orvproto: server_mode"},
  };
  for (const Case& c : cases) {
    PairOffer x = Offer(k);
    c.mutate(x);
    auto got = BuildPairURI(k.priv, x);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(PairURI, VerifyRefusals) {
  Keys k;
  const std::string good = BuildPairURI(k.priv, Offer(k)).value();
  const std::string p = "orvproto: invalid server url: ";
  // A changed field after signing.
  auto later = ParsePairURI(Replace(good, "exp=2000000000", "exp=2000000001")).value();
  EXPECT_EQ(VerifyPairURISignature(later, 0).error().message(), p + "pair signature");
  auto fewer = ParsePairURI(Replace(good, "%2Cpty", "")).value();
  EXPECT_EQ(VerifyPairURISignature(fewer, 0).error().message(), p + "pair signature");
  // Expiry: valid before exp, expired at it.
  auto ok = ParsePairURI(good).value();
  EXPECT_TRUE(VerifyPairURISignature(ok, kExp - 1));
  EXPECT_EQ(VerifyPairURISignature(ok, kExp).error().message(), p + "pair expired");
  // An offer signed by one key that names another node.
  Keys other;
  PairOffer forged = Offer(k);
  forged.NodeID = base::Hex(other.pub);
  auto forged_uri = BuildPairURI(k.priv, forged).value();
  EXPECT_EQ(VerifyPairURISignature(ParsePairURI(forged_uri).value(), 0).error().message(),
            p + "node_id");
  PairOffer empty;
  EXPECT_EQ(VerifyPairURISignature(empty, 0).error().message(), p + "pair signature");
}

TEST(PairURI, Escape) {
  EXPECT_EQ(EscapePairQuery("a b:c/d~e-_.%\xff"), "a+b%3Ac%2Fd~e-_.%25%FF");
}

}  // namespace
}  // namespace orv::orvproto
