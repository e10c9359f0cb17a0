#include "internal/discover/discover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/process.h"
#include "internal/discover/testutil_test.h"

namespace orv::discover {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteScript;
using testing::WriteText;

// A folder of fake tools found through a PATH of that folder alone.
LookPathFunc LookIn(const std::string& bin) {
  return [bin](const std::string& name) {
    base::Environment env = {"PATH=" + bin};
    return base::LookPath(name, env);
  };
}

std::map<std::string, CLIInfo> ByName(const std::vector<CLIInfo>& list) {
  std::map<std::string, CLIInfo> m;
  for (const auto& c : list) m[c.Name] = c;
  return m;
}

TEST(DiscoverCLIs, RealProbesOfFakeTools) {
  TempDir home;
  TempDir bin;
  const std::string long_line(300, 'v');
  WriteScript(bin / "claude", "echo '1.0.33 (Claude Code)'");
  WriteScript(bin / "codex", "printf '\\n   \\n" + long_line + "\\nsecond\\n'");
  // Hangs past the limit with a child holding the output pipe.
  WriteScript(bin / "gemini", "sleep 30 & sleep 30");
  // Only the second executable name of cursor exists.
  WriteScript(bin / "cursor", "echo cursor 2.1");
  // A secret in the version text.
  WriteScript(bin / "opencode",
              "echo 'opencode 0.9 token=sk-abcdefghijklmnopqrstuvwxyz012345 mail dev@example.com'");
  // aider missing. copilot prints its version on stderr and fails.
  WriteScript(bin / "copilot", "echo 'copilot 0.0.1' >&2; exit 3");
  // gh floods both streams before its version would come: not blocked.
  WriteScript(bin / "gh",
              "i=0; while [ $i -lt 100 ]; do printf '%099d\\n' 0; printf '%099d\\n' 1 >&2; "
              "i=$((i+1)); done");
  // Configuration folders: a folder, a file, a link to a folder, a dangling link.
  std::filesystem::create_directories(home / ".claude");
  std::filesystem::create_directories(home / ".config/gh");
  WriteText(home / ".aider.conf.yml", "model: x\n");
  std::filesystem::create_directories(home / "elsewhere");
  std::filesystem::create_symlink(home / "elsewhere", home / ".copilot");
  std::filesystem::create_symlink(home / "missing", home / ".cursor");

  CLIOptions opts;
  opts.HomeDir = "  " + home.path() + " ";
  opts.Timeout = 1000ms;
  opts.LookPath = LookIn(bin.path());
  auto start = std::chrono::steady_clock::now();
  auto list = DiscoverCLIs(base::Context::Background(), opts);
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(list.size(), 8u);
  const std::vector<std::string> order = {"claude", "codex",  "gemini",  "cursor",
                                          "opencode", "aider", "copilot", "gh"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(list[i].Name, order[i]);

  auto m = ByName(list);
  EXPECT_EQ(m["claude"].Version, "1.0.33 (Claude Code)");
  EXPECT_EQ(m["codex"].Version, std::string(128, 'v'));
  EXPECT_TRUE(m["gemini"].Installed);
  EXPECT_EQ(m["gemini"].Version, "");
  EXPECT_TRUE(m["cursor"].Installed);
  EXPECT_EQ(m["cursor"].Version, "cursor 2.1");
  EXPECT_EQ(m["opencode"].Version, "opencode 0.9 token=[orv:openai:1] mail [orv:email:2]");
  EXPECT_FALSE(m["aider"].Installed);
  EXPECT_EQ(m["aider"].Version, "");
  EXPECT_EQ(m["copilot"].Version, "copilot 0.0.1");
  EXPECT_EQ(m["gh"].Version, std::string(99, '0'));

  std::map<std::string, bool> config = {
      {"claude", true},    {"codex", false}, {"gemini", false},  {"cursor", false},
      {"opencode", false}, {"aider", true},  {"copilot", true}, {"gh", true}};
  for (const auto& [name, want] : config) EXPECT_EQ(m[name].ConfigDirExists, want) << name;
  EXPECT_EQ(m["claude"].Provider, "claude-code");
  EXPECT_EQ(m["cursor"].Provider, "cursor-cli");

  // The hanging probe was stopped at its limit; the others did not wait for it.
  EXPECT_LT(took, 6s);

  EXPECT_EQ(CLIListJson({m["gemini"], m["claude"]}, base::JsonMode::kPlain),
            R"js([{"name":"gemini","provider":"gemini-cli","installed":true,"config_dir_exists":false},)js"
            R"js({"name":"claude","provider":"claude-code","installed":true,"version":"1.0.33 (Claude Code)","config_dir_exists":true}])js");
}

TEST(DiscoverCLIs, HangingProbesRunSideBySide) {
  TempDir bin;
  for (const char* name : {"claude", "codex", "gemini", "cursor-agent", "opencode", "aider"}) {
    WriteScript(bin / name, "exec sleep 30");
  }
  CLIOptions opts;
  opts.HomeDir = bin.path();
  opts.Timeout = 1500ms;
  opts.LookPath = LookIn(bin.path());
  auto start = std::chrono::steady_clock::now();
  auto list = DiscoverCLIs(base::Context::Background(), opts);
  auto took = std::chrono::steady_clock::now() - start;
  // Six probes of 1.5 s one after another would take 9 s.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 6s);
  for (const auto& c : list) EXPECT_EQ(c.Version, "") << c.Name;
}

TEST(DiscoverCLIs, ProbeLimitsAndProgramChoice) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds want;
  };
  const std::vector<Case> cases = {{0ms, 8500ms}, {-5ms, 8500ms}, {300ms, 300ms},
                                   {1min, 8500ms}, {5000ms, 5000ms}};
  for (const auto& c : cases) {
    std::mutex mu;
    std::map<std::string, std::chrono::milliseconds> limits;
    std::map<std::string, std::vector<std::string>> argvs;
    CLIOptions opts;
    opts.HomeDir = "/nonexistent-home";
    opts.Timeout = c.timeout;
    // Both cursor names exist: cursor-agent is probed.
    opts.LookPath = [](const std::string& name) -> base::Result<std::string> {
      if (name == "claude" || name == "cursor-agent" || name == "cursor" ||
          name == "github-copilot-cli") {
        return "/fake/" + name;
      }
      if (name == "codex") return std::string();  // an empty path counts as not found
      return base::Fail(base::kNotFoundOnPath);
    };
    opts.RunVersion = [&](const base::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) -> base::Result<std::string> {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *ctx.Deadline() - std::chrono::steady_clock::now());
      std::lock_guard lock(mu);
      limits[program] = left;
      argvs[program] = args;
      if (program == "/fake/claude") return base::FailText("exit status 1");
      return "\n" + program + "\n";
    };
    auto m = ByName(DiscoverCLIs(base::Context::Background(), opts));
    EXPECT_EQ(limits.size(), 3u);
    for (const auto& [prog, left] : limits) {
      EXPECT_LE(left, c.want) << prog;
      EXPECT_GT(left, c.want - 1000ms) << prog;
      EXPECT_EQ(argvs[prog], std::vector<std::string>{"--version"});
    }
    EXPECT_TRUE(limits.contains("/fake/cursor-agent"));
    EXPECT_FALSE(limits.contains("/fake/cursor"));
    EXPECT_EQ(m["cursor"].Version, "/fake/cursor-agent");
    EXPECT_EQ(m["copilot"].Version, "/fake/github-copilot-cli");
    EXPECT_TRUE(m["claude"].Installed);
    EXPECT_EQ(m["claude"].Version, "");  // failed probe
    EXPECT_FALSE(m["codex"].Installed);
    for (const auto& [name, info] : m) EXPECT_FALSE(info.ConfigDirExists) << name;
  }
}

