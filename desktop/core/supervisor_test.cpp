/*
 * Checks the node supervisor in three layers: the pure functions that judge a handshake line, a
 * mode name and the node's location, then the supervisor against small shell scripts that each
 * show one fault, then against the real node on a temporary home. The script tests share one
 * pattern: a script is written, started by its path, and the result is compared with the error
 * text, the last error, the mode, the endpoint and whether the process is gone. Most error texts
 * are compared whole, so a change of wording in the supervisor must be made here too. Timing
 * checks leave slack on purpose, since they run against real processes and real clocks.
 */
#include "desktop/core/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/core/local_rpc.h"
#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"

namespace orv::desktop {
namespace {
using base::testing::ProcessGone;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stream is a temporary, so the file is flushed and closed when the statement ends. Script()
// depends on that: Linux refuses to execute a file that is still open for writing.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as "". RefusedStarts relies on this, as a missing pid file
// then gives pid 0 and fails its check.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Handshake, ParsesStrictly) {
  struct Case {
    std::string line;
    std::string want;  // "port p1,p2" or the error text
  };
  // `{"port":5173}` is 13 bytes, so with 8178 spaces the line is 8191 bytes, the longest that
  // still leaves room for a line feed within 8192.
  const std::string pad(8192 - 14, ' ');
  const Case cases[] = {
      {"{\"addr\":\"127.0.0.1:5173\",\"protocols\":[\"websocket\",\"ndjson\"],\"type\":\"handshake\"}\n",
       "5173 websocket,ndjson"},
      {"{\"port\":5173}", "5173 websocket,ndjson"},
      {"{\"port\":5173,\"type\":null,\"token\":null,\"extra\":[1]}", "5173 websocket,ndjson"},
      {"{\"port\":5173,\"protocols\":[]}", "5173 websocket,ndjson"},
      {"{\"port\":5173,\"protocols\":[\"ndjson\"]}", "5173 ndjson"},
      {"{\"addr\":\"127.0.0.1:1\",\"host\":\"localhost\",\"port\":0}", "1 websocket,ndjson"},  // addr wins
      {"{\"port\":5173}" + pad, "5173 websocket,ndjson"},
      {"  \n", "empty sidecar handshake line"},
      {"{\"token\":false,\"type\":\"other\",\"port\":1}", "sidecar handshake must not supply or override LOCAL_TOKEN"},
      {"{\"token\":\"\",\"port\":1}", "sidecar handshake must not supply or override LOCAL_TOKEN"},
      {"{\"type\":\"hello\",\"port\":1}", "unexpected sidecar handshake type 'hello'"},
      {"{}", "sidecar handshake missing both 'addr' and 'port'"},
      {"{\"host\":\"localhost\",\"port\":5173}", "invalid sidecar socket address: localhost:5173"},
      {"{\"port\":0}", "sidecar loopback port must be non-zero"},
      {"{\"addr\":\"[::1]:80\"}", "sidecar address must bind strictly to 127.0.0.1, refused: ::1"},
      {"{\"addr\":\"0.0.0.0:80\"}", "sidecar address must bind strictly to 127.0.0.1, refused: 0.0.0.0"},
  };
  for (const auto& c : cases) {
    auto r = parse_handshake_line(c.line);
    std::string got;
    if (r) {
      got = std::to_string(r->port) + " ";
      // The protocols are joined in the order the parser returns them, so a reordering fails the
      // comparison too.
      for (std::size_t i = 0; i < r->protocols.size(); ++i) got += (i ? "," : "") + r->protocols[i];
    } else {
      got = r.error().message();
    }
    // The label is cut to 80 characters because the padded case would otherwise print about 8 KB
    // of spaces.
    EXPECT_EQ(got, c.want) << c.line.substr(0, 80);
  }
  // Malformed: duplicates, wrong types, out-of-range ports, trailing text.
  for (std::string line : {"{\"port\":1,\"port\":2}", "{\"x\":1,\"x\":1,\"port\":2}", "{\"port\":70000}",
                           "{\"port\":-1}", "{\"port\":1.0}", "{\"port\":\"1\"}", "{\"addr\":5}",
                           "{\"protocols\":[1],\"port\":1}", "{\"port\":1} x", "[1]", "{\"port\":1",
                           "{\"type\":[],\"token\":1}"}) {
    // The last input has both a wrongly typed `type` and a token. It must come out as malformed,
    // so the types of all keys are checked before the token rule is applied.
    auto r = parse_handshake_line(line);
    ASSERT_FALSE(r) << line;
    // Only the prefix is fixed here; the rest of the message differs with the kind of fault.
    EXPECT_TRUE(r.error().message().starts_with("malformed sidecar handshake JSON: ")) << line << " -> "
                                                                                         << r.error().message();
  }
}

TEST(Modes, FromWire) {
  EXPECT_EQ(*from_wire("  Relay_Only \t"), AppServerMode::kRelay);
  EXPECT_EQ(*from_wire("DIRECT_only"), AppServerMode::kDirect);
  EXPECT_EQ(*from_wire("auto"), AppServerMode::kAuto);
  EXPECT_EQ(*from_wire("local_only"), AppServerMode::kLocalOnly);
  // The error quotes the text after trimming and lower-casing, so " Local " is reported as
  // 'local'. The aliases need an underscore: "direct-only" is refused.
  for (auto [in, folded] : {std::pair{" Local ", "local"}, {"direct-only", "direct-only"}, {"", ""}}) {
    auto r = from_wire(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid AppServer mode '" + std::string(folded) + "' (expected local_only, direct, relay, or auto)");
  }
}

// The candidates are added from the last in the search order to the first, so each later hit shows
// that an earlier name takes precedence. The comparisons with plain `dir` paths hold only while
// the temporary folder's own path has no symbolic link in it, because results are made canonical.
TEST(FindNode, CandidatesInOrder) {
  base::testing::TempDir dir("orv-desktop");
  const std::string exe = dir / "orv_desktop";
  EXPECT_EQ(resolve_sidecar_binary_beside(exe), std::nullopt);
  fs::create_directories(dir / "orv");  // a folder is skipped
  EXPECT_EQ(resolve_sidecar_binary_beside(exe), std::nullopt);
  fs::create_directories(dir / "binaries");
  // The file is empty and not executable, yet it is found: the search asks only for a regular
  // file, and a bad program shows up later, when it is spawned.
  WriteText(dir / "binaries/orv-aarch64-apple-darwin", "");
  EXPECT_EQ(resolve_sidecar_binary_beside(exe), dir / "binaries/orv-aarch64-apple-darwin");
  WriteText(dir / "real-node", "");
  fs::create_symlink(dir / "real-node", dir / "orv-aarch64-apple-darwin");
  EXPECT_EQ(resolve_sidecar_binary_beside(exe), dir / "real-node");  // made canonical

  // The build links the node beside this test program.
  auto found = resolve_sidecar_binary();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(ORV_BINARY).string());
}

// Fake node programs (shell scripts) for the faults a node can show.
class FakeNodeTest : public ::testing::Test {
 protected:
  // Writes an executable script and returns its path; a second call with the same name replaces
  // the first. Bodies usually end in `exec sleep 30` so that sleep takes over the shell's pid. A
  // signal to the child then ends the process that holds the output pipes, with no grandchild left
  // to keep them open.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ / name;
    WriteText(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The supervisor can be neither copied nor moved. Returning it works only because the return
  // expression builds it directly in the caller's variable; a named local would not compile.
  SidecarSupervisor Make(std::chrono::milliseconds grace = 3000ms) {
    SupervisorOptions o;
    o.stop_grace = grace;
    // The default search would find the real node linked beside this test program. With this
    // resolver start() and restart() find nothing, so script tests must pass a path.
    o.resolve_binary = [] { return std::nullopt; };
    return SidecarSupervisor(std::move(o));
  }
  base::testing::TempDir dir_{"orv-desktop-fake"};
};

TEST_F(FakeNodeTest, StartsWithTokenInTheChildEnvironmentOnly) {
  // Both files are written before the handshake line is printed, so they are complete once the
  // start returns. `printf %s` adds no line feed, which lets the token be compared byte for byte.
  const std::string bin = Script("node", "echo \"$@\" > " + (dir_ / "argv") + "\nprintf %s \"$LOCAL_TOKEN\" > " +
                                             (dir_ / "token") +
                                             "\necho '{\"type\":\"handshake\",\"addr\":\"127.0.0.1:5173\"}'\nexec sleep 30");
  auto sup = Make();
  auto info = sup.start_with_binary_timeout(bin, 5000ms);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(ReadText(dir_ / "argv"), "serve --desktop-sidecar\n");
  ASSERT_TRUE(info->token);
  // Base64 turns each 3 bytes into 4 characters and pads the last group: 32 bytes make 11 groups,
  // so 44 characters.
  EXPECT_EQ(info->token->size(), 44u);
  EXPECT_EQ(ReadText(dir_ / "token"), *info->token);
  EXPECT_EQ(base::DecodeBase64Std(*info->token)->size(), 32u);
  // The test's own environment may already hold a LOCAL_TOKEN from outside, so the check is that
  // it differs from the child's, not that it is unset.
  const char* own = std::getenv("LOCAL_TOKEN");
  EXPECT_TRUE(own == nullptr || *info->token != own);
  // The whole text is compared, which fixes the order of the keys as well as their values.
  EXPECT_EQ(info->ToJson(), "{\"running\":true,\"addr\":\"127.0.0.1:5173\",\"port\":5173,"
                            "\"ws_url\":\"ws://127.0.0.1:5173/v1/ws\",\"ndjson_url\":\"http://127.0.0.1:5173/v1/ndjson\","
                            "\"token\":\"" + *info->token + "\",\"protocols\":[\"websocket\",\"ndjson\"],"
                            "\"mode\":\"local_only\",\"pid\":" + std::to_string(*info->pid) +
                            ",\"binary_path\":\"" + bin + "\",\"last_error\":null}");
  auto ep = sup.endpoint();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port, 5173);
  EXPECT_EQ(ep->token, *info->token);

