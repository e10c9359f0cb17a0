#include "desktop/core/computer_use.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "desktop/core/computer_use_scripts.h"
#include "desktop/core/takeover.h"
#include "internal/base/codec.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace orv::desktop {
namespace {

// The texts a user reads, per platform: each names what the user can do
// about it there.
struct PlatformTexts {
  std::string_view frame_permission;
  std::string_view ax_permission;
  std::string_view input_permission;
  std::string_view probe_parse;
  std::string_view empty_frame;
};

constexpr PlatformTexts kMacTexts{
    "macOS Screen Recording permission is not granted. Enable Orv Farwatch in System Settings > Privacy & Security "
    "> Screen Recording.",
    "macOS Accessibility permission (AXIsProcessTrusted) is not granted. Enable Orv Farwatch in System Settings > "
    "Privacy & Security > Accessibility.",
    "macOS Accessibility permission (AXIsProcessTrusted) is required to execute Computer-Use input.",
    "failed parsing macOS Accessibility probe JSON: ",
    "screencapture produced an empty frame",
};

constexpr PlatformTexts kLinuxTexts{
    "X11 screen capture is not available: no X display could be opened. Run Orv Farwatch in an X11 session.",
    "The AT-SPI accessibility bus is not available. Install at-spi2-core and make sure accessibility is not turned "
    "off (NO_AT_BRIDGE).",
    "The X11 display and the AT-SPI accessibility bus are required to execute Computer-Use input.",
    "failed parsing AT-SPI accessibility probe JSON: ",
    "import produced an empty frame",
};

const PlatformTexts& Texts(const ComputerUseTools& tools) {
  return tools.platform == ComputerUsePlatform::kMacos ? kMacTexts : kLinuxTexts;
}

base::Result<std::string> RunTool(const ComputerUseTools& tools, const ToolCall& call, const HaltHandle& halt) {
  if (tools.env) return run_bounded_command(call.program, call.args, halt, *tools.env);
  return run_bounded_command(call.program, call.args, halt);
}

ToolCall Osascript(const ComputerUseTools& tools, std::string_view script, std::vector<std::string> values) {
  ToolCall c{tools.osascript, {"-l", "JavaScript", "-e", std::string(script), "--"}};
  for (auto& v : values) c.args.push_back(std::move(v));
  return c;
}

ToolCall AccessibilityProbeCall(const ComputerUseTools& tools) {
  if (tools.platform == ComputerUsePlatform::kMacos) {
    return {tools.osascript, {"-l", "JavaScript", "-e", std::string(scripts::kMacAccessibilityProbe)}};
  }
  // Isolated: no PYTHON* variables, no user site folder, no script folder
  // on the module path.
  return {tools.python, {"-I", "-c", std::string(scripts::kLinuxAccessibilityProbe)}};
}

std::string Folded(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }

// X keysyms of the allowed keys and modifiers. Command is the shortcut
// modifier of macOS; Control plays its part on X11.
std::string_view XKeysym(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"enter", "Return"}, {"return", "Return"}, {"space", "space"},     {"tab", "Tab"},
      {"escape", "Escape"}, {"up", "Up"},       {"down", "Down"},       {"left", "Left"},
      {"right", "Right"},  {"backspace", "BackSpace"}, {"pageup", "Prior"}, {"pagedown", "Next"},
      {"a", "a"},          {"c", "c"},          {"v", "v"},             {"z", "z"},
      {"f", "f"},          {"r", "r"},
  };
  for (const auto& [name, sym] : kKeys) {
    if (name == key) return sym;
  }
  return {};
}

std::string_view XModifier(std::string_view modifier) {
  if (modifier == "alt" || modifier == "option") return "Alt_L";
  if (modifier == "shift") return "Shift_L";
  if (modifier == "command" || modifier == "control") return "Control_L";
  return {};
}

// One wheel step of X scrolls about this many pixels.
constexpr int32_t kPixelsPerWheelStep = 50;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