// On a busy machine a tool's --version can take over 5 s: every core is kept
// busy while three tools each take 5.5 s, and all three versions come back
// within one probe's time.
TEST(DiscoverCLIs, SlowProbesUnderLoadStillReportVersions) {
  TempDir bin;
  for (const char* name : {"gemini", "copilot", "opencode"}) {
    WriteScript(bin / name, std::string("sleep 5.5; echo '") + name + " 1.2.3'");
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    load.emplace_back([&stop] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  CLIOptions opts;
  opts.HomeDir = bin.path();
  opts.LookPath = LookIn(bin.path());
  const auto start = std::chrono::steady_clock::now();
  auto m = ByName(DiscoverCLIs(base::Context::Background(), opts));
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(m["gemini"].Version, "gemini 1.2.3");
  EXPECT_EQ(m["copilot"].Version, "copilot 1.2.3");
  EXPECT_EQ(m["opencode"].Version, "opencode 1.2.3");
  EXPECT_LT(took, kDiscoveryBound + 1s);
}

// A probe that gives nothing keeps the version last seen for the same
// program file; a changed file is probed afresh and has none until it answers.
TEST(DiscoverCLIs, KnownVersionSurvivesASlowProbe) {
  TempDir bin;
  WriteScript(bin / "gemini", "echo 'gemini 0.72.0'");
  std::atomic<bool> answer{true};
  CLIOptions opts;
  opts.HomeDir = bin.path();
  opts.LookPath = LookIn(bin.path());
  opts.RunVersion = [&](const base::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args) -> base::Result<std::string> {
    if (answer) return DefaultRunVersion(ctx, program, args);
    return base::Fail(base::kTimedOut);
  };
  EXPECT_EQ(ByName(DiscoverCLIs(base::Context::Background(), opts))["gemini"].Version, "gemini 0.72.0");
  answer = false;
  EXPECT_EQ(ByName(DiscoverCLIs(base::Context::Background(), opts))["gemini"].Version, "gemini 0.72.0");
  // An update replaces the file: its old version is no longer claimed.
  WriteScript(bin / "gemini", "echo 'gemini 0.73.0' # updated, a longer file");
  EXPECT_EQ(ByName(DiscoverCLIs(base::Context::Background(), opts))["gemini"].Version, "");
  answer = true;
  EXPECT_EQ(ByName(DiscoverCLIs(base::Context::Background(), opts))["gemini"].Version, "gemini 0.73.0");
}

TEST(DiscoverCLIs, UnknownHomeStillLooksUpExecutables) {
  TempDir bin;
  WriteScript(bin / "gh", "echo 'gh version 2.40.0 (2024-01-01)'");
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv path("PATH", bin.path());
  auto list = DiscoverCLIs(base::Context::Background(), CLIOptions{});
  ASSERT_EQ(list.size(), 8u);
  for (const auto& c : list) {
    EXPECT_FALSE(c.ConfigDirExists) << c.Name;
    EXPECT_EQ(c.Installed, c.Name == "gh") << c.Name;
  }
  EXPECT_EQ(list.back().Version, "gh version 2.40.0 (2024-01-01)");
}

TEST(DiscoverCLIs, CancelledScopeGivesNoVersions) {
  TempDir bin;
  WriteScript(bin / "claude", "echo 1.0");
  base::Context ctx;
  ctx.Cancel();
  CLIOptions opts;
  opts.HomeDir = bin.path();
  opts.LookPath = LookIn(bin.path());
  auto list = DiscoverCLIs(ctx, opts);
  EXPECT_TRUE(list[0].Installed);
  EXPECT_EQ(list[0].Version, "");
}

TEST(SanitizeVersion, Lines) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  std::string many_euros;
  for (int i = 0; i < 50; ++i) many_euros += euro;  // 150 bytes
  std::string crossing(110, 'x');
  crossing += " sk-abcdefghijklmnopqrstuvwxyz012345";  // the key crosses byte 128
  const std::vector<Case> cases = {
      {"", ""},
      {" \n\t\r\n  ", ""},
      {"\n\n" + std::string(300, 'a') + "\n", std::string(128, 'a')},
      {"  v1.2.3  \r\nmore", "v1.2.3"},
      {"no newline", "no newline"},
      {many_euros, many_euros.substr(0, 126)},  // moved back to a character boundary
      {"v\xff" "1", "v\xef\xbf\xbd" "1"},       // invalid byte as U+FFFD
      {crossing, std::string(110, 'x') + " [orv:openai:1]"},
      // The placeholder would cross byte 128: it goes whole, never in part.
      {std::string(120, 'x') + " dev@example.com", std::string(120, 'x') + " "},
      {"\xe2\x80\x83 v2 \xe2\x80\x83", "v2"},  // Unicode white space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeVersion(c.in), c.want) << c.in;
}

TEST(AnyPathExists, EmptyHomeIsFalse) {
  EXPECT_FALSE(AnyPathExists("", {"."}));
  TempDir d;
  EXPECT_TRUE(AnyPathExists(d.path(), {"nope", "."}));
  EXPECT_FALSE(AnyPathExists(d.path(), {"nope"}));
}

TEST(DefaultRunVersion, CleanEnvironmentOutputAndFailures) {
  TempDir bin;
  ScopedEnv vault("ORV_VAULT_KEY", "vault-secret-value");
  ScopedEnv token("LOCAL_TOKEN", "local-secret-value");
  ScopedEnv keep("ORV_TEST_VISIBLE", "visible");
  WriteScript(bin / "envtool",
              "echo \"v ${ORV_VAULT_KEY:-none} ${LOCAL_TOKEN:-none} $ORV_TEST_VISIBLE $1\"");
  WriteScript(bin / "silentfail", "exit 4");
  WriteScript(bin / "silentok", "exit 0");
  WriteScript(bin / "flood",
              "head -c 10000 /dev/zero | tr '\\0' a; head -c 10000 /dev/zero | tr '\\0' b >&2; echo");
  const auto ctx = base::Context::Background().WithTimeout(10s);

  auto v = DefaultRunVersion(ctx, bin / "envtool", {"--version"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "v none none visible --version\n");

  auto f = DefaultRunVersion(ctx, bin / "silentfail", {"--version"});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "exit status 4");

  auto ok = DefaultRunVersion(ctx, bin / "silentok", {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "");

  auto missing = DefaultRunVersion(ctx, bin / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::kStartFailed)) << missing.error().message();

  auto fl = DefaultRunVersion(ctx, bin / "flood", {});
  ASSERT_TRUE(fl);
  // Standard output first; the rest of both streams was drained.
  EXPECT_EQ(*fl, std::string(kVersionOutputCap, 'a'));

  // A warning on standard error is no version while standard output has one;
  // without one on standard output, standard error's text is used.
  const std::pair<std::string, std::string> order[] = {
      {"echo 'WARNING: proceeding, even though we could not update PATH' >&2; echo 'codex-cli 0.177.0'",
       "codex-cli 0.177.0\n"},
      {"echo '   '; echo 'copilot 1.0.102' >&2", "copilot 1.0.102\n"},
      {"echo 'only stdout 2.0'", "only stdout 2.0\n"},
  };
  for (const auto& [body, want] : order) {
    WriteScript(bin / "twostreams", body);
    auto got = DefaultRunVersion(ctx, bin / "twostreams", {"--version"});
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, want) << body;
  }
}

TEST(DefaultRunVersion, DeadlineWithoutOutputIsAnError) {
  TempDir bin;
  WriteScript(bin / "hang", "sleep 30");
  WriteScript(bin / "printhang", "echo early 1.0; sleep 30");
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto r = DefaultRunVersion(ctx, bin / "hang", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().message();
  // Output printed before the limit still counts.
  auto ctx2 = base::Context::Background().WithTimeout(300ms);
  auto p = DefaultRunVersion(ctx2, bin / "printhang", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "early 1.0\n");
  // So does a part of a line: the probe's discovery keeps it as the version.
  WriteScript(bin / "parthang", "printf '0.72.1'; sleep 30");
  CLIOptions opts;
  opts.HomeDir = bin.path();
  opts.Timeout = 400ms;
  opts.LookPath = [&](const std::string& name) -> base::Result<std::string> {
    if (name == "gemini") return std::string(bin / "parthang");
    return base::Fail(base::kNotFoundOnPath);
  };
  auto list = DiscoverCLIs(base::Context::Background(), opts);
  for (const auto& c : list) {
    if (c.Name == "gemini") {
      EXPECT_EQ(c.Version, "0.72.1");
    }
  }
}

}  // namespace
}  // namespace orv::discover
