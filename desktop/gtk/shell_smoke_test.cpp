// Runs the built orv_desktop on a private Xvfb display, as a user would:
// the node child comes up, the embedded page loads and a command goes from
// the page through the shell to the node; every way out leaves no node
// behind.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/testing.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Gone(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie no one reaps any more counts as alive here: it would be a leak.
  return false;
}

// Whether a process has ended, where its parent is gone: a zombie counts as
// ended, since whoever adopted it reaps it (or, as PID 1 in some
// containers, never does).
bool Ended(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Reads from fd into buf until pred holds on it or the deadline passes.
bool ReadUntil(int fd, std::string& buf, const std::function<bool(const std::string&)>& pred,
               std::chrono::steady_clock::time_point deadline) {
  while (!pred(buf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) return pred(buf);
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// The line of buf that starts with prefix, without it; empty when none.
std::string LineAfter(const std::string& buf, const std::string& prefix) {
  std::size_t at = buf.rfind("\n" + prefix);
  if (at == std::string::npos) {
    if (!buf.starts_with(prefix)) return "";
    at = 0;
  } else {
    at += 1;
  }
  const std::size_t end = buf.find('\n', at);
  if (end == std::string::npos) return "";
  return buf.substr(at + prefix.size(), end - at - prefix.size());
}

// Whether the picture has more than one colour.
bool ManyColours(const std::string& png) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pb == nullptr) {
    ADD_FAILURE() << "cannot read " << png << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::set<uint32_t> colours;
  for (int y = 0; y < h && colours.size() < 2; ++y) {
    for (int x = 0; x < w && colours.size() < 2; ++x) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(pb);
  return colours.size() > 1;
}

class DesktopSmoke : public ::testing::Test {
 protected:
  // One private X display for the whole suite.
  static void SetUpTestSuite() {
    base::ProcessOptions po;
    po.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    po.env = base::CurrentEnvironment();
    auto x = base::Process::Start(std::move(po));
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = x->release();
    std::string out;
    const bool got = ReadUntil(
        xvfb_->stdout_fd(), out, [](const std::string& b) { return b.find('\n') != std::string::npos; },
        std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(got) << "Xvfb gave no display number";
    display_ = ":" + out.substr(0, out.find('\n'));
    // WebKit's sandbox needs user namespaces; containers without them run
    // the page's process unsandboxed, here only.
    base::RunOptions ro;
    ro.process.argv = {"bwrap", "--ro-bind", "/", "/", "true"};
    ro.process.env = base::CurrentEnvironment();
    ro.timeout = 10s;
    auto r = base::Run(std::move(ro));
    no_sandbox_ = !r || r->exit_code != 0;
  }
  static void TearDownTestSuite() {
    if (xvfb_ != nullptr) {
      xvfb_->Terminate(2000ms);
      xvfb_->Wait();
      delete xvfb_;
      xvfb_ = nullptr;
    }
  }

  struct Started {
    std::unique_ptr<base::Process> proc;
    std::string out;
    boost::json::object smoke;
  };

  // Starts the shell in smoke mode and waits for its report.
  Started Start(const std::string& png, const std::vector<std::string>& extra = {},
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
    base::ProcessOptions po;
    po.argv = {ORV_DESKTOP_BINARY, "--smoke-test=" + png};
    for (const auto& a : extra) po.argv.push_back(a);
    po.env = base::CurrentEnvironment();
    for (const auto& [k, v] : env) base::SetVar(po.env, k, v);
    base::SetVar(po.env, "DISPLAY", display_);
    base::SetVar(po.env, "ORV_HOME", home_.Sub("orv"));
    base::SetVar(po.env, "HOME", home_.path());
    base::SetVar(po.env, "XDG_DATA_HOME", home_.Sub("data"));
    base::SetVar(po.env, "XDG_CACHE_HOME", home_.Sub("cache"));
    base::SetVar(po.env, "XDG_CONFIG_HOME", home_.Sub("config"));
    base::SetVar(po.env, "NO_AT_BRIDGE", "1");
    if (no_sandbox_) base::SetVar(po.env, "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    po.merge_stderr = true;
    Started s;
    auto p = base::Process::Start(std::move(po));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return s;
    s.proc = std::move(*p);
    const bool reported = ReadUntil(
        s.proc->stdout_fd(), s.out,
        [](const std::string& b) {
          return !LineAfter(b, "smoke: ok ").empty() || b.find("smoke: failed") != std::string::npos;
        },
        std::chrono::steady_clock::now() + 90s);
    EXPECT_TRUE(reported) << s.out;
    const std::string line = LineAfter(s.out, "smoke: ok ");
    EXPECT_FALSE(line.empty()) << s.out;
    if (!line.empty()) s.smoke = boost::json::parse(line).as_object();
    return s;
  }

  // Waits for the shell to end (reading its output meanwhile); its status.
  int Finish(Started& s) {
    ReadUntil(s.proc->stdout_fd(), s.out, [](const std::string&) { return false; },
              std::chrono::steady_clock::now() + 60s);  // to end of output
    auto st = s.proc->WaitFor(30s);
    EXPECT_TRUE(st) << "orv_desktop did not end\n" << s.out;
    if (!st) return -1;
    return base::ExitCode(*st);
  }

  static inline base::Process* xvfb_ = nullptr;
  static inline std::string display_;
  static inline bool no_sandbox_ = false;
  base::testing::TempDir home_{"orv-desktop-smoke"};
};

TEST_F(DesktopSmoke, PageToShellToNodeThenWindowClose) {
  const std::string png = std::string(ORV_SMOKE_DIR) + "/orv_desktop_smoke.png";
  fs::create_directories(ORV_SMOKE_DIR);
  fs::remove(png);
  Started s = Start(png, {"--smoke-exit=close"});
  ASSERT_TRUE(s.proc);
  ASSERT_FALSE(s.smoke.empty());
  EXPECT_EQ(s.smoke.at("running"), true);
  EXPECT_EQ(s.smoke.at("mode"), "local_only");
  EXPECT_EQ(s.smoke.at("refused"), "invalid args `mode` for command `set_appserver_mode`: expected a string");
  // The page reached the node itself with the connection the shell gave it.
  EXPECT_EQ(s.smoke.at("node_status"), 200);
  EXPECT_EQ(s.smoke.at("node_ok"), true);
  EXPECT_TRUE(std::string(s.smoke.at("title").as_string()).starts_with("Orv Farwatch"));
  // The shell's handler lives in its own script world, out of the page's reach.
  EXPECT_EQ(s.smoke.at("handler_in_page"), "undefined");
  // The page is served with its policy, which blocks eval; unknown paths are
  // not found; navigation off the app origin is refused.
  EXPECT_NE(std::string(s.smoke.at("csp").as_string()).find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(s.smoke.at("page_type"), "text/html; charset=utf-8");
  EXPECT_EQ(s.smoke.at("eval"), "blocked");
  EXPECT_EQ(s.smoke.at("missing_status"), 404);
  EXPECT_EQ(s.smoke.at("stayed"), "orv-app://localhost/index.html");
  // An event pushed by the shell reached the page's listener.
  EXPECT_EQ(boost::json::serialize(s.smoke.at("event")), "{\"n\":1}");
  // The address and server commands, through the real bridge and pool, with
  // real exchanges with the node's own loopback address.
  EXPECT_EQ(s.smoke.at("preview"), "http://localhost:5173/");
  EXPECT_EQ(s.smoke.at("preview_refused"), "blocked disallowed private, metadata, or unspecified host: 10.0.0.1");
  // The node has no server information document: its 404 comes back as a
  // result record, not as a failed command.
  const std::string origin(s.smoke.at("origin").as_string());
  for (std::string_view key : {"probe", "hub"}) {
    boost::json::object r = s.smoke.at(key).as_object();
    EXPECT_GE(r.at("latency_ms").as_int64(), 1) << key;
    r.erase("latency_ms");
    const std::string url = key == "probe" ? origin : origin + "/api/v1/smoke?x=1";
    EXPECT_EQ(r, (boost::json::object{{"ok", false}, {"url", url}, {"status", 404},
                                      {"error_code", "http_error"}, {"error", "HTTP 404"}}))
        << key << ": " << boost::json::serialize(r);
  }
  const int node = static_cast<int>(s.smoke.at("pid").as_int64());
  EXPECT_EQ(Finish(s), 0) << s.out;
  EXPECT_TRUE(Gone(node));
  EXPECT_TRUE(ManyColours(png));
  // The window opened at its size.
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 1580);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 960);
  g_object_unref(pb);
  // The page's local storage lives in the persistent website-data folder.
  const fs::path storage = home_.Sub("data/orv-desktop/website-data/localstorage");
  EXPECT_TRUE(fs::is_directory(storage) && !fs::is_empty(storage));
  // The token never reaches the shell's output.
  EXPECT_EQ(s.out.find("Bearer"), std::string::npos);
}

// A language chosen in the window's selector shows at once (title, header,
// the kit's texts; the kit's language pack loads from the embedded files)
// and is the window's language again after the shell restarts.
TEST_F(DesktopSmoke, ChosenLanguageShowsAndStaysAfterARestart) {
  fs::create_directories(ORV_SMOKE_DIR);
  Started s = Start(home_.Sub("shot-choose-de.png"), {"--smoke-exit=close", "--smoke-language=de"});
  ASSERT_TRUE(s.proc);
  ASSERT_FALSE(s.smoke.empty());
  const boost::json::object english{{"lang", "en"}, {"title", "Orv Farwatch · Local agent workbench"},
                                    {"stop", "Emergency Stop"}, {"notifications", "Notifications"}};
  const boost::json::object german{{"lang", "de"}, {"title", "Orv Farwatch · Lokale Agenten-Werkbank"},
                                   {"stop", "Not-Aus"}, {"notifications", "Benachrichtigungen"}};
  EXPECT_EQ(s.smoke.at("at_start"), english) << boost::json::serialize(s.smoke.at("at_start"));
  boost::json::object switched = s.smoke.at("switched").as_object();
  EXPECT_EQ(switched["stored"], "de");
  EXPECT_EQ(switched["pack"], "de");
  switched.erase("stored");
  switched.erase("pack");
  EXPECT_EQ(switched, german) << boost::json::serialize(switched);
  EXPECT_EQ(Finish(s), 0) << s.out;

  const std::string png = std::string(ORV_SMOKE_DIR) + "/orv_desktop_smoke_de.png";
  fs::remove(png);
  Started again = Start(png, {"--smoke-exit=close"});
  ASSERT_TRUE(again.proc);
  ASSERT_FALSE(again.smoke.empty());
  EXPECT_EQ(again.smoke.at("at_start"), german) << boost::json::serialize(again.smoke.at("at_start"));
  EXPECT_EQ(again.smoke.at("switched"), nullptr);
  EXPECT_EQ(Finish(again), 0) << again.out;
  EXPECT_TRUE(ManyColours(png));
}

TEST_F(DesktopSmoke, EveryWayOutStopsTheNode) {
  struct Case {
    const char* name;
    int signal;  // 0: the page's web process is killed
    int status;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, 0}, {"SIGINT", SIGINT, 0}, {"SIGHUP", SIGHUP, 0}, {"page crash", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = Start(home_.Sub(std::string("shot-") + c.name + ".png"));
    ASSERT_TRUE(s.proc);
    ASSERT_FALSE(s.smoke.empty());
    const int node = static_cast<int>(s.smoke.at("pid").as_int64());
    EXPECT_FALSE(Gone(node));
    std::vector<int> pages = base::testing::Descendants(s.proc->pid(), "WebKitWebProces");
    if (c.signal != 0) {
      s.proc->Signal(c.signal);
    } else {
      ASSERT_FALSE(pages.empty()) << "no web process found";
      for (int p : pages) ::kill(p, SIGKILL);
    }
    EXPECT_EQ(Finish(s), c.status) << s.out;
    EXPECT_TRUE(Gone(node));
  }
}

TEST_F(DesktopSmoke, SigkillOfTheShellTakesTheNodeWithIt) {
  Started s = Start(home_.Sub("shot-sigkill.png"));
  ASSERT_TRUE(s.proc);
  ASSERT_FALSE(s.smoke.empty());
  const int node = static_cast<int>(s.smoke.at("pid").as_int64());
  EXPECT_FALSE(Gone(node));
  // No clean-up runs in the shell: the node must end by itself.
  s.proc->Signal(SIGKILL);
  EXPECT_EQ(Finish(s), 128 + SIGKILL) << s.out;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if ((ended = Ended(node))) break;
  }
  EXPECT_TRUE(ended) << "the node outlived the killed shell";
  // The home is free again: the next shell's node starts.
  Started again = Start(home_.Sub("shot-after-sigkill.png"));
  ASSERT_TRUE(again.proc);
  ASSERT_FALSE(again.smoke.empty()) << again.out;
  EXPECT_EQ(again.smoke.at("running"), true);
  const int node2 = static_cast<int>(again.smoke.at("pid").as_int64());
  again.proc->Signal(SIGTERM);
  EXPECT_EQ(Finish(again), 0) << again.out;
  EXPECT_TRUE(Gone(node2));
}

// A node home with one workspace, a fake claude that replays a recorded
// stream and keeps running, and a stand-in for systemd-inhibit, for the
// emergency-stop drill (--smoke-stop).
struct Drill {
  std::string drill;
  std::string inhibit;
  std::vector<std::pair<std::string, std::string>> env;
};

Drill PrepareDrillIn(const base::testing::TempDir& home_) {
  Drill out;

  const std::string drill = home_.Sub("drill");
  const std::string bin = home_.Sub("bin");
  const std::string project = home_.Sub("shop");
  fs::create_directories(drill);
  fs::create_directories(bin);
  fs::create_directories(project);
  // The fake claude replays a recorded stream and keeps running; it notes
  // its pid first. Its version line (for the page's tool detection) is made
  // up here, as is the pid line: neither is the tool's.
  const std::string claude = bin + "/claude";
  std::ofstream(claude) << "#!/bin/sh\n[ \"$1\" = --version ] && { echo '0.0.0 (fake)'; exit 0; }\necho $$ >> '"
                        << drill << "/agents.pids'\nREPLAY_SLEEP=300 exec '"
                        << ORV_AGENT_FIXTURES << "/replay' '" << ORV_AGENT_FIXTURES << "/claude/basic.jsonl'\n";
  // Stands in for systemd-inhibit: notes its arguments and runs the
  // command it was given, as the real one does once the login manager
  // holds the lock.
  const std::string inhibit = bin + "/fake-inhibit";
  std::ofstream(inhibit) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << drill
                         << "/inhibit.argv'\nwhile [ $# -gt 0 ] && [ \"${1#--}\" != \"$1\" ]; do shift; done\n"
                            "exec \"$@\"\n";
  ::chmod(claude.c_str(), 0755);
  ::chmod(inhibit.c_str(), 0755);

  // A node home with one workspace.
  const std::string orv = fs::path(ORV_DESKTOP_BINARY).parent_path() / "orv";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ORV_HOME", home_.Sub("orv")},
      {"ORV_VAULT_KEY", "ERERERERERERERERERERERERERERERERERERERERERE="},
      {"PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
  {
    base::RunOptions ro;
    ro.process.argv = {orv, "init"};
    ro.process.env = base::CurrentEnvironment();
    for (const auto& [k, v] : env) base::SetVar(ro.process.env, k, v);
    ro.timeout = 30s;
    auto r = base::Run(std::move(ro));
    if (!r || r->exit_code != 0) {
      ADD_FAILURE() << "orv init failed";
      return out;
    }
    std::ifstream in(home_.Sub("orv/config.json"));
    std::string cfg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string none = R"("workspaces": null)";
    const auto at = cfg.find(none);
    if (at == std::string::npos) {
      ADD_FAILURE() << cfg;
      return out;
    }
    cfg.replace(at, none.size(), R"("workspaces": [")" + project + "\"]");
    std::ofstream(home_.Sub("orv/config.json"), std::ios::trunc) << cfg;
  }

  out.drill = drill;
  out.inhibit = inhibit;
  out.env = env;
  return out;
}

// The pids written, one a line, into path that still run, once n of them
// do. (The page's tool detection runs the fake tool too, briefly: those
// have ended.)
std::vector<int> WaitPids(const std::string& path, std::size_t n, std::chrono::seconds limit = 20s) {
  std::vector<int> pids;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    pids.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && !Ended(std::stoi(line))) pids.push_back(std::stoi(line));
    }
    if (pids.size() >= n) break;
  }
  return pids;
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Microseconds that some task waited for a CPU since boot (the "some" line
// of /proc/pressure/cpu); nullopt where the kernel keeps no such figure.
std::optional<int64_t> CpuStallMicros() {
  std::ifstream in("/proc/pressure/cpu");
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("total=");
    if (line.starts_with("some ") && at != std::string::npos) return std::stoll(line.substr(at + 6));
  }
  return std::nullopt;
}

// The share of the time since start that some task waited for a CPU; 0
// where it is unknown.
double StallShare(std::optional<int64_t> before, std::chrono::steady_clock::time_point start) {
  const auto now = CpuStallMicros();
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  if (!before || !now || wall.count() <= 0) return 0;
  return static_cast<double>(*now - *before) / static_cast<double>(wall.count());
}

// The drill of a user's emergency stop: three agent runs and two terminals
// on the node, the hotkey pressed on the X display (not in the window), and
// everything the node ran is gone within a second; the page shows the stop
// and resumes through its banner; the sleep inhibitor's child lives until
// the shell dies.
TEST_F(DesktopSmoke, HotkeyStopsRunsAndTerminalsWithinASecond) {
  const Drill d = PrepareDrillIn(home_);
  ASSERT_FALSE(d.drill.empty());
  const std::string& drill = d.drill;
  const std::string& inhibit = d.inhibit;
  const auto& env = d.env;
  Started s = Start(home_.Sub("shot-drill.png"),
                    {"--smoke-stop=" + drill, "--sleep-inhibitor-tool=" + inhibit}, env);
  ASSERT_TRUE(s.proc);
  ASSERT_FALSE(s.smoke.empty()) << s.out;
  const int node = static_cast<int>(s.smoke.at("pid").as_int64());
  ASSERT_TRUE(ReadUntil(
      s.proc->stdout_fd(), s.out, [](const std::string& b) { return !LineAfter(b, "smoke: armed ").empty(); },
      std::chrono::steady_clock::now() + 60s))
      << s.out;
  const auto armed = boost::json::parse(LineAfter(s.out, "smoke: armed ")).as_object();
  ASSERT_EQ(armed.at("sessions").as_array().size(), 3u);
  ASSERT_EQ(armed.at("running"), true) << s.out;
  const auto& inhibitor = armed.at("inhibitor").as_object();
  EXPECT_EQ(inhibitor.at("active"), true);
  EXPECT_EQ(inhibitor.at("backend"), "systemd-inhibit");
  const int inhibitor_pid = static_cast<int>(inhibitor.at("pid").as_int64());
  EXPECT_FALSE(Ended(inhibitor_pid));

  std::vector<int> work = WaitPids(drill + "/agents.pids", 3);
  ASSERT_EQ(work.size(), 3u);
  const std::vector<int> terms = WaitPids(drill + "/terminals.pids", 2);
  ASSERT_EQ(terms.size(), 2u);
  work.insert(work.end(), terms.begin(), terms.end());
  for (int pid : work) ASSERT_FALSE(Ended(pid)) << pid;

  // The chord on the X display, while the shell's window has the focus:
  // the global grab takes it before the page could.
  const auto stall_before = CpuStallMicros();
  const int64_t sent_ms = WallMs();
  const auto sent = std::chrono::steady_clock::now();
  base::RunOptions key;
  key.process.argv = {"xdotool", "key", "ctrl+shift+Escape"};
  key.process.env = base::CurrentEnvironment();
  base::SetVar(key.process.env, "DISPLAY", display_);
  key.timeout = 10s;
  auto pressed = base::Run(std::move(key));
  ASSERT_TRUE(pressed && pressed->exit_code == 0);
  bool all_gone = false;
  while (!all_gone && std::chrono::steady_clock::now() - sent < 10s) {
    all_gone = std::all_of(work.begin(), work.end(), Ended);
    if (!all_gone) std::this_thread::sleep_for(2ms);
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_TRUE(all_gone);
  // The second holds on a machine with CPUs to spare. Where tasks waited
  // for a CPU more than a tenth of the time (the kernel's pressure figure),
  // the wait is the machine's, not the stop's: allow three seconds.
  const auto limit_ms = StallShare(stall_before, sent) > 0.1 ? 3000 : 1000;
  EXPECT_LT(took, std::chrono::milliseconds(limit_ms))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, CPU pressure "
      << StallShare(stall_before, sent);

  ASSERT_TRUE(ReadUntil(
      s.proc->stdout_fd(), s.out, [](const std::string& b) { return !LineAfter(b, "smoke: stopped ").empty(); },
      std::chrono::steady_clock::now() + 60s))
      << s.out;
  const auto stopped = boost::json::parse(LineAfter(s.out, "smoke: stopped ")).as_object();
  const auto& event = stopped.at("event").as_object();
  EXPECT_EQ(event.at("active"), true);
  EXPECT_EQ(event.at("last_reason"), "global_hotkey");
  EXPECT_EQ(event.at("trigger_count"), 1);  // one press, not also the page's own chord
  EXPECT_EQ(event.at("hotkey"), "Ctrl+Shift+Esc");
  EXPECT_EQ(stopped.at("hotkey_label"), "Ctrl+Shift+Esc");
  // The node saw the runs end and the terminals close within the second.
  ASSERT_TRUE(stopped.at("runs_ended_at").is_int64()) << s.out;
  ASSERT_TRUE(stopped.at("terms_closed_at").is_int64()) << s.out;
  EXPECT_LT(stopped.at("runs_ended_at").as_int64() - sent_ms, limit_ms);
  EXPECT_LT(stopped.at("terms_closed_at").as_int64() - sent_ms, limit_ms);
  // The built page shows the banner and resumes through it; the
  // placeholder page has none and resumes with the command.
  if (fs::exists(std::string(ORV_SOURCE_DIR) + "/web/dist/index.html")) {
    EXPECT_TRUE(stopped.at("banner").is_string()) << s.out;
    EXPECT_EQ(stopped.at("reset_via"), "banner");
  }
  EXPECT_EQ(stopped.at("banner_after"), false);
  const auto& after = stopped.at("after_reset").as_object();
  EXPECT_EQ(after.at("active"), false);
  EXPECT_EQ(after.at("trigger_count"), 1);
  EXPECT_EQ(after.at("last_reason"), "global_hotkey");

  // The inhibitor ran the login manager's tool with the shell's own pid.
  std::ifstream argv_in(drill + "/inhibit.argv");
  std::string argv((std::istreambuf_iterator<char>(argv_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(argv.find("--what=sleep:idle\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--pid=" + std::to_string(s.proc->pid()) + "\n"), std::string::npos) << argv;
  // A stop leaves it alone; the shell's death takes it (and the node) along.
  EXPECT_FALSE(Ended(inhibitor_pid));
  s.proc->Signal(SIGKILL);
  EXPECT_EQ(Finish(s), 128 + SIGKILL);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until && !ended;
       std::this_thread::sleep_for(20ms)) {
    ended = Ended(inhibitor_pid) && Ended(node);
  }
  EXPECT_TRUE(ended) << "the sleep inhibitor or the node outlived the killed shell";
}

// A tray host on a private session bus: a dbus-daemon of its own and a
// StatusNotifierWatcher that says a host is registered, as a desktop's
// panel does. It records the item that registers and reads and clicks the
// item's menu through the dbusmenu interface, as the panel would.
class FakeTrayHost {
 public:
  struct Entry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
  };

  FakeTrayHost() {
    base::ProcessOptions po;
    po.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    po.env = base::CurrentEnvironment();
    auto d = base::Process::Start(std::move(po));
    if (!d) return;
    daemon_ = std::move(*d);
    std::string out;
    if (!ReadUntil(
            daemon_->stdout_fd(), out, [](const std::string& b) { return b.find('\n') != std::string::npos; },
            std::chrono::steady_clock::now() + 10s)) {
      return;
    }
    address_ = out.substr(0, out.find('\n'));
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (conn_ != nullptr) {
      static constexpr char kXml[] =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
          "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "<property name='ProtocolVersion' type='i' access='read'/>"
          "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierHostRegistered'/>"
          "</interface></node>";
      info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {OnMethod, OnGetProperty, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                        nullptr, &error);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (r != nullptr) g_variant_unref(r);
    }
    g_clear_error(&error);
    g_main_context_pop_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~FakeTrayHost() {
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
    }
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (ctx_ != nullptr) g_main_context_unref(ctx_);
    if (daemon_) {
      daemon_->Terminate(2000ms);
      daemon_->Wait();
    }
  }

  bool ok() const { return conn_ != nullptr; }
  const std::string& address() const { return address_; }

  // Waits for an item to register; false when none did in time.
  bool WaitItem(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return !item_bus_.empty(); });
  }

  // The menu's top level, in order.
  std::vector<Entry> Menu() {
    std::vector<Entry> out;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, ItemBus().c_str(), MenuPath().c_str(), "com.canonical.dbusmenu",
                                              "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (r == nullptr) {
      ADD_FAILURE() << "GetLayout: " << (error ? error->message : "");
      g_clear_error(&error);
      return out;
    }
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      g_variant_get_child(child, 0, "i", &e.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled != FALSE;
      const gchar* type = nullptr;
      if (g_variant_lookup(props, "type", "&s", &type)) e.separator = std::string_view(type) == "separator";
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      out.push_back(e);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Clicks the entry labelled label.
  void Click(const std::string& label) {
    int id = -1;
    for (const Entry& e : Menu()) {
      if (e.label == label) id = e.id;
    }
    ASSERT_GE(id, 0) << "no menu entry " << label;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, ItemBus().c_str(), MenuPath().c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    // The quit entry may take the item away before it answers.
    if (r != nullptr) g_variant_unref(r);
    g_clear_error(&error);
  }

 private:
  std::string ItemBus() {
    std::lock_guard lk(mu_);
    return item_bus_;
  }
  std::string MenuPath() {
    std::lock_guard lk(mu_);
    return item_path_ + "/Menu";
  }

  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeTrayHost*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lk(self->mu_);
      self->item_bus_ = sender;
      self->item_path_ = service[0] == '/' ? service : "/StatusNotifierItem";
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::unique_ptr<base::Process> daemon_;
  std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string item_bus_, item_path_;
};

// Whether a window titled "Orv Farwatch" is shown on the display.
bool WindowShown(const std::string& display) {
  base::RunOptions ro;
  ro.process.argv = {"xdotool", "search", "--onlyvisible", "--name", "^Orv Farwatch"};
  ro.process.env = base::CurrentEnvironment();
  base::SetVar(ro.process.env, "DISPLAY", display);
  ro.timeout = 10s;
  auto r = base::Run(std::move(ro));
  return r && r->exit_code == 0;
}

// The tray as a desktop panel shows it: the menu's entries, the stop from
// the tray, closing the window hides it while the item is shown, show/hide
// brings it back, and quit ends the shell with the node and the sleep
// inhibitor's child gone.
TEST_F(DesktopSmoke, TrayMenuOnAPanel) {
  FakeTrayHost host;
  ASSERT_TRUE(host.ok()) << "no private session bus";
  const Drill d = PrepareDrillIn(home_);
  ASSERT_FALSE(d.drill.empty());
  auto env = d.env;
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", host.address());
  Started s = Start(home_.Sub("shot-tray.png"),
                    {"--smoke-stop=" + d.drill, "--sleep-inhibitor-tool=" + d.inhibit, "--smoke-exit=close"}, env);
  ASSERT_TRUE(s.proc);
  ASSERT_FALSE(s.smoke.empty()) << s.out;
  const int node = static_cast<int>(s.smoke.at("pid").as_int64());
  ASSERT_TRUE(host.WaitItem(30s)) << "the shell registered no tray item\n" << s.out;

  std::vector<std::string> lines;
  for (const auto& e : host.Menu()) {
    lines.push_back(e.separator ? "---" : e.label + (e.enabled ? "" : " (disabled)"));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Show / Hide Farwatch", "AppServer: Local Only (disabled)",
                                             "Emergency Stop (Ctrl+Shift+Esc)", "---", "Quit Orv Farwatch"}));

  ASSERT_TRUE(ReadUntil(
      s.proc->stdout_fd(), s.out, [](const std::string& b) { return !LineAfter(b, "smoke: armed ").empty(); },
      std::chrono::steady_clock::now() + 60s))
      << s.out;
  const auto armed = boost::json::parse(LineAfter(s.out, "smoke: armed ")).as_object();
  const int inhibitor = static_cast<int>(armed.at("inhibitor").at("pid").as_int64());
  std::vector<int> work = WaitPids(d.drill + "/agents.pids", 3);
  ASSERT_EQ(work.size(), 3u);
  host.Click("Emergency Stop (Ctrl+Shift+Esc)");
  ASSERT_TRUE(ReadUntil(
      s.proc->stdout_fd(), s.out, [](const std::string& b) { return !LineAfter(b, "smoke: stopped ").empty(); },
      std::chrono::steady_clock::now() + 60s))
      << s.out;
  const auto stopped = boost::json::parse(LineAfter(s.out, "smoke: stopped ")).as_object();
  EXPECT_EQ(stopped.at("event").at("last_reason"), "tray_menu");
  EXPECT_TRUE(stopped.at("runs_ended_at").is_int64()) << s.out;
  EXPECT_TRUE(stopped.at("terms_closed_at").is_int64()) << s.out;
  for (int pid : work) EXPECT_TRUE(Ended(pid)) << pid;

  // The drill then closes the window: with the item shown, that hides it.
  bool hidden = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until && !hidden;) {
    hidden = !WindowShown(display_);
    if (!hidden) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(hidden);
  EXPECT_FALSE(s.proc->Exited()) << s.out;
  host.Click("Show / Hide Farwatch");
  bool shown = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until && !shown;) {
    shown = WindowShown(display_);
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown);

  // Quit: status 0, and nothing it started is left.
  EXPECT_FALSE(Ended(inhibitor));
  host.Click("Quit Orv Farwatch");
  EXPECT_EQ(Finish(s), 0) << s.out;
  EXPECT_TRUE(Gone(node));
  EXPECT_TRUE(Ended(inhibitor));
}