  // A second start replaces the child with a fresh token.
  const int first_pid = *info->pid;
  auto again = sup.start_with_binary_timeout(bin, 5000ms);
  ASSERT_TRUE(again);
  EXPECT_NE(*again->token, *info->token);
  EXPECT_TRUE(ProcessGone(first_pid));
  sup.stop();
  EXPECT_FALSE(sup.endpoint());
  // After a stop the protocol list still names both protocols, while the address, token, pid and
  // path go back to null.
  EXPECT_EQ(sup.connection_info().ToJson(),
            "{\"running\":false,\"addr\":null,\"port\":null,\"ws_url\":null,\"ndjson_url\":null,\"token\":null,"
            "\"protocols\":[\"websocket\",\"ndjson\"],\"mode\":\"local_only\",\"pid\":null,\"binary_path\":null,"
            "\"last_error\":null}");
}

// Each script writes its pid first, so that after a refusal the test can check that this very
// process has ended. The limits are tested on both sides: 8192 bytes are accepted with or without
// a line feed, and 8193 are refused. In the case that ends without a line feed, `exec >&-` closes
// standard output, so the reader sees the end of the stream while the child lives on.
TEST_F(FakeNodeTest, RefusedStarts) {
  const std::string line8191 = "{\"port\":5173}" + std::string(8191 - 13, ' ');
  WriteText(dir_ / "fits", line8191 + "\n");          // 8192 bytes with its line feed
  WriteText(dir_ / "fits-no-lf", line8191 + " ");     // 8192 bytes, then the end
  WriteText(dir_ / "over", line8191 + " \n");         // 8192 bytes and a line feed
  WriteText(dir_ / "over-no-lf", line8191 + "  ");    // 8193 bytes
  struct Case {
    std::string name;
    std::string body;
    std::chrono::milliseconds limit;
    std::string error;  // empty: accepted
  };
  const std::string pidfile = dir_ / "pid";
  const Case cases[] = {
      {"silent", "echo $$ > " + pidfile + "\nexec sleep 30", 1000ms,
       "timed out after 1s waiting for sidecar handshake"},
      {"exits", "echo $$ > " + pidfile + "\necho 'first' >&2\necho 'serve: it went wrong' >&2\n\nexit 3", 5000ms,
       "sidecar exited before emitting handshake line: serve: it went wrong"},
      {"exits quietly", "echo $$ > " + pidfile + "\nexit 0", 5000ms, "sidecar exited before emitting handshake line"},
      {"token", "echo $$ > " + pidfile + "\necho '{\"addr\":\"127.0.0.1:5173\",\"token\":false}'\nexec sleep 30",
       5000ms, "sidecar handshake must not supply or override LOCAL_TOKEN"},
      {"wildcard", "echo $$ > " + pidfile + "\necho '{\"addr\":\"0.0.0.0:5173\"}'\nexec sleep 30", 5000ms,
       "sidecar address must bind strictly to 127.0.0.1, refused: 0.0.0.0"},
      {"bad UTF-8", "echo $$ > " + pidfile + "\nprintf '{\"port\":1,\"x\":\"\\377\"}\\n'\nexec sleep 30", 5000ms,
       "sidecar handshake contained invalid UTF-8"},
      {"oversize", "echo $$ > " + pidfile + "\ncat " + (dir_ / "over") + "\nexec sleep 30", 5000ms,
       "sidecar handshake exceeded maximum 8192 bytes"},
      {"oversize without line feed", "echo $$ > " + pidfile + "\ncat " + (dir_ / "over-no-lf") + "\nexec sleep 30",
       5000ms, "sidecar handshake exceeded maximum 8192 bytes"},
      {"endless", "echo $$ > " + pidfile + "\nexec cat /dev/zero", 5000ms,
       "sidecar handshake exceeded maximum 8192 bytes"},
      {"largest line", "echo $$ > " + pidfile + "\ncat " + (dir_ / "fits") + "\nexec sleep 30", 5000ms, ""},
      {"largest line at the end", "echo $$ > " + pidfile + "\ncat " + (dir_ / "fits-no-lf") + "\nexec >&-\nexec sleep 30",
       5000ms, ""},
  };
  for (const auto& c : cases) {
    // Without this, a script that never ran would leave the previous case's pid in place, and that
    // process is already gone, so the last check would pass for nothing.
    std::filesystem::remove(pidfile);
    auto sup = Make();
    const auto t0 = Clock::now();
    auto r = sup.start_with_binary_timeout(Script("node", c.body), c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->port, 5173);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // The silent script has a limit of 1 s, so its start must return within 3 s. The `sleep 30`
    // scripts would overrun this if a refusal waited for the child to end by itself.
    EXPECT_LT(Clock::now() - t0, c.limit + 2s) << c.name;
    EXPECT_EQ(sup.last_error(), c.error) << c.name;
    EXPECT_EQ(sup.mode(), AppServerMode::kLocalOnly);
    EXPECT_FALSE(sup.endpoint());
    const int pid = std::atoi(ReadText(pidfile).c_str());
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_TRUE(ProcessGone(pid)) << c.name << ": the refused child was not ended and reaped";
  }
}

// Covers the three failures that come before any handshake: no token, no binary, and a spawn that
// fails. The first leaves the last error unset, while a missing binary is recorded.
TEST_F(FakeNodeTest, StartFailuresBeforeTheChild) {
  SupervisorOptions o;
  o.resolve_binary = [] { return std::nullopt; };
  o.token_bytes = []() -> base::Result<std::string> { return base::FailText("no entropy"); };
  SidecarSupervisor sup(std::move(o));
  auto r = sup.start_with_binary_timeout(Script("node", "exit 0"), 1000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to generate 32-byte local token: no entropy");
  EXPECT_FALSE(sup.last_error());  // a failing random source leaves it alone

  // This supervisor still has the failing token source, so getting the "not found" text shows that
  // the binary is looked for before a token is made.
  auto missing = sup.start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "orv sidecar binary not found; build with cmake --build --preset default");
  EXPECT_EQ(sup.connection_info().last_error, missing.error().message());
  EXPECT_FALSE(sup.connection_info().binary_path);

  auto sup2 = Make();
  auto spawn = sup2.start_with_binary_timeout(dir_ / "absent", 1000ms);
  ASSERT_FALSE(spawn);
  EXPECT_TRUE(spawn.error().message().starts_with("failed to spawn orv sidecar '" + (dir_ / "absent") + "': "))
      << spawn.error().message();
}

TEST_F(FakeNodeTest, NoticesACrashAfterTheHandshake) {
  auto sup = Make();
  // The pause lets the start succeed first, so the crash hits a child already counted as running
  // and not one still waiting for its handshake.
  auto r = sup.start_with_binary_timeout(Script("node", "echo '{\"port\":5173}'\nsleep 0.3\nkill -SEGV $$"), 5000ms);
  ASSERT_TRUE(r) << r.error().message();
  // Remembered modes are kept while running; the node's death resets them.
  SidecarConnectionInfo info;
  // No output callback is set here, so the death can only be noticed by connection_info() itself,
  // which is why the loop keeps asking.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    info = sup.connection_info();
    if (!info.running) break;
  }
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.mode, AppServerMode::kLocalOnly);
  // Without a word on standard error, the reason is how it ended.
  ASSERT_TRUE(info.last_error);
  EXPECT_TRUE(info.last_error->starts_with("orv sidecar process exited unexpectedly (signal: segmentation fault"))
      << *info.last_error;
  EXPECT_TRUE(ProcessGone(*r->pid));
  EXPECT_FALSE(sup.endpoint());
}

