// The daemon-backed commands through the built orv: with a plain orv serve
// running on the node home, and without one.
#include <sys/wait.h>

#include <boost/json.hpp>

#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

struct CmdRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs orv args under the node home, standard input from /dev/null.
CmdRun RunOrv(const TempDir& tmp, const std::string& home, const std::string& args,
              const std::string& env = "") {
  const std::string out_path = tmp / "cmd.out";
  const std::string err_path = tmp / "cmd.err";
  const std::string cmd = "env -u LOCAL_TOKEN ORV_HOME='" + home + "' ORV_VAULT_KEY='" +
                          base::Base64Std(std::string(32, '\x11')) + "' " + env + " '" +
                          OrvBinary() + "' " + args + " </dev/null >'" + out_path + "' 2>'" +
                          err_path + "'";
  CmdRun r;
  const int st = std::system(cmd.c_str());
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = Slurp(out_path);
  r.err = Slurp(err_path);
  return r;
}

TEST(CommandsE2E, UsageErrors) {
  TempDir tmp;
  const std::string home = tmp / "home";
  struct Case {
    const char* args;
    const char* err;
  };
  const Case cases[] = {
      {"pair foo", "unknown pair command \"foo\"\n"},
      {"pair revoke", "pair revoke <device-id>\n"},
      {"pair revoke a b", "pair revoke <device-id>\n"},
      {"pair list x", "pair list: unexpected argument \"x\"\n"},
      {"status x", "status: unexpected argument \"x\"\n"},
      {"ports frob", "unknown ports command \"frob\"\n"},
      {"ports tunnel", "ports tunnel <port>\n"},
      {"ports tunnel abc", "ports tunnel <port>\n"},
      {"ports tunnel ++1", "ports tunnel <port>\n"},
      {"ports tunnel 99999999999999999999", "ports tunnel <port>\n"},
      {"ports tunnel 3000", "ports tunnel requires a live orv serve session\n"},
      {"ports tunnel +3000", "ports tunnel requires a live orv serve session\n"},
      {"ports close", "ports close <tunnel-id>\n"},
      {"ports close t1", "ports close requires a live orv serve session\n"},
      {"ports list x", "ports list: unexpected argument \"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CmdRun r = RunOrv(tmp, home, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandsE2E, InProcessWithoutADaemon) {
  TempDir tmp;
  const std::string home = tmp / "home";
  // pair needs an initialised home; status creates one.
  CmdRun r = RunOrv(tmp, home, "pair list");
  EXPECT_EQ(r.status, 1);
  r = RunOrv(tmp, home, "status --json=false");
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = boost::json::parse(r.out);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(r.err, "status: no orv serve running; status read in this process\n");
  EXPECT_TRUE(fs::exists(home + "/identity.key"));

  r = RunOrv(tmp, home, "pair list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  r = RunOrv(tmp, home, "pair");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("orv://pair", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  r = RunOrv(tmp, home, "pair revoke nope");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "auth: unknown device\n");

  r = RunOrv(tmp, home, "ports");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == "null\n" || r.out.front() == '[') << r.out;
}

TEST(CommandsE2E, ThroughARunningServe) {
  TempDir tmp;
  const std::string home = tmp / "home";
  // Nested records in the status: a slot and an active custom profile.
  ASSERT_EQ(RunOrv(tmp, home, "init").status, 0);
  CmdRun r = RunOrv(tmp, home, "account add --id s1 --provider codex --label Team");
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunOrv(tmp, home, "server add --id lab --name Lab --mode self_hosted --url http://127.0.0.1:9");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(RunOrv(tmp, home, "server use lab").status, 0);
  r = RunOrv(tmp, home, "status");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string in_process = r.out;

  OrvProcess serve({"serve"}, OrvEnv(home));
  ASSERT_TRUE(serve.started());
  const std::string line = serve.ReadLine(std::chrono::seconds(30));
  ASSERT_EQ(line.rfind("{\"addr\":\"", 0), 0u) << line << serve.Stderr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(home + "/runtime.json") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(home + "/runtime.json"));

  r = RunOrv(tmp, home, "status");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(boost::json::parse(r.out).is_object());
  EXPECT_EQ(r.err.rfind("status: answered by the running orv serve (pid ", 0), 0u) << r.err;
  // The same status prints the same text whichever process read it.
  EXPECT_EQ(r.out, in_process);

  // An offer made through the daemon is known to it, not to the files only.
  r = RunOrv(tmp, home, "pair");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("orv://pair", 0), 0u) << r.out;
  r = RunOrv(tmp, home, "pair list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  // The daemon's own error text.
  r = RunOrv(tmp, home, "pair revoke nope");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown device"), std::string::npos) << r.err;
  r = RunOrv(tmp, home, "ports tunnel -- -5");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("requires a live"), std::string::npos) << r.err;

  // A token the daemon refuses: no fall-back for status, and create and
  // revoke refuse to edit the files behind the live daemon.
  r = RunOrv(tmp, home, "status", "LOCAL_TOKEN=" + base::Base64Std(std::string(32, '\x01')));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "local ipc status 401\n");
  r = RunOrv(tmp, home, "pair revoke d1", "LOCAL_TOKEN=bad");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds this node home but could not be reached"), std::string::npos)
      << r.err;
  r = RunOrv(tmp, home, "pair", "LOCAL_TOKEN=" + base::Base64Std(std::string(32, '\x01')));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("local ipc status 401\n"), std::string::npos) << r.err;

  serve.Signal(SIGINT);
  auto code = serve.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << serve.Stderr();
}

}  // namespace
}  // namespace orv::e2e

