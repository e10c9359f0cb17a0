// End-to-end channel costs: Seal+Open per second at 1 KiB and 48 KiB and a
// full two-sided handshake (two offers, two accepts, two completes), each
// beside a bare OpenSSL reference in the same run: AES-256-GCM encrypt and
// decrypt with a prepared key schedule, and one Ed25519 sign plus verify.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "internal/base/crypto.h"
#include "rigwell/mesh/mesh.h"

namespace rigwell::mesh {
namespace {
namespace base = orv::base;

Identity Fresh() {
  std::string priv = base::Ed25519Generate().value();
  return Identity{priv, priv.substr(32)};
}

struct Pair {
  std::shared_ptr<Session> a, b;
};

Pair Handshake(const Identity& a, const Identity& b) {
  auto oa = a.Offer(b.Public).value();
  auto ob = b.Offer(a.Public).value();
  auto acc_b = b.Accept(a.Public, ob.key, oa.hello).value();
  auto acc_a = a.Accept(b.Public, oa.key, ob.hello).value();
  return Pair{a.Complete(b.Public, oa.key, acc_b).value(),
              b.Complete(a.Public, ob.key, acc_a).value()};
}

void BM_SealOpen(benchmark::State& state) {
  Identity a = Fresh(), b = Fresh();
  Pair p = Handshake(a, b);
  std::string msg(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto env = p.a->Seal(msg);
    auto pt = p.b->Open(*env);
    benchmark::DoNotOptimize(pt);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(48 * 1024);

void BM_BareAesGcm(benchmark::State& state) {
  std::string key(32, 'k'), nonce(12, 'n'), aad(12, 'a');
  std::string msg(static_cast<std::size_t>(state.range(0)), 'x');
  std::string ct(msg.size() + 16, '\0'), pt(msg.size(), '\0');
  auto u = [](std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); };
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, u(key), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, u(key), nullptr);
  int n = static_cast<int>(msg.size());
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, u(nonce));
    EVP_EncryptUpdate(enc, nullptr, &len, u(aad), 12);
    EVP_EncryptUpdate(enc, u(ct), &len, u(msg), n);
    EVP_EncryptFinal_ex(enc, u(ct) + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, u(ct) + n);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, u(nonce));
    EVP_DecryptUpdate(dec, nullptr, &len, u(aad), 12);
    EVP_DecryptUpdate(dec, u(pt), &len, u(ct), n);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, u(ct) + n);
    if (EVP_DecryptFinal_ex(dec, u(pt) + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(pt.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareAesGcm)->Arg(1024)->Arg(48 * 1024);

void BM_Handshake(benchmark::State& state) {
  Identity a = Fresh(), b = Fresh();
  for (auto _ : state) benchmark::DoNotOptimize(Handshake(a, b));
}
BENCHMARK(BM_Handshake);

void BM_BareEd25519SignVerify(benchmark::State& state) {
  std::string priv = base::Ed25519Generate().value();
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data() + 32), 32);
  std::string msg(158, 'm');
  unsigned char sig[64];
  for (auto _ : state) {
    EVP_MD_CTX* s = EVP_MD_CTX_new();
    std::size_t len = sizeof(sig);
    EVP_DigestSignInit(s, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(s, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(s);
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(v, nullptr, nullptr, nullptr, pub);
    int ok = EVP_DigestVerify(v, sig, len, reinterpret_cast<const unsigned char*>(msg.data()),
                              msg.size());
    EVP_MD_CTX_free(v);
    if (ok != 1) state.SkipWithError("verify failed");
  }
  EVP_PKEY_free(key);
  EVP_PKEY_free(pub);
}
BENCHMARK(BM_BareEd25519SignVerify);

}  // namespace
}  // namespace rigwell::mesh