ToolCall LinuxInput(const ComputerUseTools& tools, const ComputerActionKind& action, std::string_view text_file) {
  ToolCall c{tools.xdotool, {}};
  std::visit(Overloaded{
                 [&](const ClickAction& a) {
                   c.args = {"mousemove", std::to_string(a.x), std::to_string(a.y), "click"};
                   // Two presses within the double-click time at one point:
                   // the toolkit sees a double click, not two clicks.
                   if (a.button == "double") c.args.insert(c.args.end(), {"--repeat", "2", "--delay", "60"});
                   c.args.push_back(a.button == "right" ? "3" : "1");
                 },
                 [&](const TypeTextAction&) {
                   // The text is read from a private file: a command line can
                   // be read by every user of the machine. 2 ms between keys:
                   // 512 bytes stay well within the deadline.
                   c.args = {"type", "--delay", "2", "--file", std::string(text_file)};
                 },
                 [&](const KeyComboAction& a) {
                   // The chord is made of table entries only, never of the
                   // request's text; a modifier held twice is pressed once.
                   std::string chord;
                   for (const auto& m : a.modifiers) {
                     const std::string_view sym = XModifier(Folded(m));
                     if (sym.empty() || chord.find(std::string(sym) + "+") != std::string::npos) continue;
                     chord += std::string(sym) + "+";
                   }
                   chord += XKeysym(Folded(a.key));
                   c.args = {"key", "--", chord};
                 },
                 [&](const ScrollAction& a) {
                   const int64_t magnitude = a.delta_y < 0 ? -int64_t{a.delta_y} : int64_t{a.delta_y};
                   const int64_t steps = std::max<int64_t>(1, (magnitude + kPixelsPerWheelStep / 2) / kPixelsPerWheelStep);
                   // Positive deltas scroll up (button 4), negative down (5).
                   c.args = {"mousemove", std::to_string(a.x), std::to_string(a.y), "click", "--repeat",
                             std::to_string(steps), "--delay", "10", a.delta_y > 0 ? "4" : "5"};
                 },
             },
             action);
  return c;
}

ToolCall MacInput(const ComputerUseTools& tools, const ComputerActionKind& action) {
  return std::visit(
      Overloaded{
          [&](const ClickAction& a) {
            return Osascript(tools, scripts::kMacClickScript, {std::to_string(a.x), std::to_string(a.y), a.button});
          },
          [&](const TypeTextAction& a) { return Osascript(tools, scripts::kMacKeysScript, {"type_text", a.text}); },
          [&](const KeyComboAction& a) {
            std::vector<std::string> values{"key_combo", Folded(a.key)};
            for (const auto& m : a.modifiers) values.push_back(Folded(m));
            return Osascript(tools, scripts::kMacKeysScript, std::move(values));
          },
          [&](const ScrollAction& a) {
            return Osascript(tools, scripts::kMacScrollScript,
                             {std::to_string(a.x), std::to_string(a.y), std::to_string(a.delta_y)});
          },
      },
      action);
}

// Writes text into the (empty, private) file at path.
base::Result<void> WriteTextFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::FailText(std::string("failed writing text for input: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::FailText(std::string("failed writing text for input: ") + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::FailText(std::string("failed writing text for input: ") + std::strerror(errno));
  return {};
}

// The point a click or scroll lands on, when the action has one.
std::optional<std::pair<int32_t, int32_t>> ActionPoint(const ComputerActionKind& action) {
  if (const auto* c = std::get_if<ClickAction>(&action)) return std::pair{c->x, c->y};
  if (const auto* s = std::get_if<ScrollAction>(&action)) return std::pair{s->x, s->y};
  return std::nullopt;
}

std::string FrameText(const WindowFrame& f) {
  return std::to_string(f.x) + ", " + std::to_string(f.y) + ", " + std::to_string(f.width) + ", " +
         std::to_string(f.height);
}

// A pointer action must land inside the window that was approved; without
// its frame nothing can be sent.
base::Result<void> VerifyPointInWindow(const ComputerActionKind& action, const AccessibilitySnapshot& live) {
  const auto point = ActionPoint(action);
  if (!point) return {};
  if (!live.window_frame) {
    return base::FailText("computer_use fail-closed: target window frame unknown before OS input");
  }
  if (!live.window_frame->Contains(point->first, point->second)) {
    return base::FailText("computer_use fail-closed: point (" + std::to_string(point->first) + ", " +
                          std::to_string(point->second) + ") lies outside the target window (" +
                          FrameText(*live.window_frame) + ") before OS input");
  }
  return {};
}

ExecuteActionResult Executed(const ExecuteActionRequest& request, std::string_view kind, bool stop_after) {
  ExecuteActionResult r;
  r.executed = true;
  r.approval_id = request.approval_id;
  r.status = "executed";
  if (stop_after) {
    r.detail = "Executed " + std::string(kind) +
               " under bound execpolicy approval; an Emergency Stop was raised as the input finished and is now "
               "active.";
  } else {
    r.detail = "Executed " + std::string(kind) + " cleanly under bound execpolicy approval.";
  }
  return r;
}

}  // namespace

