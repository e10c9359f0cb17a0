/*
 * Drives the handshake and its sessions with real keys. Handshake runs the whole exchange between
 * two identities and gives the tests a connected pair; the refusal tests then alter single inputs
 * and expect them to be turned away. BuildVectors runs the same exchange from fixed seeds and
 * ephemeral keys, so its bytes can be compared with a stored file. The remaining tests cover
 * concurrent sealing, the hello's JSON form and the transport words.
 */
#include "rigwell/mesh/mesh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace rigwell::mesh {
namespace {
namespace base = orv::base;

// The same fill byte gives the same identity in each run. Private is the seed followed by the
// public key, 64 bytes, the layout Identity requires.
Identity FromSeed(char fill) {
  std::string seed(32, fill);
  std::string pub = *base::Ed25519PublicFromSeed(seed);
  return Identity{seed + pub, pub};
}

Identity Fresh() {
  std::string priv = *base::Ed25519Generate();
  return Identity{priv, priv.substr(32)};
}

struct Pair {
  std::shared_ptr<Session> a, b;
};

// The full four-hello exchange as node and device run it.
Result<Pair> Handshake(const Identity& a, const Identity& b) {
  // Both offers are made first because the ephemeral key from a side's own offer goes into its
  // Accept and its Complete.
  auto oa = a.Offer(b.Public);
  if (!oa) return base::Fail(oa.error());
  auto ob = b.Offer(a.Public);
  if (!ob) return base::Fail(ob.error());
  auto acc_b = b.Accept(a.Public, ob->key, oa->hello);
  if (!acc_b) return base::Fail(acc_b.error());
  auto acc_a = a.Accept(b.Public, oa->key, ob->hello);
  if (!acc_a) return base::Fail(acc_a.error());
  // Each side completes with the accept the other one signed, not with its own.
  auto sa = a.Complete(b.Public, oa->key, *acc_b);
  if (!sa) return base::Fail(sa.error());
  auto sb = b.Complete(a.Public, ob->key, *acc_a);
  if (!sb) return base::Fail(sb.error());
  return Pair{*sa, *sb};
}

std::string Hex(std::string_view s) { return base::Hex(s); }

// Every byte of a fixed-key handshake and the first envelope each way. The
// vectors file is what devices check their own implementation against.
std::string BuildVectors() {
  // With fixed seeds and ephemeral keys nothing is random: Ed25519 signatures are deterministic
  // and the nonces count from 1, so repeated runs give equal bytes.
  Identity a = FromSeed('\x01');
  Identity b = FromSeed('\x02');
  auto oa = a.OfferWithKey(b.Public, EphemeralKey(std::string(32, '\x11')));
  auto ob = b.OfferWithKey(a.Public, EphemeralKey(std::string(32, '\x22')));
  EXPECT_TRUE(oa && ob);
  auto acc_a = a.Accept(b.Public, oa->key, ob->hello);
  auto acc_b = b.Accept(a.Public, ob->key, oa->hello);
  EXPECT_TRUE(acc_a && acc_b);
  auto sa = a.Complete(b.Public, oa->key, *acc_b);
  auto sb = b.Complete(a.Public, ob->key, *acc_a);
  EXPECT_TRUE(sa && sb);
  auto ea = (*sa)->Seal(R"({"jsonrpc":"2.0","id":1,"method":"node.info"})");
  auto eb = (*sb)->Seal(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_TRUE(ea && eb);

  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject()
      .Field("a_seed", Hex(a.Private.substr(0, 32)))
      .Field("a_public", Hex(a.Public))
      .Field("b_seed", Hex(b.Private.substr(0, 32)))
      .Field("b_public", Hex(b.Public))
      .Field("a_ephemeral_private", Hex(oa->key.bytes()))
      .Field("b_ephemeral_private", Hex(ob->key.bytes()))
      .Field("a_offer_transcript",
             Hex(detail::OfferTranscript(oa->hello.EphPub, a.Public, b.Public)))
      .Field("mutual_transcript",
             Hex(detail::MutualTranscript(oa->hello.EphPub, ob->hello.EphPub, a.Public, b.Public)))
      .Field("a_offer", EncodeHello(oa->hello))
      .Field("b_offer", EncodeHello(ob->hello))
      .Field("a_accept", EncodeHello(*acc_a))
      .Field("b_accept", EncodeHello(*acc_b))
      .Field("a_first_nonce", Hex(ea->Nonce))
      .Field("a_first_ct", Hex(ea->Ciphertext))
      .Field("b_first_nonce", Hex(eb->Nonce))
      .Field("b_first_ct", Hex(eb->Ciphertext))
      .EndObject();
  auto out = *base::IndentJson(w.str());
  // Shows that the recorded envelopes really open at the other end, besides matching in bytes.
  EXPECT_EQ(*(*sb)->Open(*ea), R"({"jsonrpc":"2.0","id":1,"method":"node.info"})");
  EXPECT_EQ(*(*sa)->Open(*eb), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  return out;
}

TEST(MeshTest, FixedKeyVectorsMatchTheStoredFile) {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string path = std::string(src) + "/rigwell/mesh/testdata/handshake_vectors.json";
  std::string got = BuildVectors();
  // In update mode the file is rewritten before it is read, so the comparison then passes
  // trivially. The temporary stream closes at the end of its statement, which makes the new bytes
  // visible to the read below.
  if (std::getenv("ORV_UPDATE_VECTORS") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST(MeshTest, TranscriptLengths) {
  std::string k(32, 'k');
  // Five parts carry 10 length bytes and three 32-byte values make 96, leaving 17 for the label
  // and tag. The mutual form has 12 and 128, leaving 18.
  EXPECT_EQ(detail::OfferTranscript(k, k, k).size(), 123u);
  EXPECT_EQ(detail::MutualTranscript(k, k, k, k).size(), 158u);
  // Both sides build the same mutual transcript.
  std::string e1(32, '1'), e2(32, '2'), s1(32, 'a'), s2(32, 'b');
  EXPECT_EQ(detail::MutualTranscript(e1, e2, s1, s2), detail::MutualTranscript(e2, e1, s2, s1));
}

TEST(MeshTest, SessionsMirrorEachOther) {
  Identity a = Fresh(), b = Fresh();
  auto p = Handshake(a, b);
  ASSERT_TRUE(p) << p.error().message();
  for (int i = 0; i < 3; ++i) {
    auto ea = p->a->Seal("from a " + std::to_string(i));
    auto eb = p->b->Seal("from b " + std::to_string(i));
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(*p->b->Open(*ea), "from a " + std::to_string(i));
    EXPECT_EQ(*p->a->Open(*eb), "from b " + std::to_string(i));
  }
  // This is the fourth message a seals, hence counter 4 below. It carries a's sending prefix,
  // while a's Open expects the receiving one.
  auto own = p->a->Seal("self");
  EXPECT_TRUE(base::Is(p->a->Open(*own).error(), kCiphertextRejected));
  EXPECT_EQ(Hex(own->Nonce.substr(4)), "0000000000000004");
  EXPECT_EQ(String(p->a), "mesh-session open");
  EXPECT_EQ(String(nullptr), "mesh-session:nil");
}

TEST(MeshTest, HandshakeRefusals) {
  Identity a = Fresh(), b = Fresh(), c = Fresh();
  Identity bad = a;
  bad.Private[40] ^= 1;  // second half differs from Public
  Identity seed_mismatch = a;
  seed_mismatch.Private[0] ^= 1;  // seed no longer yields Public
  auto ob = b.Offer(a.Public);
  ASSERT_TRUE(ob);
  // For Offer and Accept the other arguments are genuine, so the refusal comes from the damaged
  // identity.
  for (const Identity* id : {&bad, &seed_mismatch}) {
    EXPECT_TRUE(base::IsExactly(id->Offer(b.Public).error(), kHandshakeRejected));
    EXPECT_FALSE(id->Accept(b.Public, ob->key, ob->hello));
    EXPECT_FALSE(id->Complete(b.Public, ob->key, ob->hello));
  }
  EXPECT_FALSE(a.Offer(std::string(31, 'x')));

  // An offer presented as an accept, an offer for someone else, a hello
  // from a third key and a tampered signature are all refused.
  auto oa = a.Offer(b.Public);
  auto oc_for_b = c.Offer(b.Public);
  ASSERT_TRUE(oa && oc_for_b);
  EXPECT_TRUE(base::IsExactly(a.Complete(b.Public, oa->key, ob->hello).error(),
                              kHandshakeRejected));
  // The signature is c's own and valid, but its transcript names b as recipient. In the next line
  // the signer is not the expected one.
  EXPECT_FALSE(a.Accept(c.Public, oa->key, oc_for_b->hello));
  EXPECT_FALSE(a.Accept(b.Public, oa->key, oc_for_b->hello));
  Hello tampered = ob->hello;
  tampered.Signature[3] ^= 1;
  EXPECT_FALSE(a.Accept(b.Public, oa->key, tampered));
  EXPECT_FALSE(a.Accept(b.Public, EphemeralKey(), ob->hello));

  // Same signing key on both sides.
  EXPECT_TRUE(base::IsExactly(Handshake(a, a).error(), kHandshakeRejected));

  // An accept whose ephemeral key is the identity point is refused (all-zero
  // shared secret) even though it is correctly signed.
  auto oa2 = a.Offer(b.Public);
  std::string zero(32, '\0');
  // Built from b's side with the zero key as its ephemeral and signed with b's real key below, so
  // the signature passes and the refusal comes from the later key agreement.
  std::string mutual = detail::MutualTranscript(zero, oa2->hello.EphPub, b.Public, a.Public);
  Hello low{b.Public, zero, *base::Ed25519Sign(b.Private, mutual)};
  EXPECT_TRUE(base::IsExactly(a.Complete(b.Public, oa2->key, low).error(), kHandshakeRejected));
}

TEST(MeshTest, EnvelopeRefusals) {
  Identity a = Fresh(), b = Fresh(), c = Fresh();
  auto p = Handshake(a, b);
  auto other = Handshake(a, c);
  ASSERT_TRUE(p && other);
  auto e1 = *p->a->Seal("one");
  auto e2 = *p->a->Seal("two");
  EXPECT_EQ(Hex(e1.Nonce.substr(4)), "0000000000000001");

  struct Case {
    const char* name;
    Envelope env;
    const Sentinel* want;
  };
  Envelope tampered = e1;
  tampered.Ciphertext[0] ^= 1;
  Envelope bad_tag = e1;
  bad_tag.Ciphertext.back() ^= 1;
  Envelope wrong_prefix = e1;
  wrong_prefix.Nonce[0] ^= 1;
  // The prefix is genuine and the counter is checked before decryption, so this row reports a
  // replay, unlike the other altered envelopes.
  Envelope zero = e1;
  zero.Nonce.replace(4, 8, std::string(8, '\0'));
  std::vector<Case> cases = {
      {"tampered", tampered, &kCiphertextRejected},
      {"bad tag", bad_tag, &kCiphertextRejected},
      {"short nonce", {e1.Nonce.substr(0, 11), e1.Ciphertext}, &kCiphertextRejected},
      {"long nonce", {e1.Nonce + "x", e1.Ciphertext}, &kCiphertextRejected},
      {"wrong prefix", wrong_prefix, &kCiphertextRejected},
      {"counter zero", zero, &kReplayRejected},
      {"empty", {e1.Nonce, ""}, &kCiphertextRejected},
  };
  for (const auto& c : cases) {
    // A refused envelope must leave the receive counter alone, which is why e1 can still open
    // after all these rows.
    auto r = p->b->Open(c.env);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::IsExactly(r.error(), *c.want)) << c.name << ": " << r.error().message();
  }
  // Wrongly addressed: a session with another peer cannot open it.
  EXPECT_FALSE(other->b->Open(e1));
  // The genuine envelope still opens after the refusals; again is a replay.
  EXPECT_EQ(*p->b->Open(e1), "one");
  EXPECT_TRUE(base::IsExactly(p->b->Open(e1).error(), kReplayRejected));
  EXPECT_EQ(*p->b->Open(e2), "two");

  // Reordered: counter 4 before 3 makes 3 a replay.
  auto e3 = *p->a->Seal("three");
  auto e4 = *p->a->Seal("four");
  // Skipping 3 is allowed; the receive counter moves from 2 to 4.
  EXPECT_EQ(*p->b->Open(e4), "four");
  EXPECT_TRUE(base::IsExactly(p->b->Open(e3).error(), kReplayRejected));

  // The counter never wraps, and a refused seal does not advance it.
  p->a->SetSendCounterForTest(UINT64_MAX);
  EXPECT_TRUE(base::IsExactly(p->a->Seal("x").error(), kCiphertextRejected));
  EXPECT_EQ(p->a->SendCounterForTest(), UINT64_MAX);

  Close(p->b);
  Close(p->b);
  Close(nullptr);
  EXPECT_EQ(String(p->b), "mesh-session closed");
  EXPECT_TRUE(base::IsExactly(p->b->Seal("x").error(), kCiphertextRejected));
  auto e5 = *other->a->Seal("late");
  EXPECT_TRUE(base::IsExactly(p->b->Open(e5).error(), kCiphertextRejected));
  EXPECT_FALSE(Seal(nullptr, "x"));
}

TEST(MeshTest, ConcurrentSealsGiveDistinctCounters) {
  Identity a = Fresh(), b = Fresh();
  auto p = Handshake(a, b);
  ASSERT_TRUE(p);
  std::vector<std::thread> ts;
  // Sized before the threads start, and each thread appends to its own element, so the vectors
  // need no lock.
  std::vector<std::vector<Envelope>> out(4);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) out[t].push_back(*p->a->Seal("m"));
    });
  }
  for (auto& t : ts) t.join();
  std::vector<Envelope> all;
  for (auto& v : out) all.insert(all.end(), v.begin(), v.end());
  // All nonces share one prefix and the counter is big-endian, so string order is counter order.
  // Opening needs that order, since a lower number arriving late counts as a replay.
  std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.Nonce < y.Nonce; });
  // 800 envelopes from four threads: a repeated counter would be refused as a replay, so success
  // shows they are distinct.
  for (const auto& e : all) ASSERT_TRUE(p->b->Open(e));
}

