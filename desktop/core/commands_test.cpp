/*
 * Drives the desktop commands through run_command with a window label, a name and JSON argument
 * text, then compares the returned text and the state left behind. Most tests use a fixture in
 * which the node, the sleep tool and the login item are replaced by harmless substitutes, so
 * results don't depend on the user's session; one test starts a real node in a temporary home.
 * Commands share one DesktopState, whose parts sit behind locks that a failure can poison for
 * good, so tests that poison a lock or expect no side effects start from a new state. Window work
 * goes through a recording substitute, which lets the order of window calls be checked as a list.
 */
#include "desktop/core/commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/core/worker_pool.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"

namespace orv::desktop {
namespace {
using base::testing::ProcessGone;

// A state whose supervisor finds no node, a tray item that records its
// texts, a sleep inhibitor whose tool only sleeps, and a login item that
// cannot be asked (the user's own is never touched).
struct Fixture {
  // The substitutes go in after the state is built and before any command runs. The tray callback
  // captures this, so a fixture must stay where it was constructed.
  Fixture() : state(Options()) {
    state.tray_controller.set_item([this](const std::string& t) { tray.push_back(t); });
    const std::string tool = dir / "inhibit";
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is made executable and run. Its exec replaces the shell with sleep,
    // leaving one process under the pid that was started, with no child to outlive a kill.
    std::ofstream(tool) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(tool.c_str(), 0755);
    // Starting from the platform's backend keeps its name, which the status test expects to read
    // back; only the command line is swapped. The lambda holds its own copy of the path because it
    // is called long after this constructor returns.
    SleepInhibitorBackend backend = platform_sleep_backend();
    backend.argv = [tool](int) { return std::vector<std::string>{tool}; };
    **state.sleep_inhibitor.lock() = SleepInhibitor(std::move(backend));
    // An empty optional means the question could not be answered, which is different from an
    // answer of false.
    state.autostart_query = [] { return std::optional<bool>(); };
    state.autostart_switch = [](bool) { return base::FailText("no login items here"); };
  }
  // Static because it supplies the constructor argument for state, before the fixture is fully
  // built. With no binary resolved, there is no node for the supervisor to launch.
  static SupervisorOptions Options() {
    SupervisorOptions o;
    o.resolve_binary = [] { return std::nullopt; };
    return o;
  }
  // Folds success and failure into one string so that a table row can state either outcome: a
  // result "auto" in JSON becomes ok "auto", and a refusal becomes err followed by its message.
  // The prefix keeps an error text from passing as a result.
  std::string Run(std::string_view name, std::string_view args = "{}", std::string_view label = "main") {
    auto r = run_command(state, label, name, args);
    return r ? "ok " + *r : "err " + r.error().message();
  }
  // Declared before state so that it is destroyed after it: the script's directory remains while
  // the state can still refer to the tool.
  base::testing::TempDir dir{"orv-desktop-commands"};
  DesktopState state;
  // Labels in the order they were set. An empty list therefore shows that a command did not touch
  // the tray.
  std::vector<std::string> tray;
};

TEST(CommandTable, TwentyNamesAndTheirThreads) {
  std::set<std::string_view> names, pool, server;
  for (const CommandSpec& c : command_table()) {
    names.insert(c.name);
    if (c.thread == CommandThread::kPool) pool.insert(c.name);
    if (c.thread == CommandThread::kServer) server.insert(c.name);
  }
  // A set drops repeats, so this counts distinct names. With seven on the pool and two on server
  // threads, the other eleven are left on kMain; a new command needs this number changed, and the
  // matching set too if it leaves the main thread.
  EXPECT_EQ(names.size(), 20u);
  // Everything that waits on the node supervisor or on slow work.
  EXPECT_EQ(pool, (std::set<std::string_view>{"get_desktop_status", "get_sidecar_connection", "restart_sidecar",
                                              "set_appserver_mode", "capture_accessibility_tree",
                                              "capture_screen_frame", "execute_computer_action"}));
  EXPECT_EQ(server, (std::set<std::string_view>{"probe_server_info", "proxy_hub_request"}));
  EXPECT_EQ(find_command("Get_Desktop_Status"), nullptr);
}

// Each row stops at one stage, in the order name, argument types, guard, body. Some calls are
// wrong in two ways to show which stage wins: the preview window sending no mode gets the argument
// error, not the guard's refusal.
TEST(Commands, ArgumentsThenGuardThenBody) {
  struct Case {
    std::string_view label, name, args, want;
  };
  // Empty text and null both count as no arguments, while an array at the top level is refused. A
  // null for a required string is reported like an absent key. An empty array or object does pass
  // the type check for request and fails later, when its fields are read. Mode text is trimmed and
  // lower-cased before it is judged, so " AUTOMATIC " is quoted back as 'automatic'.
  const Case cases[] = {
      {"main", "no_such_command", "{}", "err unknown command: no_such_command"},
      {"main", "set_appserver_mode", "{}",
       "err invalid args `mode` for command `set_appserver_mode`: missing required key mode"},
      {"main", "set_appserver_mode", R"({"mode":null})",
       "err invalid args `mode` for command `set_appserver_mode`: missing required key mode"},
      {"main", "set_appserver_mode", R"({"mode":1})",
       "err invalid args `mode` for command `set_appserver_mode`: expected a string"},
      {"main", "toggle_prevent_sleep", R"({"enabled":"true"})",
       "err invalid args `enabled` for command `toggle_prevent_sleep`: expected a boolean"},
      {"main", "execute_computer_action", R"({"request":7})",
       "err invalid args `request` for command `execute_computer_action`: expected an object or an array"},
      {"main", "execute_computer_action", R"({"request":[]})",
       "err invalid args `request` for command `execute_computer_action`: invalid length 0, expected struct "
       "ExecuteActionRequest with 5 elements"},
      {"main", "get_sidecar_connection", "[1]", "err invalid args for command `get_sidecar_connection`: expected a JSON object"},
      {"main", "trigger_emergency_stop", R"({"reason":7})",
       "err invalid args `reason` for command `trigger_emergency_stop`: expected a string"},
      // Bad arguments are refused before the guard looks at the window.
      {"orv-quib-preview", "set_appserver_mode", "{}",
       "err invalid args `mode` for command `set_appserver_mode`: missing required key mode"},
      {"orv-quib-preview", "get_desktop_status", "{}",
       "err refused privileged command from non-main webview window 'orv-quib-preview'"},
      {"", "close_quib_webview", "", "err refused privileged command from non-main webview window ''"},
      {"Main", "get_sidecar_connection", "null", "err refused privileged command from non-main webview window 'Main'"},
      {"main", "register_computer_use_approval", R"({"request":{}})",
       "err invalid args `request` for command `register_computer_use_approval`: missing field `action`"},
      // The permission is checked before any file or process.
      {"main", "capture_screen_frame", "",
       "err X11 screen capture is not available: no X display could be opened. Run Orv Farwatch in an X11 session."},
      {"main", "set_appserver_mode", R"({"mode":"local"})",
       "err invalid AppServer mode 'local' (expected local_only, direct, relay, or auto)"},
      {"main", "set_appserver_mode", R"({"mode":" AUTOMATIC "})",
       "err invalid AppServer mode 'automatic' (expected local_only, direct, relay, or auto)"},
  };
  // A new fixture for each row keeps one call from hiding the effects of another. The checks after
  // the call show that a refusal left the tray, the mode and the inhibitor alone.
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Run(c.name, c.args, c.label), c.want) << c.label << " " << c.name << " " << c.args;
    EXPECT_TRUE(f.tray.empty());
    // The guard is a temporary that lives until the end of this statement, so the lock is free
    // again before the next command needs it. The first star opens the optional, the second the
    // guard.
    EXPECT_EQ((*f.state.sidecar_supervisor.lock())->mode(), AppServerMode::kLocalOnly);
    EXPECT_FALSE((*f.state.sleep_inhibitor.lock())->status().active);
  }
}

