/*
 * Runs a named desktop command sent by a page and turns its outcome into reply text. run_command
 * looks the name up in a fixed table, checks the JSON arguments against the row's declared keys,
 * refuses windows other than the main one, and only then calls the handler for that name. Handlers
 * work on the shared DesktopState, taking the lock of each part they use and answering a failed
 * lock as an error, and give back JSON text. command_reply_text then wraps that text, or the
 * error, in an envelope with an "ok" field.
 */
#include "desktop/core/commands.h"

#include <array>
#include <boost/json.hpp>

#include "desktop/core/emergency_stop.h"
#include "desktop/core/security.h"
#include "desktop/core/server_probe.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orv::desktop {

namespace {

// These key strings are written again in run_command, QuibCommand and RawRequestArg. A key renamed
// here but not there passes the argument check and then makes args.at() throw or leaves the raw
// request empty.
constexpr CommandArg kModeArg[] = {{"mode", ArgType::kString}};
constexpr CommandArg kEnabledArg[] = {{"enabled", ArgType::kBool}};
constexpr CommandArg kReasonArg[] = {{"reason", ArgType::kOptionalString}};
constexpr CommandArg kUrlArg[] = {{"url", ArgType::kString}};
// A record argument: an object, or an array of its fields in order.
constexpr CommandArg kRecordRequestArg[] = {{"request", ArgType::kRecord}};

// A row alone does not make a command work: run_command needs a branch for the same name, or the
// call ends in its "not available yet" error. The array size is written out, so it has to change
// together with the rows. The thread column is not read by run_command; it is there for whoever
// reads the table and picks the thread before the call.
constexpr std::array<CommandSpec, 20> kCommands{{
    {"get_desktop_status", {}, CommandThread::kPool},
    {"get_sidecar_connection", {}, CommandThread::kPool},
    {"restart_sidecar", {}, CommandThread::kPool},
    {"set_appserver_mode", kModeArg, CommandThread::kPool},
    {"toggle_prevent_sleep", kEnabledArg, CommandThread::kMain},
    {"set_autostart_enabled", kEnabledArg, CommandThread::kMain},
    {"check_os_permissions", {}, CommandThread::kMain},
    {"trigger_emergency_stop", kReasonArg, CommandThread::kMain},
    {"reset_emergency_stop", {}, CommandThread::kMain},
    {"validate_preview_url", kUrlArg, CommandThread::kMain},
    {"open_quib_webview", kUrlArg, CommandThread::kMain},
    {"navigate_quib_webview", kUrlArg, CommandThread::kMain},
    {"close_quib_webview", {}, CommandThread::kMain},
    {"trigger_quib_inspect", kEnabledArg, CommandThread::kMain},
    {"register_computer_use_approval", kRecordRequestArg, CommandThread::kMain},
    {"probe_server_info", kUrlArg, CommandThread::kServer},
    {"proxy_hub_request", kRecordRequestArg, CommandThread::kServer},
    {"capture_accessibility_tree", {}, CommandThread::kPool},
    {"capture_screen_frame", {}, CommandThread::kPool},
    {"execute_computer_action", kRecordRequestArg, CommandThread::kPool},
}};

// Arguments of a page call are small; a deep nesting is refused early.
constexpr int kMaxArgsDepth = 64;

// Completes the "expected ..." message of ExtractArgs. An optional string is described as plain "a
// string" because a null never gets as far as that message.
std::string_view TypeName(ArgType t) {
  switch (t) {
    case ArgType::kString:
    case ArgType::kOptionalString:
      return "a string";
    case ArgType::kBool:
      return "a boolean";
    case ArgType::kObject:
      return "an object";
    case ArgType::kRecord:
      return "an object or an array";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new ArgType is not handled.
  return "a value";
}

bool HasType(const boost::json::value& v, ArgType t) {
  switch (t) {
    case ArgType::kString:
      return v.is_string();
    case ArgType::kOptionalString:
      return v.is_string() || v.is_null();
    case ArgType::kBool:
      return v.is_bool();
    case ArgType::kObject:
      return v.is_object();
    case ArgType::kRecord:
      return v.is_object() || v.is_array();
  }
  return false;
}

// The framework's step: the arguments object, each declared key typed.
base::Result<boost::json::object> ExtractArgs(const CommandSpec& spec, std::string_view args_json) {
  // Blank text and a JSON null both leave args empty, so a command without required keys can be
  // called with no arguments at all. For the others the loop below then reports the first missing
  // key.
  const std::string_view trimmed = base::TrimSpace(args_json);
  boost::json::object args;
  if (!trimmed.empty()) {
    auto parsed = base::ParseJson(trimmed, kMaxArgsDepth);
    if (!parsed) {
      return base::FailText("invalid args for command `" + std::string(spec.name) + "`: " + parsed.error().message());
    }
    if (parsed->is_object()) {
      args = std::move(parsed->as_object());
    } else if (!parsed->is_null()) {
      return base::FailText("invalid args for command `" + std::string(spec.name) + "`: expected a JSON object");
    }
  }
  // Only declared keys are checked. Undeclared ones are neither refused nor removed, and stay in
  // the returned object.
  for (const CommandArg& a : spec.args) {
    const auto* v = args.if_contains(a.key);
    const std::string prefix = "invalid args `" + std::string(a.key) + "` for command `" + std::string(spec.name) + "`: ";
    // null counts as absent.
    if (v == nullptr || v->is_null()) {
      // The key may still sit in the returned object as null, so a reader of an optional argument
      // has to test its type, not just its presence.
      if (a.type == ArgType::kOptionalString) continue;
      return base::FailText(prefix + "missing required key " + std::string(a.key));
    }
    if (!HasType(*v, a.type)) return base::FailText(prefix + "expected " + std::string(TypeName(a.type)));
  }
  return args;
}

// The label must match exactly. run_command calls this after the argument check, so another window
// that sends bad arguments gets the argument error first, but no handler runs for it.
base::Result<> Guard(std::string_view window_label) {
  if (window_label == kMainWindowLabel) return {};
  return base::FailText("refused privileged command from non-main webview window '" + std::string(window_label) + "'");
}

// Each part is copied out under its own lock, and that lock is released before the next is taken.
// No two are held together, so this cannot deadlock with code that nests them, but the parts may
// come from slightly different moments.
base::Result<std::string> GetDesktopStatus(DesktopState& st) {
  SidecarConnectionInfo info;
  {
    auto sup = st.sidecar_supervisor.lock();
    if (!sup) return base::FailText("sidecar state lock poisoned");
    info = (*sup)->connection_info();
  }
  SleepInhibitorStatus sleep;
  {
    auto inhibitor = st.sleep_inhibitor.lock();
    if (!inhibitor) return base::FailText("sleep inhibitor lock poisoned");
    sleep = (*inhibitor)->status();
  }
  EmergencyStopSnapshot emergency;
  {
    auto es = st.emergency_state.lock();
    if (!es) return base::FailText("emergency stop lock poisoned");
    emergency = (*es)->snapshot();
  }
  bool autostart = st.autostart_cache.load();
  // A real answer from the system wins over the cache and replaces it; with no query function, or
  // no answer, the cached value stands. For example, a cached true and an answer of false report
  // and store false.
  if (auto asked = st.autostart_query ? st.autostart_query() : std::nullopt) autostart = *asked;
  st.autostart_cache.store(autostart);
  const OsPermissionsReport permissions = check_os_permissions(st.permission_probe);

  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("platform", kPlatformName).Field("sidecar_running", info.running).Key("sidecar_port");
  // The key is already written, so a value must follow in both cases: a missing port is an
  // explicit null, not an absent field.
  if (info.port) {
    w.Uint(*info.port);
  } else {
    w.Null();
  }
  w.Field("appserver_mode", wire_name(info.mode))
      .Key("prevent_sleep")
      .Raw(sleep.ToJson())
      .Field("autostart_enabled", autostart)
      .Key("emergency_stop")
      .Raw(emergency.ToJson())
      .Key("os_permissions")
      .Raw(permissions.ToJson())
      .Field("hotkey_label", kHotkeyLabel)
      .EndObject();
  return w.str();
}

base::Result<std::string> GetSidecarConnection(DesktopState& st) {
  auto sup = st.sidecar_supervisor.lock();
  if (!sup) return base::FailText("sidecar state lock poisoned");
  return (*sup)->connection_info().ToJson();
}

base::Result<std::string> RestartSidecar(DesktopState& st) {
  auto sup = st.sidecar_supervisor.lock();
  if (!sup) return base::FailText("sidecar state lock poisoned");
  auto info = (*sup)->restart();
  // A failed restart returns before the tray is touched, so the tray keeps showing the earlier
  // mode.
  if (!info) return base::FailText(info.error().message());
  // Lock order: supervisor, then the tray item.
  st.tray_controller.update_mode(info->mode);
  return info->ToJson();
}

base::Result<std::string> SetAppserverMode(DesktopState& st, std::string_view text) {
  // Parsed before any lock is taken, so an unknown mode text changes nothing.
  auto mode = from_wire(text);
  if (!mode) return base::FailText(mode.error().message());
  {
    // The block ends the supervisor lock before the tray and the sleep inhibitor are used. If
    // set_mode fails, neither of them is changed.
    auto sup = st.sidecar_supervisor.lock();
    if (!sup) return base::FailText("sidecar state lock poisoned");
    auto set = (*sup)->set_mode(*mode);
    if (!set) return base::FailText(set.error().message());
  }
  st.tray_controller.update_mode(*mode);
  // Best effort: the mode is already set, so a failed lock or a failed switch does not fail the
  // command. Local-only mode turns sleep prevention off and every other mode turns it on, which
  // overrides an earlier toggle_prevent_sleep.
  if (auto inhibitor = st.sleep_inhibitor.lock()) {
    (void)(*inhibitor)->set_enabled(*mode != AppServerMode::kLocalOnly);
  }
  std::string out;
  // The reply has to be JSON, so the mode name goes out as a quoted string rather than bare text.
  base::AppendJsonString(out, wire_name(*mode), base::JsonMode::kPlain);
  return out;
}

base::Result<std::string> TogglePreventSleep(DesktopState& st, bool enabled) {
  auto inhibitor = st.sleep_inhibitor.lock();
  if (!inhibitor) return base::FailText("sleep inhibitor lock poisoned");
  auto status = (*inhibitor)->set_enabled(enabled);
  if (!status) return base::FailText(status.error().message());
  return status->ToJson();
}

base::Result<std::string> SetAutostartEnabled(DesktopState& st, bool enabled) {
  if (!st.autostart_switch) return base::FailText("no login-item facility on this computer");
  if (auto r = st.autostart_switch(enabled); !r) {
    return base::FailText(std::string(enabled ? "failed to enable OS autostart: " : "failed to disable OS autostart: ") +
                          r.error().message());
  }
  // The requested value is only the fallback; the system is asked again after the switch. If
  // enabling reports success but the query answers false, both the reply and the cache are false.
  bool now = enabled;
  if (auto asked = st.autostart_query ? st.autostart_query() : std::nullopt) now = *asked;
  st.autostart_cache.store(now);
  return std::string(now ? "true" : "false");
}

// The request argument as the page wrote it: read from its raw text, so
// that a field given twice is refused rather than silently taken once.
std::string_view RawRequestArg(std::string_view args_json) {
  // Gives an empty view when the text cannot be scanned or has no such key, and leaves the refusal
  // to the request reader. The result is a view, so args_json has to stay alive while it is used.
  auto members = base::ScanObject(base::TrimSpace(args_json), kMaxArgsDepth);
  std::string_view raw;
  if (members) {
    for (const base::RawMember& m : *members) {
      if (m.key == "request") raw = m.raw;  // the last one, as the argument check read it
    }
  }
  return raw;
}

// Uses no DesktopState and holds no lock during the request. Only an unreadable request is an
// error here; whatever the proxy call comes to is reported inside its JSON.
base::Result<std::string> ProxyHubRequest(std::string_view args_json) {
  auto req = read_hub_proxy_request(RawRequestArg(args_json));
  if (!req) return base::FailText("invalid args `request` for command `proxy_hub_request`: " + req.error().message());
  return proxy_hub_request(*req).ToJson();
}

// The four preview commands: the manager is locked for the whole body,
// window requests included.
base::Result<std::string> QuibCommand(DesktopState& st, std::string_view name, const boost::json::object& args) {
  auto m = st.quib_manager.lock();
  if (!m) return base::FailText("quib webview lock poisoned");
  QuibWebviewManager& manager = **m;
  base::Result<QuibWebviewStatus> status = QuibWebviewStatus{};
  if (name == "close_quib_webview") {
    status = close_webview(st.quib_window, manager);
  } else if (name == "trigger_quib_inspect") {
    status = set_webview_inspect_mode(st.quib_window, args.at("enabled").as_bool(), manager);
  } else {
    // Opening and navigating share this branch. ExtractArgs has already proved that the key exists
    // and is a string, so at() and as_string() cannot throw here.
    status = open_or_navigate_webview(st.quib_window, std::string_view(args.at("url").as_string()), manager);
  }
  // Passes the error object on as it is, where FailText would keep only its message.
  if (!status) return base::Fail(status.error());
  return status->ToJson();
}

std::string InvalidRequest(std::string_view command, const base::Error& err) {
  return "invalid args `request` for command `" + std::string(command) + "`: " + err.message();
}

// Work of a blocking task that failed by an exception is answered as that
// task's failure, never left to escape the worker.
template <class F>
base::Result<std::string> AsWorker(std::string_view what, F&& body) {
  // A result returned by the body, error or not, passes through unchanged; only a throw is
  // converted. With "screen capture" and an exception saying "x", the error is "screen capture
  // worker panicked: x".
  try {
    return body();
  } catch (const std::exception& e) {
    return base::FailText(std::string(what) + " worker panicked: " + e.what());
  } catch (...) {
    return base::FailText(std::string(what) + " worker panicked: unknown failure");
  }
}

base::Result<std::string> RegisterComputerUseApproval(DesktopState& st, std::string_view args_json) {
  auto req = ReadRegisterApprovalRequest(RawRequestArg(args_json));
  if (!req) return base::FailText(InvalidRequest("register_computer_use_approval", req.error()));
  // Tested before the registry is locked, so no approval is issued when the halt is already
  // raised. A malformed request is reported first, even during a stop.
  if (st.emergency_halt->load(std::memory_order_seq_cst)) {
    return base::FailText("cannot approve Computer-Use action while Emergency Stop is active");
  }
  auto registry = st.exec_policy_registry.lock();
  if (!registry) return base::FailText("execpolicy registry lock poisoned");
  auto approval = (*registry)->issue(req->action, req->window_title, req->bundle_id, req->target_summary);
  // Ends the lock early, so the JSON is written without blocking other users of the registry.
  registry.reset();
  if (!approval) return base::Fail(std::move(approval).error());
  return ToJson(*approval);
}

base::Result<std::string> ExecuteComputerAction(DesktopState& st, std::string_view args_json) {
  auto req = ReadExecuteActionRequest(RawRequestArg(args_json));
  if (!req) return base::FailText(InvalidRequest("execute_computer_action", req.error()));
  // Kept for the whole request, so a stop raised meanwhile is seen.
  const HaltHandle halt = st.emergency_halt;
  // The return type is spelled out because the body returns plain strings as well as failures,
  // which a lambda cannot deduce to one type. An early return from ORV_TRY leaves only the lambda,
  // and its error becomes the command's.
  return AsWorker("computer-use", [&]() -> base::Result<std::string> {
    std::string kind;
    {
      auto registry = st.exec_policy_registry.lock();
      if (!registry) return base::FailText("execpolicy registry lock poisoned");
      // Checks the request against the registry under the lock. When this step already settles the
      // outcome, that outcome is the reply and no input is executed. Otherwise kind is moved to
      // the outer variable, since prepared ends with the block.
      ORV_TRY(prepared, prepare_computer_action(*req, halt, **registry));
      if (prepared.finished) return ToJson(*prepared.finished);
      kind = std::move(prepared.kind);
    }
    // The lock is released: the snapshot and the input run without it.
    ORV_TRY(result, execute_prepared_os_action(st.computer_use_tools, st.permission_probe, *req, kind, halt));
    return ToJson(result);
  });
}

// The callee already delivers JSON text, so its result is returned directly, while the
// accessibility snapshot below still has to be converted.
base::Result<std::string> CaptureScreenFrame(DesktopState& st) {
  const HaltHandle halt = st.emergency_halt;
  return AsWorker("screen capture", [&]() -> base::Result<std::string> {
    return capture_screen_frame_json(st.computer_use_tools, st.permission_probe, halt);
  });
}

base::Result<std::string> CaptureAccessibilityTree(DesktopState& st) {
  const HaltHandle halt = st.emergency_halt;
  return AsWorker("accessibility probe", [&]() -> base::Result<std::string> {
    ORV_TRY(snapshot, capture_accessibility_tree(st.computer_use_tools, st.permission_probe, halt));
    return ToJson(snapshot);
  });
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid and must
// not be freed; null means an unknown name.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

base::Result<std::string> run_command(DesktopState& state, std::string_view window_label, std::string_view name,
                                      std::string_view args_json) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return base::FailText("unknown command: " + std::string(name));
  // Has to come before the branches below: they read declared keys with at(), as_string() and
  // as_bool() without further checks, and those throw on a missing key or a wrong type.
  auto args = ExtractArgs(*spec, args_json);
  if (!args) return base::Fail(args.error());
  if (auto g = Guard(window_label); !g) return base::Fail(g.error());

  if (name == "get_desktop_status") return GetDesktopStatus(state);
  if (name == "get_sidecar_connection") return GetSidecarConnection(state);
  if (name == "restart_sidecar") return RestartSidecar(state);
  if (name == "set_appserver_mode") return SetAppserverMode(state, args->at("mode").as_string());
  if (name == "toggle_prevent_sleep") return TogglePreventSleep(state, args->at("enabled").as_bool());
  if (name == "set_autostart_enabled") return SetAutostartEnabled(state, args->at("enabled").as_bool());
  if (name == "check_os_permissions") return check_os_permissions(state.permission_probe).ToJson();
  if (name == "trigger_emergency_stop") {
    std::optional<std::string_view> reason;
    // An absent or null reason stays nullopt, while an empty string counts as a given reason. The
    // view points into args, which outlives the call.
    if (const auto* v = args->if_contains("reason"); v != nullptr && v->is_string()) reason = v->as_string();
    return dispatch_emergency_stop(state, stop_reason_from_arg(reason)).ToJson();
  }
  if (name == "reset_emergency_stop") {
    auto snap = reset_emergency_stop(state);
    if (!snap) return base::Fail(snap.error());
    return snap->ToJson();
  }
  if (name == "validate_preview_url") {
    auto url = validate_preview_url(args->at("url").as_string());
    if (!url) return base::Fail(url.error());
    std::string out;
    base::AppendJsonString(out, *url, base::JsonMode::kPlain);
    return out;
  }
  // Has no error path of its own: the outcome of the probe is whatever its JSON says.
  if (name == "probe_server_info") return probe_server_info(args->at("url").as_string()).ToJson();
  // Gets the original text instead of the parsed object, in which a repeated key has already been
  // reduced to one value. The approval and action commands below do the same.
  if (name == "proxy_hub_request") return ProxyHubRequest(args_json);
  if (name == "open_quib_webview" || name == "navigate_quib_webview" || name == "close_quib_webview" ||
      name == "trigger_quib_inspect") {
    return QuibCommand(state, name, *args);
  }
  if (name == "register_computer_use_approval") return RegisterComputerUseApproval(state, args_json);
  if (name == "execute_computer_action") return ExecuteComputerAction(state, args_json);
  if (name == "capture_screen_frame") return CaptureScreenFrame(state);
  if (name == "capture_accessibility_tree") return CaptureAccessibilityTree(state);
  // Reached by a name that is in the table but has no branch above; names outside the table were
  // refused at the top.
  return base::FailText("desktop command not available yet: " + std::string(name));
}

std::string command_reply_text(const base::Result<std::string>& r) {
  // A result is the compact JSON of the command's own writer. It can be
  // large (a screen frame is about 5.6 MB): it is copied once, into a
  // buffer of the reply's final size.
  if (r && (r->empty() || base::ValidJson(*r))) {
    constexpr std::string_view kHead = "{\"ok\":true,\"result\":";
    const std::string_view result = r->empty() ? std::string_view("null") : std::string_view(*r);
    std::string out;
    // The extra byte is the closing brace. For the result "true" that is 20 + 4 + 1 = 25 bytes,
    // exactly the final text.
    out.reserve(kHead.size() + result.size() + 1);
    out += kHead;
    out += result;
    out += '}';
    return out;
  }
  // Both failures end here: an error from the command, and a success whose text was not valid
  // JSON. The message is free text, so it goes through the writer rather than being joined by hand
  // like the result above.
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("ok", false);
  w.Field("error", r ? std::string("desktop command produced invalid JSON") : r.error().message());
  w.EndObject();
  return w.str();
}

}  // namespace orv::desktop
