/*
 * Checks computer use from the outside: which program would be started with which arguments, what
 * comes back, and when nothing may be sent. Small shell scripts take the place of the system's
 * tools and log their calls, so a test can prove that input was sent once or not at all. Command
 * tests go through run_command with a state that holds those tools, first registering an approval
 * and then executing it, which spends it. A shared stop flag, raised before or during a call, must
 * end the work. The last tests run the embedded JavaScript under Node.js and, for the probe, feed
 * its output to the C++ reader.
 */
#include "desktop/core/computer_use.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/commands.h"
#include "desktop/core/computer_use_scripts.h"
#include "internal/base/codec.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"

namespace orv::desktop {
namespace {
using base::testing::FileText;
using base::testing::ProcessGone;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The answer when the stop is already up before work begins. A stop raised while a tool runs gives
// the "halted mid-operation" text instead, so comparing whole messages shows at which point a call
// was ended.
constexpr std::string_view kHaltedText = "Computer-Use halted: Emergency Stop is active";

// Replaces any earlier content, so a test can change a setting file between calls. Binary mode
// keeps the bytes as given, and the temporary stream closes at the end of the statement, so the
// file is complete before a tool is started.
void WriteFile(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Fake macOS tools in a private folder. Each logs its arguments (every one
// NUL-terminated, a call ended by "\x1e\0") to "<tool>.log". The capture
// tool writes as many zero bytes as the file "size" says into the path it
// is given; osascript prints "probe.json" when run as the probe, and when
// run with an input script (values after "--") writes its pid to
// "input.pid" and sleeps as long as "input.sleep" says.
struct FakeMac {
  // The scripts read "size", "probe.json" and "input.sleep" when they run, not when they are
  // written, so a test changes a tool's behaviour by rewriting a file and leaves the tool alone.
  FakeMac() {
    // "$4" is the output path, because the capture arguments are -x, -t, jpg and then the file.
    Tool("screencapture", "head -c \"$(cat '" + dir / "size" + "')\" /dev/zero > \"$4\"\n");
    // An input call has "-l JavaScript -e script --" in front of its values, so its fifth argument
    // is "--"; the probe call has four arguments and falls through to the cat. The pid written is
    // that of the shell itself, the process the caller started.
    Tool("osascript",
         "if [ \"$5\" = \"--\" ]; then\n"
         "  echo $$ > '" + dir / "input.pid" + "'\n"
         "  if [ -f '" + dir / "input.sleep" + "' ]; then sleep \"$(cat '" + dir / "input.sleep" + "')\"; fi\n"
         "  exit 0\n"
         "fi\n"
         "cat '" + dir / "probe.json" + "'\n");
    // These defaults agree with what Flow registers: title "Main", bundle "com.example.app", and
    // an 800 by 600 window at the origin, which contains the default click at (10, 20). A test
    // that wants a refusal changes one of them.
    WriteFile(dir / "size", "1000");
    Probe("Editor", "com.example.app", "Main");
    tools.screencapture = dir / "screencapture";
    tools.osascript = dir / "osascript";
    ::setenv("TMPDIR", frames.path().c_str(), 1);
  }
  // TMPDIR belongs to the whole process, so two of these fixtures must not be alive at once. The
  // body of the destructor runs before the members go, so the variable is cleared before its
  // folder is removed.
  ~FakeMac() { ::unsetenv("TMPDIR"); }

  // Writing a tool again under the same name replaces its body but keeps its log, since calls are
  // appended. Counts taken after such a change therefore include the earlier calls.
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    const std::string log = path + ".log";
    // The call is logged before the body runs, so a tool that is killed or fails has still left
    // its record. Octal 036 is the byte 0x1e that Calls looks for. With no arguments printf still
    // prints its format once, so such a call would read back as one empty argument.
    WriteFile(path, "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + log + "'\nprintf '\\036\\0' >> '" + log + "'\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // The frame is written as raw JSON, which lets a test pass "null" or any other shape; the three
  // names go through the writer as strings.
  void Probe(std::string_view app, std::string_view bundle, std::string_view title,
             std::string_view frame = "[0, 0, 800, 600]") {
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject().Field("focused_app", app).Field("bundle_id", bundle).Field("window_title", title);
    // The same single button every time, so cases made with this helper differ only in the
    // application, the title and the frame.
    w.Key("nodes").Raw(
        R"([{"id":"ax-0","source":"AXUIElement","role":"AXButton","name":"OK","bounds":"10, 10, 80, 20","interactive":true}])");
    w.Key("window_frame").Raw(frame).EndObject();
    WriteFile(dir / "probe.json", w.str());
  }
  // The calls of one tool, each as its argument list.
  std::vector<Args> Calls(const std::string& tool) const {
    // A tool that has not run must give an empty text here; the loop is then skipped and the
    // result is an empty list.
    const std::string log = FileText(dir / (tool + ".log"));
    // One call is open from the start and each end marker opens the next, so one unfinished list
    // is left over at the end. For a log of "-x", marker, "-t", marker the lists are {-x}, {-t},
    // {} and the last is dropped.
    std::vector<Args> calls(1);
    std::size_t at = 0;
    while (at < log.size()) {
      const std::size_t end = log.find('\0', at);
      const std::string arg = log.substr(at, end - at);
      // Steps over the NUL. The loop depends on the log ending in one, as the tools write it.
      at = end + 1;
      if (arg == "\x1e") {
        calls.emplace_back();
      } else {
        calls.back().push_back(arg);
      }
    }
    calls.pop_back();
    return calls;
  }
  // The input calls of osascript: the values after "--" with the script.
  std::vector<Args> Inputs() const {
    // Index 4 here is the shell's "$5". The size is tested first because a probe call has only
    // four arguments. The whole argument list is kept, so the script sits at index 3 and the
    // values start at index 5.
    std::vector<Args> out;
    for (const Args& c : Calls("osascript")) {
      if (c.size() > 4 && c[4] == "--") out.push_back(c);
    }
    return out;
  }
  // Counts whatever lies in the temporary folder, which covers the captured frames and also the
  // text files used for typing on X11. Zero means the code under test has cleaned up after itself.
  std::size_t FramesLeft() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(frames.path()), fs::directory_iterator()));
  }

  // Holds the tools, their logs and their settings. It is kept apart from the folder for temporary
  // files so that FramesLeft does not count any of these.
  base::testing::TempDir dir{"orv-cu-tools"};
  base::testing::TempDir frames{"orv-cu-frames"};
  // Starts from the real macOS set; the constructor then points both programs at the fakes.
  // Without that step a test would reach the real screen and send real input.
  ComputerUseTools tools = ComputerUseTools::Macos();
  // The first callback answers for Accessibility and the second for Screen Recording; the frame
  // test denies only the second and gets the Screen Recording refusal.
  PermissionProbe granted{[] { return true; }, [] { return true; }};
  // Shared and atomic because tests raise it from another thread while a capture is running. The
  // command tests use the flag inside their DesktopState, not this one.
  HaltHandle halt = std::make_shared<std::atomic<bool>>(false);
};

std::string Message(const base::Error& e) { return e.message(); }

// Nothing is started here. InputToolCall only builds the program and its arguments, so the table
// can hold text that would do damage in a shell.
TEST(ComputerUseInput, EachActionRunsItsFixedToolWithValuesAsArguments) {
  const ComputerUseTools mac = ComputerUseTools::Macos();
  // ORV_TOKEN is passed in to show that it does not come out again: the expected environment at
  // the end has a fixed PATH, DISPLAY and HOME and nothing else.
  const ComputerUseTools x11 = ComputerUseTools::LinuxX11({"DISPLAY=:5", "HOME=/h", "ORV_TOKEN=secret"});
  const std::string keys(scripts::kMacKeysScript), click(scripts::kMacClickScript),
      scroll(scripts::kMacScrollScript);
  // Builds the macOS argument list that is expected: the script is one fixed argument and the
  // values follow "--", so no value can become part of the script or an option of osascript.
  auto osa = [](const std::string& script, Args values) {
    Args a{"-l", "JavaScript", "-e", script, "--"};
    a.insert(a.end(), values.begin(), values.end());
    return a;
  };
  struct Case {
    ComputerActionKind action;
    Args mac, x11;
  };
  // Names are trimmed and lower-cased for macOS, while X11 gets key names of its own: "command"
  // becomes Control_L and "PageDown" becomes Next. Scrolling on X11 is turned into wheel clicks,
  // button 4 for a positive delta and 5 for a negative one: -120 gives 2 clicks, 2000 gives 40,
  // and 1 still gives one click instead of none.
  const Case cases[] = {
      {KeyComboAction{" Return ", {" Command ", "SHIFT"}}, osa(keys, {"key_combo", "return", "command", "shift"}),
       {"key", "--", "Control_L+Shift_L+Return"}},
      {KeyComboAction{"v", {"command"}}, osa(keys, {"key_combo", "v", "command"}), {"key", "--", "Control_L+v"}},
      // Repeats are kept for the script; X presses a held modifier once.
      {KeyComboAction{"PageDown", {"alt", "option", "control"}},
       osa(keys, {"key_combo", "pagedown", "alt", "option", "control"}), {"key", "--", "Alt_L+Control_L+Next"}},
      {ClickAction{10, 20, "double"}, osa(click, {"10", "20", "double"}),
       {"mousemove", "10", "20", "click", "--repeat", "2", "--delay", "60", "1"}},
      {ClickAction{0, 16384, "right"}, osa(click, {"0", "16384", "right"}),
       {"mousemove", "0", "16384", "click", "3"}},
      // A value that looks like an option stays one argument, after "--";
      // on X11 the text is not on the command line at all.
      {TypeTextAction{"-e x; $(rm -rf /)"}, osa(keys, {"type_text", "-e x; $(rm -rf /)"}),
       {"type", "--delay", "2", "--file", "/tmp/orv-cu-text-0.txt"}},
      {ScrollAction{5, 6, -120}, osa(scroll, {"5", "6", "-120"}),
       {"mousemove", "5", "6", "click", "--repeat", "2", "--delay", "10", "5"}},
      {ScrollAction{5, 6, 2000}, osa(scroll, {"5", "6", "2000"}),
       {"mousemove", "5", "6", "click", "--repeat", "40", "--delay", "10", "4"}},
      {ScrollAction{5, 6, 1}, osa(scroll, {"5", "6", "1"}),
       {"mousemove", "5", "6", "click", "--repeat", "1", "--delay", "10", "4"}},
  };
  for (const Case& c : cases) {
    const ToolCall m = InputToolCall(mac, c.action);
    EXPECT_EQ(m.program, "/usr/bin/osascript");
    EXPECT_EQ(m.args, c.mac) << ToJson(c.action);
    // The text file path is handed over for every action, although only typing may use it; the
    // expected arguments of the other cases show that they ignore it.
    const ToolCall x = InputToolCall(x11, c.action, "/tmp/orv-cu-text-0.txt");
    EXPECT_EQ(x.program, "/usr/bin/xdotool");
    EXPECT_EQ(x.args, c.x11) << ToJson(c.action);
  }
  // The X tools get only what they need of the shell's environment.
  EXPECT_EQ(*x11.env, (Args{"PATH=/usr/bin:/bin", "DISPLAY=:5", "HOME=/h"}));
  EXPECT_EQ(x11.platform_name(), "linux");
  EXPECT_EQ(mac.platform_name(), "macos");
}

// Each round sets the size, captures, and then checks that the temporary folder is empty, on
// success as well as on failure.
TEST(ComputerUseFrame, SizesArgumentsAndTheFileAlwaysRemoved) {
  FakeMac f;
  struct Case {
    std::size_t size;
    std::string want_error;  // empty: a frame
  };
  // The upper bound is inclusive: exactly kMaxFrameBytes is a good frame and one byte more is
  // refused. At the lower end one byte is enough, and zero has an error of its own.
  const Case cases[] = {
      {0, "screencapture produced an empty frame"},
      {1, ""},
      {kMaxFrameBytes, ""},
      {kMaxFrameBytes + 1, "captured screen frame exceeded 4 MiB safety bound"},
      {kMaxFrameBytes + 4096, "captured screen frame exceeded 4 MiB safety bound"},
  };
  for (const Case& c : cases) {
    WriteFile(f.dir / "size", std::to_string(c.size));
    auto frame = capture_screen_frame(f.tools, f.granted, f.halt);
    if (c.want_error.empty()) {
      ASSERT_TRUE(frame) << c.size << ": " << Message(frame.error());
      EXPECT_EQ(frame->platform, "macos");
      EXPECT_EQ(frame->byte_len, c.size);
      ASSERT_TRUE(frame->data_uri.starts_with("data:image/jpeg;base64,"));
      // "data:image/jpeg;base64," is 23 characters long, so the rest is the encoded frame. The
      // fake writes zero bytes, hence the comparison with a string of c.size NULs.
      auto bytes = base::DecodeBase64Std(std::string_view(frame->data_uri).substr(23));
      ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, std::string(c.size, '\0'));
      EXPECT_GT(frame->captured_at_unix_ms, 0u);
      // The reply built in one buffer is the record as the writer writes it.
      base::JsonWriter w(base::JsonMode::kPlain);
      WriteJson(w, *frame);
      EXPECT_EQ(ToJson(*frame), w.str());
      // The command's reply, encoded straight into its buffer, is the same
      // record (its own time aside).
      auto reply = capture_screen_frame_json(f.tools, f.granted, f.halt);
      // This reply came from a second run of the tool. Its time may be equal or later, so the
      // times are compared by order and then removed before the records are compared as a whole.
      ASSERT_TRUE(reply);
      auto a = boost::json::parse(*reply).as_object(), b = boost::json::parse(w.str()).as_object();
      EXPECT_GE(a.at("captured_at_unix_ms").to_number<uint64_t>(), b.at("captured_at_unix_ms").to_number<uint64_t>());
      a.erase("captured_at_unix_ms");
      b.erase("captured_at_unix_ms");
      EXPECT_EQ(a, b);
    } else {
      ASSERT_FALSE(frame) << c.size;
      EXPECT_EQ(Message(frame.error()), c.want_error);
    }
    EXPECT_EQ(f.FramesLeft(), 0u) << c.size;
  }
  // Five cases plus the two extra runs for the good sizes make seven calls. Calls 0 and 1 belong
  // to the sizes 0 and 1, and their paths must differ, so a new random name is used for each
  // capture.
  const auto calls = f.Calls("screencapture");
  ASSERT_EQ(calls.size(), std::size(cases) + 2);  // the two good sizes twice
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ((Args{calls[0][0], calls[0][1], calls[0][2]}), (Args{"-x", "-t", "jpg"}));
  EXPECT_TRUE(std::regex_match(calls[0][3], std::regex(f.frames.path() + "/orv-cu-frame-[0-9a-f]{24}\\.jpg")))
      << calls[0][3];
  EXPECT_NE(calls[0][3], calls[1][3]);