TEST(MeshTest, HelloJson) {
  Hello h{std::string(32, 'a'), std::string(32, 'b'), std::string(64, 'c')};
  std::string j = EncodeHello(h);
  EXPECT_THAT(j, ::testing::StartsWith(R"({"SignPub":"YWFh)"));
  EXPECT_EQ(*DecodeHello(j), h);
  std::string lower = R"({"signpub":")" + base::Base64Std(h.SignPub) + R"(","EPHPUB":")" +
                      base::Base64Std(h.EphPub) + R"(","\u017figNature":")" +
                      base::Base64Std(h.Signature) + R"(","x":1})";
  EXPECT_EQ(*DecodeHello(lower), h);
  // In order: not an object, a value that is not a string, surplus Base64 padding, and JSON cut
  // short.
  for (const char* bad : {"[]", R"({"SignPub":1})", R"({"SignPub":"YWFh=="})", "{"}) {
    EXPECT_FALSE(DecodeHello(bad)) << bad;
  }
}

TEST(MeshTest, TransportWords) {
  for (const char* ok : {"auto", "direct_only", "relay_only"}) EXPECT_EQ(*ParseTransportMode(ok), ok);
  // Words must match whole: a short form, capitals, an empty word and a trailing line break are
  // refused.
  for (const char* bad : {"relay", "AUTO", "", "direct\n"}) {
    auto r = ParseTransportMode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), kUnknownTransportMode));
  }
  EXPECT_EQ(ParseTransportMode("relay").error().message(), R"(mesh: unknown transport mode: "relay")");
  EXPECT_EQ(ParseTransportMode("a\"\n").error().message(),
            R"(mesh: unknown transport mode: "a\"\n")");
  for (const char* d : {"lan", "vpn", "public"}) EXPECT_TRUE(Direct(d));
  // relay is a known class but not a direct one.
  for (const char* d : {"relay", "", "LAN"}) EXPECT_FALSE(Direct(d));
}

}  // namespace
}  // namespace rigwell::mesh
