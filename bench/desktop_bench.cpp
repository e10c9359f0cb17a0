// Load driver for the desktop shell's node supervisor: time from starting the
// node child to its first answered RPC ("appserver.set_mode" local_only),
// against `orv serve` started alone by a bare process start, read to its
// handshake line and asked the same RPC with the home's token. Both run
// alternately on one warm node home in the same run; the ratio is the
// supervisor's own cost. Runs the orv built beside this program
// (../cmd/orv/orv), or the one named by the first argument.
//
//   desktop_bench [path/to/orv] [runs]
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/core/local_rpc.h"
#include "desktop/core/supervisor.h"
#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orv::desktop::AppServerMode;

std::string DefaultOrv() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "cmd/orv/orv").string();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bare start of `orv serve`: spawn, handshake line, one RPC. -1 on failure.
double ServeAlone(const std::string& orv, const orv::base::Environment& env, const std::string& home) {
  orv::base::ProcessOptions po;
  po.argv = {orv, "serve"};
  po.env = env;
  const auto t0 = Clock::now();
  auto p = orv::base::Process::Start(std::move(po));
  if (!p) return -1;
  std::string line;
  char c;
  while (::read((*p)->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  double ms = -1;
  auto hs = orv::desktop::parse_handshake_line(line);
  auto raw = orv::base::ReadFile(fs::path(home) / "local.token");
  if (hs && raw) {
    auto r = orv::desktop::send_local_rpc(hs->port, orv::base::Base64Std(*raw), "appserver.set_mode",
                                          boost::json::object{{"mode", "local_only"}});
    if (r) ms = Ms(Clock::now() - t0);
  }
  (*p)->Terminate(std::chrono::milliseconds(3000));
  (*p)->Wait();
  return ms;
}

// The supervisor: start with the handshake judged, then the same RPC.
double Supervised(const std::string& orv, const orv::base::Environment& env) {
  orv::desktop::SupervisorOptions o;
  o.env = env;
  orv::desktop::SidecarSupervisor sup(std::move(o));
  const auto t0 = Clock::now();
  auto info = sup.start_with_binary_timeout(orv, std::chrono::milliseconds(5000));
  if (!info) {
    std::fprintf(stderr, "start: %s\n", info.error().message().c_str());
    return -1;
  }
  if (!sup.set_mode(AppServerMode::kLocalOnly)) return -1;
  const double ms = Ms(Clock::now() - t0);
  sup.stop();
  return ms;
}

void Report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%-34s runs %zu  p50 %.1f ms  p90 %.1f ms  min %.1f ms\n", name, v.size(), at(0.5), at(0.9), v.front());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string orv = argc > 1 ? argv[1] : DefaultOrv();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  orv::base::testing::TempDir home("orv-desktop-bench");
  orv::base::Environment env = orv::base::CurrentEnvironment();
  orv::base::SetVar(env, "ORV_HOME", home.path());

  // One untimed start creates the home.
  if (ServeAlone(orv, env, home.path()) < 0) {
    std::fprintf(stderr, "cannot start %s serve\n", orv.c_str());
    return 1;
  }
  std::vector<double> alone, supervised;
  for (int i = 0; i < runs; ++i) {
    const double a = ServeAlone(orv, env, home.path());
    const double s = Supervised(orv, env);
    if (a < 0 || s < 0) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    alone.push_back(a);
    supervised.push_back(s);
  }
  Report("orv serve alone, start to RPC", alone);
  Report("node child, start to first RPC", supervised);
  std::sort(alone.begin(), alone.end());
  std::sort(supervised.begin(), supervised.end());
  std::printf("ratio of p50 (child / alone): %.2f\n", supervised[supervised.size() / 2] / alone[alone.size() / 2]);
  return 0;
}