  // Refused before any file or process: under a stop, without permission.
  f.halt->store(true);
  // The two refusals below are proved by the log: its length stays as it was, so no capture tool
  // was started, and the folder is still empty.
  auto halted = capture_screen_frame(f.tools, f.granted, f.halt);
  ASSERT_FALSE(halted);
  EXPECT_EQ(Message(halted.error()), kHaltedText);
  f.halt->store(false);
  auto refused = capture_screen_frame(f.tools, PermissionProbe{[] { return true; }, [] { return false; }}, f.halt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Message(refused.error()).starts_with("macOS Screen Recording permission is not granted.")) << Message(refused.error());
  EXPECT_EQ(f.Calls("screencapture").size(), std::size(cases) + 2);
  EXPECT_EQ(f.FramesLeft(), 0u);

  // A stop raised while the tool runs kills it; the file goes too.
  f.Tool("screencapture", "sleep 5\n");
  // The delay gives the capture time to get past its first check of the flag and into the tool;
  // raised earlier, the stop would give kHaltedText. The tool sleeps for 5 seconds, so an answer
  // in under 2 shows that it was ended and not waited for.
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    f.halt->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto stopped = capture_screen_frame(f.tools, f.granted, f.halt);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable ends the program.
  raiser.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(Message(stopped.error()), "Computer-Use halted mid-operation: Emergency Stop triggered");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(f.FramesLeft(), 0u);
}

TEST(ComputerUseAccessibility, ProbeOutputReadStrictlyWithItsTrigger) {
  FakeMac f;
  struct Case {
    std::string probe;
    std::string want;  // "err <text>" or the snapshot without its time
  };
  const std::string node =
      R"({"id":"ax-0","source":"AXUIElement","role":"AXButton","name":"OK","bounds":"1, 2, 3, 4","interactive":true})";
  // The start shared by the parse errors. The last case cuts off its final two characters, ": ",
  // so text that is not JSON at all is checked without fixing the parser's own wording.
  const std::string parse = "err failed parsing macOS Accessibility probe JSON: ";
  // An unknown field such as "extra" is ignored and a missing window_frame is accepted, but a
  // missing or repeated identity field, an incomplete node and a frame that does not have four
  // numbers are errors. An empty identity is valid JSON and still not harmless: it raises a
  // takeover, as does the system's own authentication agent.
  const Case cases[] = {
      {R"({"focused_app":"Editor","bundle_id":"com.example.app","window_title":"Main","nodes":[)" + node +
           R"(],"extra":1})",
       R"(ok {"platform":"macos","focused_app":"Editor","bundle_id":"com.example.app","window_title":"Main","takeover_trigger":null,"nodes":[)" +
           node + "]"},
      // Nothing in front: unidentified.
      {"  \n" R"({"focused_app":"","bundle_id":"","window_title":"","nodes":[]})" "\n",
       R"(ok {"platform":"macos","focused_app":"","bundle_id":"","window_title":"","takeover_trigger":{"hitl_kind":"hitl.KindTakeover","category":"unidentified_window","matched_signal":"empty_ax_identity","reason":"Frontmost OS window could not be identified via Accessibility API (possible elevated or system authentication sheet) — pausing for mandatory human takeover."},"nodes":[])"},
      {R"({"focused_app":"SecurityAgent","bundle_id":"com.apple.SecurityAgent","window_title":"","nodes":[]})",
       R"(ok {"platform":"macos","focused_app":"SecurityAgent","bundle_id":"com.apple.SecurityAgent","window_title":"","takeover_trigger":{"hitl_kind":"hitl.KindTakeover","category":"keychain","matched_signal":"com.apple.securityagent","reason":"Sensitive keychain, system authentication, or secure password field detected — mandatory human takeover required."},"nodes":[])"},
      {R"({"focused_app":"Editor","bundle_id":"com.example.app","nodes":[]})", parse + "missing field `window_title`"},
      {R"({"focused_app":"Editor","focused_app":"X","bundle_id":"b","window_title":"","nodes":[]})",
       parse + "duplicate field `focused_app`"},
      {R"({"focused_app":"Editor","bundle_id":"b","window_title":"","nodes":[{"id":"ax-0"}]})",
       parse + "missing field `source`"},
      {R"({"focused_app":"Editor","bundle_id":"b","window_title":"","nodes":[],"window_frame":[1,2,3]})",
       parse + "invalid length 3, expected 4 integers"},
      {"execution error: System Events got an error", parse.substr(0, parse.size() - 2)},
  };
  for (const Case& c : cases) {
    // Written directly instead of through Probe, since several of these texts must be malformed.
    WriteFile(f.dir / "probe.json", c.probe);
    auto snap = capture_accessibility_tree(f.tools, f.granted, f.halt);
    if (!snap) {
      // The "err " tag takes part in the comparison, so a case that expects a snapshot fails here
      // too if an error comes back.
      EXPECT_TRUE(("err " + Message(snap.error())).starts_with(c.want)) << Message(snap.error()) << "\n" << c.want;
      continue;
    }
    const std::string json = ToJson(*snap);
    // The wanted text is followed by the name of the next field. That pins down where the nodes
    // end and leaves only the time itself unchecked.
    EXPECT_TRUE(("ok " + json).starts_with(c.want + ",\"captured_at_unix_ms\":")) << json;
  }
  const auto calls = f.Calls("osascript");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (Args{"-l", "JavaScript", "-e", std::string(scripts::kMacAccessibilityProbe)}));

