// Signed-request verification of the pairing store: Verify per second with
// an empty replay cache and with 4,096 live entries spread over 8 devices,
// against a bare Ed25519 verification measured in the same run (the ratio is
// the cost of the clock, device and replay checks and the store lock), and
// one pairing issued and redeemed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/testing.h"
#include "pkg/orvproto/pairuri.h"

namespace orv::auth {
namespace {

constexpr int64_t kNow = 1800000000;
constexpr int kDevices = 8;
constexpr int kIterations = 16000;

struct Dev {
  std::string priv = base::Ed25519Generate().value();
  std::string pub = priv.substr(32);
  std::string id = base::Hex(pub);
};

Meta Sign(const Dev& d, const std::string& nonce) {
  Meta m;
  m.DeviceID = d.id;
  m.TS = kNow;
  m.Nonce = nonce;
  m.Body = R"({"path":"src/main.cpp"})";
  m.Signature = base::Ed25519Sign(d.priv, RequestMessage("file.read", d.id, kNow, nonce, m.Body)).value();
  return m;
}

// One store with eight paired devices, prefilled replay entries, and enough
// pre-signed requests for every iteration of every thread.
struct Fixture {
  base::testing::TempDir dir{"orv-auth-bench"};
  std::shared_ptr<Store> store;
  std::vector<Dev> devs = std::vector<Dev>(kDevices);
  std::vector<Meta> requests;
  std::atomic<std::size_t> next{0};

  explicit Fixture(int prefill, int total_requests) {
    const std::string node = base::Ed25519Generate().value();
    Store::Options o;
    o.now = [] { return base::SysTime(std::chrono::seconds(kNow)); };
    store = Store::Open(dir.path(), node.substr(32), node, o).value();
    for (const Dev& d : devs) {
      std::string uri = store->CreatePairingWithEndpoint({"workspace.read"}, {}, {}).value();
      auto offer = orvproto::ParsePairURI(uri).value();
      std::string sig = base::Ed25519Sign(
          d.priv, PairRedeemMessage(node.substr(32), base::DecodeBase64URL(offer.Nonce).value(),
                                    "workspace:read")).value();
      (void)store->Redeem(uri, d.pub, sig).value();
    }
    for (int i = 0; i < prefill; ++i) {
      (void)store->Verify("file.read", Sign(devs[i % kDevices], "pre" + std::to_string(i))).value();
    }
    for (int i = 0; i < total_requests; ++i) {
      requests.push_back(Sign(devs[i % kDevices], "req" + std::to_string(i)));
    }
  }
};

void RunVerify(benchmark::State& state, int prefill) {
  static std::unique_ptr<Fixture> fx;
  if (state.thread_index() == 0) fx = std::make_unique<Fixture>(prefill, kIterations);
  // Other threads wait for the fixture through the benchmark's own barrier
  // at the first iteration.
  for (auto _ : state) {
    const Meta& m = fx->requests[fx->next++];
    auto c = fx->store->Verify("file.read", m);
    if (!c) state.SkipWithError(c.error().message().c_str());
  }
  if (state.thread_index() == 0) state.counters["cache"] = static_cast<double>(fx->store->ReplayEntries());
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyEmptyCache(benchmark::State& state) { RunVerify(state, 0); }
void BM_VerifyCache4096(benchmark::State& state) { RunVerify(state, 4096); }

void BM_BareEd25519Verify(benchmark::State& state) {
  Dev d;
  Meta m = Sign(d, "n");
  const std::string msg = RequestMessage("file.read", d.id, kNow, "n", m.Body);
  for (auto _ : state) benchmark::DoNotOptimize(base::Ed25519Verify(d.pub, msg, m.Signature));
  state.SetItemsProcessed(state.iterations());
}

// pair.create and pair.redeem: each rewrites both store files with fsyncs.
void BM_CreateAndRedeem(benchmark::State& state) {
  base::testing::TempDir dir{"orv-auth-bench"};
  const std::string node = base::Ed25519Generate().value();
  auto store = Store::Open(dir.path(), node.substr(32), node).value();
  Dev d;
  for (auto _ : state) {
    std::string uri = store->CreatePairingWithEndpoint({"pty"}, {}, {}).value();
    auto offer = orvproto::ParsePairURI(uri).value();
    std::string sig = base::Ed25519Sign(
        d.priv, PairRedeemMessage(node.substr(32), base::DecodeBase64URL(offer.Nonce).value(), "pty"))
                          .value();
    benchmark::DoNotOptimize(store->Redeem(uri, d.pub, sig));
  }
}

BENCHMARK(BM_CreateAndRedeem)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareEd25519Verify)->Iterations(kIterations);
BENCHMARK(BM_VerifyEmptyCache)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_VerifyCache4096)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_VerifyCache4096)->Iterations(kIterations / 8)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orv::auth
