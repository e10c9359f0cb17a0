#include "internal/cli/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/version/version.h"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome Exec(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Execute(args, out, err);
  return {code, out.str(), err.str()};
}

const std::string kTop =
    "Orv Node \u2014 cross-device Bot execution runtime\n\nUsage:\n  orv <command> [arguments]\n"
    "\nCommands:\n"
    "  version   Print version and build metadata\n"
    "  init      Initialize node identity and configuration in ~/.orv\n"
    "  pair      Generate a device pairing URI, list, or revoke paired devices\n"
    "  serve     Start the local node daemon (Direct / E2EE Relay / Desktop Sidecar)\n"
    "  status    Print node runtime status as JSON\n"
    "  discover  Discover installed CLI agents and tools on $PATH\n"
    "  ports     Discover local TCP ports or manage authenticated tunnels\n"
    "  server    Manage Orv control-plane endpoint profiles (Cloud / Self-Hosted / Local "
    "Direct)\n"
    "  account   Manage heterogeneous 7-provider CLI accounts, presets, and quota calibration\n"
    "  accounts  Alias for \"orv account\"\n"
    "  relay     Run a self-hosted blind E2EE relay server\n"
    "  service   Install, uninstall, or check background service units\n"
    "  help      Show help for orv or any subcommand\n"
    "\nRun \"orv <command> --help\" for command flags and examples.\n";

const std::string kVersionTopic =
    "Usage: orv version [--json]\n\nPrint the orv version and build metadata.\n\nFlags:\n"
    "  --json    Output version metadata as JSON\n  -h, --help  Show this help message\n";

const std::string kPairTopic =
    "Usage:\n  orv pair\n  orv pair list\n  orv pair revoke <device-id>\n\nCreate a 5-minute "
    "Ed25519 pairing URI (orv://pair?...) or manage paired devices.\n\nFlags:\n  -h, --help  "
    "Show this help message\n";

TEST(Execute, NoArgumentsPrintsUsage) {
  Outcome r = Exec({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "usage: orv <version|init|pair|serve|status|discover|ports|server|account|relay|"
            "service>\n");
}

TEST(Execute, TopHelp) {
  ASSERT_EQ(kTop.size(), 980u);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"help", "-h"}, {"help", "--help"}, {"help", "-help"}}) {
    SCOPED_TRACE(args.back());
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kTop);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Execute, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-help"}, "unknown command \"-help\" (run 'orv --help' for usage)\n"},
      {{"Version"}, "unknown command \"Version\" (run 'orv --help' for usage)\n"},
      {{"a\tb"}, "unknown command \"a\\tb\" (run 'orv --help' for usage)\n"},
      {{"help", "help"}, "unknown help topic \"help\"\n"},
      {{"help", "version", "extra"}, "help: unexpected argument \"extra\"\n"},
      {{"version", "extra"}, "version: unexpected argument \"extra\"\n"},
      {{"version", "--json", "--", "-x"}, "version: unexpected argument \"-x\"\n"},
      {{"init", "x"}, "init: unexpected argument \"x\"\n"},
      {{"serve", "x"}, "serve: unexpected argument \"x\"\n"},
      {{"accounts", "frob"},
       "unknown account command \"frob\"\naccount <presets|list|add|calibrate|remove|probe|route>\n"},
      {{"pair", "revoke", "--", "-h", "x"}, "pair revoke <device-id>\n"},
      {{"relay", "serve", "--addr", ":9000", "--listen", ":9001"},
       "relay serve: conflicting --addr \":9000\" and --listen \":9001\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = Exec(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  Outcome bogus = Exec({"version", "--bogus"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_TRUE(bogus.err.starts_with("version: ")) << bogus.err;
  EXPECT_NE(bogus.err.find("bogus"), std::string::npos);
  EXPECT_EQ(std::count(bogus.err.begin(), bogus.err.end(), '\n'), 1);
}