TEST_F(FakeNodeTest, ReportsADeathAtOnceWithTheNodesLastWord) {
  // Shared with the callback: the output reader may still call it after the
  // test's frame has gone.
  struct Notices {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto shared = std::make_shared<Notices>();
  std::mutex& mu = shared->mu;
  std::condition_variable& cv = shared->cv;
  int& notices = shared->n;
  SupervisorOptions o;
  o.resolve_binary = [] { return std::nullopt; };
  // Runs on the reader thread, so it only counts and wakes the test. Reaping is left to the test's
  // own thread, as the supervisor's owner is expected to do.
  o.on_output_closed = [shared] {
    std::lock_guard lk(shared->mu);
    ++shared->n;
    shared->cv.notify_all();
  };
  SidecarSupervisor sup(std::move(o));
  auto r = sup.start_with_binary_timeout(
      Script("node", "echo '{\"port\":5173}'\necho 'serve: starting' >&2\nsleep 0.2\n"
                     "echo 'serve: store: database disk image is malformed' >&2\nexit 1"),
      5000ms);
  ASSERT_TRUE(r) << r.error().message();
  {
    std::unique_lock lk(mu);
    // The predicate also covers a notice that arrived before the wait began, and it demands
    // exactly one notice.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return notices == 1; })) << "no notice of the death";
  }
  // The owner answers the notice: the child is reaped and the reason kept.
  sup.reap_if_exited(5000ms);
  EXPECT_TRUE(ProcessGone(*r->pid));
  const auto info = sup.connection_info();
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.last_error,
            "orv sidecar process exited unexpectedly (exit status 1): serve: store: database disk image is malformed");

  // A child stopped on purpose is no death: no reason is recorded.
  auto r2 = sup.start_with_binary_timeout(Script("node2", "echo '{\"port\":5173}'\nexec sleep 30"), 5000ms);
  ASSERT_TRUE(r2) << r2.error().message();
  sup.stop();
  sup.reap_if_exited(1000ms);
  // The first child's death had set a reason, so this also shows that the reason does not outlive
  // the next start and stop.
  EXPECT_FALSE(sup.connection_info().last_error);
}

