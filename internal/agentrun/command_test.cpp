#include "internal/agentrun/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/agentrun/errors.h"

namespace orv::agentrun {
namespace {

namespace fs = std::filesystem;

// A temporary folder holding fake agent tools that print their arguments,
// each followed by a NUL byte.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-agentrun-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    bin_ = dir_ / "bin";
    fs::create_directory(bin_);
    for (const char* tool : {"claude", "codex", "cursor", "cursor-agent", "gemini", "copilot",
                             "opencode", "aider", "acp"}) {
      Install(tool);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Install(const std::string& name) {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n";
    ::chmod(p.c_str(), 0755);
  }
  base::Environment Search() const { return {"PATH=" + bin_.string()}; }

  fs::path dir_;
  fs::path bin_;
};

SpawnSpec Spec(std::string kind, std::string prompt) {
  SpawnSpec s;
  s.AgentKind = std::move(kind);
  s.Prompt = std::move(prompt);
  s.Workdir = "/tmp";
  s.SessionID = "ses_1";
  s.Env = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
  return s;
}

TEST(AgentKind, Normalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude", "claude"},        {"Claude-Code", "claude"},   {" CLAUDE_CODE\t", "claude"},
      {"codex", "codex"},          {"cursor-cli", "cursor"},    {"Cursor_CLI", "cursor"},
      {"  GEMINI_CLI  ", "gemini"}, {"gemini-cli", "gemini"},   {"copilot", "copilot"},
      {"OpenCode", "opencode"},    {"aider", "aider"},          {"ACP", "acp"},
      {"\u3000claude\u00a0", "claude"},  // Unicode white space is trimmed
      {"", ""},                    {"claude code", ""},          {"cursor-agent", ""},
      {"gpt", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAgentKind(in), want) << in;
}

TEST_F(FakeTools, CommandLineOfEveryTool) {
  const std::string p = "-fix \"it\"\n$(rm -rf ~) `x` 'y' *";
  struct Case {
    std::string kind;
    std::string program;
    std::vector<std::string> args;
    bool stdin_closed = false;  // tools that read their input to its end first
  };
  const std::vector<Case> cases = {
      {"claude", "claude", {"-p", "--output-format", "stream-json", "--verbose", "--", p}},
      {"codex", "codex", {"exec", "--json", "--", p}, true},
      {"cursor", "cursor-agent", {"-p", "--output-format", "stream-json", "--", p}},
      {" GEMINI_CLI ", "gemini", {"--output-format", "stream-json", "--prompt=" + p}},
      {"copilot", "copilot", {"--prompt=" + p}},
      {"opencode", "opencode", {"run", "--format", "json", "--", p}, true},
      {"aider", "aider", {"--yes-always", "--no-auto-commits", "--message=" + p}},
      {"acp", "acp", {"--prompt=" + p}},
  };
  const base::Context scope = base::Context::Background().WithCancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto cmd = BuildCommand(scope, Spec(c.kind, p), Search());
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(cmd->name, c.program);
    EXPECT_EQ(cmd->path, (bin_ / c.program).string());
    EXPECT_EQ(cmd->args, c.args);
    EXPECT_EQ(cmd->stdin_closed, c.stdin_closed);
    EXPECT_EQ(cmd->dir, "/tmp");
    EXPECT_EQ(cmd->env, Spec(c.kind, p).Env);
    EXPECT_TRUE(cmd->scope.has_value());
    EXPECT_FALSE(cmd->start_error.has_value());
    EXPECT_FALSE(cmd->wait_delay.has_value());
  }
  // Without a scope the command stays unbound.
  auto unbound = BuildCommand(std::nullopt, Spec("claude", p), Search());
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(unbound->scope.has_value());
}

TEST_F(FakeTools, EmptyPromptGivesEmptyArgumentOrBareOption) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude", ""},   {"codex", ""},           {"cursor", ""},    {"copilot", "--prompt="},
      {"opencode", ""}, {"gemini", "--prompt="}, {"aider", "--message="}, {"acp", "--prompt="},
  };
  for (const auto& [kind, last] : cases) {
    auto cmd = BuildCommand(std::nullopt, Spec(kind, ""), Search());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->args.back(), last) << kind;
  }
}

TEST_F(FakeTools, PromptReachesTheToolByteForByte) {
  // Every kind, run for real: the tool sees exactly the argument list built.
  const std::string p = "-x \"q\" 'a b'\n\ttab $HOME `id` ; | & > < \\ \xc3\xa9 \xff end";
  for (const char* kind : {"claude", "codex", "cursor", "gemini", "copilot", "opencode", "aider",
                           "acp"}) {
    SCOPED_TRACE(kind);
    auto cmd = BuildCommand(std::nullopt, Spec(kind, p), Search());
    ASSERT_TRUE(cmd);
    base::RunOptions ro;
    ro.process.argv = cmd->Argv();
    ro.process.env = cmd->env;
    ro.process.dir = cmd->dir;
    ro.timeout = std::chrono::seconds(20);
    auto res = base::Run(std::move(ro));
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_EQ(res->exit_code, 0) << res->err;
    std::string want;
    for (const auto& a : cmd->args) want += a + '\0';
    EXPECT_EQ(res->out, want);
  }
}

TEST_F(FakeTools, CursorFallsBackToCursor) {
  fs::remove(bin_ / "cursor-agent");
  auto cmd = BuildCommand(std::nullopt, Spec("cursor_cli", "go"), Search());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->name, "cursor");
  EXPECT_EQ(cmd->path, (bin_ / "cursor").string());
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--", "go"}));
}

TEST_F(FakeTools, MissingProgramIsCarriedNotFailed) {
  // Only absolute PATH entries count: a tool planted in the working folder
  // (reached through "." or an empty entry) is not found, and neither is one
  // on the PATH of the tool's own environment.
  const fs::path cwd = dir_ / "project";
  fs::create_directory(cwd);
  std::ofstream(cwd / "claude") << "#!/bin/sh\necho planted\n";
  ::chmod((cwd / "claude").c_str(), 0755);
  const fs::path old = fs::current_path();
  fs::current_path(cwd);
  SpawnSpec spec = Spec("claude", "hi");
  spec.Env = {"PATH=" + bin_.string()};
  auto cmd = BuildCommand(std::nullopt, spec, {"PATH=.::project:" + (dir_ / "none").string()});
  fs::current_path(old);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_TRUE(cmd->path.empty());
  ASSERT_TRUE(cmd->start_error.has_value());
  EXPECT_TRUE(base::Is(*cmd->start_error, base::kNotFoundOnPath));
  EXPECT_NE(cmd->start_error->message().find("\"claude\""), std::string::npos)
      << cmd->start_error->message();
  EXPECT_EQ(cmd->Argv().front(), "claude");
}

TEST(CommandFactory, Refusals) {
  auto nul = DefaultCommandFactory(std::nullopt, Spec("claude", std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(base::IsExactly(nul.error(), kPromptContainsNUL));
  EXPECT_EQ(nul.error().message(), "agentrun: prompt contains NUL byte");

  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"Foo", R"(agentrun: unsupported agent kind: "Foo")"},
      {"", R"(agentrun: unsupported agent kind: "")"},
      {"a\"b\\c\n\x01", R"(agentrun: unsupported agent kind: "a\"b\\c\n\x01")"},
      {"\u00a0x\u00e9\xff", R"(agentrun: unsupported agent kind: "\u00a0xé\xff")"},
  };
  for (const auto& [kind, want] : kinds) {
    auto r = DefaultCommandFactory(std::nullopt, Spec(kind, "hi"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kUnsupportedAgentKind));
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace orv::agentrun
