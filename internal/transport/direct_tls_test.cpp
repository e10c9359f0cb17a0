/*
 * Makes two TLS identities from one node key and compares them, then tries key pairs of the wrong
 * size. No listener is opened: the certificate is parsed directly from the returned DER bytes.
 */
#include "internal/transport/direct_tls.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/crypto_box.h"

namespace orv::transport {
namespace {

TEST(DirectTLS, PinIsSignedDigestOfFreshCertificate) {
  const std::string priv = base::Ed25519Generate().value();
  // The last 32 of the 64 private-key bytes are the public key, so the two always match.
  const std::string pub = priv.substr(32);
  auto a = NewDirectTLSConfig(pub, priv);
  auto b = NewDirectTLSConfig(pub, priv);
  ASSERT_TRUE(a && b);
  for (const DirectTLS* t : {&*a, &*b}) {
    EXPECT_EQ(t->pin, base::Sha256(t->cert_der));
    EXPECT_TRUE(base::Ed25519Verify(pub, PinMessage(pub, t->pin), t->pin_sig));
    // The common name is the node key in hex.
    const auto* p = reinterpret_cast<const unsigned char*>(t->cert_der.data());
    // d2i_X509 moves p past the bytes it reads and allocates the certificate, which X509_free
    // releases below.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(t->cert_der.size()));
    ASSERT_NE(cert, nullptr);
    // A 32-byte key is 64 hex characters, so 80 bytes leave room for the closing zero.
    char cn[80] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn), base::Hex(pub));
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    X509_free(cert);
  }
  EXPECT_NE(a->pin, b->pin);
  // A pin signature does not verify for another pin.
  EXPECT_FALSE(base::Ed25519Verify(pub, PinMessage(pub, b->pin), a->pin_sig));
}

TEST(DirectTLS, IncompleteIdentityRefused) {
  const std::string priv = base::Ed25519Generate().value();
  const std::string pub = priv.substr(32);
  // A 63-byte private key, a 31-byte public key, then both empty.
  for (auto [p, k] : {std::pair{pub, priv.substr(0, 63)}, std::pair{pub.substr(1), priv},
                      std::pair{std::string(), std::string()}}) {
    auto r = NewDirectTLSConfig(p, k);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::IsExactly(r.error(), kIdentityRequired));
    EXPECT_EQ(r.error().message(), "transport: identity required");
  }
}

}  // namespace
}  // namespace orv::transport