  // No permission: no process.
  auto refused = capture_accessibility_tree(f.tools, PermissionProbe{}, f.halt);
  // A PermissionProbe without callbacks counts as permission not granted. The unchanged number of
  // calls below shows that the probe was not started.
  ASSERT_FALSE(refused);
  EXPECT_EQ(Message(refused.error()),
            "macOS Accessibility permission (AXIsProcessTrusted) is not granted. Enable Orv Farwatch in System "
            "Settings > Privacy & Security > Accessibility.");
  EXPECT_EQ(f.Calls("osascript").size(), calls.size());
}

// The two commands end to end with the fake tools behind them.
struct Flow : FakeMac {
  // The base is built first, so the fake tools and the granted permissions exist by the time they
  // are copied into the state. Later changes must be made to the copy in state, because the
  // commands do not look at the base's members.
  Flow() : state(Options()) {
    state.computer_use_tools = tools;
    state.permission_probe = granted;
  }
  // Static because it is called while the state is still being constructed. The resolver reports
  // that there is no binary.
  static SupervisorOptions Options() {
    SupervisorOptions o;
    o.resolve_binary = [] { return std::nullopt; };
    return o;
  }
  // Folds both outcomes into one string, "ok " with the JSON or "err " with the message. Tests can
  // then compare a whole answer or a prefix of it, and get at the JSON with substr(3). The label
  // names the calling window; the privileged commands refuse any of the other labels tried here.
  std::string Run(std::string_view name, const std::string& args, std::string_view label = "main") {
    auto r = run_command(state, label, name, args);
    return r ? "ok " + *r : "err " + r.error().message();
  }
  // A double click at (10, 20), which lies inside the default window frame. Register and Execute
  // share this default, so the executed action is the one that was approved.
  static std::string Action(std::string_view json = R"({"kind":"click","x":10,"y":20,"button":"double"})") {
    return std::string(json);
  }
  // Registers the action for the window; the approval id.
  std::string Register(const std::string& action = Action(), std::string_view title = "Main") {
    // The title and the action are pasted into the JSON as they are, so a caller must pass text
    // that needs no escaping. A refusal is recorded with ADD_FAILURE because ASSERT cannot be used
    // in a function that returns a value; the empty id then goes back to the test.
    const std::string out = Run("register_computer_use_approval",
                                R"({"request":{"action":)" + action + R"(,"window_title":")" + std::string(title) +
                                    R"(","bundle_id":"com.example.app","target_summary":"  OK button "}})");
    if (!out.starts_with("ok ")) {
      ADD_FAILURE() << out;
      return "";
    }
    return std::string(boost::json::parse(out.substr(3)).at("approval_id").as_string());
  }
  std::string Execute(const std::string& id, const std::string& action = Action(), std::string_view extra = "",
                      std::string_view title = "Main") {
    // The extra text lands between two fields, so it must be empty or consist of whole fields
    // ending in a comma, such as "url":"…", with the comma included. Title and bundle default to
    // the values used for the registration.
    return Run("execute_computer_action", R"({"request":{"approval_id":")" + id + R"(","window_title":")" +
                                              std::string(title) + R"(","bundle_id":"com.example.app",)" +
                                              std::string(extra) + R"("action":)" + action + "}}");
  }
  // Declared in the derived type, so it is destroyed before the folders that its tools live in.
  DesktopState state;
};

