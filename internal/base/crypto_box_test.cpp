/*
 * Checks the primitives against published answers, then checks what they refuse. The first test
 * compares exact hex, which catches a wrong algorithm, byte order or tag position that a round
 * trip would miss. The second damages one input at a time, so that each refusal has a single
 * cause, and ends by showing that the same AesGcm object still opens the genuine message.
 */
#include "internal/base/crypto_box.h"

#include <gtest/gtest.h>

#include "internal/base/codec.h"

namespace orv::base {
namespace {

// Dereferences without a check, so it is meant only for the well-formed hex literals in these
// tests.
std::string H(std::string_view hex) { return *DecodeHex(hex); }

// Published known-answer vectors: X25519 (RFC 7748 6.1), HKDF-SHA256
// (RFC 5869 case 1), SHA-256 of "abc", AES-256-GCM (GCM paper cases 13/14).
TEST(CryptoBoxTest, KnownAnswers) {
  std::string a = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string b = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(*X25519PublicFromPrivate(a)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  std::string b_pub = *X25519PublicFromPrivate(b);
  EXPECT_EQ(Hex(b_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(Hex(*X25519Shared(a, b_pub)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // 42 bytes need two expand blocks, 32 from the first and 10 from the second, so the chaining
  // between blocks is tested too.
  auto okm = HkdfSha256(H("000102030405060708090a0b0c"), std::string(22, '\x0b'),
                        H("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(Hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  EXPECT_EQ(Hex(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto gcm = AesGcm::New(std::string(32, '\0'));
  ASSERT_TRUE(gcm);
  std::string nonce(12, '\0');
  // An empty plaintext yields the 16-byte tag alone.
  EXPECT_EQ(Hex(*gcm->Seal(nonce, "", "")), "530f8afbc74536b9a963b4f1c4cb738b");
  // The nonce repeats because the published case prescribes it. The second Seal also shows that
  // the context starts afresh for each message.
  std::string ct = *gcm->Seal(nonce, std::string(16, '\0'), "");
  EXPECT_EQ(Hex(ct), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(*gcm->Open(nonce, ct, ""), std::string(16, '\0'));
}

TEST(CryptoBoxTest, RefusesBadInput) {
  std::string a = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The identity point gives the all-zero secret.
  EXPECT_FALSE(X25519Shared(a, std::string(32, '\0')));
  EXPECT_FALSE(X25519Shared(a, std::string(31, '\x09')));
  EXPECT_FALSE(AesGcm::New(std::string(16, 'k')));

  auto gcm = AesGcm::New(std::string(32, 'k'));
  ASSERT_TRUE(gcm);
  std::string nonce(12, 'n');
  std::string ct = *gcm->Seal(nonce, "hello", "aad");
  // "hello" seals to 5 + 16 = 21 bytes, so the flipped bit visits the ciphertext and the tag.
  for (std::size_t i = 0; i < ct.size(); ++i) {
    std::string bad = ct;
    bad[i] ^= 1;
    EXPECT_FALSE(gcm->Open(nonce, bad, "aad")) << i;
  }
  EXPECT_FALSE(gcm->Open(nonce, ct, "aaD"));
  // 15 bytes is one short of a bare tag, and the next line uses an 11-byte nonce.
  EXPECT_FALSE(gcm->Open(nonce, ct.substr(0, 15), "aad"));
  EXPECT_FALSE(gcm->Open(nonce.substr(1), ct, "aad"));
  // A failed open leaves the cipher usable.
  EXPECT_EQ(*gcm->Open(nonce, ct, "aad"), "hello");

  auto pair = X25519Generate();
  ASSERT_TRUE(pair);
  // Proves that the two halves of a generated pair belong together.
  EXPECT_EQ(*X25519PublicFromPrivate(pair->private_key), pair->public_key);
  EXPECT_EQ(SecureRandom(40)->size(), 40u);
}

}  // namespace
}  // namespace orv::base
