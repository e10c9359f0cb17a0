// Account telemetry figures: credential detection on plain and adversarial
// text (time must grow linearly with the length), the sanitised export of 100
// slots with 8 windows each (held under the service lock), and a route
// recommendation over 512 peer records of 16 windows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/accounts/service.h"
#include "internal/accounts/telemetry.h"
#include "internal/base/codec.h"
#include "pkg/orvproto/secret.h"

namespace {

using orv::accounts::AccountSlotTelemetry;
using orv::accounts::QuotaWindow;
using orv::accounts::Service;

// Appends whole units until the text has at least the asked length, so the result can overshoot by
// up to one unit less a byte: the 63-byte plain unit for 2048 bytes gives 33 copies, 2079 bytes.
// The unit must not be empty, or the loop would not end.
std::string Repeat(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// Near misses of several patterns, repeated: password=; http://a: eyJ…
const std::string kAdversarial = std::string("pass") + "word=; http://a: eyJaaaaaaa. bearer x ";
const std::string kPlain = "Team plan for the studio machine, weekly window at 42 percent. ";

void BM_ContainsSecret(benchmark::State& state, const std::string* unit) {
  const std::string text = Repeat(*unit, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orv::orvproto::ContainsSecret(text));
  // Counts the real text length rather than the requested one, because Repeat may overshoot.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The two sizes differ by a factor of 512; with linear matching the bytes per second stay about
// the same at both, while a superlinear pattern shows as a drop.
BENCHMARK_CAPTURE(BM_ContainsSecret, plain, &kPlain)->Arg(2048)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_ContainsSecret, adversarial, &kAdversarial)->Arg(2048)->Arg(1 << 20);

void BM_ExportSanitizedTelemetry(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-telemetry-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  Service::Options o;
  o.dir = std::filesystem::path(tmpl) / "home";
  o.env = orv::base::Environment{"ORV_VAULT_KEY=" + orv::base::Base64Std(std::string(32, 'k'))};
  // Discards log lines, so output does not add to the measured time.
  o.log = [](std::string_view) {};
  auto s = Service::Open(std::move(o));
  if (!s) {
    state.SkipWithError("open failed");
    return;
  }
  for (int i = 0; i < 100; ++i) {
    orv::accounts::AddOptions add;
    add.ID = "slot-" + std::to_string(i);
    // Odd slots get one provider and even slots the other, 50 of each.
    add.Provider = i % 2 ? "claude" : "codex";
    add.AllowMetadataOnly = true;
    add.AccountLabel = "Account " + std::to_string(i);
    for (int w = 0; w < 8; ++w) {
      add.Quotas.push_back({"weekly", "Window " + std::to_string(w), "pct", 10, 100, 90, ""});
    }
    if (!(*s)->AddWithOptions(add)) {
      state.SkipWithError("add failed");
      return;
    }
  }
  // Slots are added once, before timing starts; each round then only exports the same 100 slots
  // and their 800 windows.
  for (auto _ : state) {
    auto out = (*s)->ExportSanitizedTelemetry("node-a", "studio");
    benchmark::DoNotOptimize(out);
  }
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing out of the benchmark.
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_ExportSanitizedTelemetry)->Unit(benchmark::kMicrosecond);

void BM_RecommendTaskRoute(benchmark::State& state) {
  std::vector<AccountSlotTelemetry> peers;
  for (int i = 0; i < 512; ++i) {
    AccountSlotTelemetry t;
    t.ID = "p" + std::to_string(i);
    // Spreads the 512 records over 37 node ids: 31 nodes get 14 records and the other 6 get 13.
    t.NodeID = "peer-" + std::to_string(i % 37);
    t.Provider = "claude_code";
    t.Status = "active";
    // The varying number stays within 0 to 99 and differs between records: i = 14 and w = 5 give
    // (98 + 5) % 100 = 3.
    for (int w = 0; w < 16; ++w) t.Quotas.push_back({"weekly", "", "pct", 0, 100, (i * 7 + w) % 100, ""});
    peers.push_back(std::move(t));
  }
  for (auto _ : state) {
    // The clock is read in each round, so its cost is included in the figure.
    auto r = orv::accounts::RecommendTaskRoute("claude", "me", "studio", {}, peers, 50,
                                               orv::base::Now());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecommendTaskRoute)->Unit(benchmark::kMicrosecond);

}  // namespace
