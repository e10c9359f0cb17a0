// Terminal output throughput against a plain pipe, in the same run: `cat` of
// a 100 MB file once through a terminal session (pseudo-terminal -> reader
// thread -> replay ring -> a client polling with its own cursor) and once
// through a pipe read directly. Counters: MB/s of each path, their ratio, the
// bytes the client received and the ring's trim count (a client slower than
// the command loses the oldest output, as a web view would).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/testing.h"
#include "internal/pty/session.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileSize = 100u << 20;

const std::string& DataFile(const orv::base::testing::TempDir& dir) {
  static std::string path;
  if (path.empty()) {
    path = dir / "data";
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'x');  // no line feeds: the terminal passes bytes unchanged
    for (std::size_t i = 0; i < kFileSize / block.size(); ++i) out << block;
  }
  return path;
}

double PipeSeconds(const std::string& file) {
  orv::base::ProcessOptions o;
  o.argv = {"cat", file};
  o.env = orv::base::CurrentEnvironment();
  auto p = orv::base::Process::Start(o);
  if (!p) return -1;
  const auto t0 = Clock::now();
  std::string buf(65536, '\0');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read((*p)->stdout_fd(), buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  (*p)->Wait();
  return total == kFileSize ? s : -1;
}

void BM_TerminalVsPipe(benchmark::State& state) {
  static orv::base::testing::TempDir dir("orv-pty-bench");
  const std::string& file = DataFile(dir);
  double term_s = 0, pipe_s = 0;
  std::size_t received = 0;
  uint64_t dropped = 0;
  for (auto _ : state) {
    auto s = orv::pty::Session::Open(dir.path(), "", {"cat", file}, 200, 50, false);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    const auto t0 = Clock::now();
    received = 0;
    // Poll like a client: take what is new, briefly pause when nothing is.
    for (;;) {
      std::string got = (*s)->ReadCursor("client");
      received += got.size();
      if (got.empty()) {
        if ((*s)->Done() && (*s)->ReadCursor("client").empty()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    term_s = std::chrono::duration<double>(Clock::now() - t0).count();
    dropped = (*s)->Dropped();
    (*s)->Close();
    pipe_s = PipeSeconds(file);
  }
  const double mb = static_cast<double>(kFileSize) / 1e6;
  state.counters["terminal_MBps"] = mb / term_s;
  state.counters["pipe_MBps"] = mb / pipe_s;
  state.counters["ratio"] = pipe_s / term_s;
  state.counters["received_MB"] = static_cast<double>(received) / 1e6;
  state.counters["ring_trims"] = static_cast<double>(dropped);
}
BENCHMARK(BM_TerminalVsPipe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