TEST(Commands, StatusRecordWritesEveryKey) {
  Fixture f;
  // Compared as text rather than parsed, so key order and explicit nulls are part of what is
  // checked. The platform name, backend name, hotkey and hint come from the program's own values,
  // which lets the same test hold on different platforms.
  EXPECT_EQ(f.Run("get_desktop_status"),
            "ok {\"platform\":\"" + std::string(kPlatformName) + "\",\"sidecar_running\":false,\"sidecar_port\":null,\"appserver_mode\":\"local_only\","
            "\"prevent_sleep\":{\"active\":false,\"backend\":\"" + platform_sleep_backend().name + "\",\"pid\":null},"
            "\"autostart_enabled\":false,"
            "\"emergency_stop\":{\"active\":false,\"hotkey\":\"" + std::string(kHotkeyLabel) + "\",\"trigger_count\":0,"
            "\"last_reason\":null,\"last_triggered_unix_ms\":null},"
            "\"os_permissions\":{\"platform\":\"" + std::string(kPlatformName) + "\",\"accessibility\":\"not_granted\","
            "\"screen_recording\":\"not_granted\",\"guidance_url\":null,"
            "\"guidance_hint\":\"" + check_os_permissions({}).guidance_hint + "\"},"
            "\"hotkey_label\":\"" + std::string(kHotkeyLabel) + "\"}");
  // The login-item answer is cached; a failed question reports the cache.
  std::optional<bool> answer = true;
  // Captured by reference, so resetting answer below changes what the next query returns without
  // installing a new one.
  f.state.autostart_query = [&answer] { return answer; };
  EXPECT_NE(f.Run("get_desktop_status").find("\"autostart_enabled\":true"), std::string::npos);
  // The query now yields nothing, yet the status must still say true, the last real answer.
  // Earlier, with no answer cached, the same failed question gave false.
  answer.reset();
  EXPECT_NE(f.Run("get_desktop_status").find("\"autostart_enabled\":true"), std::string::npos);
}