TEST_F(FakeNodeTest, StopGivesAGraceThenKills) {
  // Ignores SIGTERM: ended by SIGKILL after the grace.
  auto sup = Make(500ms);
  // An ignored signal stays ignored in the commands the shell runs. The sleeps are short so that
  // the last one, orphaned when the shell is killed, holds the pipes for only a moment.
  auto r = sup.start_with_binary_timeout(
      Script("node", "trap '' TERM\necho '{\"port\":5173}'\nwhile :; do sleep 0.05; done"), 5000ms);
  ASSERT_TRUE(r) << r.error().message();
  auto t0 = Clock::now();
  sup.stop();
  const auto took = Clock::now() - t0;
  // Slightly under the 500 ms grace to allow for timer slack; a much shorter time would mean
  // SIGKILL was sent early.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(ProcessGone(*r->pid));

  // Ends on SIGTERM: stop returns without waiting out the grace.
  auto sup2 = Make(5000ms);
  auto r2 = sup2.start_with_binary_timeout(Script("node2", "echo '{\"port\":5173}'\nexec sleep 30"), 5000ms);
  ASSERT_TRUE(r2) << r2.error().message();
  t0 = Clock::now();
  sup2.stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(ProcessGone(*r2->pid));
  sup2.stop();  // safe to repeat
}

