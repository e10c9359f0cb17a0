// The session methods on a large node: inbox.sync and the lists it joins
// (session.list, board.list, hitl.list) of one
// project holding N sessions, N board cards and N/10 pending approval items,
// answered and encoded as a client receives them. The lists have no bound,
// so this is the cost of a full inbox. Real SQLite file in a temporary
// folder (TMPDIR chooses where).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/agentrun/engine.h"
#include "internal/auth/caller.h"
#include "internal/base/cancel.h"
#include "internal/nodestore/nodestore.h"
#include "internal/runtime/sessions.h"

namespace {

namespace rt = orv::runtime;
namespace ns = orv::nodestore;

struct Node {
  std::string dir;
  std::unique_ptr<ns::Store> store;
  std::unique_ptr<orv::agentrun::Engine> engine;
  rt::SessionDeps deps;
  std::string params;

  explicit Node(int n) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sessions-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/project");
    auto s = ns::Store::Open(dir + "/home");
    if (!s) std::abort();
    store = std::move(*s);
    engine = orv::agentrun::NewEngine(store.get(), nullptr);
    deps.store = store.get();
    deps.engine = engine.get();
    deps.roots.workspaces = {dir + "/project"};
    deps.roots.node_home = dir + "/home";
    const auto ctx = orv::base::Context::Background();
    auto p = store->AddProject(ctx, "bench", dir + "/project", "");
    if (!p) std::abort();
    for (int i = 0; i < n; ++i) {
      auto ses = store->CreateSession(
          ctx, {.ProjectID = p->ID, .Title = "Fix the cart total rounding #" + std::to_string(i)});
      if (!ses) std::abort();
      if (!store->CreateCard(ctx, {.ProjectID = p->ID, .SessionID = ses->ID, .Title = "card",
                                   .Body = "Round the cart total instead of truncating it."})) {
        std::abort();
      }
      if (i % 10 == 0 && !store->CreateHITL(ctx, {.SessionID = ses->ID, .ProjectID = p->ID,
                                                  .Title = "Run `make test`?"})) {
        std::abort();
      }
    }
    params = R"({"project_id":")" + p->ID + R"("})";
  }
  ~Node() {
    engine->Close();
    (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void Run(benchmark::State& state, const char* method, const std::string& extra = "") {
  Node node(static_cast<int>(state.range(0)));
  if (!extra.empty()) node.params.insert(node.params.size() - 1, extra);
  const auto ctx = orv::base::Context::Background();
  const auto caller = orv::auth::LocalCaller();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = rt::HandleSessionMethod(ctx, node.deps, caller, method, node.params);
    if (!out) std::abort();
    auto text = orv::orvproto::Encode(*out);
    if (!text) std::abort();
    bytes = text->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_InboxSync(benchmark::State& state) { Run(state, "inbox.sync"); }
void BM_SessionList(benchmark::State& state) { Run(state, "session.list"); }
void BM_BoardList(benchmark::State& state) { Run(state, "board.list"); }
void BM_HitlList(benchmark::State& state) { Run(state, "hitl.list"); }
void BM_HitlListPending(benchmark::State& state) {
  Run(state, "hitl.list", R"(,"status":"pending")");
}

BENCHMARK(BM_InboxSync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HitlList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HitlListPending)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