TEST(Execute, HelpTopics) {
  EXPECT_EQ(Exec({"help", "version"}).out, kVersionTopic);
  EXPECT_EQ(Exec({"help", "pair"}).out, kPairTopic);
  EXPECT_EQ(Exec({"help", "accounts"}).out, Exec({"help", "account"}).out);
  for (const char* word : {"version", "init", "pair", "serve", "status", "discover", "ports",
                           "server", "account", "accounts", "relay", "service"}) {
    SCOPED_TRACE(word);
    Outcome topic = Exec({"help", word});
    EXPECT_EQ(topic.code, 0);
    ASSERT_FALSE(topic.out.empty());
    EXPECT_TRUE(topic.out.starts_with("Usage:"));
    // Every command prints its own topic for each help flag, wherever the
    // sub-command stands.
    for (const char* flag : {"-h", "--help", "-help", "--h"}) {
      Outcome own = Exec({word, flag});
      EXPECT_EQ(own.code, 0) << flag << own.err;
      EXPECT_EQ(own.out, topic.out) << flag;
      EXPECT_EQ(own.err, "");
    }
  }
  Outcome revoke = Exec({"pair", "revoke", "-h"});
  EXPECT_EQ(revoke.code, 0);
  EXPECT_EQ(revoke.out, kPairTopic);
  // A help flag stops parsing: nothing else runs.
  Outcome v = Exec({"version", "--json", "-h", "extra"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, kVersionTopic);
}

TEST(Execute, Version) {
  Outcome plain = Exec({"version"});
  EXPECT_EQ(plain.code, 0);
  const version::Info info = version::Get();
  EXPECT_EQ(plain.out, "orv " + info.Version + "\n");
  Outcome json = Exec({"version", "--json"});
  EXPECT_EQ(json.code, 0);
  if (info.Version == "0.1.0" && info.Commit.empty() && info.BuildDate.empty()) {
    EXPECT_EQ(json.out, "{\"version\":\"0.1.0\"}\n");
  }
  EXPECT_EQ(Exec({"version", "-json=true"}).out, json.out);
  EXPECT_EQ(Exec({"version", "--json=false"}).out, plain.out);
}

TEST(Execute, InitTwiceKeepsIdentity) {
  char tmpl[] = "/tmp/orv-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path tmp = tmpl;
  const fs::path home = tmp / "home";
  ::setenv("ORV_HOME", (" " + home.string() + " ").c_str(), 1);

  Outcome first = Exec({"init"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string key = *base::ReadFile(home / "identity.key");
  ASSERT_EQ(key.size(), 64u);
  const std::string prefix = "node ";
  ASSERT_TRUE(first.out.starts_with(prefix));
  const std::string node = first.out.substr(prefix.size(), 64);
  EXPECT_EQ(first.out, "node " + node + "\nhome " + home.string() + "\ntransport auto\n");

  Outcome second = Exec({"init"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(*base::ReadFile(home / "identity.key"), key);

  // A failure reaches the user as one line and nothing on standard output.
  std::ofstream(home / "config.json", std::ios::trunc) << "{\"transport\":\"bogus\"}";
  Outcome broken = Exec({"init"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "orvproto: invalid transport: mode \"bogus\"\n");

  ::unsetenv("ORV_HOME");
  fs::remove_all(tmp);
}

TEST(Execute, WriteErrorIsTheCommandsError) {
  std::ostringstream out, err;
  out.setstate(std::ios::badbit);
  EXPECT_EQ(Execute({"version"}, out, err), 1);
  EXPECT_EQ(err.str(), "cli: write to output failed\n");
}

// A buffered sink whose device is full, as /dev/full is: writes land in the
// buffer and succeed; only the flush (or a write past the buffer) fails.
class FullDevice : public std::streambuf {
 public:
  FullDevice() { setp(buf_, buf_ + sizeof buf_); }

 protected:
  int overflow(int) override { return traits_type::eof(); }
  int sync() override { return -1; }

 private:
  char buf_[8192];
};

TEST(Execute, FailedFinalFlushIsTheCommandsError) {
  char tmpl[] = "/tmp/orv-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path tmp = tmpl;
  ::setenv("ORV_HOME", (tmp / "home").c_str(), 1);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"help", "serve"}, {"version"}, {"version", "--json"},
           {"version", "--help"}, {"init"}, {"init", "-h"}, {"serve", "--help"},
           {"pair", "--help"}, {"discover", "-h"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    FullDevice device;
    std::ostream out(&device);
    std::ostringstream err;
    EXPECT_EQ(Execute(args, out, err), 1);
    EXPECT_EQ(err.str(), "cli: write to output failed\n");
  }
  // The command's own failure wins over the output's.
  FullDevice device;
  std::ostream out(&device);
  std::ostringstream err;
  EXPECT_EQ(Execute({"version", "extra"}, out, err), 1);
  EXPECT_EQ(err.str(), "version: unexpected argument \"extra\"\n");
  ::unsetenv("ORV_HOME");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace orv::cli