ComputerUseTools ComputerUseTools::Macos() { return ComputerUseTools{}; }

ComputerUseTools ComputerUseTools::LinuxX11(const std::vector<std::string>& from) {
  ComputerUseTools t;
  t.platform = ComputerUsePlatform::kLinuxX11;
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (std::string_view name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                                "XDG_RUNTIME_DIR", "HOME", "LANG", "LC_ALL", "LC_CTYPE"}) {
    if (auto v = base::GetVar(from, name)) env.push_back(std::string(name) + "=" + *v);
  }
  t.env = std::move(env);
  return t;
}

ComputerUseTools ComputerUseTools::ForThisPlatform() {
#if defined(__APPLE__)
  return Macos();
#else
  return LinuxX11(base::CurrentEnvironment());
#endif
}

std::string_view ComputerUseTools::platform_name() const {
  return platform == ComputerUsePlatform::kMacos ? "macos" : "linux";
}

std::string ToJson(const ScreenFrameSnapshot& f) {
  // The data URI is most of it (up to about 5.6 MB): one buffer of the
  // final size, the URI copied once. Base64 and its prefix need no escapes.
  std::string out;
  out.reserve(f.data_uri.size() + f.platform.size() + f.mime_type.size() + 128);
  out += "{\"platform\":";
  base::AppendJsonString(out, f.platform, base::JsonMode::kPlain);
  out += ",\"mime_type\":";
  base::AppendJsonString(out, f.mime_type, base::JsonMode::kPlain);
  out += ",\"data_uri\":";
  base::AppendJsonString(out, f.data_uri, base::JsonMode::kPlain);
  out += ",\"byte_len\":" + std::to_string(f.byte_len);
  out += ",\"captured_at_unix_ms\":" + std::to_string(f.captured_at_unix_ms) + "}";
  return out;
}

void WriteJson(base::JsonWriter& w, const ScreenFrameSnapshot& f) {
  w.BeginObject();
  w.Field("platform", f.platform);
  w.Field("mime_type", f.mime_type);
  w.Field("data_uri", f.data_uri);
  w.Key("byte_len").Uint(f.byte_len);
  w.Key("captured_at_unix_ms").Uint(f.captured_at_unix_ms);
  w.EndObject();
}

ToolCall InputToolCall(const ComputerUseTools& tools, const ComputerActionKind& action, std::string_view text_file) {
  return tools.platform == ComputerUsePlatform::kMacos ? MacInput(tools, action)
                                                       : LinuxInput(tools, action, text_file);
}