TEST_F(FakeNodeTest, DrainsOutputAfterTheHandshake) {
  // 16 MB on each stream would fill the pipes many times over if nobody read.
  const std::string done = dir_ / "done";
  auto sup = Make();
  // The script creates the `done` file only after both writes have finished, and they can finish
  // only if someone keeps reading. The zeros contain no line feed, so the 16 MB on standard error
  // form one unfinished line.
  auto r = sup.start_with_binary_timeout(
      Script("node", "echo '{\"port\":5173}'\nhead -c 16000000 /dev/zero\nhead -c 16000000 /dev/zero >&2\ntouch " +
                         done + "\nexec sleep 30"),
      5000ms);
  ASSERT_TRUE(r) << r.error().message();
  for (auto until = Clock::now() + 20s; Clock::now() < until && !fs::exists(done);) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(fs::exists(done));
  EXPECT_TRUE(sup.connection_info().running);
}

// While stopped there is no node to ask, so the mode is taken as given. The restart then fails in
// its start step, before the mode would be restored, and the start has already reset it to
// local_only.
TEST_F(FakeNodeTest, ModeIsRememberedWhileStopped) {
  auto sup = Make();
  auto m = sup.set_mode(AppServerMode::kRelay);
  ASSERT_TRUE(m);
  EXPECT_EQ(sup.connection_info().mode, AppServerMode::kRelay);
  // A failed restart (no node found here) loses the remembered mode.
  EXPECT_FALSE(sup.restart());
  EXPECT_EQ(sup.mode(), AppServerMode::kLocalOnly);
}

