// Computer use for real on a private Xvfb display with its own session and
// accessibility buses: the shell's commands capture a frame, take the
// accessibility snapshot of a small GTK window and send it approved input
// through ImageMagick's import, the AT-SPI probe and xdotool. The window is
// this program itself, started with --cu-test-window: it reports what it
// receives on its standard output, one line per event.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/commands.h"
#include "desktop/core/computer_use.h"
#include "desktop/core/desktop_state.h"
#include "desktop/gtk/x11_hotkey.h"
#include "internal/base/codec.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"

namespace orv::desktop::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the test window ---------------------------------------------------------

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean OnPress(GtkWidget*, GdkEventButton* ev, gpointer) {
  if (ev->type == GDK_BUTTON_PRESS) Say("press " + std::to_string(ev->button));
  if (ev->type == GDK_2BUTTON_PRESS) Say("double-press " + std::to_string(ev->button));
  return FALSE;
}

// "title <text>" on standard input retitles the window.
gboolean OnCommand(gint fd, GIOCondition, gpointer window) {
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  if (n <= 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string line(buf, static_cast<std::size_t>(n));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.starts_with("title ")) {
    gtk_window_set_title(GTK_WINDOW(window), line.substr(6).c_str());
    Say("titled");
  }
  return G_SOURCE_CONTINUE;
}

int RunTestWindow(const char* title) {
  gtk_init(nullptr, nullptr);
  // The name the accessibility registry gives the application.
  g_set_prgname("orv-cu-test-window");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  gtk_window_move(GTK_WINDOW(window), 100, 80);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* button = gtk_button_new_with_label("Press me");
  // The entry keeps the keyboard focus when the button is clicked.
  gtk_widget_set_focus_on_click(button, FALSE);
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(button, "button-press-event", G_CALLBACK(OnPress), nullptr);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { Say("clicked"); }), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     Say(std::string("text ") + gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) {
                     if (gtk_window_is_active(GTK_WINDOW(w))) Say("active");
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_fd_add(0, G_IO_IN, OnCommand, window);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}

// ---- the harness -------------------------------------------------------------

