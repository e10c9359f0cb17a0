// Workspace figures: listing a large tree, reading and writing a 2 MiB file
// (with the Base64 step of the wire), parsing a large diff, and draining a
// verbose test command.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/codec.h"
#include "internal/workspace/files.h"
#include "internal/workspace/git.h"
#include "internal/workspace/methods.h"
#include "internal/workspace/testrun.h"

namespace fs = std::filesystem;
using namespace orv;

namespace {

std::string MakeTemp() {
  std::string tmpl = (fs::temp_directory_path() / "orv-ws-bench-XXXXXX").string();
  return fs::canonical(::mkdtemp(tmpl.data())).string();
}

// Joins texts (plain appends keep GCC 12's -Wrestrict quiet at -O3).
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// 1,900 files in 100 folders (a listing just under the 2,000 limit), and a
// node_modules-sized tree of 20,000 files that stops at the limit.
void BM_TreeList(benchmark::State& st) {
  const std::string root = MakeTemp();
  const int files = static_cast<int>(st.range(0));
  for (int i = 0; i < files; ++i) Put(fs::path(root) / Cat({"d", std::to_string(i % 100)}) / Cat({"f", std::to_string(i)}), "x");
  for (auto _ : st) {
    auto r = workspace::List(root, ".");
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_TreeList)->Arg(1900)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_FileRead2MiB(benchmark::State& st) {
  const std::string root = MakeTemp();
  Put(fs::path(root) / "big.bin", std::string(workspace::kMaxFileBytes, 'x'));
  for (auto _ : st) {
    auto r = workspace::ReadFile(root, "big.bin");
    auto b = base::Base64Std(*r);
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(st.iterations() * workspace::kMaxFileBytes);
  fs::remove_all(root);
}
BENCHMARK(BM_FileRead2MiB)->Unit(benchmark::kMillisecond);

void BM_FileWrite2MiB(benchmark::State& st) {
  const std::string root = MakeTemp();
  const std::string wire = base::Base64Std(std::string(workspace::kMaxFileBytes, 'y'));
  for (auto _ : st) {
    auto data = base::DecodeBase64Std(wire, workspace::kFileDataBase64);
    auto r = workspace::WriteFile(root, "big.bin", *data);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(st.iterations() * workspace::kMaxFileBytes);
  fs::remove_all(root);
}
BENCHMARK(BM_FileWrite2MiB)->Unit(benchmark::kMillisecond);

// A diff of 10,000 files with one 10-line hunk each (about 5 MB).
void BM_ParseDiff(benchmark::State& st) {
  std::string diff;
  for (int i = 0; i < 10000; ++i) {
    std::string p = Cat({"src/pkg", std::to_string(i % 50), "/file", std::to_string(i), ".go"});
    diff.append(Cat({"diff --git a/", p, " b/", p, "\nindex 1111111..2222222 100644\n--- a/", p, "\n+++ b/", p,
                     "\n@@ -10,6 +10,7 @@ func f() {\n"}));
    for (int k = 0; k < 3; ++k) diff += " \tcontext line that is fairly typical\n";
    diff += "-\told := compute(a, b)\n+\tnew := compute(a, b, c)\n+\tlog(new)\n";
    for (int k = 0; k < 3; ++k) diff += " \tcontext line that is fairly typical\n";
  }
  for (auto _ : st) {
    auto files = workspace::ParseDiff(diff);
    benchmark::DoNotOptimize(files);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(diff.size()));
}
BENCHMARK(BM_ParseDiff)->Unit(benchmark::kMillisecond);

// A test command printing 64 MB: node time per run (the cap keeps 64 KiB).
void BM_TestRunDrain(benchmark::State& st) {
  const std::string root = MakeTemp();
  for (auto _ : st) {
    auto r = workspace::RunTests(base::Context::Background(), root, "",
                                 {"sh", "-c", "head -c 67108864 /dev/zero"}, 60, 0);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(st.iterations() * 67108864LL);
  fs::remove_all(root);
}
BENCHMARK(BM_TestRunDrain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time from the command's exit to the answer while a descendant holds the
// output open (bounded by the 200 ms wait after exit).
void BM_TestRunHeldPipe(benchmark::State& st) {
  const std::string root = MakeTemp();
  for (auto _ : st) {
    auto r = workspace::RunTests(base::Context::Background(), root, "",
                                 {"sh", "-c", "(setsid sleep 3 &) ; exit 0"}, 60, 0);
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_TestRunHeldPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
