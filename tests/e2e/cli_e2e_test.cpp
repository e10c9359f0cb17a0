// The command line as a shell runs it: exit status and standard error when
// standard output cannot be written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Runs orv with args and standard output a pipe whose reader has gone, as
// in `orv status | true`; the child starts with SIGPIPE at its default
// action, as a shell gives it.
ShellRun RunToClosedPipe(const TempDir& tmp, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  ::close(fds[0]);
  const std::string err_path = tmp / "stderr";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> env = {"ORV_HOME=" + (tmp / "home"), "HOME=" + (tmp / "user"),
                                  "XDG_CONFIG_HOME=" + (tmp / "user/.config"),
                                  "ORV_VAULT_KEY=" + base::Base64Std(std::string(32, '\x11')),
                                  "PATH=/usr/bin:/bin"};
  std::vector<std::string> argv = {OrvBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(null_fd, 0);
    ::dup2(fds[1], 1);
    ::dup2(err_fd, 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(fds[1]);
  ::close(err_fd);
  ShellRun r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  r.err = Slurp(err_path);
  return r;
}

// A reader that has gone is a write error like any other: exit 1 and the
// error as the last line of standard error, never death by SIGPIPE; the
// in-process pairing offer is still stored.
TEST(CliE2E, ClosedPipeIsAFailureOfEveryCommand) {
  TempDir tmp;
  const std::vector<std::vector<std::string>> commands = {
      {"version"},         {"version", "--json"}, {"--help"},          {"help", "status"},
      {"init"},            {"status"},            {"pair"},            {"pair", "list"},
      {"discover"},        {"discover", "--json"}, {"ports"},          {"server", "list"},
      {"server", "list", "--json"}, {"server", "use", "orv-cloud"},   {"account", "list"},
      {"account", "presets"}, {"account", "list", "--json"}, {"service", "status"},
      {"serve", "--addr", "127.0.0.1:0", "--mode", "local_only"},
      {"relay", "serve", "--addr", "127.0.0.1:0"},
  };
  for (const auto& args : commands) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    ShellRun r = RunToClosedPipe(tmp, args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string want = "cli: write to output failed\n";
    ASSERT_GE(r.err.size(), want.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want) << r.err;
  }
  // The offers made by the two runs of orv pair above are in the store.
  const std::string pairings = Slurp(tmp / "home/pairings.json");
  EXPECT_NE(pairings.find("nonce"), std::string::npos) << pairings;
}

}  // namespace
}  // namespace orv::e2e
