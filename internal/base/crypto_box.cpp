/*
 * Wraps OpenSSL's primitives so that callers pass and receive plain byte strings. A typical path
 * runs from a key pair through X25519Shared to HkdfSha256, whose output can key an AesGcm object.
 * The free functions create and release their OpenSSL objects within one call, whereas AesGcm
 * keeps two keyed contexts alive and gives them a new nonce for each message. Inputs are checked
 * for size first, and buffers that may hold secret bytes are cleansed on the OpenSSL failure paths
 * before an error is returned.
 */
#include "internal/base/crypto_box.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>

#include "internal/base/crypto_handle.h"

namespace orv::base {
namespace {

using Pkey = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = OpenSslHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = OpenSslHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = OpenSslHandle<EVP_KDF, EVP_KDF_free>;
using KdfCtx = OpenSslHandle<EVP_KDF_CTX, EVP_KDF_CTX_free>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* W(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error CryptoFail(std::string_view what) { return Error(kCrypto).Wrap(what); }

// Shared by key generation and by derivation from a private key. The caller keeps ownership of
// key.
Result<std::string> RawPublic(EVP_PKEY* key) {
  std::string pub(kX25519KeySize, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, W(pub), &len) != 1 || len != kX25519KeySize) {
    return Fail(CryptoFail("x25519 public key export"));
  }
  return pub;
}

}  // namespace

void CleanseBytes(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEqualBytes(const void* a, const void* b, std::size_t n) {
  // With n of 0 the answer is true and neither pointer is read. CRYPTO_memcmp goes through all n
  // bytes whatever it finds; it reports equality only and gives no ordering.
  return n == 0 || CRYPTO_memcmp(a, b, n) == 0;
}

Result<std::string> SecureRandom(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int, so the range test must come before the cast. A request for 0 bytes
  // succeeds with an empty string and does not touch the generator.
  if (n > INT_MAX || (n > 0 && RAND_bytes(W(out), static_cast<int>(n)) != 1)) {
    return Fail(CryptoFail("random source"));
  }
  return out;
}

Result<X25519KeyPair> X25519Generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return Fail(CryptoFail("x25519 key generation"));
  X25519KeyPair pair;
  pair.private_key.assign(kX25519KeySize, '\0');
  std::size_t len = kX25519KeySize;
  if (EVP_PKEY_get_raw_private_key(key.get(), W(pair.private_key), &len) != 1 ||
      len != kX25519KeySize) {
    Cleanse(pair.private_key);
    return Fail(CryptoFail("x25519 key export"));
  }
  auto pub = RawPublic(key.get());
  if (!pub) {
    // The private half is already exported at this point, so it is wiped before the public key's
    // error is passed on.
    Cleanse(pair.private_key);
    return Fail(pub.error());
  }
  pair.public_key = std::move(*pub);
  return pair;
}

Result<std::string> X25519PublicFromPrivate(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) {
    return Fail(CryptoFail("x25519 private key must be 32 bytes"));
  }
  // The import computes the public key from the private one, which RawPublic then reads.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(private_key),
                                        private_key.size()));
  if (!key) return Fail(CryptoFail("x25519 key import"));
  return RawPublic(key.get());
}

Result<std::string> X25519Shared(std::string_view private_key, std::string_view peer_public) {
  if (private_key.size() != kX25519KeySize || peer_public.size() != kX25519KeySize) {
    return Fail(CryptoFail("x25519 keys must be 32 bytes"));
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(private_key),
                                        private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peer_public),
                                        peer_public.size()));
  if (!own || !peer) return Fail(CryptoFail("x25519 key import"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string secret(kX25519KeySize, '\0');
  std::size_t len = secret.size();
  // The order is fixed: init binds the operation to our private key, the peer is set next, and
  // only then can the secret be derived.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), W(secret), &len) != 1 || len != kX25519KeySize) {
    Cleanse(secret);
    return Fail(CryptoFail("x25519 key agreement"));
  }
  // OpenSSL already refuses the all-zero result; check again so the rule
  // does not hang on one library's behaviour.
  unsigned char acc = 0;
  // ORs all the bytes together, so acc stays 0 only if each byte is 0. There is no early exit, so
  // the time taken says nothing about the secret.
  for (char c : secret) acc |= static_cast<unsigned char>(c);
  if (acc == 0) return Fail(CryptoFail("x25519 all-zero shared secret"));
  return secret;
}