// One answer serves both an id that was never issued and one that has been spent, so it is the
// proof of consumption in the tests below.
constexpr std::string_view kConsumed = "err execpolicy fail-closed: unknown or already-consumed approval_id";

TEST(ComputerUseCommands, RegisterThenExecuteOnceSendsTheInputOnce) {
  Flow f;
  // The request is given as an array here, by position: action, title, bundle, summary. Register
  // sends the same fields by name, so both forms are covered. The padded title and summary must
  // come back trimmed.
  const std::string out = f.Run("register_computer_use_approval",
                                R"({"request":[{"kind":"click","x":10,"y":20,"button":"double"},"  Main ","com.example.app","  OK button "]})");
  ASSERT_TRUE(out.starts_with("ok ")) << out;
  const auto approval = boost::json::parse(out.substr(3)).as_object();
  const std::string id(approval.at("approval_id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("execpol_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(approval.at("action_tag"), "click");
  EXPECT_EQ(approval.at("window_title"), "Main");
  EXPECT_EQ(approval.at("target_summary"), "OK button");
  // An approval lives for 120000 ms, that is two minutes from its issue.
  EXPECT_EQ(approval.at("expires_at_unix_ms").to_number<uint64_t>(),
            approval.at("issued_at_unix_ms").to_number<uint64_t>() + 120000);

  EXPECT_EQ(f.Execute(id),
            "ok {\"executed\":true,\"approval_id\":\"" + id +
                "\",\"status\":\"executed\",\"takeover_trigger\":null,\"detail\":\"Executed click cleanly under bound "
                "execpolicy approval.\"}");
  // A fresh probe, then the click script with its values.
  const auto calls = f.Calls("osascript");
  // Exactly two runs of osascript: the probe with its four arguments, then the input. The order
  // matters, since the window has to be checked again right before the input goes out.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[1], (Args{"-l", "JavaScript", "-e", std::string(scripts::kMacClickScript), "--", "10", "20",
                            "double"}));
  // Spent: the same approval a second time sends nothing.
  EXPECT_EQ(f.Execute(id), kConsumed);
  EXPECT_EQ(f.Inputs().size(), 1u);
}