// The real node, on a temporary home.
class RealNodeTest : public ::testing::Test {
 protected:
  // A changed copy of the current environment: the node gets the temporary home, never the user's
  // own, while this process's variables stay as they are.
  base::Environment Env() {
    base::Environment env = base::CurrentEnvironment();
    base::SetVar(env, "ORV_HOME", home_.path());
    return env;
  }
  // The binary resolver is left at its default here, so the node linked beside this program is the
  // one started.
  SidecarSupervisor Make() {
    SupervisorOptions o;
    o.env = Env();
    // A real node under a sanitizer on a loaded machine may take longer
    // than the shell's 5 s to answer or refuse; what is checked here is
    // what it says.
    o.handshake_timeout = std::chrono::seconds(30);
    return SidecarSupervisor(std::move(o));
  }
  base::testing::TempDir home_{"orv-desktop-home"};
};

TEST_F(RealNodeTest, StartAnswerAndStop) {
  auto sup = Make();
  auto info = sup.start();  // finds the node linked beside this program
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info->binary_path, fs::canonical(ORV_BINARY).string());
  EXPECT_EQ(info->protocols, (std::vector<std::string>{"websocket", "ndjson"}));
  EXPECT_FALSE(info->last_error);

  // The node accepts the shell's origin and token, and closes after the reply.
  auto same = sup.set_mode(AppServerMode::kLocalOnly);
  ASSERT_TRUE(same) << same.error().message();

  // A mode the node refuses leaves the shell's mode as it was.
  auto relay = sup.set_mode(AppServerMode::kRelay);
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().message().starts_with("sidecar RPC error: {")) << relay.error().message();
  EXPECT_EQ(sup.mode(), AppServerMode::kLocalOnly);

  // Bypasses the supervisor to send a wrong token to the same port: the node must answer 401 and
  // still accept the right token in the next call.
  auto wrong = send_local_rpc(*info->port, "AAAA", "appserver.set_mode", boost::json::object{{"mode", "local_only"}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("sidecar IPC returned non-200 status: HTTP/1.1 401 "))
      << wrong.error().message();

  // A remembered mode the node refuses on restart: the new child keeps running.
  ASSERT_TRUE(sup.set_mode(AppServerMode::kLocalOnly));
  sup.stop();
  ASSERT_TRUE(sup.set_mode(AppServerMode::kRelay));
  // The restart first brings the child up in local_only and then asks for relay. When that is
  // refused the call returns an error, yet the child is kept, so a failed restart does not mean
  // that nothing is running.
  auto restarted = sup.restart();
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(restarted.error().message().starts_with(
      "sidecar restarted in local_only but restoring mode 'relay' failed: sidecar RPC error: "))
      << restarted.error().message();
  auto now = sup.connection_info();
  EXPECT_TRUE(now.running);
  EXPECT_EQ(now.mode, AppServerMode::kLocalOnly);
  EXPECT_EQ(now.last_error, restarted.error().message());

  // The node shuts down on SIGTERM well within the grace.
  const auto t0 = Clock::now();
  sup.stop();
  // The default grace is 3 s, so finishing within 2.5 s shows that the node ended on SIGTERM and
  // SIGKILL was not needed.
  EXPECT_LT(Clock::now() - t0, 2500ms);
  EXPECT_TRUE(ProcessGone(*now.pid));
  EXPECT_FALSE(sup.connection_info().running);
}

