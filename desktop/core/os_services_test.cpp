// The shell's small services of the operating system: the sleep inhibitor's
// child, the permission report, start at login and the tray menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/commands.h"
#include "desktop/core/emergency_stop.h"
#include "desktop/core/login_item.h"
#include "desktop/core/permissions.h"
#include "desktop/core/sleep_inhibitor.h"
#include "desktop/core/tray_menu.h"
#include "internal/base/testing.h"

namespace orv::desktop {
namespace {
using base::testing::FileText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream is closed at the end of its statement, so the script is complete on disk
// before it becomes executable and a test starts it.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Whether pid is gone and reaped (not a zombie of ours).
bool Reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Children of this process, zombies included.
int ChildCount() {
  // Reads the parent pid of each process from /proc. The count includes zombies because they keep
  // their stat file until they are waited for.
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    // A process can end between the directory listing and the read, and /proc also holds entries
    // that are not processes; both are skipped.
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last one. From "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

// Polls until pred holds or the limit passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Gives each test its own folder for fake tools, so no real sleep inhibitor is started and the
// arguments can be compared exactly.
class SleepInhibitorTest : public ::testing::Test {
 protected:
  // A tool that writes its argv, one per line, and then sleeps.
  std::string RecordingTool() {
    const std::string path = dir_ / "tool";
    // The exec makes sleep take over the shell's pid. Without it, killing the child would end only
    // the shell and leave the sleep running as a process of its own.
    WriteScript(path, "for a in \"$@\"; do echo \"$a\"; done > " + (dir_ / "argv") + "\nexec sleep 60");
    return path;
  }
  base::testing::TempDir dir_{"orv-desktop-sleep"};
};

// Runs the same sequence for both backends: off while off, on, on again, off. The fake tool stands
// for the real one in each, so the test needs neither caffeinate nor systemd-inhibit installed.
TEST_F(SleepInhibitorTest, OneChildWhileOnWithTheExactArguments) {
  struct Case {
    const char* name;
    SleepInhibitorBackend backend;
    std::string want_argv;
  };
  const std::string tool = RecordingTool();
  // Both argument lists carry this process's pid, which ties the real tools to it: caffeinate -w
  // ends when that process exits, and so does tail --pid, whose end also ends systemd-inhibit.
  const std::string pid = std::to_string(::getpid());
  const Case cases[] = {
      {"caffeinate", caffeinate_backend(tool), "-i\n-w\n" + pid + "\n"},
      {"systemd-inhibit", systemd_inhibit_backend(tool, "/usr/bin/tail"),
       "--what=sleep:idle\n--who=Orv Farwatch\n--why=Remote devices are connected to the orv node\n--mode=block\n"
       "/usr/bin/tail\n--pid=" + pid + "\n-f\n/dev/null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the case before must go, or the poll below could read old arguments instead of
    // those of this child.
    fs::remove(dir_ / "argv");
    SleepInhibitor inhibitor(c.backend);
    // Off while off: nothing to do.
    auto off = inhibitor.set_enabled(false);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->ToJson(), "{\"active\":false,\"backend\":\"" + c.backend.name + "\",\"pid\":null}");
    auto on = inhibitor.set_enabled(true);
    ASSERT_TRUE(on) << on.error().message();
    ASSERT_TRUE(on->pid);
    const int child = static_cast<int>(*on->pid);
    // On twice: the same child.
    auto again = inhibitor.set_enabled(true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pid, on->pid);
    // The shell writes the file on its own time after the start, so the text may be missing or
    // incomplete at first and has to be polled.
    EXPECT_TRUE(Eventually([&] { return FileText(dir_ / "argv") == c.want_argv; })) << FileText(dir_ / "argv");
    // Counted after the second switch on: a second child would show here even if the reported pid
    // had stayed the same.
    EXPECT_EQ(ChildCount(), 1);
    auto released = inhibitor.set_enabled(false);
    ASSERT_TRUE(released);
    EXPECT_FALSE(released->active);
    EXPECT_FALSE(released->pid);
    // No polling here: the child must already be waited for when set_enabled(false) returns.
    EXPECT_TRUE(Reaped(child));
  }
}

// Covers three ways a start can fail: the tool cannot be executed, it ends with a message on
// stderr, or it ends silently. Each must give its own reason and leave the inhibitor off.
TEST_F(SleepInhibitorTest, FailedStartsChangeNothing) {
  // The reason systemd-inhibit gives when no login manager answers (a line
  // made up for this fixture in its shape).
  const std::string no_bus = dir_ / "no-bus";
  WriteScript(no_bus, "echo 'Failed to inhibit: Could not connect to the login manager' >&2\nexit 1");
  const std::string quiet = dir_ / "quiet";
  WriteScript(quiet, "exit 3");
  struct Case {
    const char* name;
    SleepInhibitorBackend backend;
    std::string want;
  };
  const Case cases[] = {
      {"no such tool", caffeinate_backend(dir_ / "missing"),
       "failed to start macOS caffeinate sleep inhibitor: No such file or directory"},
      {"no login manager", systemd_inhibit_backend(no_bus),
       "failed to start systemd-inhibit sleep inhibitor: Failed to inhibit: Could not connect to the login manager"},
      {"ends without a word", systemd_inhibit_backend(quiet),
       "failed to start systemd-inhibit sleep inhibitor: exited with status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleepInhibitor inhibitor(c.backend);
    auto r = inhibitor.set_enabled(true);
    ASSERT_FALSE(r);
    // The reason after the prefix is the system's error text when the tool cannot run, else what
    // the tool wrote to stderr, else its exit status.
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(inhibitor.status().active);
    EXPECT_FALSE(inhibitor.status().pid);
    // A tool that ran and exited at once must be reaped as well, or it would stay here as a
    // zombie.
    EXPECT_EQ(ChildCount(), 0);
  }
}

// Shows that switching off still works when the child is already dead, and that it collects the
// zombie the kill left behind.
TEST_F(SleepInhibitorTest, AChildKilledFromOutsideIsReapedWhenSwitchedOff) {
  SleepInhibitor inhibitor(caffeinate_backend(RecordingTool()));
  auto on = inhibitor.set_enabled(true);
  ASSERT_TRUE(on);
  const int child = static_cast<int>(*on->pid);
  ::kill(child, SIGKILL);
  // The inhibitor does not watch its child: the old pid still shows.
  EXPECT_EQ(inhibitor.status().pid, on->pid);
  // The status follows the last switch and not the process, so a dead child still counts as active
  // until the inhibitor is switched off.
  EXPECT_TRUE(inhibitor.status().active);
  auto off = inhibitor.set_enabled(false);
  ASSERT_TRUE(off);
  // Signal 0 still succeeds on a zombie, so ESRCH here proves that the child was waited for and
  // not merely dead.
  EXPECT_TRUE(Reaped(child));
}

// Repeats the switch often enough that a child left behind in even one of the rounds shows in the
// count after the loop.
TEST_F(SleepInhibitorTest, ManySwitchesLeaveNoProcess) {
  const std::string tool = dir_ / "sleeper";
  WriteScript(tool, "exec sleep 60");
  {
    // The inner scope ends with the inhibitor switched on, so its destructor has to end and reap
    // the last child.
    SleepInhibitor inhibitor(caffeinate_backend(tool));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(inhibitor.set_enabled(true));
      ASSERT_TRUE(inhibitor.set_enabled(false));
    }
    ASSERT_TRUE(inhibitor.set_enabled(true));
    EXPECT_EQ(ChildCount(), 1);
  }
  // Destroyed while on: released.
  EXPECT_EQ(ChildCount(), 0);
}

// Drives the inhibitor through the commands: one switches it on directly, and a change of the
// server mode to local_only switches it off again.
TEST_F(SleepInhibitorTest, TheCommandAndTheModeSwitchIt) {
  SupervisorOptions o;
  // Gives the supervisor no binary to run; the test needs only the state around it.
  o.resolve_binary = [] { return std::nullopt; };
  DesktopState state(std::move(o));
  {
    // The scope releases the guard before the commands run. They need the same lock, which is not
    // recursive, so holding it here would block them.
    auto inhibitor = state.sleep_inhibitor.lock();
    **inhibitor = SleepInhibitor(caffeinate_backend(RecordingTool()));
  }
  auto on = run_command(state, "main", "toggle_prevent_sleep", R"({"enabled":true})");
  ASSERT_TRUE(on) << on.error().message();
  const auto pid = boost::json::parse(*on).at("pid").as_int64();
  // The pid is read from the answer itself, so this comparison checks the field order and the
  // exact text around it.
  EXPECT_EQ(*on, "{\"active\":true,\"backend\":\"macos-caffeinate\",\"pid\":" + std::to_string(pid) + "}");
  auto off = run_command(state, "main", "set_appserver_mode", R"({"mode":"local_only"})");
  ASSERT_TRUE(off);
  EXPECT_TRUE(Reaped(static_cast<int>(pid)));
  EXPECT_FALSE((*state.sleep_inhibitor.lock())->status().active);
  // Comes last because the mark is never cleared: from here on lock() gives nullopt for this
  // state.
  state.sleep_inhibitor.poison_for_test();
  auto poisoned = run_command(state, "main", "toggle_prevent_sleep", R"({"enabled":true})");
  // A poisoned lock must come back as an error with its own text, neither waiting forever nor
  // switching anything.
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "sleep inhibitor lock poisoned");
}

// Checks the report for each pair of answers, then that the command and the desktop status give
// the same fresh report.
TEST(Permissions, ReportByTheTwoAnswers) {
  struct Case {
    std::optional<bool> ax, screen;
    const char* accessibility;
    const char* screen_recording;
  };
  const Case cases[] = {
      {true, true, "granted", "granted"},
      {true, false, "granted", "not_granted"},
      {false, true, "not_granted", "granted"},
      {false, false, "not_granted", "not_granted"},
      // A question that cannot be asked never grants.
      {std::nullopt, std::nullopt, "not_granted", "not_granted"},
  };
  // Five cases but four texts: two missing questions lead to the same hint as two refusals.
  std::set<std::string> hints;
  for (const Case& c : cases) {
    PermissionProbe probe;
    int asked = 0;
    // An absent answer leaves the function empty, which is how a caller without a window layer
    // would pass it.
    if (c.ax) probe.accessibility = [&] { ++asked; return *c.ax; };
    if (c.screen) probe.screen_recording = [&] { ++asked; return *c.screen; };
    auto report = boost::json::parse(check_os_permissions(probe).ToJson()).as_object();
    EXPECT_EQ(report.at("platform").as_string(), kPlatformName);
    EXPECT_EQ(report.at("accessibility"), c.accessibility);
    EXPECT_EQ(report.at("screen_recording"), c.screen_recording);
    // Each question that exists is asked once, also when the other is answered no, and an empty
    // one is not called.
    EXPECT_EQ(asked, (c.ax ? 1 : 0) + (c.screen ? 1 : 0));
    hints.insert(std::string(report.at("guidance_hint").as_string()));
    // Reading the second answer is valid because the table sets both or neither.
    if (c.ax && *c.ax && *c.screen) {
      EXPECT_TRUE(report.at("guidance_url").is_null());
    }
  }
  // One sentence for each of the four situations.
  EXPECT_EQ(hints.size(), 4u);
  // The command asks afresh each time; the status record carries the report.
  SupervisorOptions o;
  o.resolve_binary = [] { return std::nullopt; };
  DesktopState state(std::move(o));
  bool display = false;
  // The second function captures display by reference, so changing it between the two commands
  // changes the next answer without touching the probe.
  state.permission_probe = {[] { return true; }, [&] { return display; }};
  auto before = run_command(state, "main", "check_os_permissions", "{}");
  display = true;
  auto after = run_command(state, "main", "check_os_permissions", "{}");
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->find("\"screen_recording\":\"not_granted\""), std::string::npos);
  EXPECT_NE(after->find("\"screen_recording\":\"granted\""), std::string::npos);
  auto status = run_command(state, "main", "get_desktop_status", "{}");
  ASSERT_TRUE(status);
  // Boost.JSON keeps the members of an object in their order of insertion, so parsing and writing
  // the nested report gives back the same text as the command's answer.
  EXPECT_EQ(boost::json::serialize(boost::json::parse(*status).at("os_permissions")), *after);
}

// Takes one entry through its life: absent, written, changed by hand, removed, and removed again.
TEST(Autostart, EntryWrittenReadAndRemoved) {
  base::testing::TempDir dir("orv-desktop-autostart");
  // Every character the Exec rules treat specially.
  const std::string exe = "/opt/my apps/100%/\"q\" `b` $x\\y/orv_desktop";
  XdgAutostart item(dir.path(), exe);
  // Neither the file nor its folder exists yet; that is a plain no and not an error.
  auto off = item.is_enabled();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  ASSERT_TRUE(item.enable());
  const std::string entry = FileText(item.entry_path());
  EXPECT_EQ(item.entry_path(), fs::path(dir.path()) / "autostart/orv-desktop.desktop");
  // The C++ literal adds a layer of its own. In the file the quote in the path reads \\", the
  // dollar sign \\$, the single backslash four backslashes, and the percent sign %%.
  EXPECT_NE(entry.find("\nExec=\"/opt/my apps/100%%/\\\\\"q\\\\\" \\\\`b\\\\` \\\\$x\\\\\\\\y/orv_desktop\"\n"),
            std::string::npos)
      << entry;
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\nName=Orv Farwatch\n"));
  EXPECT_TRUE(*item.is_enabled());
  // What the session does with an entry a user or another tool changed.
  struct Case {
    const char* text;
    bool enabled;
  };
  // The last three rows turn on the group: a file without [Desktop Entry] is off whatever else it
  // holds, and Hidden=true in another group does not switch off a valid entry.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Other]\nHidden=false\n", false},
      {"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
      {"not a key file", false},
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so nothing of the previous case is left, and the
    // temporary closes before is_enabled() reads.
    std::ofstream(item.entry_path()) << c.text;
    auto on = item.is_enabled();
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, c.enabled) << c.text;
  }
  ASSERT_TRUE(item.disable());
  EXPECT_FALSE(fs::exists(item.entry_path()));
  // The file is already gone here, so this is the case of nothing to remove.
  EXPECT_TRUE(item.disable());
  // Paths the format cannot carry are refused.
  EXPECT_FALSE(desktop_entry_exec("relative/orv"));
  // Written out as it stands, this path would add a second Exec line to the entry.
  EXPECT_FALSE(desktop_entry_exec("/a\nExec=/bin/evil"));
}