// Each case registers an approval, changes one circumstance and executes. A second attempt under
// good conditions then shows whether the refusal used up the approval.
TEST(ComputerUseCommands, RefusalsSendNoInput) {
  struct Case {
    std::string name;
    std::function<void(Flow&)> arrange;  // after the registration
    std::string extra;                   // more request fields
    std::string want;                    // prefix of the answer
    bool spent;                          // the approval is gone afterwards
  };
  // The stop and the wrong window are refused before the approval is taken, so it survives them.
  // The other cases fail after that point and it is gone. In the frame case the window covers 100
  // to 150 on both axes, so the click at (10, 20) is outside. In the checkout case the title
  // differs from the approved one too, yet the answer is a takeover and not an error.
  const Case cases[] = {
      {"focus drift", [](Flow& f) { f.Probe("Other", "com.other.app", "Main"); }, "",
       "err computer_use fail-closed: focus drift detected before OS input (expected bundle_id 'com.example.app', "
       "live frontmost is 'com.other.app')",
       true},
      {"live takeover", [](Flow& f) { f.Probe("Editor", "com.example.app", "Main — Checkout"); }, "",
       R"(ok {"executed":false,"approval_id":")", true},
      {"point outside the window", [](Flow& f) { f.Probe("Editor", "com.example.app", "Main", "[100, 100, 50, 50]"); },
       "", "err computer_use fail-closed: point (10, 20) lies outside the target window (100, 100, 50, 50)", true},
      {"window frame unknown", [](Flow& f) { f.Probe("Editor", "com.example.app", "Main", "null"); }, "",
       "err computer_use fail-closed: target window frame unknown before OS input", true},
      // A sensitive address ends the request and the approval with it.
      {"url takeover", [](Flow&) {}, R"("url":"https://shop.example/checkout",)",
       R"(ok {"executed":false,"approval_id":")", true},
      {"stop active", [](Flow& f) { f.state.emergency_halt->store(true); }, "",
       "err Computer-Use halted: Emergency Stop is active", false},
      {"other window", [](Flow&) {}, "", "err refused privileged command from non-main webview window 'preview'",
       false},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so the logs and the registered approvals of one case cannot
    // count for the next.
    Flow f;
    const std::string id = f.Register();
    // Must come after the registration, which would itself be refused under an active stop.
    c.arrange(f);
    // Execute always speaks as the main window, so this one case has to build its request by hand
    // in order to use another label.
    const std::string got = c.name == "other window"
                                ? f.Run("execute_computer_action",
                                        R"({"request":{"approval_id":")" + id +
                                            R"(","window_title":"Main","bundle_id":"com.example.app","action":)" +
                                            Flow::Action() + "}}",
                                        "preview")
                                : f.Execute(id, Flow::Action(), c.extra);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // An "ok" answer is not proof of input: a takeover is also a successful reply, with executed
    // set to false. Both takeover cases here are recognised as payment, one from the live title
    // and one from the address.
    if (got.starts_with("ok ")) {
      const auto r = boost::json::parse(got.substr(3)).as_object();
      EXPECT_EQ(r.at("status"), "takeover_required") << c.name;
      EXPECT_EQ(r.at("takeover_trigger").at("category"), "payment") << c.name;
    }
    EXPECT_TRUE(f.Inputs().empty()) << c.name;
    // Afterwards, with the stop cleared and a clean window.
    f.state.emergency_halt->store(false);
    f.Probe("Editor", "com.example.app", "Main");
    // For a surviving approval this run must succeed and leave exactly one input in the log. That
    // also shows that the changed circumstance was the only thing in the way before.
    const std::string again = f.Execute(id);
    if (c.spent) {
      EXPECT_EQ(again, kConsumed) << c.name;
      EXPECT_TRUE(f.Inputs().empty()) << c.name;
    } else {
      EXPECT_TRUE(again.starts_with(R"(ok {"executed":true)")) << c.name << ": " << again;
      EXPECT_EQ(f.Inputs().size(), 1u) << c.name;
    }
  }
}