TEST(Commands, ModeWhileStoppedRelabelsTrayAndSwitchesInhibitor) {
  Fixture f;
  // The text is trimmed and lower-cased to relay_only, an accepted alias, and the reply carries
  // the canonical name relay. No node is running, so the change is made without a round trip to
  // one.
  EXPECT_EQ(f.Run("set_appserver_mode", R"({"mode":" Relay_Only "})"), "ok \"relay\"");
  EXPECT_EQ(f.tray, std::vector<std::string>{"AppServer: E2EE Relay"});
  // Leaving local_only starts the inhibitor, here the sleeping script; going back to local_only
  // below must stop it.
  EXPECT_TRUE((*f.state.sleep_inhibitor.lock())->status().active);
  EXPECT_EQ((*f.state.sidecar_supervisor.lock())->mode(), AppServerMode::kRelay);
  EXPECT_EQ(f.Run("set_appserver_mode", R"({"mode":"local_only"})"), "ok \"local_only\"");
  EXPECT_EQ(f.tray.back(), "AppServer: Local Only");
  EXPECT_FALSE((*f.state.sleep_inhibitor.lock())->status().active);
}

TEST(Commands, PoisonedLocks) {
  Fixture f;
  // A failure that unwinds through a holder poisons the lock for good.
  try {
    // The guard needs a name: a temporary would release the lock before the throw. Its destructor
    // runs while the exception unwinds, and that is what marks the lock as poisoned.
    auto g = f.state.sidecar_supervisor.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(f.state.sidecar_supervisor.poisoned());
  for (std::string_view name : {"get_desktop_status", "get_sidecar_connection", "restart_sidecar"}) {
    EXPECT_EQ(f.Run(name), "err sidecar state lock poisoned") << name;
  }
  EXPECT_EQ(f.Run("set_appserver_mode", R"({"mode":"auto"})"), "err sidecar state lock poisoned");
  // The mode command failed at the supervisor lock, so the tray must not announce a mode that was
  // not set.
  EXPECT_TRUE(f.tray.empty());
  f.state.shutdown_all();  // skips the poisoned supervisor, never fails
  // The halt flag has to be raised even when the supervisor could not be reached.
  EXPECT_TRUE(f.state.emergency_halt->load());

  Fixture g;
  // A second state is needed because poison cannot be cleared from the first. This helper gives
  // the same condition without throwing through a holder.
  g.state.sleep_inhibitor.poison_for_test();
  EXPECT_EQ(g.Run("get_desktop_status"), "err sleep inhibitor lock poisoned");
  // The mode change still succeeds; only the inhibitor step is skipped.
  EXPECT_EQ(g.Run("set_appserver_mode", R"({"mode":"auto"})"), "ok \"auto\"");
  EXPECT_EQ(g.tray, std::vector<std::string>{"AppServer: Auto"});

  Fixture h;
  // The status record is all or nothing: one unreadable part turns the whole call into an error,
  // not a record with a gap.
  h.state.emergency_state.poison_for_test();
  EXPECT_EQ(h.Run("get_desktop_status"), "err emergency stop lock poisoned");
}

TEST(Poisonable, TryLockWhileHeld) {
  Fixture f;
  auto held = f.state.sidecar_supervisor.lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(f.state.sidecar_supervisor.try_lock());
  // Both forms report failure through an empty result; this one may wait up to 20 ms before giving
  // up.
  EXPECT_FALSE(f.state.sidecar_supervisor.try_lock_for(std::chrono::milliseconds(20)));
  // Resetting the optional destroys the guard and so releases the lock, which the last check
  // depends on.
  held.reset();
  EXPECT_TRUE(f.state.sidecar_supervisor.try_lock());
}

// The real node, on a temporary home.
TEST(Commands, RealNodeThroughTheCommands) {
  // Declared ahead of the state so that the directory is removed only after the state that runs a
  // node in it has been destroyed.
  base::testing::TempDir home("orv-desktop-cmd-home");
  SupervisorOptions o;
  // Works on a copy of the environment: the node inherits everything else it needs, and this test
  // process keeps its own ORV_HOME unchanged.
  base::Environment env = base::CurrentEnvironment();
  base::SetVar(env, "ORV_HOME", home.path());
  o.env = env;
  o.handshake_timeout = std::chrono::seconds(30);  // a sanitizer build on a loaded machine
  DesktopState state(std::move(o));
  std::vector<std::string> tray;
  state.tray_controller.set_item([&tray](const std::string& t) { tray.push_back(t); });

  // The start-up work runs on a pool thread while a command waits for it.
  WorkerPool pool(2, "test-pool");
  pool.Post([&state] {
    // The guard lives for the whole if statement, so the lock is held throughout start(). A
    // command that arrives meanwhile blocks until the node is up or has failed.
    if (auto sup = state.sidecar_supervisor.lock()) (void)(*sup)->start();
  });
  // Gives the pool thread time to take the lock first. The connection command only reports on the
  // node, so if it won the race it would see none running and the assertion below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto conn = run_command(state, "main", "get_sidecar_connection", "{}");
  ASSERT_TRUE(conn) << conn.error().message();
  auto info = boost::json::parse(*conn).as_object();
  ASSERT_TRUE(info.at("running").as_bool()) << *conn;
  const int first_pid = static_cast<int>(info.at("pid").as_int64());

  // A round trip to the node: it accepts local_only.
  EXPECT_EQ(run_command(state, "main", "set_appserver_mode", R"({"mode":"local_only"})").value_or("?"),
            "\"local_only\"");
  auto status = run_command(state, "main", "get_desktop_status", "");
  ASSERT_TRUE(status);
  // Two commands must describe the same child: the port in the status equals the one from the
  // earlier connection reply.
  EXPECT_EQ(boost::json::parse(*status).at("sidecar_port"), info.at("port"));

  auto restarted = run_command(state, "main", "restart_sidecar", "{}");
  ASSERT_TRUE(restarted) << restarted.error().message();
  const int second_pid = static_cast<int>(boost::json::parse(*restarted).at("pid").as_int64());
  EXPECT_NE(second_pid, first_pid);
  // A new pid alone would not show that the old node ended, so its process is checked separately;
  // a restart must not leave two nodes on one home.
  EXPECT_TRUE(ProcessGone(first_pid));
  EXPECT_EQ(tray.back(), "AppServer: Local Only");

  state.shutdown_all();
  EXPECT_TRUE(ProcessGone(second_pid));
  EXPECT_TRUE(state.emergency_halt->load());
  state.shutdown_all();  // again: nothing left to stop
  // After shutdown the query still succeeds and reports running as false; having no node is an
  // answer here, not an error.
  EXPECT_EQ(boost::json::parse(run_command(state, "main", "get_sidecar_connection", "").value()).at("running"),
            false);
  // The posted job refers to state, so the pool is stopped while state still exists.
  pool.Stop();
}

// The address and server commands as the page calls them; every case here is
// decided before any network use (the exchanges are tested with a server).
TEST(Commands, AddressAndServerCommands) {
  Fixture f;
  struct Case {
    std::string_view label, name, args, want;
  };
  // A rejected preview address is a command error, but the server commands answer ok with an inner
  // ok of false and an error_code; only bad arguments make them fail outright. 167772161 is 10 *
  // 16777216 + 1, hence 10.0.0.1. An array fills the record by position, base address then path,
  // and the method may be left out. A field repeated inside the record is refused, whereas a
  // repeated request key takes the last value: the array with "u" is used, giving invalid_url.
  const Case cases[] = {
      {"main", "validate_preview_url", R"({"url":" HTTPS://Example.COM "})", R"(ok "https://example.com/")"},
      {"main", "validate_preview_url", R"({"url":"http://167772161/"})",
       "err blocked disallowed private, metadata, or unspecified host: 10.0.0.1"},
      {"orv-quib-preview", "validate_preview_url", R"({"url":"https://example.com"})",
       "err refused privileged command from non-main webview window 'orv-quib-preview'"},
      {"main", "probe_server_info", R"({"url":" ftp://x "})",
       R"(ok {"ok":false,"url":" ftp://x ","error_code":"invalid_scheme","error":"Server URL scheme 'ftp' is not allowed"})"},
      {"main", "probe_server_info", R"({"url":7})",
       "err invalid args `url` for command `probe_server_info`: expected a string"},
      {"main", "proxy_hub_request", R"({"request":["http://example.com","/api/v1/x"]})",
       R"(ok {"ok":false,"url":"http://example.com","error_code":"http_not_allowed","error":"Remote servers require https://; http:// is only allowed for loopback, RFC1918, or .local"})"},
      {"main", "proxy_hub_request", R"({"request":{"base_url":"https://h.example","path":"/api/v1/x","method":"PUT"}})",
       R"(ok {"ok":false,"url":"https://h.example","error_code":"invalid_method","error":"HTTP method 'PUT' is not allowed on Hub proxy"})"},
      {"main", "proxy_hub_request", R"({"request":{"base_url":"u","path":"p","path":"q"}})",
       "err invalid args `request` for command `proxy_hub_request`: duplicate field `path`"},
      {"main", "proxy_hub_request", R"({"request":{"base_url":"u"}})",
       "err invalid args `request` for command `proxy_hub_request`: missing field `path`"},
      {"main", "proxy_hub_request", R"({"request":"x"})",
       "err invalid args `request` for command `proxy_hub_request`: expected an object or an array"},
      {"main", "proxy_hub_request", R"({"request":{"base_url":"u"},"request":["u","/api/v1/x","PUT"]})",
       R"(ok {"ok":false,"url":"u","error_code":"invalid_url","error":"Malformed server URL"})"},
  };
  // One fixture serves every row, so a row added here must not leave state that a later one reads.
  for (const Case& c : cases) EXPECT_EQ(f.Run(c.name, c.args, c.label), c.want) << c.name << " " << c.args;
}

// The preview window as the window layer would drive it, recorded.
struct FakePreview {
  // What exists() reports. A successful create sets it; close does not clear it, so a test does
  // that itself when the window should be gone.
  bool window = false;
  bool fail_create = false;
  bool fail_navigate = false;
  bool fail_toggle = false;
  // Each operation is recorded before its failure flag is looked at, so failed attempts appear
  // too. Asking whether the window exists is not recorded, so an empty list means nothing was done
  // to it.
  std::vector<std::string> calls;
  // The callbacks capture this and read the flags when called, so a test can switch a failure on
  // or off after the operations are installed.
  QuibWindowOps Ops() {
    QuibWindowOps ops;
    ops.exists = [this] { return window; };
    ops.navigate = [this](const std::string& url) -> base::Result<> {
      calls.push_back("navigate " + url);
      if (fail_navigate) return base::FailText("load refused");
      return {};
    };
    ops.show_and_focus = [this] { calls.push_back("show"); };
    ops.create = [this](const std::string& url, bool inspecting) -> base::Result<> {
      calls.push_back("create " + url + (inspecting ? " inspecting" : " idle"));
      if (fail_create) return base::FailText("no display");
      window = true;
      return {};
    };
    ops.close = [this] { calls.push_back("close"); };
    ops.set_inspect = [this](std::string_view script, bool) -> base::Result<> {
      calls.push_back("eval " + std::string(script));
      if (fail_toggle) return base::FailText("page gone");
      return {};
    };
    return ops;
  }
};

TEST(Commands, PreviewWindowLifecycle) {
  Fixture f;
  FakePreview p;
  f.state.quib_window = p.Ops();
  // The opening part shared by the closed statuses, cut after a comma so that each check can add
  // the fields it cares about.
  const std::string closed = R"({"open":false,"window_label":"orv-quib-preview",)";

  // Refused address: no window, nothing recorded.
  EXPECT_EQ(f.Run("open_quib_webview", R"({"url":"http://192.168.1.10:3000/"})"),
            "err blocked disallowed private, metadata, or unspecified host: 192.168.1.10");
  EXPECT_TRUE(p.calls.empty());
  // Inspect off with no window only flips the flag.
  EXPECT_EQ(f.Run("trigger_quib_inspect", R"({"enabled":false})"),
            "ok " + closed + R"("current_url":null,"inspecting":false,"last_captured":null})");
  EXPECT_TRUE(p.calls.empty());
  // Creation fails: the status stays as it was.
  p.fail_create = true;
  EXPECT_EQ(f.Run("open_quib_webview", R"({"url":"http://LOCALHOST:3000"})"),
            "err failed creating quib preview window: no display");
  // The open flag and the address are recorded only once the window exists, so a failed creation
  // cannot leave a status that claims one.
  EXPECT_FALSE((*f.state.quib_manager.lock())->open);
  EXPECT_FALSE((*f.state.quib_manager.lock())->current_url);
  p.fail_create = false;
  p.calls.clear();
  // Created once in the manager's mode, then navigated and brought forward.
  EXPECT_EQ(f.Run("open_quib_webview", R"({"url":"http://LOCALHOST:3000"})"),
            R"(ok {"open":true,"window_label":"orv-quib-preview","current_url":"http://localhost:3000/",)"
            R"("inspecting":false,"last_captured":null})");
  EXPECT_NE(f.Run("navigate_quib_webview", R"({"url":" http://127.0.0.1:4000/x "})")
                .find(R"("current_url":"http://127.0.0.1:4000/x")"),
            std::string::npos);
  // The first call finds no window and creates one. The second finds it, so it navigates and then
  // shows it, with no second create. The recorded addresses are the normalised ones: LOCALHOST in
  // lower case with a slash added, and spaces trimmed.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"create http://localhost:3000/ idle",
                                               "navigate http://127.0.0.1:4000/x", "show"}));
  p.calls.clear();
  p.fail_navigate = true;
  EXPECT_EQ(f.Run("navigate_quib_webview", R"({"url":"https://example.com"})"),
            "err failed navigating quib preview window: load refused");
  // A failed load keeps the previous address. The next list of calls also has no show after the
  // failed navigation, so the window is not brought forward for it.
  EXPECT_EQ(*(*f.state.quib_manager.lock())->current_url, "http://127.0.0.1:4000/x");
  p.fail_navigate = false;
  // The toggle reaches the shown document with the exact script.
  EXPECT_NE(f.Run("trigger_quib_inspect", R"({"enabled":true})").find(R"("inspecting":true)"), std::string::npos);
  p.fail_toggle = true;
  EXPECT_EQ(f.Run("trigger_quib_inspect", R"({"enabled":false})"),
            "err failed toggling quib inspector in preview window: page gone");
  EXPECT_FALSE((*f.state.quib_manager.lock())->inspecting);  // changed before the toggle
  EXPECT_EQ(p.calls, (std::vector<std::string>{
                         "navigate https://example.com/",
                         "eval window.__orvQuibSetActive && window.__orvQuibSetActive(true);",
                         "eval window.__orvQuibSetActive && window.__orvQuibSetActive(false);"}));
  // Close: open false, address and capture kept.
  (*f.state.quib_manager.lock())->last_captured = QuibCapturedElement{};
  const std::string after_close = f.Run("close_quib_webview");
  EXPECT_TRUE(after_close.starts_with("ok " + closed + R"("current_url":"http://127.0.0.1:4000/x","inspecting":false,)"
                                      R"("last_captured":{"id":"")"))
      << after_close;
  EXPECT_EQ(p.calls.back(), "close");
  // Stands for the window layer having finished closing. Closing again still succeeds with the
  // same status, and no second close is sent.
  p.window = false;
  p.calls.clear();
  EXPECT_TRUE(f.Run("close_quib_webview").starts_with("ok " + closed));
  EXPECT_TRUE(p.calls.empty());
  // The preview window itself is refused before the lock is looked at.
  f.state.quib_manager.poison_for_test();
  EXPECT_EQ(f.Run("open_quib_webview", R"({"url":"http://127.0.0.1:1/"})", "orv-quib-preview"),
            "err refused privileged command from non-main webview window 'orv-quib-preview'");
  // The arguments are valid for all four commands, so each gets past the type and address checks
  // and fails at the lock, before any window operation.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"open_quib_webview", R"({"url":"http://127.0.0.1:1/"})"},
           {"navigate_quib_webview", R"({"url":"http://127.0.0.1:1/"})"},
           {"close_quib_webview", "{}"},
           {"trigger_quib_inspect", R"({"enabled":true})"}}) {
    EXPECT_EQ(f.Run(name, args), "err quib webview lock poisoned") << name;
  }
  EXPECT_TRUE(p.calls.empty());
}

TEST(Commands, ReplyTextForThePage) {
  // A result is placed in the reply as JSON, not as a quoted string, so it must parse first; empty
  // text stands for null. Error text is escaped, so quotes in a message cannot break the reply.
  const struct {
    base::Result<std::string> outcome;
    std::string reply;
  } cases[] = {
      {std::string(R"({"a":1})"), R"({"ok":true,"result":{"a":1}})"},
      {std::string(), R"({"ok":true,"result":null})"},
      {std::string("{not json"), R"({"ok":false,"error":"desktop command produced invalid JSON"})"},
      {base::FailText("refused \"x\""), R"({"ok":false,"error":"refused \"x\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_reply_text(c.outcome), c.reply);
}

}  // namespace
}  // namespace orv::desktop