// Connects the command to a real entry in a temporary folder and follows the cached answer through
// a normal switch, an unreadable answer and a failed switch.
TEST(Autostart, TheCommandReportsAndCaches) {
  base::testing::TempDir dir("orv-desktop-autostart");
  SupervisorOptions o;
  o.resolve_binary = [] { return std::nullopt; };
  DesktopState state(std::move(o));
  XdgAutostart item(dir.path(), "/usr/bin/orv_desktop");
  bool can_read = true;
  state.autostart_switch = [&](bool on) { return on ? item.enable() : item.disable(); };
  // Both a simulated and a real read error become nullopt, which tells the command that the state
  // is unknown rather than off.
  state.autostart_query = [&]() -> std::optional<bool> {
    if (!can_read) return std::nullopt;
    auto r = item.is_enabled();
    return r ? std::optional<bool>(*r) : std::nullopt;
  };
  EXPECT_EQ(*run_command(state, "main", "set_autostart_enabled", R"({"enabled":true})"), "true");
  EXPECT_TRUE(state.autostart_cache.load());
  EXPECT_TRUE(fs::exists(item.entry_path()));
  EXPECT_EQ(*run_command(state, "main", "set_autostart_enabled", R"({"enabled":false})"), "false");
  EXPECT_FALSE(state.autostart_cache.load());
  // Switched, but the answer cannot be read back: the requested value.
  can_read = false;
  EXPECT_EQ(*run_command(state, "main", "set_autostart_enabled", R"({"enabled":true})"), "true");
  EXPECT_TRUE(state.autostart_cache.load());
  // A switch that fails leaves the cache alone.
  ASSERT_TRUE(item.disable());
  fs::remove_all(fs::path(dir.path()) / "autostart");
  // A plain file in the folder's place makes its creation fail for every user, root included,
  // which permission bits would not do.
  std::ofstream(fs::path(dir.path()) / "autostart") << "a file where the folder goes";
  auto failed = run_command(state, "main", "set_autostart_enabled", R"({"enabled":true})");
  ASSERT_FALSE(failed);
  // The command puts its own prefix before the text from enable(); the rest depends on the path
  // and the system's message, so only the start is compared.
  EXPECT_TRUE(failed.error().message().starts_with("failed to enable OS autostart: cannot create ")) << failed.error().message();
  EXPECT_TRUE(state.autostart_cache.load());
}