TEST(ComputerUseCommands, RegistrationRefusals) {
  Flow f;
  // The registry is still empty at this point, so the refusal can only come from the stop flag.
  // The same request succeeds as soon as the flag is cleared.
  f.state.emergency_halt->store(true);
  const std::string req =
      R"({"request":{"action":{"kind":"type_text","text":"hi"},"window_title":"Main","bundle_id":"b","target_summary":"s"}})";
  EXPECT_EQ(f.Run("register_computer_use_approval", req),
            "err cannot approve Computer-Use action while Emergency Stop is active");
  f.state.emergency_halt->store(false);
  EXPECT_TRUE(f.Run("register_computer_use_approval", req).starts_with("ok "));
  EXPECT_EQ(f.Run("register_computer_use_approval", req, "orv-quib-preview"),
            "err refused privileged command from non-main webview window 'orv-quib-preview'");
  // A repeated field is refused instead of letting the last value win, so the text that is
  // approved cannot be ambiguous. The four-element array below is refused in the same spirit: an
  // array must hold all five fields, even those that may be null.
  EXPECT_EQ(f.Run("register_computer_use_approval",
                  R"({"request":{"action":{"kind":"type_text","text":"a","text":"b"},"window_title":"","bundle_id":"b","target_summary":"s"}})"),
            "err invalid args `request` for command `register_computer_use_approval`: duplicate field `text`");
  EXPECT_EQ(f.Run("execute_computer_action", R"({"request":["id","t","b",null]})"),
            "err invalid args `request` for command `execute_computer_action`: invalid length 4, expected struct "
            "ExecuteActionRequest with 5 elements");
  EXPECT_EQ(f.Run("register_computer_use_approval",
                  R"({"request":{"action":{"kind":"click","x":1,"y":1,"button":"left"},"window_title":"Sign in","bundle_id":"b","target_summary":"s"}})"),
            "err execpolicy fail-closed: sensitive target refused (human takeover required) — Login or authentication "
            "screen detected — mandatory human takeover required.");
  // Has to come last, because from here on both commands fail. The made-up id gets the lock error
  // and not kConsumed, so the lock is checked before the id is looked up.
  f.state.exec_policy_registry.poison_for_test();
  EXPECT_EQ(f.Run("register_computer_use_approval", req), "err execpolicy registry lock poisoned");
  EXPECT_EQ(f.Execute("execpol_00"), "err execpolicy registry lock poisoned");
  // Registration decides from the request alone and does not probe the screen, and the failed
  // execution stopped before its probe.
  EXPECT_TRUE(f.Calls("osascript").empty());
}

TEST(ComputerUseCommands, StopDuringTheInputKillsTheToolAndLeavesItSpent) {
  Flow f;
  // Counts how often the code asks for held keys and buttons to be let go. The run that finishes
  // normally must leave it at 0; only the killed one may raise it.
  int released = 0;
  f.state.computer_use_tools.release_held_input = [&released] { ++released; };
  const std::string id = f.Register(R"({"kind":"type_text","text":"hello"})");
  EXPECT_TRUE(f.Execute(id, R"({"kind":"type_text","text":"hello"})").starts_with(R"(ok {"executed":true)"));
  EXPECT_EQ(released, 0);
  // The first approval is spent, so a second is needed for the same text. The pid file of the
  // first run is deleted before the next one starts; otherwise the wait below would end at once
  // with an old pid and the stop would be raised too early.
  const std::string id2 = f.Register(R"({"kind":"type_text","text":"hello"})");
  ::unlink((f.dir / "input.pid").c_str());
  // Far longer than the limits below, so the test can only pass if the tool is killed.
  WriteFile(f.dir / "input.sleep", "30");
  std::string got;
  // Execute blocks until the tool ends, so it needs a thread of its own while this one raises the
  // stop. The answer is read only after the join.
  std::thread exec([&] { got = f.Execute(id2, R"({"kind":"type_text","text":"hello"})"); });
  // Raised once the input tool runs.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       FileText(f.dir / "input.pid").empty() && std::chrono::steady_clock::now() < until;) {
    // Polls until the input tool has written its pid, for at most 10 seconds. An empty file counts
    // as not yet written.
    std::this_thread::sleep_for(5ms);
  }
  const std::string pid_text = FileText(f.dir / "input.pid");
  ASSERT_FALSE(pid_text.empty());
  // Measured from just before the stop, so the wait for the tool to start does not count against
  // the one second.
  const auto raised = std::chrono::steady_clock::now();
  f.state.emergency_halt->store(true);
  exec.join();
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s);
  EXPECT_EQ(got, "err Computer-Use halted mid-operation: Emergency Stop triggered");
  EXPECT_TRUE(ProcessGone(std::stoi(pid_text)));
  // Killed half-way: whatever it held down is let go.
  EXPECT_EQ(released, 1);
  f.state.emergency_halt->store(false);
  // The approval is not given back after a kill: part of the text may already have been typed, and
  // a second run would type it again.
  EXPECT_EQ(f.Execute(id2, R"({"kind":"type_text","text":"hello"})"), kConsumed);
}

TEST(ComputerUseCommands, TypedTextOnX11GoesThroughAPrivateFileOnly) {
  Flow f;
  // The X11 tools as fakes: the probe prints probe.json; xdotool logs its
  // arguments and copies the text file it is given, with its mode.
  f.Tool("python3", "cat '" + f.dir / "probe.json" + "'\n");
  // The arguments are type, --delay, 2, --file and the path, so "$5" is the text file. It has to
  // be copied while the tool runs, because it is deleted as soon as the input is sent.
  f.Tool("xdotool", "cp \"$5\" '" + f.dir / "typed" + "'\nstat -c %a \"$5\" > '" + f.dir / "typed.mode" + "'\n");
  ComputerUseTools x11 = ComputerUseTools::LinuxX11({"PATH=/usr/bin:/bin"});
  x11.python = f.dir / "python3";
  x11.xdotool = f.dir / "xdotool";
  f.state.computer_use_tools = x11;
  // A tab, a line break, something that looks like an option and a shell substitution: the file
  // must hold these bytes unchanged, with nothing expanded.
  const std::string text = "secret\tline\nnext -e $(x)";
  std::string action;
  // Appends the text as a quoted and escaped JSON string, which the next line wraps into the
  // action.
  base::AppendJsonString(action, text, base::JsonMode::kPlain);
  action = R"({"kind":"type_text","text":)" + action + "}";
  const std::string id = f.Register(action);
  EXPECT_TRUE(f.Execute(id, action).starts_with(R"(ok {"executed":true)"));
  const auto calls = f.Calls("xdotool");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 5u);
  EXPECT_EQ((Args{calls[0][0], calls[0][1], calls[0][2], calls[0][3]}), (Args{"type", "--delay", "2", "--file"}));
  EXPECT_TRUE(std::regex_match(calls[0][4], std::regex(f.frames.path() + "/orv-cu-text-[0-9a-f]{24}\\.txt")));
  EXPECT_EQ(FileText(f.dir / "typed"), text);
  // Read and write for the owner only, so other users of the machine cannot read what is being
  // typed.
  EXPECT_EQ(FileText(f.dir / "typed.mode"), "600\n");
  // Gone once the input is sent.
  EXPECT_EQ(f.FramesLeft(), 0u);
  const auto probes = f.Calls("python3");
  // One probe came before the input, as on macOS. Python's -I runs it isolated, without the
  // PYTHON* variables or the user's own packages, so these cannot change what the probe imports.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ((Args{probes[0][0], probes[0][1]}), (Args{"-I", "-c"}));
}