// Reads from fd into buf until pred holds on it or the deadline passes.
bool ReadUntil(int fd, std::string& buf, const std::function<bool(const std::string&)>& pred, Clock::time_point deadline) {
  while (!pred(buf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string FirstLine(base::Process& p, Clock::time_point deadline) {
  std::string out;
  ReadUntil(p.stdout_fd(), out, [](const std::string& b) { return b.find('\n') != std::string::npos; }, deadline);
  return out.substr(0, out.find('\n'));
}

class ComputerUseX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"/usr/bin/import", "/usr/bin/xdotool", "/usr/bin/python3", "/usr/bin/Xvfb",
                             "/usr/bin/dbus-daemon"}) {
      if (::access(tool, X_OK) != 0) {
        skip_ = std::string("computer use on X11 needs ") + tool + " (scripts/setup installs it)";
        return;
      }
    }
    base::RunOptions check;
    check.process.argv = {"/usr/bin/python3", "-I", "-c", "import pyatspi"};
    check.process.env = base::CurrentEnvironment();
    check.timeout = 20s;
    if (auto r = base::Run(std::move(check)); !r || r->exit_code != 0) {
      skip_ = "computer use on X11 needs python3-pyatspi (scripts/setup installs it)";
      return;
    }
    PrepareX11Threads();
    base::ProcessOptions xo;
    xo.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    xo.env = base::CurrentEnvironment();
    auto x = base::Process::Start(std::move(xo));
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = x->release();
    const std::string display = FirstLine(*xvfb_, Clock::now() + 30s);
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display number";
    // A session bus of the test's own; the accessibility bus is started
    // on it by activation when the first toolkit asks for it, with its
    // socket in a runtime folder of the test's own (test programs run side
    // by side would otherwise share one).
    runtime_dir_ = new base::testing::TempDir("orv-cu-runtime");
    ::chmod(runtime_dir_->path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_->path().c_str(), 1);
    base::ProcessOptions bo;
    bo.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
    bo.env = base::CurrentEnvironment();
    auto b = base::Process::Start(std::move(bo));
    ASSERT_TRUE(b) << b.error().message();
    bus_ = b->release();
    const std::string address = FirstLine(*bus_, Clock::now() + 30s);
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    // The shell reads both from its own environment.
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("NO_AT_BRIDGE");
  }
  static void TearDownTestSuite() {
    for (base::Process** p : {&bus_, &xvfb_}) {
      if (*p == nullptr) continue;
      (*p)->Terminate(2000ms);
      (void)(*p)->Wait();
      delete *p;
      *p = nullptr;
    }
    delete runtime_dir_;
    runtime_dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    state_.computer_use_tools = ComputerUseTools::ForThisPlatform();
    state_.permission_probe = {AccessibilityBusAvailable, X11DisplayAvailable};
    state_.computer_use_tools.release_held_input = ReleaseHeldInput;
  }
  void TearDown() override {
    if (window_) {
      window_->Terminate(2000ms);
      (void)window_->Wait();
    }
  }

  // Starts the test window and waits until it has the keyboard focus.
  void OpenWindow(const std::string& title) {
    base::ProcessOptions po;
    po.argv = {"/proc/self/exe", "--cu-test-window", title};
    po.argv[0] = fs::read_symlink("/proc/self/exe");
    po.env = base::WithoutVars(base::CurrentEnvironment(), {"NO_AT_BRIDGE", "GTK_MODULES"});
    po.pipe_stdin = true;
    auto p = base::Process::Start(std::move(po));
    ASSERT_TRUE(p) << p.error().message();
    window_ = std::move(*p);
    ASSERT_TRUE(WaitFor("active")) << events_;
    // The window is known to the accessibility registry once the probe
    // finds it in front.
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      auto snap = Snapshot();
      if (snap.at("window_title") == title.c_str()) return;
    }
    FAIL() << "the accessibility snapshot never showed the test window";
  }

  // Reads the window's events until one line equals want.
  bool WaitFor(const std::string& want, std::chrono::milliseconds limit = 20s) {
    return ReadUntil(
        window_->stdout_fd(), events_,
        [&](const std::string& b) {
          for (const auto& l : Lines(b)) {
            if (l == want) return true;
          }
          return false;
        },
        Clock::now() + limit);
  }
  // Every event line the window has printed so far (after a short quiet).
  std::vector<std::string> Events() {
    ReadUntil(window_->stdout_fd(), events_, [](const std::string&) { return false; }, Clock::now() + 300ms);
    std::vector<std::string> out;
    for (auto& l : Lines(events_)) {
      if (l != "active" && l != "titled") out.push_back(l);
    }
    return out;
  }

  std::string Run(std::string_view name, const std::string& args = "{}") {
    auto r = run_command(state_, "main", name, args);
    return r ? "ok " + *r : "err " + r.error().message();
  }
  boost::json::object Snapshot() {
    const std::string out = Run("capture_accessibility_tree");
    EXPECT_TRUE(out.starts_with("ok ")) << out;
    if (!out.starts_with("ok ")) return {};
    return boost::json::parse(out.substr(3)).as_object();
  }
  // The centre of the node named name in the snapshot.
  static std::pair<int, int> Centre(const boost::json::object& snap, std::string_view name) {
    for (const auto& n : snap.at("nodes").as_array()) {
      if (!n.at("name").is_string() || std::string_view(n.at("name").as_string()) != name) continue;
      int x = 0, y = 0, w = 0, h = 0;
      std::sscanf(std::string(n.at("bounds").as_string()).c_str(), "%d, %d, %d, %d", &x, &y, &w, &h);
      return {x + w / 2, y + h / 2};
    }
    ADD_FAILURE() << "no node " << name << " in " << boost::json::serialize(snap);
    return {0, 0};
  }
  // Registers the action on the window as the snapshot shows it; the id.
  std::string Approve(const std::string& action, const boost::json::object& snap) {
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject().Key("request").BeginObject().Key("action").Raw(action);
    w.Field("window_title", std::string_view(snap.at("window_title").as_string()))
        .Field("bundle_id", std::string_view(snap.at("bundle_id").as_string()))
        .Field("target_summary", "test window")
        .EndObject()
        .EndObject();
    const std::string out = Run("register_computer_use_approval", w.str());
    EXPECT_TRUE(out.starts_with("ok ")) << out;
    if (!out.starts_with("ok ")) return "";
    return std::string(boost::json::parse(out.substr(3)).at("approval_id").as_string());
  }
  std::string Execute(const std::string& id, const std::string& action, const boost::json::object& snap) {
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject().Key("request").BeginObject().Field("approval_id", id);
    w.Field("window_title", std::string_view(snap.at("window_title").as_string()))
        .Field("bundle_id", std::string_view(snap.at("bundle_id").as_string()))
        .Key("action")
        .Raw(action)
        .EndObject()
        .EndObject();
    return Run("execute_computer_action", w.str());
  }

  static inline base::Process* xvfb_ = nullptr;
  static inline base::Process* bus_ = nullptr;
  static inline base::testing::TempDir* runtime_dir_ = nullptr;
  static inline std::string skip_;
  DesktopState state_{[] {
    SupervisorOptions o;
    o.resolve_binary = [] { return std::nullopt; };
    return o;
  }()};
  std::unique_ptr<base::Process> window_;
  std::string events_;
};