namespace {

constexpr std::string_view kDataUriPrefix = "data:image/jpeg;base64,";

// One frame, every step of the capture: its bytes are read from the tool's
// file in pieces and encoded in standard Base64 at the end of out as they
// come (out already holds what goes before them), so the image is never
// held a second time. Returns the number of bytes; on a failure out holds
// no use.
base::Result<uint64_t> CaptureFrameInto(const ComputerUseTools& tools, const PermissionProbe& permissions,
                                        const HaltHandle& halt, std::string& out, std::size_t reserve_after) {
  const PlatformTexts& texts = Texts(tools);
  ORV_RETURN_IF_ERROR(check_emergency_stop(halt));
  if (check_os_permissions(permissions).screen_recording != "granted") {
    return base::FailText(std::string(texts.frame_permission));
  }
  ORV_TRY(file, TempFileGuard::create_secure("orv-cu-frame", "jpg"));
  if (!base::ValidUtf8(file.path())) return base::FailText("temp screenshot path is not valid UTF-8");
  ToolCall call;
  if (tools.platform == ComputerUsePlatform::kMacos) {
    call = {tools.screencapture, {"-x", "-t", "jpg", file.path()}};
  } else {
    call = {tools.import, {"-silent", "-window", "root", "jpeg:" + file.path()}};
  }
  ORV_RETURN_IF_ERROR(RunTool(tools, call, halt));
  ORV_RETURN_IF_ERROR(check_emergency_stop(halt));

  const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::FailText(std::string("failed reading captured screen frame: ") + std::strerror(errno));
  // At most one byte over the bound is read, so a larger file is told apart.
  constexpr uint64_t kLimit = kMaxFrameBytes + 1;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kLimit);
    out.reserve(out.size() + (size + 2) / 3 * 4 + reserve_after);
  }
  // Pieces of a multiple of 3 bytes encode without padding; only the last
  // one may be shorter.
  char piece[3 * 16384];
  std::size_t filled = 0;
  uint64_t total = 0;
  int read_errno = 0;
  while (total < kLimit) {
    const ssize_t n = ::read(fd, piece + filled,
                             static_cast<std::size_t>(std::min<uint64_t>(sizeof piece - filled, kLimit - total)));
    if (n < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    total += static_cast<uint64_t>(n);
    if (filled == sizeof piece) {
      base::AppendBase64Std(out, std::string_view(piece, filled));
      filled = 0;
    }
  }
  ::close(fd);
  if (read_errno != 0) return base::FailText(std::string("failed reading screen frame bytes: ") + std::strerror(read_errno));
  if (total == 0) return base::FailText(std::string(texts.empty_frame));
  if (total > kMaxFrameBytes) return base::FailText("captured screen frame exceeded 4 MiB safety bound");
  ORV_RETURN_IF_ERROR(check_emergency_stop(halt));
  base::AppendBase64Std(out, std::string_view(piece, filled));
  return total;
}

}  // namespace

base::Result<ScreenFrameSnapshot> capture_screen_frame(const ComputerUseTools& tools,
                                                       const PermissionProbe& permissions, const HaltHandle& halt) {
  ScreenFrameSnapshot frame;
  frame.data_uri = kDataUriPrefix;
  ORV_TRY(bytes, CaptureFrameInto(tools, permissions, halt, frame.data_uri, 0));
  frame.platform = std::string(tools.platform_name());
  frame.byte_len = bytes;
  frame.captured_at_unix_ms = now_unix_ms();
  return frame;
}

base::Result<std::string> capture_screen_frame_json(const ComputerUseTools& tools, const PermissionProbe& permissions,
                                                    const HaltHandle& halt) {
  // The fields before the data URI first, the image encoded straight into
  // the one buffer of the reply.
  std::string out = "{\"platform\":";
  base::AppendJsonString(out, tools.platform_name(), base::JsonMode::kPlain);
  out += ",\"mime_type\":\"image/jpeg\",\"data_uri\":\"";
  out += kDataUriPrefix;
  ORV_TRY(bytes, CaptureFrameInto(tools, permissions, halt, out, 96));
  out += "\",\"byte_len\":" + std::to_string(bytes);
  out += ",\"captured_at_unix_ms\":" + std::to_string(now_unix_ms()) + "}";
  return out;
}

