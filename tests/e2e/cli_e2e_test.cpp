// The command line as a shell runs it: exit status and standard error when
// standard output cannot be written.
#include <sys/wait.h>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

struct ShellRun {
  int status = -1;
  std::string err;
};

// Runs orv with args, standard output sent to out_path, under a fresh node
// home; returns the exit status and standard error.
ShellRun RunTo(const TempDir& tmp, const std::string& args, const std::string& out_path) {
  const std::string err_path = tmp / "stderr";
  const std::string cmd = "ORV_HOME='" + (tmp / "home") + "' '" + OrvBinary() + "' " + args +
                          " >" + out_path + " 2>'" + err_path + "'";
  ShellRun r;
  const int st = std::system(cmd.c_str());
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.err = Slurp(err_path);
  return r;
}

TEST(CliE2E, FullStandardOutputIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir tmp;
  for (const std::string args : {"version", "version --json", "help", "help serve", "--help", "-h",
                                 "init", "init --help", "serve --help", "version -h",
                                 "discover --help", "pair -h"}) {
    SCOPED_TRACE(args);
    ShellRun full = RunTo(tmp, args, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "cli: write to output failed\n");
    // The same command succeeds where output can be written.
    ShellRun ok = RunTo(tmp, args, "/dev/null");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
  }
}

}  // namespace
}  // namespace orv::e2e
