#include "internal/accounts/sealing.h"

#include <utility>

#include "internal/accounts/service.h"
#include "internal/base/crypto_box.h"

namespace orv::accounts::detail {

namespace {

constexpr std::string_view kAADLabel = "orv.vault.v1:";  // 13 bytes, never changes
static_assert(kAADLabel.size() == 13);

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
  auto nonce = base::SecureRandom(kNonceBytes);
  if (!nonce) return base::Fail(CipherError("random source failed"));
  out.nonce = std::move(*nonce);
  auto gcm = base::AesGcm::New(key);
  if (!gcm) return base::Fail(CipherError("seal failed"));
  auto sealed = gcm->Seal(out.nonce, plaintext, aad);
  if (!sealed) return base::Fail(CipherError("seal failed"));
  out.ciphertext = std::move(*sealed);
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
  auto gcm = base::AesGcm::New(key);
  if (!gcm) return base::Fail(kDecrypt);
  auto opened = gcm->Open(nonce, ciphertext, aad);
  if (!opened) return base::Fail(kDecrypt);
  return std::move(*opened);
}

}  // namespace orv::accounts::detail