// Starts a node outside any supervisor and checks three answers to it: the node's own refusal, a
// refusal that names the holder's pid, and a restart that replaces it.
TEST_F(RealNodeTest, RefusesWhileAnotherServeHoldsTheHome) {
  base::ProcessOptions po;
  po.argv = {ORV_BINARY, "serve"};
  po.env = Env();
  auto serve = base::Process::Start(std::move(po));
  ASSERT_TRUE(serve) << serve.error().message();
  // Wait for its handshake line: the home is held from then on.
  std::string line;
  // Reading one byte at a time takes nothing beyond the line feed. If the node ends early the loop
  // stops too, and the check below it fails with whatever was read.
  char c;
  while (::read((*serve)->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_TRUE(line.find("handshake") != std::string::npos) << line;

  // Before the holder has published itself, the node's own refusal is all
  // there is to say.
  const fs::path runtime = fs::path(home_.path()) / "runtime.json";
  fs::path hidden = fs::path(home_.path()) / "runtime.json.hidden";
  for (auto until = Clock::now() + 10s; Clock::now() < until && !fs::exists(runtime);) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(runtime));
  // Renaming hides the file without changing it, so the holder's pid cannot be looked up although
  // the holder still has the home. Renaming it back restores the same record.
  fs::rename(runtime, hidden);
  auto sup = Make();
  auto r = sup.start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sidecar exited before emitting handshake line: "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("another orv serve is running on this node home"), std::string::npos)
      << r.error().message();

  // Once it has, the holder is named; a node of another program would not
  // be (only this shell's own node program is ever stopped).
  fs::rename(hidden, runtime);
  r = sup.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "another orv node is running on this home (pid " +
                                     std::to_string((*serve)->pid()) +
                                     "); Restart Sidecar stops it and starts the shell's own");
  // The home and the live pid match but the program does not, so no leftover is reported.
  EXPECT_FALSE(find_leftover_node(home_.path(), "/bin/sh"));

  // Restart, asked for by the user, stops it and starts the shell's node.
  auto restarted = sup.restart();
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(restarted->running);
  // The other node is this test's own child, so its exit status is collected here through its
  // Process object.
  auto st = (*serve)->WaitFor(10s);
  ASSERT_TRUE(st.has_value()) << "the other node was not stopped";
  EXPECT_EQ(base::ExitCode(*st), 0);  // its own shutdown on SIGTERM
  sup.stop();
}

}  // namespace
}  // namespace orv::desktop