// A small HTTP server on 127.0.0.1 for the preview: the page under test, a
// redirect to a private address, and a report endpoint the page calls. It
// records the target of every request it receives.
class PreviewPageServer {
 public:
  PreviewPageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PreviewPageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }
  // Waits until a request target starting with prefix has come (or the
  // deadline passes).
  bool WaitFor(const std::string& prefix, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return std::any_of(targets_.begin(), targets_.end(), [&](const std::string& t) { return t.starts_with(prefix); });
    });
  }
  int Count(const std::string& prefix) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(targets_.begin(), targets_.end(),
                                          [&](const std::string& t) { return t.starts_with(prefix); }));
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      const std::string target = sp1 == std::string::npos || sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lk(mu_);
        targets_.push_back(target);
      }
      cv_.notify_all();
      std::string head, body;
      if (target == "/page") {
        head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
        body = Page();
      } else if (target == "/redirect") {
        head = "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1/redirected\r\n";
      } else if (target.starts_with("/report")) {
        head = "HTTP/1.1 204 No Content\r\n";
      } else {
        head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
        body = "not found";
      }
      head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
      const std::string out = head + body;
      std::size_t done = 0;
      while (done < out.size()) {
        const ssize_t n = ::write(c, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  // The page: one button at a known place, and a script that tries every
  // way a page could reach or fool the inspector, reporting what it sees.
  static std::string Page() {
    return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>preview page</title>
<style>
body { margin: 0; background: #ffffff; }
#target { position: fixed; left: 100px; top: 100px; width: 200px; height: 60px; margin: 0; border: 0;
  padding: 8px 16px; border-radius: 8px; background: #4f46e5; color: #ffffff; font-size: 14px; font-weight: 600; }
</style></head>
<body><button id="target" class="btn primary">Inspect me &#x1F600;</button>
<a id="blank" href="/popup-link" target="_blank">pop</a>
<script>
const report = (what) => fetch("/report?" + what).catch(() => {});
const seen = {
  set_active: typeof window.__orvQuibSetActive,
  installed: typeof window.__orvQuibInstalled,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvQuibCapture),
};
report("page-world=" + encodeURIComponent(JSON.stringify(seen)));
// A function of the inspector's name: the shell must never call it.
window.__orvQuibSetActive = () => report("hijacked");
document.getElementById("target").addEventListener("click", (e) => report("page-click-" + (e.isTrusted ? "trusted" : "synthetic")));
const forged = { id: "quib-forged", tag_name: "div", selector: "div", label: "FORGED", role: "div",
  preview_url: location.href, oklch: { background: "a", foreground: "b", border: "c", accent: "d" },
  hex_preview: { background: "#000000", foreground: "#000000", accent: "#000000" }, tailwind_classes: [],
  typography: { font_family: "x", font_size: "1px", font_weight: "1", line_height: "1px", letter_spacing: "0em" },
  spacing: { padding: "0px", gap: "0px", radius: "0px", dimensions: "1 x 1 px" },
  nimb_mapping: { package_name: "@nimb/ui", component: "Card", props_hint: "" }, contrast_ratio: "1",
  rect: { x: 0, y: 0, width: 1, height: 1 } };
const d = btoa(JSON.stringify(forged)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const steps = [
  () => { location.href = "orv-quib://capture?d=" + d; },
  () => { document.getElementById("target").click(); },
  () => { window.open("/popup-open"); },
  () => { document.getElementById("blank").click(); },
  () => { location.href = "http://10.0.0.1/private"; },
  () => { const f = document.createElement("iframe"); f.src = "http://10.0.0.1/frame"; document.body.appendChild(f); },
  () => { report("done"); },
];
steps.forEach((step, i) => setTimeout(step, 150 * (i + 1)));
</script></body></html>
)HTML";
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
};

// Runs xdotool on the test display; its standard output, or nullopt when it
// failed.
std::optional<std::string> XdotoolOn(const std::string& display, const std::vector<std::string>& args) {
  base::RunOptions ro;
  ro.process.argv = {"xdotool"};
  ro.process.argv.insert(ro.process.argv.end(), args.begin(), args.end());
  ro.process.env = base::CurrentEnvironment();
  base::SetVar(ro.process.env, "DISPLAY", display);
  ro.timeout = 10s;
  auto r = base::Run(std::move(ro));
  if (!r || r->exit_code != 0) return std::nullopt;
  return r->out;
}

// The preview window on a page served on loopback: refused addresses open
// nothing; a real click with inspect mode on reaches the main window's page
// as one sanitised element; the page cannot call the inspector, forge a
// capture, open windows or leave for a private address, by link, frame or
// redirect (each refused before a request is sent).
TEST_F(DesktopSmoke, PreviewInspectorClickReachesTheMainWindow) {
  if (!XdotoolOn(display_, {"version"})) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
  PreviewPageServer server;
  const std::string base = server.base();
  Started s = Start(home_.Sub("shot-preview.png"), {"--smoke-preview=" + base, "--smoke-exit=close"});
  ASSERT_TRUE(s.proc);
  ASSERT_FALSE(s.smoke.empty()) << s.out;
  const auto line = [&](const std::string& prefix) {
    EXPECT_TRUE(ReadUntil(
        s.proc->stdout_fd(), s.out, [&](const std::string& b) { return !LineAfter(b, prefix).empty(); },
        std::chrono::steady_clock::now() + 60s))
        << prefix << "\n" << s.out;
    return LineAfter(s.out, prefix);
  };

  const auto opened = boost::json::parse(line("smoke: preview-open ")).as_object();
  const auto& refusals = opened.at("refusals").as_object();
  EXPECT_EQ(refusals.at("http://10.0.0.1/"), "blocked disallowed private, metadata, or unspecified host: 10.0.0.1");
  EXPECT_EQ(refusals.at("https://192.168.0.1/"),
            "blocked disallowed private, metadata, or unspecified host: 192.168.0.1");
  EXPECT_EQ(refusals.at("http://example.com/"),
            "plaintext http: preview is restricted to loopback hosts, use https: for example.com");
  EXPECT_EQ(refusals.at("file:///etc/passwd"),
            "blocked disallowed preview URL scheme 'file:' (only http: on loopback and https: are allowed)");
  EXPECT_EQ(opened.at("inspect").at("open"), false);
  EXPECT_EQ(opened.at("opened").at("open"), true);
  EXPECT_EQ(opened.at("opened").at("window_label"), "orv-quib-preview");
  EXPECT_EQ(opened.at("opened").at("current_url"), boost::json::value(base + "/page"));

  // The page has loaded and run every attempt before the click.
  ASSERT_TRUE(server.WaitFor("/report?done", 60s)) << s.out;
  std::optional<std::string> window;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    window = XdotoolOn(display_, {"search", "--onlyvisible", "--name", "^Orv Quib Preview$"});
    if (window && !window->empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(window && !window->empty()) << "no preview window on the display";
  const std::string id = window->substr(0, window->find('\n'));
  ASSERT_TRUE(XdotoolOn(display_, {"mousemove", "--window", id, "150", "130"}));
  ASSERT_TRUE(XdotoolOn(display_, {"click", "1"}));

  const auto clicked = boost::json::parse(line("smoke: preview-clicked ")).as_object();
  const auto done = boost::json::parse(line("smoke: preview-done ")).as_object();
  const auto refused = boost::json::parse(line("smoke: preview-refused ")).as_array();

  // Exactly one element arrived: the clicked button, sanitised, and the same
  // record is the status's last capture.
  const auto& events = done.at("events").as_array();
  ASSERT_EQ(events.size(), 1u) << boost::json::serialize(done);
  const auto& e = events[0].as_object();
  EXPECT_EQ(e.at("tag_name"), "button");
  EXPECT_EQ(e.at("selector"), "button#target");
  EXPECT_EQ(e.at("label"), "Inspect me \xF0\x9F\x98\x80");
  EXPECT_EQ(e.at("role"), "button");
  EXPECT_EQ(e.at("preview_url"), boost::json::value(base + "/page"));
  EXPECT_EQ(e.at("hex_preview"), (boost::json::object{{"background", "#4F46E5"}, {"foreground", "#FFFFFF"},
                                                        {"accent", "#FFFFFF"}}));
  EXPECT_EQ(e.at("tailwind_classes"),
            (boost::json::array{"block", "px-4", "py-2", "rounded-lg", "text-sm", "font-semibold"}));
  EXPECT_EQ(e.at("contrast_ratio"), "6.29:1 (WCAG AA)");
  EXPECT_EQ(e.at("spacing").at("dimensions"), "200 \xC3\x97 60 px");
  EXPECT_EQ(e.at("nimb_mapping"), (boost::json::object{{"package_name", "@nimb/ui"}, {"component", "Button"},
                                                         {"props_hint", "<Button variant=\"primary\" size=\"md\">"}}));
  EXPECT_EQ(e.at("rect"), (boost::json::object{{"x", 100}, {"y", 100}, {"width", 200}, {"height", 60}}));
  EXPECT_TRUE(std::string(e.at("oklch").at("background").as_string()).starts_with("oklch(0.")) << e;
  EXPECT_EQ(clicked.at("status").at("last_captured"), e);
  EXPECT_EQ(done.at("off").at("inspecting"), false);
  EXPECT_EQ(done.at("closed").at("open"), false);
  EXPECT_EQ(done.at("closed").at("current_url"), boost::json::value(base + "/redirect"));

  // The page world saw none of the inspector; the click it saw was its own
  // synthetic one (the real one was taken by the inspector, and a synthetic
  // one is not captured); the shell never called the page's function.
  EXPECT_EQ(server.Count("/report?page-world=" + std::string("%7B%22set_active%22%3A%22undefined%22%2C%22installed%22%3A%22"
                                                                "undefined%22%2C%22handler%22%3A%22undefined%22%7D")),
            1)
      << boost::json::serialize(boost::json::value_from(server.targets()));
  EXPECT_EQ(server.Count("/report?page-click-synthetic"), 1);
  EXPECT_EQ(server.Count("/report?page-click-trusted"), 0);
  EXPECT_EQ(server.Count("/report?hijacked"), 0);
  EXPECT_EQ(server.Count("/popup"), 0);
  EXPECT_EQ(server.Count("/redirect"), 1);

  // Private addresses were refused before any request: by link and frame as
  // navigations, the redirect at its redirect step; none at the response.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& r : refused) got.emplace(r.at("uri").as_string(), r.at("stage").as_string());
  EXPECT_TRUE(got.contains({"http://10.0.0.1/private", "navigation"})) << boost::json::serialize(refused);
  EXPECT_TRUE(got.contains({"http://10.0.0.1/frame", "navigation"})) << boost::json::serialize(refused);
  EXPECT_TRUE(got.contains({"http://10.0.0.1/redirected", "redirect"})) << boost::json::serialize(refused);
  for (const auto& [uri, stage] : got) {
    if (uri.find("10.0.0.1") != std::string::npos) {
      EXPECT_NE(stage, "response") << uri;
    }
  }
  EXPECT_EQ(Finish(s), 0) << s.out;
}

}  // namespace
}  // namespace orv::desktop