TEST(ComputerUseCommands, TwoExecutionsOfOneApprovalAtOnceSendOneInput) {
  Flow f;
  const std::string id = f.Register();
  std::string a, b;
  // Both threads work on the same state with the same id. Whichever takes the approval first sends
  // the input; the other must find it gone.
  std::thread t1([&] { a = f.Execute(id); });
  std::thread t2([&] { b = f.Execute(id); });
  t1.join();
  t2.join();
  // Two booleans differ only if exactly one of them is true, so this rules out both no execution
  // and two. The next check makes sure that the loser failed because the approval was spent and
  // for no other reason.
  EXPECT_NE(a.starts_with("ok {\"executed\":true"), b.starts_with("ok {\"executed\":true")) << a << "\n" << b;
  EXPECT_TRUE(a == kConsumed || b == kConsumed) << a << "\n" << b;
  EXPECT_EQ(f.Inputs().size(), 1u);
}


// ---- the JavaScript for Automation scripts under Node.js with mocked bridges --

class JxaScripts : public ::testing::Test {
 protected:
  // Skipping in SetUp also skips the test body, so a machine without Node.js reports these tests
  // as skipped and not as failed.
  void SetUp() override {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "checking the scripts needs Node.js at /usr/bin/node";
  }
  // Runs script with the scenario and arguments; the harness's record.
  boost::json::object Run(std::string_view script, std::string_view scenario, const Args& args = {}) {
    // The harness is given the script as a file, then the scenario as JSON, then the script's own
    // arguments in the order that osascript would pass them.
    const std::string file = dir_ / "script.js";
    WriteFile(file, script);
    base::RunOptions o;
    o.process.argv = {"/usr/bin/node", std::string(ORV_DESKTOP_TESTDATA) + "/jxa_harness.js", file,
                      std::string(scenario)};
    o.process.argv.insert(o.process.argv.end(), args.begin(), args.end());
    o.process.env = base::ChildEnvironment();
    o.timeout = 30s;
    auto r = base::Run(std::move(o));
    // Not an ASSERT, because the function returns a value. A failed run is recorded with the
    // standard error text or the start error, and an empty object goes back.
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
    if (!r || r->exit_code != 0) return {};
    return boost::json::parse(r->out).as_object();
  }
  base::testing::TempDir dir_{"orv-cu-jxa"};
};

TEST_F(JxaScripts, KeysClickAndScrollPostWhatTheirArgumentsSay) {
  struct Case {
    std::string_view script;
    Args args;
    std::string want;  // {"result":…,"calls":…} without the CoreGraphics import
  };
  const std::string down1 = R"(["post","hidTap",{"kind":"mouse","source":null,"type":"leftDown","point":{"x":10,"y":20},"button":"buttonLeft","fields":{"clickState":1}}])";
  const std::string up1 = R"(["post","hidTap",{"kind":"mouse","source":null,"type":"leftUp","point":{"x":10,"y":20},"button":"buttonLeft","fields":{"clickState":1}}])";
  std::string down2 = down1, up2 = up1;
  // The text "clickState":1 is 14 characters long with its quotes, so this swaps the state alone
  // and leaves the rest of the expected event as it was.
  down2.replace(down2.find("\"clickState\":1"), 14, "\"clickState\":2");
  up2.replace(up2.find("\"clickState\":1"), 14, "\"clickState\":2");
  // "toString" is a name that every JavaScript object inherits; it must be typed as a key and not
  // be found in the key code table, which is why the script asks for own properties only. An
  // unknown mode does nothing and says "noop".
  const Case cases[] = {
      {scripts::kMacKeysScript, {"key_combo", "return", "command", "shift"},
       R"({"result":"key_combo","calls":[["keyCode",36,{"using":["command down","shift down"]}]]})"},
      {scripts::kMacKeysScript, {"key_combo", "v", "command"},
       R"({"result":"key_combo","calls":[["keystroke","v",{"using":["command down"]}]]})"},
      // A modifier outside the table is skipped; alt is option.
      {scripts::kMacKeysScript, {"key_combo", "pageup", "alt", "hyper", "control"},
       R"({"result":"key_combo","calls":[["keyCode",116,{"using":["option down","control down"]}]]})"},
      {scripts::kMacKeysScript, {"key_combo", "toString"},
       R"({"result":"key_combo","calls":[["keystroke","toString",{"using":[]}]]})"},
      {scripts::kMacKeysScript, {"type_text", "-e x\t\"q\""}, R"({"result":"typed","calls":[["keystroke","-e x\t\"q\""]]})"},
      {scripts::kMacKeysScript, {"scroll", "1"}, R"({"result":"noop","calls":[]})"},
      // A double click: the second pair carries click state 2.
      {scripts::kMacClickScript, {"10", "20", "double"},
       R"({"result":"clicked","calls":[)" + down1 + "," + up1 + "," + down2 + "," + up2 + "]}"},
      {scripts::kMacClickScript, {"10", "20", "left"}, R"({"result":"clicked","calls":[)" + down1 + "," + up1 + "]}"},
      {scripts::kMacClickScript, {"10", "20", "right"},
       R"({"result":"clicked","calls":[["post","hidTap",{"kind":"mouse","source":null,"type":"rightDown","point":{"x":10,"y":20},"button":"buttonRight","fields":{"clickState":1}}],["post","hidTap",{"kind":"mouse","source":null,"type":"rightUp","point":{"x":10,"y":20},"button":"buttonRight","fields":{"clickState":1}}]]})"},
      {scripts::kMacScrollScript, {"5", "6", "-120"},
       R"({"result":"scrolled","calls":[["post","hidTap",{"kind":"mouse","source":null,"type":"moved","point":{"x":5,"y":6},"button":"buttonLeft","fields":{}}],["post","hidTap",{"kind":"scroll","source":null,"units":"pixel","wheels":1,"delta":-120}]]})"},
  };
  for (const Case& c : cases) {
    auto got = Run(c.script, "{}", c.args);
    // A reference into the result, so removing the import below also changes what is serialized
    // for the comparison. The key script imports nothing and may record no calls at all, hence the
    // test for an empty list first.
    auto& calls = got["calls"].as_array();
    if (!calls.empty() && calls[0].as_array()[0] == "import") {
      EXPECT_EQ(calls[0].as_array()[1], "CoreGraphics");
      calls.erase(calls.begin());
    }
    EXPECT_EQ(boost::json::serialize(got), c.want) << c.args[0];
  }
}

