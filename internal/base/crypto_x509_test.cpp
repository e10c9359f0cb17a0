#include "internal/base/crypto_x509.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <gtest/gtest.h>

namespace orv::base {
namespace {

struct Parsed {
  explicit Parsed(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~Parsed() { X509_free(cert); }
  X509* cert = nullptr;
};

std::string Serial(X509* c) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// Seconds from now to an ASN.1 time (negative: in the past).
long long FromNow(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, t);
  return static_cast<long long>(days) * 86400 + secs;
}

TEST(X509, SelfSignedP256Fields) {
  SelfSignedSpec spec{"ab" + std::string(62, 'c'), "orv-node.local", "127.0.0.1"};
  auto made = NewSelfSignedP256(spec);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  Parsed p(made->cert_der);
  ASSERT_NE(p.cert, nullptr);
  EXPECT_EQ(X509_get_version(p.cert), X509_VERSION_3);
  // Self-signed by its own P-256 key with ECDSA-SHA256.
  EVP_PKEY* pub = X509_get0_pubkey(p.cert);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(p.cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(p.cert, pub), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(p.cert), X509_get_issuer_name(p.cert)), 0);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(p.cert), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), spec.common_name);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(p.cert)), 1);
  // Validity: an hour back, a year ahead (a minute of slack).
  EXPECT_NEAR(static_cast<double>(FromNow(X509_get0_notBefore(p.cert))), -3600.0, 60.0);
  EXPECT_NEAR(static_cast<double>(FromNow(X509_get0_notAfter(p.cert))), 365.0 * 86400, 60.0);
  // Usages, names, no CA.
  EXPECT_EQ(X509_get_key_usage(p.cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(p.cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(p.cert, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_check_ca(p.cert), 0);
  EXPECT_EQ(X509_check_host(p.cert, "orv-node.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(p.cert, "127.0.0.1", 0), 1);
  // The key matches the certificate.
  const auto* k = reinterpret_cast<const unsigned char*>(made->key_der.data());
  EVP_PKEY* priv = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(made->key_der.size()));
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
}

TEST(X509, FreshKeyAndSerialEachTime) {
  SelfSignedSpec spec{"n", "a.local", "127.0.0.1"};
  auto a = NewSelfSignedP256(spec);
  auto b = NewSelfSignedP256(spec);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->cert_der, b->cert_der);
  EXPECT_NE(a->key_der, b->key_der);
  Parsed pa(a->cert_der), pb(b->cert_der);
  EXPECT_NE(Serial(pa.cert), Serial(pb.cert));
  EXPECT_LE(Serial(pa.cert).size(), 32u);  // at most 128 bits
}

TEST(X509, RefusesNamesThatWouldAddEntries) {
  for (const char* dns : {"", "a.local,IP:10.0.0.1", "x:y"}) {
    auto r = NewSelfSignedP256({"n", dns, "127.0.0.1"});
    EXPECT_FALSE(r.has_value()) << dns;
  }
}

}  // namespace
}  // namespace orv::base
