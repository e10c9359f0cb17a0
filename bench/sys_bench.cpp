// Costs of the node's system helpers: atomic file writes (with both fsyncs),
// spawning and reaping a child, flag parsing and random ids.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/process.h"
#include "internal/base/random.h"

namespace {

namespace base = orv::base;

// Sets up one temporary folder and then rewrites the same file in it each round: the first write
// creates spend.json, later ones meet an existing file.
void BM_Write0600(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; from here
  // on tmpl holds the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::filesystem::path file = std::filesystem::path(tmpl) / "spend.json";
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!base::Write0600(file, data)) state.SkipWithError("write");
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_Write0600)->Arg(256)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_RunTrue(benchmark::State& state) {
  base::RunOptions o;
  o.process.argv = {"/bin/true"};
  o.process.new_process_group = true;
  for (auto _ : state) {
    auto r = base::Run(o);
    // The result is tested before exit_code is read, since a run that could not be carried out has
    // no exit code to look at.
    if (!r || r->exit_code != 0) state.SkipWithError("run");
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

void BM_FlagParse(benchmark::State& state) {
  // Mixes the accepted spellings: a value as the next word, a value after an equals sign, a bare
  // switch, and a trailing positional word.
  const std::vector<std::string> args = {"--id", "a1", "--provider=claude", "--auto-renew", "--quota",
                                         "tokens:1/2:day", "rest"};
  for (auto _ : state) {
    // The flag set and its targets are rebuilt each round, so registration is part of the figure
    // and no values carry over from the previous parse.
    base::FlagSet fs("account add");
    std::string id, provider;
    bool renew = false;
    std::vector<std::string> quota;
    fs.String("id", &id);
    fs.String("provider", &provider);
    fs.Bool("auto-renew", &renew);
    fs.List("quota", &quota);
    benchmark::DoNotOptimize(fs.Parse(args));
  }
}
BENCHMARK(BM_FlagParse);

void BM_RandomId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::RandomId("ses"));
}
BENCHMARK(BM_RandomId);

}  // namespace
