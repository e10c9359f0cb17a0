// Computer use through the shell's commands against the bare tools run alone,
// on fake tools that cost what a process start and a file copy cost (so the
// figures are the shell's own overhead, not the screen's or the
// accessibility interface's):
//   Frame: capture_screen_frame of a 4 MiB frame, up to the reply text the
//     bridge hands the page ({"ok":true,"result":…}), against the bare
//     capture tool writing the same file, read back.
//   ApproveToInput: register_computer_use_approval plus
//     execute_computer_action (a fresh probe, then the input tool) against
//     the same two tool runs started bare.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/core/commands.h"
#include "desktop/core/desktop_state.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"

namespace {

using namespace orv;

struct Tools {
  Tools() {
    std::ofstream(dir / "frame.jpg", std::ios::binary) << std::string(4194304, '\x5a');
    Write("screencapture", "#!/bin/sh\ncat '" + dir / "frame.jpg" + "' > \"$4\"\n");
    Write("osascript",
          "#!/bin/sh\n"
          "if [ \"$5\" = \"--\" ]; then exit 0; fi\n"
          "echo '{\"focused_app\":\"Editor\",\"bundle_id\":\"com.example.app\",\"window_title\":\"Main\","
          "\"nodes\":[],\"window_frame\":[0,0,800,600]}'\n");
    ::setenv("TMPDIR", frames.path().c_str(), 1);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    ::chmod((dir / name).c_str(), 0755);
  }
  base::testing::TempDir dir{"orv-cu-bench"};
  base::testing::TempDir frames{"orv-cu-bench-frames"};
};

Tools& SharedTools() {
  static Tools t;
  return t;
}

std::unique_ptr<desktop::DesktopState> State() {
  desktop::SupervisorOptions o;
  o.resolve_binary = [] { return std::nullopt; };
  auto st = std::make_unique<desktop::DesktopState>(std::move(o));
  st->computer_use_tools = desktop::ComputerUseTools::Macos();
  st->computer_use_tools.screencapture = SharedTools().dir / "screencapture";
  st->computer_use_tools.osascript = SharedTools().dir / "osascript";
  st->permission_probe = {[] { return true; }, [] { return true; }};
  return st;
}

void RunBare(const std::vector<std::string>& argv) {
  base::RunOptions o;
  o.process.argv = argv;
  o.process.env = base::ChildEnvironment();
  auto r = base::Run(std::move(o));
  if (!r || r->exit_code != 0) std::abort();
}

void BM_FrameBareTool(benchmark::State& s) {
  const std::string out = SharedTools().frames / "bare.jpg";
  for (auto _ : s) {
    RunBare({SharedTools().dir / "screencapture", "-x", "-t", "jpg", out});
    // Read back as plainly as a file can be: one buffer of its size.
    std::FILE* f = std::fopen(out.c_str(), "rb");
    if (f == nullptr) std::abort();
    std::string bytes(4194304, '\0');
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
    benchmark::DoNotOptimize(bytes);
    ::unlink(out.c_str());
  }
}
BENCHMARK(BM_FrameBareTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameThroughCommand(benchmark::State& s) {
  auto st = State();
  for (auto _ : s) {
    auto reply = desktop::command_reply_text(desktop::run_command(*st, "main", "capture_screen_frame", ""));
    if (reply.size() < 5000000) std::abort();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_FrameThroughCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApproveToInputBareTools(benchmark::State& s) {
  const std::string osa = SharedTools().dir / "osascript";
  for (auto _ : s) {
    RunBare({osa, "-l", "JavaScript", "-e", "probe"});
    RunBare({osa, "-l", "JavaScript", "-e", "click", "--", "10", "20", "left"});
  }
}
BENCHMARK(BM_ApproveToInputBareTools)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApproveToInputThroughCommands(benchmark::State& s) {
  auto st = State();
  const std::string action = R"({"kind":"click","x":10,"y":20,"button":"left"})";
  for (auto _ : s) {
    auto approval = desktop::run_command(
        *st, "main", "register_computer_use_approval",
        R"({"request":{"action":)" + action +
            R"(,"window_title":"Main","bundle_id":"com.example.app","target_summary":"OK"}})");
    if (!approval) std::abort();
    const std::string id = approval->substr(approval->find("execpol_"), 40);
    auto done = desktop::run_command(*st, "main", "execute_computer_action",
                                     R"({"request":{"approval_id":")" + id +
                                         R"(","window_title":"Main","bundle_id":"com.example.app","action":)" +
                                         action + "}}");
    if (!done || done->find("\"executed\":true") == std::string::npos) std::abort();
  }
}
BENCHMARK(BM_ApproveToInputThroughCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