TEST_F(JxaScripts, ProbeReadsTheFrontmostWindowGuardedAndCut) {
  // 30 elements; the first few show the fallbacks.
  boost::json::array elements;
  // 79 letters and one emoji make 80 characters but 79 + 4 = 83 bytes in UTF-8, the length checked
  // below. In JavaScript the emoji takes two units, so cutting the plain string at 80 would split
  // it.
  const std::string long_name = std::string(79, 'n') + "\xF0\x9F\x98\x80" + "tail";  // U+1F600 is character 80
  // The first five elements each take a different fallback. In order: no name at all, so the role
  // is used; a name that is too long; a role that cannot be read and stays empty; a name from the
  // description with unreadable bounds; an empty role, which becomes AXUnknown and also serves as
  // the name.
  elements.push_back({{"role", "AXButton"}, {"title", ""}, {"description", ""}, {"name", ""}, {"position", {1, 2}}, {"size", {3, 4}}});
  elements.push_back({{"role", "AXTextField"}, {"title", long_name}, {"position", {0, 0}}, {"size", {1, 1}}});
  elements.push_back({{"role", {{"throws", true}}}, {"title", "Save"}, {"position", {0, 0}}, {"size", {1, 1}}});
  elements.push_back({{"role", "AXLink"}, {"title", ""}, {"description", "Help"}, {"position", {{"throws", true}}}, {"size", {1, 1}}});
  elements.push_back({{"role", ""}, {"title", {{"throws", true}}}, {"position", {7, 8}}, {"size", {9, 10}}});
  for (int i = 5; i < 30; ++i) elements.push_back({{"role", "AXStaticText"}, {"title", "t" + std::to_string(i)}, {"position", {i, i}}, {"size", {1, 1}}});
  // The fractional position shows the rounding: 10.4 becomes 10 and 20.6 becomes 21.
  boost::json::object win{{"name", "Main"}, {"position", {10.4, 20.6}}, {"size", {800, 600}}, {"elements", elements}};
  boost::json::object front{{"frontmost", true}, {"name", "Editor"}, {"bundleIdentifier", "com.example.app"}, {"windows", boost::json::array{win}}};
  boost::json::object back{{"frontmost", false}, {"name", "Other"}, {"bundleIdentifier", "com.other"}};
  // The process in the background is listed first, so taking the first one without looking at the
  // frontmost flag would fail the test.
  const boost::json::object scenario{{"processes", boost::json::array{back, front}}};

  auto got = Run(scripts::kMacAccessibilityProbe, boost::json::serialize(scenario));
  ASSERT_TRUE(got["result"].is_string());
  // Goes through the C++ reader, so the script's output and what the program accepts are checked
  // against each other.
  auto probe = ReadAccessibilityProbe(got["result"].as_string());
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->focused_app, "Editor");
  EXPECT_EQ(probe->bundle_id, "com.example.app");
  EXPECT_EQ(probe->window_title, "Main");
  EXPECT_EQ(probe->window_frame, (WindowFrame{10, 21, 800, 600}));
  // 30 elements went in and 24 come out; the last one kept is t23, checked below.
  ASSERT_EQ(probe->nodes.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(probe->nodes[i].id, "ax-" + std::to_string(i));
    EXPECT_EQ(probe->nodes[i].source, "AXUIElement");
  }
  // Joins a node's role, name, bounds and interactive flag into one string, so a mismatch shows
  // the whole node at once.
  auto node = [&](std::size_t i) {
    const auto& n = probe->nodes[i];
    return n.role + "|" + n.name + "|" + n.bounds + "|" + (n.interactive ? "1" : "0");
  };
  EXPECT_EQ(node(0), "AXButton|AXButton|1, 2, 3, 4|1");
  EXPECT_EQ(node(1), "AXTextField|" + long_name.substr(0, 83) + "|0, 0, 1, 1|1");
  EXPECT_EQ(node(2), "|Save|0, 0, 1, 1|0");
  EXPECT_EQ(node(3), "AXLink|Help|0, 0, 0, 0|1");
  EXPECT_EQ(node(4), "AXUnknown|AXUnknown|7, 8, 9, 10|0");
  EXPECT_EQ(node(23), "AXStaticText|t23|23, 23, 1, 1|0");

  // Nothing in front; a frontmost process without windows; a window whose
  // element list fails keeps what was read before.
  struct Case {
    boost::json::object scenario;
    std::string want;
  };
  // A null bundle identifier must become an empty string and not the word "null". In the last case
  // the application's name and the element list both fail, yet the bundle, the title and the frame
  // survive, because each read is guarded separately.
  const Case cases[] = {
      {{{"processes", boost::json::array{back}}},
       R"({"focused_app":"","bundle_id":"","window_title":"","nodes":[],"window_frame":null})"},
      {{{"processes", boost::json::array{{{"frontmost", true}, {"name", "Finder"}, {"bundleIdentifier", nullptr}}}}},
       R"({"focused_app":"Finder","bundle_id":"","window_title":"","nodes":[],"window_frame":null})"},
      {{{"processes",
         boost::json::array{{{"frontmost", true},
                             {"name", {{"throws", true}}},
                             {"bundleIdentifier", "com.x"},
                             {"windows", boost::json::array{{{"name", "W"}, {"position", {0, 0}}, {"size", {5, 5}}, {"elementsThrow", true}}}}}}}},
       R"({"focused_app":"","bundle_id":"com.x","window_title":"W","nodes":[],"window_frame":[0,0,5,5]})"},
  };
  for (const Case& c : cases) {
    auto r = Run(scripts::kMacAccessibilityProbe, boost::json::serialize(c.scenario));
    EXPECT_EQ(r["result"], c.want.c_str()) << boost::json::serialize(c.scenario);
    // Even the emptiest of these outputs must be accepted by the reader, including a window_frame
    // of null.
    EXPECT_TRUE(ReadAccessibilityProbe(r["result"].as_string())) << r["result"];
  }
}

}  // namespace
}  // namespace orv::desktop