base::Result<AccessibilitySnapshot> capture_accessibility_tree(const ComputerUseTools& tools,
                                                               const PermissionProbe& permissions,
                                                               const HaltHandle& halt) {
  const PlatformTexts& texts = Texts(tools);
  ORV_RETURN_IF_ERROR(check_emergency_stop(halt));
  if (check_os_permissions(permissions).accessibility != "granted") {
    return base::FailText(std::string(texts.ax_permission));
  }
  ORV_TRY(out, RunTool(tools, AccessibilityProbeCall(tools), halt));
  ORV_RETURN_IF_ERROR(check_emergency_stop(halt));
  auto raw = ReadAccessibilityProbe(base::TrimSpace(out));
  if (!raw) return base::FailText(std::string(texts.probe_parse) + raw.error().message());

  AccessibilitySnapshot s;
  s.platform = std::string(tools.platform_name());
  s.focused_app = std::move(raw->focused_app);
  s.bundle_id = std::move(raw->bundle_id);
  s.window_title = std::move(raw->window_title);
  s.nodes = std::move(raw->nodes);
  s.window_frame = raw->window_frame;
  s.captured_at_unix_ms = now_unix_ms();
  s.takeover_trigger = evaluate_live_ax_safety(s);
  return s;
}

base::Result<PreparedAction> prepare_computer_action(const ExecuteActionRequest& request, const HaltHandle& halt,
                                                     ExecPolicyRegistry& registry) {
  ORV_RETURN_IF_ERROR(check_emergency_stop(halt));
  std::optional<std::string_view> url;
  if (request.url) url = *request.url;
  if (auto trigger = detect_takeover_trigger_full(request.window_title, request.bundle_id, std::nullopt, url, {})) {
    // Spent here: the same approval must not go through on a later request
    // that simply leaves the sensitive address out.
    registry.revoke(request.approval_id);
    ExecuteActionResult r;
    r.executed = false;
    r.approval_id = request.approval_id;
    r.status = "takeover_required";
    r.takeover_trigger = std::move(trigger);
    r.detail = "Refused automated input on sensitive screen — paused for mandatory human takeover.";
    return PreparedAction{std::move(r), {}};
  }
  ORV_TRY(kind, registry.consume(request));
  return PreparedAction{std::nullopt, std::string(kind)};
}

base::Result<ExecuteActionResult> execute_prepared_os_action(const ComputerUseTools& tools,
                                                             const PermissionProbe& permissions,
                                                             const ExecuteActionRequest& request,
                                                             std::string_view kind, const HaltHandle& halt) {
  ORV_RETURN_IF_ERROR(check_emergency_stop(halt));
  const OsPermissionsReport report = check_os_permissions(permissions);
  // X11 input needs the display as well as the bus the snapshot reads.
  const bool usable = report.accessibility == "granted" &&
                      (tools.platform == ComputerUsePlatform::kMacos || report.screen_recording == "granted");
  if (!usable) return base::FailText(std::string(Texts(tools).input_permission));
  ORV_TRY(live, capture_accessibility_tree(tools, permissions, halt));
  ORV_TRY(finished, verify_live_ax_before_dispatch(request, live));
  if (finished) return std::move(*finished);
  ORV_RETURN_IF_ERROR(VerifyPointInWindow(request.action, live));

  // Text typed on X11 goes through a private file (mode 0600, removed on
  // every way out), never through the tool's command line.
  std::optional<TempFileGuard> text_file;
  if (const auto* t = std::get_if<TypeTextAction>(&request.action);
      t != nullptr && tools.platform == ComputerUsePlatform::kLinuxX11) {
    ORV_TRY(file, TempFileGuard::create_secure("orv-cu-text", "txt"));
    ORV_RETURN_IF_ERROR(WriteTextFile(file.path(), t->text));
    text_file.emplace(std::move(file));
  }
  auto sent = RunTool(tools, InputToolCall(tools, request.action, text_file ? text_file->path() : ""), halt);
  if (!sent) {
    // The input went out; the stop came as it finished.
    if (base::Is(sent.error(), kHaltedAfterExit)) return Executed(request, kind, true);
    if (base::Is(sent.error(), kToolKilled) && tools.release_held_input) tools.release_held_input();
    return base::Fail(std::move(sent).error());
  }
  if (auto stop = check_emergency_stop(halt); !stop) return Executed(request, kind, true);
  return Executed(request, kind, false);
}

}  // namespace orv::desktop
