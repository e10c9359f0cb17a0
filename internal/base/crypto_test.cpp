/*
 * Checks Ed25519 against a published vector and then with a freshly generated key. The vector
 * fixes the exact signature bytes, which is possible because Ed25519 signing is deterministic. The
 * fresh key shows that generation, derivation, signing and verification agree on the 64-byte
 * layout.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include "internal/base/codec.h"

namespace orv::base {
namespace {

std::string Unhex(std::string_view h) { return DecodeHex(h).value(); }

// The first test vector of RFC 8032 (empty message) pins the exact
// algorithm: plain Ed25519, no context, no pre-hash.
TEST(Crypto, Ed25519KnownVector) {
  const std::string seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string want = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(Ed25519PublicFromSeed(seed).value(), pub);
  // seed + pub builds the 64-byte private form by hand.
  EXPECT_EQ(Ed25519Sign(seed + pub, "").value(), want);
  EXPECT_TRUE(Ed25519Verify(pub, "", want));
}

TEST(Crypto, Ed25519RoundTripAndRefusals) {
  const std::string priv = Ed25519Generate().value();
  ASSERT_EQ(priv.size(), kEd25519PrivateKeySize);
  // The public key is the second half of the private form, and deriving it again from the first
  // half must give the same bytes.
  const std::string pub = priv.substr(32);
  EXPECT_EQ(Ed25519PublicFromSeed(priv.substr(0, 32)).value(), pub);
  const std::string sig = Ed25519Sign(priv, "hello").value();
  EXPECT_TRUE(Ed25519Verify(pub, "hello", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "hellp", sig));
  std::string bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, "hello", bad));
  // Sizes that are off by one must give false and not an error.
  EXPECT_FALSE(Ed25519Verify(pub, "hello", sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub.substr(0, 31), "hello", sig));
  EXPECT_FALSE(Ed25519Sign("short", "x").has_value());
  EXPECT_FALSE(Ed25519PublicFromSeed("short").has_value());
}

}  // namespace
}  // namespace orv::base
