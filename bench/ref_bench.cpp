// The reference figures other benchmarks compare against, from the same
// stack as the node: a bare Beast WebSocket echo server (2 I/O threads)
// under a closed-loop load of 1, 8 and 64 connections, and a minimal NDJSON
// echo endpoint answering 10,000 ping lines of one POST.
//
// Run: build/release/bench/ref_bench
#include <benchmark/benchmark.h>

#include <string>

#include "bench/refserver.h"

namespace {

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

void BM_WsEcho(benchmark::State& st) {
  auto server = orv::bench::StartWsEcho(2);
  orv::bench::LoadResult r;
  for (auto _ : st) {
    r = orv::bench::WsClosedLoop(server->port(), "/", kPing, static_cast<int>(st.range(0)),
                                 std::chrono::milliseconds(2000));
  }
  st.counters["msgs/s"] = r.per_sec;
  st.counters["p50_us"] = r.p50_us;
  st.counters["p99_us"] = r.p99_us;
  st.counters["errors"] = static_cast<double>(r.errors);
}
BENCHMARK(BM_WsEcho)->ArgName("conns")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_NdjsonEcho(benchmark::State& st) {
  auto server = orv::bench::StartNdjsonEcho(2);
  std::string body;
  for (int i = 0; i < 10000; ++i) body += kPing + "\n";
  uint64_t lines = 0;
  double secs = 0;
  for (auto _ : st) {
    auto r = orv::bench::NdjsonPost(server->port(), "/", body);
    if (!r.ok || r.lines != 10000) st.SkipWithError("short answer");
    lines += r.lines;
    secs += r.seconds;
  }
  st.counters["lines/s"] = secs > 0 ? static_cast<double>(lines) / secs : 0;
}
BENCHMARK(BM_NdjsonEcho)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
