// Discovery figures: listing the native sessions of a home folder with 500
// session files, reading one 2 MiB session, and discovering eight installed
// tools whose version probes are real child processes (quick ones, and ones
// that take 200 ms each).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/process.h"
#include "internal/discover/discover.h"
#include "internal/discover/native.h"

namespace fs = std::filesystem;
using namespace orv;

namespace {

// mkdtemp fills in the X's inside tmpl itself, so it needs a writable string. The result is made
// canonical, so callers get a path free of symlinks.
std::string MakeTemp() {
  std::string tmpl = (fs::temp_directory_path() / "orv-discover-bench-XXXXXX").string();
  return fs::canonical(::mkdtemp(tmpl.data())).string();
}

void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // caller changes its mode or runs it.
  std::ofstream(p, std::ios::binary) << data;
}

// One JSON record per line: even i gives a user turn, odd i an assistant turn. The closing newline
// is an ordinary literal because a raw string would keep the backslash.
std::string Line(int i) {
  const char* type = i % 2 == 0 ? "user" : "assistant";
  return std::string(R"({"type":")") + type +
         R"(","sessionId":"s","timestamp":"2025-06-01T10:00:00.000Z","message":{"content":[{"type":"text","text":"Step )" +
         std::to_string(i) +
         R"(: look at src/app.ts and tell dev@example.com about the failing test in the login flow; )"
         R"(the build log is long and has many words in it so that the line is of a typical size."}]}})" "\n";
}

// A home folder with 500 claude session files of 100 lines (about 25 KiB
// each) in 25 project folders, and one 2 MiB session.
struct Home {
  Home() : path(MakeTemp()) {
    std::string session;
    for (int i = 0; i < 100; ++i) session += Line(i);
    for (int f = 0; f < 500; ++f) {
      // The remainder spreads the files evenly, 20 to a folder: session-27 lands in proj-2.
      Put(fs::path(path) / ".claude/projects" / ("proj-" + std::to_string(f % 25)) /
              ("session-" + std::to_string(f) + ".jsonl"),
          session);
    }
    std::string big;
    // Stops within 4096 bytes of 2 MiB. A line is far shorter than that, so the file ends between
    // 2,093,056 and 2,097,152 bytes.
    for (int i = 0; big.size() + 4096 < 2 * 1024 * 1024; ++i) big += Line(i);
    Put(fs::path(path) / ".codex/sessions/big.jsonl", big);
  }
  ~Home() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// Built on first use and shared by both session benchmarks, which call it before their timed
// loops, so writing the files is not measured. It is removed at program exit.
Home& TheHome() {
  static Home h;
  return h;
}

void BM_DiscoverNativeSessions500Files(benchmark::State& state) {
  discover::NativeOptions o;
  o.HomeDir = TheHome().path;
  for (auto _ : state) {
    auto list = discover::DiscoverNativeSessions(base::Context::Background(), o);
    benchmark::DoNotOptimize(list);
    if (list.size() != 100) state.SkipWithError("expected 100 sessions");
  }
}
BENCHMARK(BM_DiscoverNativeSessions500Files)->Unit(benchmark::kMillisecond);

void BM_ReadNativeSession2MiB(benchmark::State& state) {
  discover::NativeOptions o;
  o.HomeDir = TheHome().path;
  for (auto _ : state) {
    auto d = discover::ReadNativeSession(o, "codex", "big.jsonl");
    if (!d) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * 2 * 1024 * 1024);
}
BENCHMARK(BM_ReadNativeSession2MiB)->Unit(benchmark::kMillisecond);

// Eight fake tools; each probe sleeps delay_ms before printing its version.
void BM_DiscoverCLIs(benchmark::State& state) {
  const std::string bin = MakeTemp();
  // Integer division makes the fraction: 200 / 100 = 2 gives "sleep 0.2". Delays must therefore be
  // multiples of 100 below 1000.
  const std::string body =
      state.range(0) > 0 ? "sleep 0." + std::to_string(state.range(0) / 100) + "\necho 1.0\n"
                         : "echo 1.0\n";
  for (const char* name :
       {"claude", "codex", "gemini", "cursor-agent", "opencode", "aider", "copilot", "gh"}) {
    const std::string p = bin + "/" + name;
    Put(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  discover::CLIOptions o;
  o.HomeDir = bin;
  // The search sees only the temporary folder, so tools really installed on the machine are not
  // picked up.
  o.LookPath = [bin](const std::string& name) {
    return base::LookPath(name, base::Environment{"PATH=" + bin});
  };
  for (auto _ : state) {
    auto list = discover::DiscoverCLIs(base::Context::Background(), o);
    if (list.back().Version != "1.0") state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(list);
  }
  std::error_code ec;
  fs::remove_all(bin, ec);
}
// Real time is reported because the delay is spent in child processes, which this process's CPU
// time would not show.
BENCHMARK(BM_DiscoverCLIs)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
