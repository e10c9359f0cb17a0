// Node store throughput: appending session events (with the per-session
// pruning and the periodic WAL checkpoint) from one and several writers, and
// listing a full page of events. The database is a real file in a temporary
// folder, WAL journal, synchronous NORMAL.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>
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

// Appends raw JSON payloads; each thread writes to its own session.
void BM_AppendEvent(benchmark::State& state) {
  if (state.thread_index() == 0) g_fixture = std::make_unique<Fixture>(state.threads());
  // The fixture is ready before any thread enters the timed loop.
  auto ctx = orv::base::Context::Background();
  std::string session;
  for (auto _ : state) {
    if (session.empty()) session = g_fixture->sessions[state.thread_index()];
    auto ev = g_fixture->store->AppendEvent(ctx, session, "message", EventPayload::Raw(kPayload));
    if (!ev) state.SkipWithError(ev.error().message().c_str());
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every session is still at the limit.
    auto page = g_fixture->store->ListEvents(ctx, g_fixture->sessions[0], 0, 2000);
    if (!page || page->size() != 500) state.SkipWithError("retention broken");
    g_fixture.reset();
  }
}
BENCHMARK(BM_AppendEvent)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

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
