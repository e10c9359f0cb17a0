// Account service figures: the cents ledger at its key limit, spend recording
// with real spend.json writes (disk and tmpfs), slot picks and opening.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/accounts/service.h"
#include "internal/base/codec.h"
#include "rigwell/telemetry/cost_meter.h"

namespace {

using orv::accounts::Service;

const rigwell::core::TenantScope kScope{"orv", "node", "local", ""};

// mkdtemp rewrites the X's in place, so the template has to be a writable string. The "home" below
// it is not created here; callers remove its parent to delete the whole tree. An empty path means
// that mkdtemp failed.
std::filesystem::path TempHome(const char* base) {
  std::string tmpl = std::string(base) + "/orv-accounts-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return std::filesystem::path(tmpl) / "home";
}

Service::Options Opts(const std::filesystem::path& home) {
  Service::Options o;
  o.dir = home;
  // A fixed key of 32 bytes, so every Open on the same home is given the same one.
  o.env = orv::base::Environment{"ORV_VAULT_KEY=" + orv::base::Base64Std(std::string(32, 'k'))};
  o.log = [](std::string_view) {};
  return o;
}

// Every iteration adds a new key, so each one evicts the oldest of 50000.
void BM_AddCostCentsAtLimit(benchmark::State& state) {
  rigwell::telemetry::CostMeter meter;
  // Filling to the limit first means that even the first timed key is one too many.
  for (int i = 0; i < rigwell::telemetry::CostMeter::kDefaultMaxEntries; ++i) {
    (void)meter.AddCostCents(kScope, "seed-" + std::to_string(i), "USD", 1);
  }
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = meter.AddCostCents(kScope, "run-" + std::to_string(n++), "USD", 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AddCostCentsAtLimit);

std::unique_ptr<Service> g_service;

template <const char* kBase>
void BM_RecordAndCheck(benchmark::State& state) {
  // Thread 0 alone opens the service; the other threads are held at the loop's starting barrier
  // until it is set.
  if (state.thread_index() == 0) {
    auto s = Service::Open(Opts(TempHome(kBase)));
    if (!s) {
      state.SkipWithError("open failed");
      return;
    }
    g_service = std::move(*s);
  }
  const std::string run = "run-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto r = g_service->RecordAndCheck(run, 1);
    benchmark::DoNotOptimize(r);
  }
  // The loop also ends at a barrier, so no thread is still recording when the directory goes.
  if (state.thread_index() == 0) {
    std::error_code ec;
    std::filesystem::remove_all(g_service->dir().parent_path(), ec);
  }
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kTmp[] = "/tmp";
constexpr char kShm[] = "/dev/shm";
// Wall time, as CPU time would leave out waits on the disk.
BENCHMARK(BM_RecordAndCheck<kTmp>)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecordAndCheck<kShm>)->Threads(1)->Threads(8)->UseRealTime();

void BM_PickSlot(benchmark::State& state) {
  auto home = TempHome("/tmp");
  auto s = std::move(*Service::Open(Opts(home)));
  for (int i = 0; i < 5; ++i) (void)s->Add("slot" + std::to_string(i), "codex", "sk", 50, 50);
  (void)s->SetRoute("round_robin", "");
  for (auto _ : state) {
    auto r = s->PickSlotForProvider("codex", {});
    benchmark::DoNotOptimize(r);
  }
  std::error_code ec;
  std::filesystem::remove_all(home.parent_path(), ec);
}
BENCHMARK(BM_PickSlot);

void BM_OpenWithFiveSlots(benchmark::State& state) {
  auto home = TempHome("/tmp");
  {
    // The inner scope destroys this service before timing starts.
    auto s = std::move(*Service::Open(Opts(home)));
    for (int i = 0; i < 5; ++i) (void)s->Add("slot" + std::to_string(i), "codex", "sk", 50, 50);
  }
  for (auto _ : state) {
    // The opened service dies with each iteration, so its destruction is timed too.
    auto s = Service::Open(Opts(home));
    benchmark::DoNotOptimize(s);
  }
  std::error_code ec;
  std::filesystem::remove_all(home.parent_path(), ec);
}
BENCHMARK(BM_OpenWithFiveSlots);

}  // namespace
