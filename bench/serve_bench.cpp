// Load driver for `orv serve`: time from start to the handshake line (cold:
// a fresh node home that serve creates, warm: an existing one) and the idle
// daemon's resident memory and CPU use. Runs the orv built beside this
// program (../cmd/orv/orv), or the one named by the first argument.
//
//   serve_bench [path/to/orv] [runs]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string DefaultOrv() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "cmd/orv/orv").string();
}

// One "<key>:" figure in KiB from /proc/<pid>/status: "VmRSS" is all that
// is resident, "RssAnon" the process's own memory (the rest is mapped files,
// mostly shared library code that other processes share).
long StatusKiB(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

struct Started {
  std::unique_ptr<orv::base::Process> proc;
  double ms = -1;
};

// Starts serve in home and waits for its handshake line (at most 5 s).
Started StartServe(const std::string& orv, const std::string& home) {
  orv::base::ProcessOptions o;
  o.argv = {orv, "serve", "--desktop-sidecar"};
  o.env = orv::base::WithoutVars(orv::base::CurrentEnvironment(),
                                 {"ORV_HOME", "LOCAL_TOKEN", "ORV_VAULT_KEY"});
  orv::base::SetVar(o.env, "ORV_HOME", home);
  orv::base::SetVar(o.env, "LOCAL_TOKEN", orv::base::Base64Std(std::string(32, '\x42')));
  orv::base::SetVar(o.env, "ORV_VAULT_KEY", orv::base::Base64Std(std::string(32, '\x11')));
  Started s;
  const auto t0 = Clock::now();
  auto p = orv::base::Process::Start(std::move(o));
  if (!p) {
    std::fprintf(stderr, "start: %s\n", p.error().message().c_str());
    return s;
  }
  s.proc = std::move(*p);
  std::string line;
  const auto deadline = t0 + std::chrono::seconds(5);
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return s;
    pollfd pfd{s.proc->stdout_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(s.proc->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return s;
    line.append(buf, static_cast<std::size_t>(n));
  }
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return s;
}

void Stop(Started& s) {
  if (!s.proc) return;
  s.proc->Signal(SIGTERM);
  if (!s.proc->WaitFor(std::chrono::seconds(10))) s.proc->Signal(SIGKILL);
  s.proc->Wait();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string orv = argc > 1 && argv[1][0] != 0 ? argv[1] : DefaultOrv();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string tmpl = (fs::temp_directory_path() / "orv-serve-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());

  std::vector<double> cold, warm;
  for (int i = 0; i < runs; ++i) {
    const std::string home = root + "/home" + std::to_string(i);
    Started c = StartServe(orv, home);  // fresh home: identity, config, store created
    if (c.ms >= 0) cold.push_back(c.ms);
    Stop(c);
    Started w = StartServe(orv, home);  // the same home again
    if (w.ms >= 0) warm.push_back(w.ms);
    Stop(w);
  }
  std::printf("serve start to handshake, %d runs\n", runs);
  std::printf("  cold (new home): p50 %.1f ms  p99 %.1f ms  max %.1f ms\n", Percentile(cold, 0.5),
              Percentile(cold, 0.99), Percentile(cold, 1.0));
  std::printf("  warm (existing home): p50 %.1f ms  p99 %.1f ms  max %.1f ms\n",
              Percentile(warm, 0.5), Percentile(warm, 0.99), Percentile(warm, 1.0));

  // Idle daemon: memory after it settles, CPU over a quiet window.
  Started idle = StartServe(orv, root + "/idle");
  if (idle.ms >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int pid = idle.proc->pid();
    const long ticks0 = CpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long ticks1 = CpuTicks(pid);
    std::printf("idle serve: resident %ld KiB (its own %ld KiB, mapped files %ld KiB), CPU %ld ticks (1/%ld s) "
                "over 5 s\n",
                StatusKiB(pid, "VmRSS"), StatusKiB(pid, "RssAnon"), StatusKiB(pid, "RssFile"), ticks1 - ticks0,
                ::sysconf(_SC_CLK_TCK));
  }
  Stop(idle);
  std::error_code ec;
  fs::remove_all(root, ec);
  return cold.size() == static_cast<std::size_t>(runs) && warm.size() == static_cast<std::size_t>(runs) ? 0 : 1;
}
