#include "internal/workspace/testrun.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/workspace/child.h"
#include "internal/workspace/confined.h"
#include "internal/workspace/git.h"
#include "internal/workspace/testutil.h"

namespace orv::workspace {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
namespace fs = std::filesystem;

std::string Json(const TestResult& r) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, r);
  return w.str();
}

TEST(TestRuns, DefaultCommandTable) {
  struct {
    std::vector<const char*> files;
    std::vector<std::string> want;
  } cases[] = {
      {{"go.mod", "package.json"}, {"go", "test", "./..."}},
      {{"package.json", "pytest.ini"}, {"npm", "test"}},
      {{"pyproject.toml"}, {"pytest"}},
      {{"pytest.ini"}, {"pytest"}},
      {{"Makefile"}, {}},
  };
  for (auto& c : cases) {
    TempDir t;
    for (const char* f : c.files) WriteText(t / f, "");
    EXPECT_EQ(DetectDefaultTestArgv(t.path()), c.want) << c.files[0];
  }
  TempDir empty;
  auto r = RunTests(base::Context::Background(), empty.path(), "", {}, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "workspace: invalid argument: test argv required");
  for (auto argv : {std::vector<std::string>{"sh", ""}, std::vector<std::string>{std::string("a\0b", 3)}}) {
    auto bad = RunTests(base::Context::Background(), empty.path(), "", argv, 0, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "workspace: invalid argument: invalid test argv");
  }
  EXPECT_TRUE(base::Is(RunTests(base::Context::Background(), empty.path(), "../", {"true"}, 0, 0).error(), kEscapesRoot));
  auto missing = RunTests(base::Context::Background(), empty.path(), "", {"orv-no-such-test-runner"}, 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::kNotFoundOnPath)) << missing.error().message();
}

TEST(TestRuns, PassAndFail) {
  TempDir t;
  fs::create_directories(t / "sub");
  auto pass = RunTests(base::Context::Background(), t.path(), "sub", {"sh", "-c", "pwd; echo ok"}, 0, 0);
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_TRUE(pass->passed);
  EXPECT_EQ(pass->exit_code, 0);
  EXPECT_EQ(pass->workdir, t / "sub");
  EXPECT_EQ(pass->output, t / "sub" + "\nok\n");
  EXPECT_EQ(Json(*pass).find("failed_excerpt"), std::string::npos);

  auto fail = RunTests(base::Context::Background(), t.path(), "", {"sh", "-c", "echo one; echo 'FAIL: x' >&2; echo two; exit 3"}, 0, 0);
  ASSERT_TRUE(fail);
  EXPECT_FALSE(fail->passed);
  EXPECT_FALSE(fail->timed_out);
  EXPECT_EQ(fail->exit_code, 3);
  EXPECT_EQ(fail->output, "one\nFAIL: x\ntwo\n");
  EXPECT_EQ(fail->failed_excerpt, "FAIL: x\ntwo");

  auto signalled = RunTests(base::Context::Background(), t.path(), "", {"sh", "-c", "kill -SEGV $$"}, 0, 0);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->exit_code, -1);
  EXPECT_FALSE(signalled->passed);
}

TEST(TestRuns, OutputCapKeepsWholeCharacters) {
  TempDir t;
  auto r = RunTests(base::Context::Background(), t.path(), "", {"sh", "-c", "printf '0123456789abcdef'; exit 1"}, 0, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "0123456789");
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->failed_excerpt, "0123456789");
  // "é" is two bytes: a cap of 4 after "abc" would split it.
  auto u = RunTests(base::Context::Background(), t.path(), "", {"sh", "-c", "printf 'abc\\303\\251z'"}, 0, 4);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->output, "abc");
  // Verbose output is drained whatever the cap: the run ends normally.
  auto big = RunTests(base::Context::Background(), t.path(), "", {"sh", "-c", "head -c 3000000 /dev/zero; echo done >&2"}, 0, 0);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->passed);
  EXPECT_EQ(big->output.size(), static_cast<std::size_t>(kDefaultTestOutputBytes));
  auto clamped = RunTests(base::Context::Background(), t.path(), "", {"sh", "-c", "head -c 300000 /dev/zero"}, 0, 10000000);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->output.size(), static_cast<std::size_t>(kMaxTestOutputBytes));
}

TEST(TestRuns, TimeOutKillsTheGroup) {
  TempDir t;
  const std::string pidfile = t / "pid";
  auto start = std::chrono::steady_clock::now();
  auto r = RunTests(base::Context::Background(), t.path(), "",
                    {"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; echo started; sleep 30"}, 1, 0);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->passed);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->output, "started\n");
  EXPECT_GE(r->duration_ms, 1000);
  EXPECT_LT(took, std::chrono::seconds(10));
  const int child = std::stoi(ReadText(pidfile));
  // The background sleep was in the group: it is gone (or a zombie of init).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(child, 0) != 0 || ReadText("/proc/" + std::to_string(child) + "/stat").find(" Z ") !=
                                         std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(TestRuns, CallerCancelIsNotATimeOut) {
  TempDir t;
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto r = RunTests(ctx, t.path(), "", {"sleep", "30"}, 0, 0);
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->passed);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_LT(r->duration_ms, 10000);
}

// A descendant that keeps the output pipe open does not hold the answer.
TEST(TestRuns, EndsSoonAfterExitWhileADescendantHoldsThePipe) {
  TempDir t;
  auto start = std::chrono::steady_clock::now();
  auto r = RunTests(base::Context::Background(), t.path(), "", {"sh", "-c", "(setsid sleep 5 &) ; echo bye"}, 0, 0);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passed);
  EXPECT_EQ(r->output, "bye\n");
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(TestRuns, SecretsStayOutOfTheEnvironment) {
  TempDir t;
  ::setenv("LOCAL_TOKEN", "tok", 1);
  ::setenv("ORV_VAULT_KEY", "key", 1);
  auto r = RunTests(base::Context::Background(), t.path(), "", {"sh", "-c", "echo \"[$LOCAL_TOKEN$ORV_VAULT_KEY]\""}, 0, 0);
  ::unsetenv("LOCAL_TOKEN");
  ::unsetenv("ORV_VAULT_KEY");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "[]\n");
}

TEST(TestRuns, FailedExcerptTable) {
  struct {
    std::string out;
    std::string want;
  } cases[] = {
      {"ok\n--- FAIL: TestX\n a\n b\n c\n d\n", "--- FAIL: TestX\n a\n b\n c"},
      {"x\nFAIL\ty\nz\n", "FAIL\ty\nz"},
      {"AssertionError: no\n", "AssertionError: no"},
      {"Error: one\nerror: two\nl3\nl4\nl5\n", "Error: one\nerror: two\nl3\nl4\nerror: two\nl3\nl4\nl5"},
      {"  nothing recognised \n\n", "nothing recognised"},
      {"panic: boom", "panic: boom"},
      {" xFAIL not leading\n", "xFAIL not leading"},
  };
  for (auto& c : cases) EXPECT_EQ(ExtractFailedExcerpt(c.out, 8192), c.want) << c.out;
  std::string long_out(9000, 'x');
  EXPECT_EQ(ExtractFailedExcerpt(long_out, 8192).size(), 8192u);
  // A cut never splits a character.
  EXPECT_EQ(ExtractFailedExcerpt("ab\xc3\xa9", 3), "ab");
}

}  // namespace
}  // namespace orv::workspace
