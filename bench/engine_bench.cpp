// The agent engine's event path end to end: a fake tool (cat of a FIFO the
// benchmark writes) prints small text deltas; each line is parsed, scrubbed,
// appended to a real SQLite node store and published to hub subscribers.
//
// BM_EngineDeltas: 10,000 deltas written in one burst; events per second from
// the first write to the run's end, with 0, 1 and 10 subscribers draining on
// their own threads (a subscriber that falls behind loses events; the
// counter "received" shows how many the first one got).
// BM_EngineLatency: one delta at a time, waiting until the subscriber has it;
// the time from the write to the subscriber (p50, p99).
// Both run with the node store (store:1) and without it (store:0, the
// engine's own path: parse, scrub, publish).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentrun/engine.h"
#include "internal/nodestore/nodestore.h"

namespace {

namespace fs = std::filesystem;
using orv::agentrun::DispatchRequest;
using Clock = std::chrono::steady_clock;

struct Rig {
  fs::path root;
  std::unique_ptr<orv::nodestore::Store> store;
  std::unique_ptr<orv::agentrun::Engine> engine;
  std::string project;
  fs::path fifo;

  explicit Rig(bool with_store = true) {
    std::string tmpl = (fs::temp_directory_path() / "orv-engine-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(root / "work");
    fs::create_directories(root / "bin");
    store = std::move(*orv::nodestore::Store::Open((root / "home").string()));
    project = store->AddProject(orv::base::Context::Background(), "p", (root / "work").string(), "main")->ID;
    fifo = root / "feed";
    ::mkfifo(fifo.c_str(), 0600);
    const fs::path tool = root / "bin" / "acp";
    std::ofstream(tool) << "#!/bin/sh\nexec cat '" << fifo.string() << "'\n";
    ::chmod(tool.c_str(), 0755);
    engine = orv::agentrun::NewEngine(with_store ? store.get() : nullptr, nullptr);
    const orv::base::Environment search{"PATH=" + (root / "bin").string()};
    engine->SetCommandFactory([search](const std::optional<orv::base::Context>& scope,
                                       const orv::agentrun::SpawnSpec& spec) {
      return orv::agentrun::BuildCommand(scope, spec, search);
    });
  }
  ~Rig() {
    engine.reset();
    (void)store->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Session() {
    orv::nodestore::CreateSessionParams p;
    p.ProjectID = project;
    p.AgentKind = "acp";
    return store->CreateSession(orv::base::Context::Background(), p)->ID;
  }
  DispatchRequest Req(const std::string& sid) {
    DispatchRequest r;
    r.SessionID = sid;
    r.Prompt = "bench";
    r.AgentKind = "acp";
    r.Workdir = (root / "work").string();
    r.ProjectID = project;
    return r;
  }
};

// CPU time of the whole process (every thread), in seconds.
double ProcessCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
}

std::string Delta(int i) {
  return "{\"type\":\"text_delta\",\"text\":\"token " + std::to_string(i) + " of the answer\"}\n";
}

void BM_EngineDeltas(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const bool with_store = state.range(1) != 0;
  constexpr int kEvents = 10000;
  Rig rig(with_store);
  double cpu = 0;
  std::string burst;
  for (int i = 0; i < kEvents; ++i) burst += Delta(i);
  double total_s = 0;
  int64_t received = 0;
  for (auto _ : state) {
    const std::string sid = rig.Session();
    std::vector<orv::agentrun::Subscription> ss;
    std::vector<std::thread> readers;
    std::atomic<int64_t> got0{0};
    for (int i = 0; i < subs; ++i) ss.push_back(rig.engine->Hub()->Subscribe(sid));
    for (int i = 0; i < subs; ++i) {
      readers.emplace_back([&, i] {
        while (auto ev = ss[i].events->Pop()) {
          if (i == 0) got0.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    auto done = rig.engine->Start(rig.Req(sid));
    int fd = ::open(rig.fifo.c_str(), O_WRONLY);
    const auto t0 = Clock::now();
    const double c0 = ProcessCpu();
    WriteAll(fd, burst);
    ::close(fd);
    (*done)->Wait();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += ProcessCpu() - c0;
    state.SetIterationTime(s);
    total_s += s;
    for (auto& sub : ss) sub.cancel();
    for (auto& t : readers) t.join();
    received += got0.load();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()) / total_s);
  state.counters["cpu_us_per_event"] =
      benchmark::Counter(cpu * 1e6 / (static_cast<double>(kEvents) * static_cast<double>(state.iterations())));
  if (subs > 0) {
    state.counters["received"] =
        benchmark::Counter(static_cast<double>(received) / static_cast<double>(state.iterations()));
  }
}
BENCHMARK(BM_EngineDeltas)
    ->ArgNames({"subs", "store"})
    ->Args({0, 1})->Args({1, 1})->Args({10, 1})
    ->Args({0, 0})->Args({1, 0})->Args({10, 0})
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EngineLatency(benchmark::State& state) {
  constexpr int kEvents = 2000;
  Rig rig(state.range(0) != 0);
  std::vector<double> lat;
  for (auto _ : state) {
    const std::string sid = rig.Session();
    auto sub = rig.engine->Hub()->Subscribe(sid);
    auto done = rig.engine->Start(rig.Req(sid));
    int fd = ::open(rig.fifo.c_str(), O_WRONLY);
    for (int i = 0; i < kEvents; ++i) {
      const std::string line = Delta(i);
      const auto t0 = Clock::now();
      WriteAll(fd, line);
      auto ev = sub.events->Pop();
      if (!ev) std::abort();
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    (*done)->Wait();
    sub.cancel();
  }
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[lat.size() * 99 / 100];
}
BENCHMARK(BM_EngineLatency)->ArgName("store")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// A run of a tool that exits at once: spawn, exit, final event and status.
void BM_EngineSpawnToDone(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  const fs::path tool = rig.root / "bin" / "codex";
  std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
  ::chmod(tool.c_str(), 0755);
  for (auto _ : state) {
    state.PauseTiming();
    DispatchRequest r = rig.Req(rig.Session());
    state.ResumeTiming();
    r.AgentKind = "codex";
    auto done = rig.engine->Start(r);
    (*done)->Wait();
  }
}
BENCHMARK(BM_EngineSpawnToDone)->ArgName("store")->Arg(1)->Arg(0)->Iterations(50)->Unit(benchmark::kMillisecond);

// CancelAll over 16 runs: half ignore SIGTERM and leave a grandchild that
// ignores it too, half leave a descendant holding the pipes.
void BM_EngineCancelAll16(benchmark::State& state) {
  Rig rig;
  const fs::path stubborn = rig.root / "bin" / "claude";
  std::ofstream(stubborn) << "#!/bin/sh\ntrap '' TERM\n(trap '' TERM; while :; do sleep 1; done) &\n"
                             "echo started\nwhile :; do sleep 1; done\n";
  ::chmod(stubborn.c_str(), 0755);
  const fs::path holder = rig.root / "bin" / "gemini";
  std::ofstream(holder) << "#!/bin/sh\nsleep 30 &\necho started\nwhile :; do sleep 1; done\n";
  ::chmod(holder.c_str(), 0755);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> sids;
    for (int i = 0; i < 16; ++i) {
      DispatchRequest r = rig.Req(rig.Session());
      r.AgentKind = i % 2 == 0 ? "claude" : "gemini";
      auto sub = rig.engine->Hub()->Subscribe(r.SessionID);
      (void)rig.engine->Start(r);
      (void)sub.events->Pop();  // the tool is up
      sub.cancel();
    }
    state.ResumeTiming();
    if (rig.engine->CancelAll() != 16) std::abort();
  }
}
BENCHMARK(BM_EngineCancelAll16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