Result<std::string> HkdfSha256(std::string_view salt, std::string_view ikm, std::string_view info,
                               std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(CryptoFail("hkdf unavailable"));
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(CryptoFail("hkdf context"));
  // A writable array, because the parameter constructor takes a non-const char pointer. The size 0
  // passed with it below tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  // The entries point into the caller's views and copy nothing, so those must stay alive until the
  // derive call returns. The const_casts only satisfy the signature, as the inputs are read and
  // not written. The end entry is what stops OpenSSL from reading past the array.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  // HKDF can expand to at most 255 digest blocks, here 255 * 32 = 8160 bytes; a longer request
  // ends in this error.
  if (EVP_KDF_derive(ctx.get(), W(out), out.size(), params) != 1) {
    Cleanse(out);
    return Fail(CryptoFail("hkdf derivation"));
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  SHA256(U(data), data.size(), W(out));
  return out;
}

// One context per direction, so that each keeps its own expanded key and switching between Seal
// and Open needs no new key setup. Defining the struct here also keeps OpenSSL's types out of the
// header.
struct AesGcm::Impl {
  CipherCtx enc;
  CipherCtx dec;
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Impl to delete it. A moved-from object holds a null impl_, which Seal and Open turn
// into an error.
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;  // EVP_CIPHER_CTX_free cleanses the key schedule

Result<AesGcm> AesGcm::New(std::string_view key) {
  if (key.size() != kAesGcmKeySize) return Fail(CryptoFail("aes-256-gcm key must be 32 bytes"));
  auto impl = std::make_unique<Impl>();
  impl->enc.reset(EVP_CIPHER_CTX_new());
  impl->dec.reset(EVP_CIPHER_CTX_new());
  // Sets cipher and key but passes no nonce. OpenSSL expands the key now and waits for the nonce
  // that comes with each message.
  if (!impl->enc || !impl->dec ||
      EVP_EncryptInit_ex(impl->enc.get(), EVP_aes_256_gcm(), nullptr, U(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec.get(), EVP_aes_256_gcm(), nullptr, U(key), nullptr) != 1) {
    return Fail(CryptoFail("aes-256-gcm setup"));
  }
  return AesGcm(std::move(impl));
}

Result<std::string> AesGcm::Seal(std::string_view nonce, std::string_view plaintext,
                                 std::string_view aad) {
  // The lengths go to OpenSSL as int. The margin of 64 leaves room for the 16-byte tag, so
  // anything sealed here is also short enough for Open to accept.
  if (!impl_ || nonce.size() != kAesGcmNonceSize || plaintext.size() > INT_MAX - 64 ||
      aad.size() > INT_MAX) {
    return Fail(CryptoFail("aes-256-gcm seal arguments"));
  }
  EVP_CIPHER_CTX* c = impl_->enc.get();
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  int len = 0;
  int total = 0;
  // Null cipher and key mean that the stored ones stay, and only the nonce changes. The additional
  // data must go in before the plaintext, with a null output since it is authenticated but not
  // encrypted. A caller must not repeat a nonce under the same key, as GCM loses both secrecy and
  // authenticity then.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c, W(out), &len, U(plaintext), static_cast<int>(plaintext.size())) !=
          1) {
    return Fail(CryptoFail("aes-256-gcm seal"));
  }
  // The additional-data call also wrote to len, so the count is taken only after the plaintext
  // call.
  total = len;
  // GCM has no padding, so the final step adds 0 bytes and the tag follows the ciphertext
  // directly. For a plaintext of 5 bytes total is 5, the tag fills 5 to 20 and out is 21 bytes
  // long.
  if (EVP_EncryptFinal_ex(c, W(out) + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, W(out) + total + len) != 1) {
    return Fail(CryptoFail("aes-256-gcm seal"));
  }
  return out;
}

Result<std::string> AesGcm::Open(std::string_view nonce, std::string_view ciphertext,
                                 std::string_view aad) {
  if (!impl_ || nonce.size() != kAesGcmNonceSize || ciphertext.size() < kAesGcmTagSize ||
      ciphertext.size() > INT_MAX || aad.size() > INT_MAX) {
    return Fail(CryptoFail("aes-256-gcm open arguments"));
  }
  EVP_CIPHER_CTX* c = impl_->dec.get();
  // The input must be at least as long as the tag or this subtraction would wrap around. An input
  // of 21 bytes gives n = 5, and one of exactly 16 is a valid empty message.
  std::size_t n = ciphertext.size() - kAesGcmTagSize;
  std::string out(n, '\0');
  // Copied because the control call takes a non-const pointer, while the view is read-only.
  std::string tag(ciphertext.substr(n));
  int len = 0;
  // Same order as in Seal: nonce, additional data, then text. The expected tag has to be set
  // before the final step, which compares it.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c, W(out), &len, U(ciphertext), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1) {
    Cleanse(out);
    return Fail(CryptoFail("aes-256-gcm open"));
  }
  int fin = 0;
  // This is where the tag is checked. Until it returns 1, out holds decrypted but unauthenticated
  // bytes, so they are wiped and never returned on a mismatch.
  if (EVP_DecryptFinal_ex(c, W(out) + len, &fin) != 1) {
    Cleanse(out);
    return Fail(CryptoFail("aes-256-gcm authentication"));
  }
  return out;
}

}  // namespace orv::base