TEST_F(ComputerUseX11, PermissionsGrantedAndTheFrameShowsTheWindow) {
  OpenWindow("Orv computer-use test");
  // With a toolkit window up, its accessibility bus answers (as the shell's
  // own window starts it on a desktop).
  const std::string report = Run("check_os_permissions");
  EXPECT_NE(report.find(R"("accessibility":"granted","screen_recording":"granted")"), std::string::npos) << report;
  const auto snap = Snapshot();
  const std::string out = Run("capture_screen_frame");
  ASSERT_TRUE(out.starts_with("ok ")) << out.substr(0, 300);
  const auto frame = boost::json::parse(out.substr(3)).as_object();
  EXPECT_EQ(frame.at("platform"), "linux");
  EXPECT_EQ(frame.at("mime_type"), "image/jpeg");
  const std::string uri(frame.at("data_uri").as_string());
  ASSERT_TRUE(uri.starts_with("data:image/jpeg;base64,"));
  auto jpeg = base::DecodeBase64Std(std::string_view(uri).substr(23));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->size(), frame.at("byte_len").to_number<uint64_t>());

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg->data()), jpeg->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 1280);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 800);
  // The root window is black; the test window is drawn in the toolkit's
  // light theme where the snapshot says it is.
  auto brightness = [&](int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    return (p[0] + p[1] + p[2]) / 3;
  };
  const auto [bx, by] = Centre(snap, "Press me");
  EXPECT_GT(brightness(bx - 30, by), 120) << bx << "," << by;
  EXPECT_LT(brightness(1270, 790), 20);
  g_object_unref(loader);
}

TEST_F(ComputerUseX11, ApprovedClickAndTypingReachTheWindowOnce) {
  OpenWindow("Orv computer-use test");
  const auto snap = Snapshot();
  EXPECT_EQ(snap.at("platform"), "linux");
  EXPECT_EQ(snap.at("focused_app"), "orv-cu-test-window");
  EXPECT_EQ(snap.at("bundle_id"), fs::read_symlink("/proc/self/exe").c_str());
  EXPECT_TRUE(snap.at("takeover_trigger").is_null());
  bool button = false;
  for (const auto& n : snap.at("nodes").as_array()) {
    if (n.at("role") == "AXButton" && n.at("name") == "Press me" && n.at("interactive") == true) button = true;
  }
  EXPECT_TRUE(button) << boost::json::serialize(snap);

  const auto [x, y] = Centre(snap, "Press me");
  const std::string click =
      R"({"kind":"click","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"button":"left"})";
  const std::string id = Approve(click, snap);
  EXPECT_TRUE(Execute(id, click, snap).starts_with(R"(ok {"executed":true)"));
  ASSERT_TRUE(WaitFor("clicked"));

  const std::string type = R"({"kind":"type_text","text":"Hello, orv!"})";
  const std::string type_id = Approve(type, snap);
  EXPECT_TRUE(Execute(type_id, type, snap).starts_with(R"(ok {"executed":true)"));
  ASSERT_TRUE(WaitFor("text Hello, orv!"));

  // Spent approvals send nothing more.
  EXPECT_EQ(Execute(id, click, snap), "err execpolicy fail-closed: unknown or already-consumed approval_id");
  EXPECT_EQ(Execute(type_id, type, snap), "err execpolicy fail-closed: unknown or already-consumed approval_id");

  std::vector<std::string> want{"press 1", "clicked"};
  const std::string typed = "Hello, orv!";
  for (std::size_t i = 1; i <= typed.size(); ++i) want.push_back("text " + typed.substr(0, i));
  EXPECT_EQ(Events(), want);

  // A double click is one: the toolkit sees the second press as its double.
  const std::string dbl =
      R"({"kind":"click","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"button":"double"})";
  EXPECT_TRUE(Execute(Approve(dbl, snap), dbl, snap).starts_with(R"(ok {"executed":true)"));
  ASSERT_TRUE(WaitFor("double-press 1"));
  auto events = Events();
  want.insert(want.end(), {"press 1", "clicked", "press 1", "double-press 1", "clicked"});
  EXPECT_EQ(events, want);
}

