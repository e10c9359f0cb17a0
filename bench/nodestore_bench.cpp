// Node store throughput: appending session events (with the per-session
// pruning and the periodic WAL checkpoint) from one and several writers, and
// listing a full page of events. The database is a real file in a temporary
// folder (TMPDIR chooses where: a disk or a tmpfs), WAL journal,
// synchronous NORMAL.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/nodestore/nodestore.h"

namespace {

using orv::nodestore::EventPayload;
using orv::nodestore::Store;

// A realistic agent output event: an assistant text delta of ~200 bytes.
const std::string kPayload =
    R"({"type":"assistant","text":"Looking at src/main.cpp, the loop reads the whole file before )"
    R"(parsing it; streaming it line by line keeps memory flat.","tokens":{"in":1200,"out":64}})";

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  std::vector<std::string> sessions;

  explicit Fixture(int n_sessions) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nodestore-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto s = Store::Open(dir + "/home");
    if (!s) std::abort();
    store = std::move(*s);
    std::filesystem::create_directories(dir + "/project");
    auto ctx = orv::base::Context::Background();
    auto p = store->AddProject(ctx, "bench", dir + "/project", "");
    if (!p) std::abort();
    for (int i = 0; i < n_sessions; ++i) {
      auto ses = store->CreateSession(ctx, {.ProjectID = p->ID});
      if (!ses) std::abort();
      // Start at the retention limit so every append also prunes one event.
      for (int k = 0; k < 500; ++k) {
        if (!store->AppendEvent(ctx, ses->ID, "message", EventPayload::Raw(kPayload))) std::abort();
      }
      sessions.push_back(ses->ID);
    }
  }
  ~Fixture() {
    (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Fixture> g_fixture;

// The q-quantile of latencies, in microseconds.
double QuantileUs(std::vector<double>& ns, double q) {
  if (ns.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
  return ns[k] / 1000.0;
}

// Appends raw JSON payloads; each thread writes to its own session. With
// range(0) = 1, thread 0 lists a full page (500 events) instead of writing,
// so writers share the connection with a reader.
void BM_AppendEvent(benchmark::State& state) {
  const bool with_reader = state.range(0) == 1;
  if (state.thread_index() == 0) g_fixture = std::make_unique<Fixture>(state.threads());
  // The fixture is ready before any thread enters the timed loop.
  auto ctx = orv::base::Context::Background();
  const bool reader = with_reader && state.thread_index() == 0;
  std::string session;
  std::vector<double> lat;
  lat.reserve(1 << 16);
  int64_t appended = 0;
  for (auto _ : state) {
    if (session.empty()) session = g_fixture->sessions[state.thread_index()];
    auto t0 = std::chrono::steady_clock::now();
    if (reader) {
      auto page = g_fixture->store->ListEvents(ctx, session, 0, 500);
      if (!page) state.SkipWithError(page.error().message().c_str());
      benchmark::DoNotOptimize(page);
      continue;
    }
    auto ev = g_fixture->store->AppendEvent(ctx, session, "message", EventPayload::Raw(kPayload));
    lat.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    if (!ev) state.SkipWithError(ev.error().message().c_str());
    benchmark::DoNotOptimize(ev);
    ++appended;
  }
  state.SetItemsProcessed(appended);
  if (!reader) {
    state.counters["p50_us"] = benchmark::Counter(QuantileUs(lat, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(QuantileUs(lat, 0.99), benchmark::Counter::kAvgThreads);
  }
  if (state.thread_index() == 0) {
    // Every session is still at the limit.
    auto page = g_fixture->store->ListEvents(ctx, g_fixture->sessions[0], 0, 2000);
    if (!page || page->size() != 500) state.SkipWithError("retention broken");
    g_fixture.reset();
  }
}
BENCHMARK(BM_AppendEvent)
    ->ArgName("reader")
    ->Arg(0)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_AppendEvent)->ArgName("reader")->Arg(1)->Threads(4)->UseRealTime()->MinTime(2.0);

// Appends payloads given as values, encoded by the store (sorted keys).
void BM_AppendEventValue(benchmark::State& state) {
  Fixture f(1);
  auto ctx = orv::base::Context::Background();
  boost::json::value v = boost::json::parse(kPayload);
  for (auto _ : state) {
    auto ev = f.store->AppendEvent(ctx, f.sessions[0], "message", EventPayload::Of(v));
    if (!ev) state.SkipWithError(ev.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEventValue)->UseRealTime()->MinTime(2.0);

// Lists a page of N events of a session that holds 500.
void BM_ListEvents(benchmark::State& state) {
  Fixture f(1);
  auto ctx = orv::base::Context::Background();
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto page = f.store->ListEvents(ctx, f.sessions[0], 0, limit);
    if (!page || static_cast<int>(page->size()) != limit) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * limit);
}
BENCHMARK(BM_ListEvents)->Arg(50)->Arg(500);

}  // namespace