// Turns each entry into one line of text, so a mismatch shows the whole menu with its order,
// labels and enabled marks.
TEST(Tray, MenuModel) {
  const auto model = tray_menu_model(AppServerMode::kLocalOnly);
  ASSERT_EQ(model.size(), 5u);
  std::vector<std::string> lines;
  for (const auto& e : model) {
    lines.push_back(e.separator ? "---" : e.id + "|" + e.text + "|" + (e.enabled ? "on" : "off"));
  }
  // The status line is disabled because it only shows the mode; choosing it has no action.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tray_show_hide|Show / Hide Farwatch|on",
                       "tray_appserver_status|AppServer: Local Only|off",
                       "tray_emergency_stop|Emergency Stop (" + std::string(kHotkeyLabel) + ")|on",
                       "---",
                       "tray_quit|Quit Orv Farwatch|on",
                   }));
  // Only the status text at index 1 is compared for the other mode.
  EXPECT_EQ(tray_menu_model(AppServerMode::kRelay)[1].text, "AppServer: E2EE Relay");
}

// Calls the handler directly with a fake window and a counting quit function, so no tray or
// display is needed.
TEST(Tray, ActionsOfTheItems) {
  base::testing::TempDir dir("orv-desktop-tray");
  SupervisorOptions o;
  o.resolve_binary = [] { return std::nullopt; };
  DesktopState state(std::move(o));
  std::vector<std::string> events;
  // Keeps only the event names; the payload is dropped.
  state.set_event_sink([&](std::string_view name, std::string) { events.emplace_back(name); });
  // A window whose visibility question may fail.
  std::optional<bool> visible = true;
  bool exists = true;
  std::vector<std::string> calls;
  // The hide and show functions also update visible, so the next toggle sees the result of the one
  // before.
  MainWindowOps window{[&] { return exists; }, [&] { return visible; },
                       [&] {
                         calls.push_back("hide");
                         visible = false;
                       },
                       [&] {
                         calls.push_back("show");
                         visible = true;
                       }};
  int quits = 0;
  const auto quit = [&] { ++quits; };

  handle_tray_item(kTrayShowHide, state, window, quit);
  handle_tray_item(kTrayShowHide, state, window, quit);
  // An empty optional stands for a visibility question that failed. The handler then shows the
  // window, so the user is never left without it.
  visible.reset();
  handle_tray_item(kTrayShowHide, state, window, quit);
  exists = false;
  handle_tray_item(kTrayShowHide, state, window, quit);
  // Four toggles give three calls: visible hides, hidden shows, unknown shows, and a window that
  // does not exist is left alone.
  EXPECT_EQ(calls, (std::vector<std::string>{"hide", "show", "show"}));

  // The disabled status line and an unknown id must both be ignored without an event or a halt.
  handle_tray_item("tray_appserver_status", state, window, quit);
  handle_tray_item("no_such_item", state, window, quit);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(state.emergency_halt->load());

  handle_tray_item(kTrayEmergencyStop, state, window, quit);
  EXPECT_TRUE(state.emergency_halt->load());
  EXPECT_EQ(events, (std::vector<std::string>{std::string(kEmergencyStopEvent)}));
  // The stop records where it came from, here the tray.
  EXPECT_EQ((*state.emergency_state.lock())->snapshot().last_reason, "tray_menu");
  EXPECT_EQ(quits, 0);

  // Quit stops the inhibitor's child (and the node) before the program ends.
  const std::string tool = dir / "sleeper";
  WriteScript(tool, "exec sleep 60");
  int child = 0;
  {
    auto inhibitor = state.sleep_inhibitor.lock();
    **inhibitor = SleepInhibitor(caffeinate_backend(tool));
    // Started under the lock, with the pid kept for the check at quit; the guard must be gone
    // before the quit item is handled, which needs the inhibitor too.
    child = static_cast<int>(*(*inhibitor)->set_enabled(true)->pid);
  }
  handle_tray_item(kTrayQuit, state, window, [&] {
    ++quits;
    // Checked inside the callback, which proves the order: the child is already reaped when the
    // program is asked to end, not some time after.
    EXPECT_TRUE(Reaped(child));
  });
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace orv::desktop
