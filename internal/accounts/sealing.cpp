#include "internal/accounts/sealing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "internal/accounts/service.h"

namespace orv::accounts::detail {

namespace {

constexpr std::string_view kAADLabel = "orv.vault.v1:";  // 13 bytes, never changes
static_assert(kAADLabel.size() == 13);

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

base::Error CipherError(std::string_view what) {
  return base::Error::Text("accounts: cipher: " + std::string(what));
}

}  // namespace

std::string SlotAAD(std::string_view id, std::string_view provider) {
  std::string aad(kAADLabel);
  aad += id;
  aad.push_back('\0');
  aad += provider;
  return aad;
}

base::Result<Sealed> Seal(std::string_view key, std::string_view aad, std::string_view plaintext) {
  if (key.size() != kKeyBytes) return base::Fail(kVaultKeyLength);
  Sealed out;
  out.nonce.resize(kNonceBytes);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.nonce.data()), kNonceBytes) != 1) {
    return base::Fail(CipherError("random source failed"));
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  out.ciphertext.resize(plaintext.size() + kTagBytes);
  auto* ct = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(out.nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return base::Fail(CipherError("seal failed"));
  }
  int total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + total + len) != 1) {
    return base::Fail(CipherError("seal failed"));
  }
  total += len;
  out.ciphertext.resize(static_cast<std::size_t>(total) + kTagBytes);
  return out;
}

base::Result<std::string> Open(std::string_view key, std::string_view aad, std::string_view nonce,
                               std::string_view ciphertext) {
  if (nonce.size() != kNonceBytes) {
    return base::Fail(
        base::Error(kInvalidNonce).WithText("accounts: invalid nonce length " + std::to_string(nonce.size())));
  }
  if (key.size() != kKeyBytes) return base::Fail(kVaultKeyLength);
  if (ciphertext.size() < kTagBytes) return base::Fail(kDecrypt);
  std::string_view body = ciphertext.substr(0, ciphertext.size() - kTagBytes);
  std::string tag(ciphertext.substr(ciphertext.size() - kTagBytes));
  std::string out(body.size(), '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
    return base::Fail(kDecrypt);
  }
  int total = len;
  if (EVP_DecryptFinal_ex(ctx.get(), pt + total, &len) != 1) return base::Fail(kDecrypt);
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace orv::accounts::detail
