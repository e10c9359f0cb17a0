/*
 * Turns raw byte strings into OpenSSL key objects for the length of one call, runs the Ed25519
 * operation and hands back raw bytes. No key object outlives its function, and no state is shared
 * between calls. Sizes are checked before a pointer reaches OpenSSL, which would otherwise read
 * past the end of a short view. Failures carry kCrypto wrapped with the step that failed, except
 * in verification, where each failure is just false.
 */
#include "internal/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/base/crypto_handle.h"

namespace orv::base {
namespace {

using Pkey = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using MdCtx = OpenSslHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Error CryptoFail(std::string_view what) { return Error(kCrypto).Wrap(what); }

}  // namespace

Result<std::string> Ed25519Generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Fail(CryptoFail("ed25519 key generation"));
  std::string out(kEd25519PrivateKeySize, '\0');
  // OpenSSL reads each length as the room available and writes back the bytes produced, so both
  // are compared again after the export.
  std::size_t seed_len = 32;
  std::size_t pub_len = 32;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // The seed goes to bytes 0 to 31 and the public key to 32 to 63, which is the 64-byte private
  // form.
  if (EVP_PKEY_get_raw_private_key(key.get(), p, &seed_len) != 1 || seed_len != 32 ||
      EVP_PKEY_get_raw_public_key(key.get(), p + 32, &pub_len) != 1 || pub_len != 32) {
    // The seed may already be in the buffer when the public export fails.
    Cleanse(out);
    return Fail(CryptoFail("ed25519 key export"));
  }
  return out;
}

Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != 32) return Fail(CryptoFail("ed25519 seed must be 32 bytes"));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  if (!key) return Fail(CryptoFail("ed25519 key import"));
  std::string pub(kEd25519PublicKeySize, '\0');
  std::size_t len = pub.size();
  // Importing the seed makes OpenSSL compute the matching public key, so reading it back is the
  // whole derivation.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return Fail(CryptoFail("ed25519 public key derivation"));
  }
  return pub;
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize && private_key.size() != 32) {
    return Fail(CryptoFail("ed25519 private key must be 64 bytes"));
  }
  // Only the first 32 bytes, the seed, are imported. In the 64-byte form the public half has no
  // influence on the signature.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(private_key), 32));
  if (!key) return Fail(CryptoFail("ed25519 key import"));
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // message goes through in a single EVP_DigestSign call, not in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Fail(CryptoFail("ed25519 signing"));
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key),
                                       public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Compared with 1 because OpenSSL reports a mismatch as 0 and may report other errors as a
  // negative value, which would count as true.
  return EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message),
                          message.size()) == 1;
}

// The string keeps its size; only its contents are overwritten.
void Cleanse(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace orv::base
