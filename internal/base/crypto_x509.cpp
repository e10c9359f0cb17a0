#include "internal/base/crypto_x509.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/crypto.h"
#include "internal/base/crypto_handle.h"

namespace orv::base {
namespace {

using Pkey = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using Cert = OpenSslHandle<X509, X509_free>;
using Bignum = OpenSslHandle<BIGNUM, BN_free>;
using Ext = OpenSslHandle<X509_EXTENSION, X509_EXTENSION_free>;

Error Fault(std::string_view what) { return Error(kCrypto).Wrap(what); }

bool AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<SelfSigned> NewSelfSignedP256(const SelfSignedSpec& spec) {
  // Alternative names go through OpenSSL's configuration syntax: refuse
  // anything that could add entries of its own.
  for (std::string_view v : {std::string_view(spec.dns_name), std::string_view(spec.ip)}) {
    if (v.empty() || v.find_first_of(",:\n\r\\") != std::string_view::npos) {
      return Fail(Fault("certificate: invalid alternative name"));
    }
  }
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(Fault("p-256 key generation"));
  Cert cert(X509_new());
  if (!cert) return Fail(Fault("certificate allocation"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail(Fault("certificate version"));

  // Serial: uniformly random in [0, 2^128).
  Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(Fault("certificate serial"));
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -static_cast<long>(spec.not_before_offset.count())) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.lifetime.count())) == nullptr) {
    return Fail(Fault("certificate validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.data()),
                                 static_cast<int>(spec.common_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail(Fault("certificate name"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Fail(Fault("certificate key"));
  if (!AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), NID_subject_alt_name, "DNS:" + spec.dns_name + ",IP:" + spec.ip)) {
    return Fail(Fault("certificate extensions"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail(Fault("certificate signature"));

  SelfSigned out;
  const int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return Fail(Fault("certificate encoding"));
  out.cert_der.resize(static_cast<std::size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  if (i2d_X509(cert.get(), &p) != n) return Fail(Fault("certificate encoding"));
  const int k = i2d_PrivateKey(key.get(), nullptr);
  if (k <= 0) return Fail(Fault("key encoding"));
  out.key_der.resize(static_cast<std::size_t>(k));
  auto* q = reinterpret_cast<unsigned char*>(out.key_der.data());
  if (i2d_PrivateKey(key.get(), &q) != k) return Fail(Fault("key encoding"));
  return out;
}

}  // namespace orv::base