namespace orv::e2e {
namespace {

// Runs orv args with standard input from in_path.
CmdRun RunOrvIn(const TempDir& tmp, const std::string& home, const std::string& args,
                const std::string& in_path) {
  const std::string out_path = tmp / "cmd.out";
  const std::string err_path = tmp / "cmd.err";
  const std::string cmd = "env -u LOCAL_TOKEN ORV_HOME='" + home + "' ORV_VAULT_KEY='" +
                          base::Base64Std(std::string(32, '\x11')) + "' '" + OrvBinary() + "' " +
                          args + " <'" + in_path + "' >'" + out_path + "' 2>'" + err_path + "'";
  CmdRun r;
  const int st = std::system(cmd.c_str());
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = Slurp(out_path);
  r.err = Slurp(err_path);
  return r;
}

TEST(AccountE2E, ArgumentErrors) {
  TempDir tmp;
  const std::string home = tmp / "nohome";  // never initialised: these fail first
  const std::string usage = "account <presets|list|add|calibrate|remove|probe|route>\n";
  struct Case {
    const char* args;
    std::string err;
  };
  const Case cases[] = {
      {"account", usage},
      {"accounts frob", "unknown account command \"frob\"\n" + usage},
      {"account add x", "account add: unexpected argument \"x\"\n"},
      {"account calibrate", "account calibrate requires --id\n"},
      {"account calibrate --id a1 --auto-renew --no-auto-renew",
       "account calibrate: --auto-renew and --no-auto-renew conflict\n"},
      {"account remove a1 a2", "account remove: unexpected argument \"a2\"\n"},
      {"account remove --id a2 a1", "account remove: conflicting --id and positional id\n"},
      {"account remove", "account remove <id>\n"},
      {"account remove --id ' '", "account remove <id>\n"},
      {"account presets --provider nope", "accounts: unknown provider\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CmdRun r = RunOrv(tmp, home, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Quota specs are read before the service opens: no home is needed.
  CmdRun r = RunOrv(tmp, home, "account calibrate --id a1 --quota weekly:10/100:pct --quota bad");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home));
  r = RunOrv(tmp, home, "account presets");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 5);
  EXPECT_FALSE(fs::exists(home));
}

TEST(AccountE2E, SlotLifeCycle) {
  TempDir tmp;
  const std::string home = tmp / "home";
  ASSERT_EQ(RunOrv(tmp, home, "init").status, 0);

  CmdRun r = RunOrv(tmp, home, "account list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no accounts configured\n");
  r = RunOrv(tmp, home, "account list --json");
  EXPECT_EQ(r.out, "[]\n");

  const std::string secret = tmp / "secret";
  { std::ofstream(secret) << "token\n"; }
  r = RunOrvIn(tmp, home, "account add --id a1 --provider claude --plan pro", secret);
  ASSERT_EQ(r.status, 0) << r.err;
  auto slot = boost::json::parse(r.out);
  EXPECT_EQ(slot.at("id"), "a1");
  EXPECT_EQ(r.out.find("token"), std::string::npos);
  EXPECT_EQ(r.err.find("no secret read"), std::string::npos) << r.err;

  // An empty pipe: a slot without a secret, and a note saying so.
  r = RunOrv(tmp, home, "account add --id b2 --provider codex");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("account add: no secret read from standard input"), std::string::npos);

