// Runs the built orv_desktop on a private Xvfb display, as a user would:
// the node child comes up, the embedded page loads and a command goes from
// the page through the shell to the node; every way out leaves no node
// behind.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

// Process ids below root whose name begins with prefix.
std::vector<int> Descendants(int root, std::string_view prefix) {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const int pid = std::stoi(name);
    names[pid] = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(pid);
  }
  std::vector<int> out;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      if (names[c].starts_with(prefix)) out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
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
    po.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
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
  Started Start(const std::string& png, const std::vector<std::string>& extra = {}) {
    base::ProcessOptions po;
    po.argv = {ORV_DESKTOP_BINARY, "--smoke-test=" + png};
    for (const auto& a : extra) po.argv.push_back(a);
    po.env = base::CurrentEnvironment();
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
    std::vector<int> pages = Descendants(s.proc->pid(), "WebKitWebProces");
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

}  // namespace
}  // namespace orv::desktop