TEST_F(ComputerUseX11, PaymentTitleStopsWithATakeoverAndNoInput) {
  OpenWindow("Orv computer-use test");
  const auto snap = Snapshot();
  const auto [x, y] = Centre(snap, "Press me");
  const std::string click =
      R"({"kind":"click","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"button":"left"})";
  const std::string id = Approve(click, snap);
  // Between approval and execution the window turns into a payment page.
  ASSERT_TRUE(window_->WriteStdin("title Checkout — Card number\n"));
  ASSERT_TRUE(WaitFor("titled"));
  const auto live = Snapshot();
  ASSERT_TRUE(live.at("takeover_trigger").is_object()) << boost::json::serialize(live);
  EXPECT_EQ(live.at("takeover_trigger").at("category"), "payment");

  const std::string out = Execute(id, click, snap);
  ASSERT_TRUE(out.starts_with("ok ")) << out;
  const auto r = boost::json::parse(out.substr(3)).as_object();
  EXPECT_EQ(r.at("executed"), false);
  EXPECT_EQ(r.at("status"), "takeover_required");
  EXPECT_EQ(r.at("takeover_trigger").at("category"), "payment");
  EXPECT_TRUE(Events().empty());
  // Nor can the window be approved while it looks like that.
  EXPECT_TRUE(Run("register_computer_use_approval",
                  R"({"request":{"action":)" + click + R"(,"window_title":"Checkout — Card number","bundle_id":"x","target_summary":"s"}})")
                  .starts_with("err execpolicy fail-closed: sensitive target refused"));
}

TEST_F(ComputerUseX11, EmergencyStopDuringTypingLeavesNothingRunning) {
  OpenWindow("Orv computer-use test");
  const auto snap = Snapshot();
  const std::string text(400, 'x');
  const std::string type = R"({"kind":"type_text","text":")" + text + R"("})";
  const std::string id = Approve(type, snap);
  std::string got;
  std::thread exec([&] { got = Execute(id, type, snap); });
  // Raised once the first keys have arrived.
  const bool typing = WaitFor("text x");
  const auto raised = Clock::now();
  state_.emergency_halt->store(true);
  exec.join();
  ASSERT_TRUE(typing);
  EXPECT_LT(Clock::now() - raised, 1s);
  EXPECT_EQ(got, "err Computer-Use halted mid-operation: Emergency Stop triggered");
  EXPECT_TRUE(base::testing::Descendants(::getpid(), "xdotool").empty());
  EXPECT_TRUE(base::testing::Descendants(::getpid(), "python3").empty());
  // The typing ended with the stop: the window got fewer than all the
  // keys, and no key is left down to repeat into it.
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_LT(events.back().size(), ("text " + text).size());
  std::this_thread::sleep_for(800ms);  // longer than the X server's repeat delay
  EXPECT_EQ(Events(), events);
  // Nothing can be approved or sent while the stop holds.
  EXPECT_EQ(Run("register_computer_use_approval",
                R"({"request":{"action":)" + type + R"(,"window_title":"t","bundle_id":"b","target_summary":"s"}})"),
            "err cannot approve Computer-Use action while Emergency Stop is active");
}

}  // namespace
}  // namespace orv::desktop::gtk

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--cu-test-window") return orv::desktop::gtk::RunTestWindow(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