  // Over-long secrets are refused, nothing stored.
  const std::string big = tmp / "big";
  { std::ofstream(big) << std::string(65537, 'k'); }
  r = RunOrvIn(tmp, home, "account add --id c3 --provider claude", big);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("longer than 65536 bytes"), std::string::npos) << r.err;

  r = RunOrv(tmp, home, "account calibrate --id a1 --plan '' --quota weekly:10/100:pct");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(boost::json::parse(r.out).at("plan_tier"), "");

  r = RunOrv(tmp, home, "account list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("a1               claude_code     ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nb2               codex           "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("c3"), std::string::npos);

  // route is stored for every later service.
  r = RunOrv(tmp, home, "account route --strategy frob");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("accounts: unknown strategy \"frob\""), std::string::npos) << r.err;
  r = RunOrv(tmp, home, "account route --strategy pinned --pinned a1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "route strategy pinned (account a1), stored for later commands and the daemon's next start\n");
  const std::string cfg = Slurp(home + "/config.json");
  EXPECT_NE(cfg.find("\"route_strategy\": \"pinned\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"pinned_account\": \"a1\""), std::string::npos) << cfg;

  // Each command that changes a slot says what it did in one line.
  r = RunOrv(tmp, home, "account probe --id a1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "probed account a1: five-hour and weekly windows recorded as used up\n");
  r = RunOrv(tmp, home, "account remove --id a1 a1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed account a1\n");
  r = RunOrv(tmp, home, "account remove b2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed account b2\n");
  // A failed one says nothing on standard output.
  r = RunOrv(tmp, home, "account remove b2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  r = RunOrv(tmp, home, "account list --json");
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
}  // namespace orv::e2e

namespace orv::e2e {
namespace {

TEST(ServerE2E, Profiles) {
  TempDir tmp;
  const std::string home = tmp / "home";
  struct Case {
    const char* args;
    const char* err;
  };
  const Case cases[] = {
      {"server", "server <list|use|add|remove>\n"},
      {"server frob", "unknown server command \"frob\"\n"},
      {"server list x", "server list: unexpected argument \"x\"\n"},
      {"server use", "server use <id>\n"},
      {"server use a b", "server use <id>\n"},
      {"server add --id x", "server add requires --id and --mode\n"},
      {"server add --mode local x", "server add: unexpected argument \"x\"\n"},
      {"server remove a b", "server remove: unexpected argument \"b\"\n"},
      {"server remove --id ' b ' a", "server remove: conflicting --id and positional id\n"},
      {"server remove", "server remove <id>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CmdRun r = RunOrv(tmp, home, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // list reads the built-ins and creates nothing.
  CmdRun r = RunOrv(tmp, home, "server list");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 2), "* ");
  EXPECT_FALSE(fs::exists(home + "/servers.json"));

  r = RunOrv(tmp, home, "server add --id ' lab ' --mode local --name Lab --direct-only");
  ASSERT_EQ(r.status, 0) << r.err;
  auto store = boost::json::parse(r.out);
  EXPECT_NE(r.out.find("\"id\":\"lab\""), std::string::npos) << r.out;
  r = RunOrv(tmp, home, "server use lab");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "active lab\n");
  r = RunOrv(tmp, home, "server list");
  EXPECT_NE(r.out.find("* lab              local_direct  Lab                  (local direct)\n"),
            std::string::npos)
      << r.out;
  r = RunOrv(tmp, home, "server remove --id lab lab");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("removed lab (active ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace orv::e2e

namespace orv::e2e {
namespace {

TEST(ServiceE2E, InstallStatusUninstallInAFakeHome) {
  TempDir tmp;
  const std::string home = tmp / "node";
  const std::string user = tmp / "user";
  const std::string env = "HOME='" + user + "' XDG_CONFIG_HOME='" + user + "/cfg'";
  struct Case {
    const char* args;
    const char* err;
  };
  const Case cases[] = {
      {"service", "service <install|uninstall|status>\n"},
      {"service frob", "unknown service command \"frob\"\n"},
      {"service frob x", "service frob: unexpected argument \"x\"\n"},
      {"service status x", "service status: unexpected argument \"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CmdRun r = RunOrv(tmp, home, c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  const std::string unit = user + "/cfg/systemd/user/orv-node.service";
  CmdRun r = RunOrv(tmp, home, "service status", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "not installed\n");
  r = RunOrv(tmp, home, "service install", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + unit + "\n");
  EXPECT_NE(r.err.find("not loaded"), std::string::npos) << r.err;
  const std::string text = Slurp(unit);
  EXPECT_NE(text.find("Environment=\"ORV_HOME=" + home + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"" + OrvBinary() + "\" serve\n"), std::string::npos) << text;
  r = RunOrv(tmp, home, "service status", env);
  EXPECT_EQ(r.out, "installed\n");
  r = RunOrv(tmp, home, "service uninstall", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed " + unit + "\n");
  EXPECT_FALSE(fs::exists(unit));
  r = RunOrv(tmp, home, "service uninstall", env);
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace orv::e2e
