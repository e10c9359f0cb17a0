#include "desktop/gtk/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app_context.h"
#include "desktop/core/commands.h"
#include "desktop/core/desktop_state.h"
#include "desktop/core/emergency_stop.h"
#include "desktop/core/tray_menu.h"
#include "desktop/core/server_probe.h"
#include "desktop/core/worker_pool.h"
#include "desktop/gtk/bridge_scripts.h"
#include "desktop/gtk/quib_inspector_script.h"
#include "desktop/gtk/tray.h"
#include "desktop/gtk/x11_hotkey.h"
#include "internal/base/json.h"

namespace orv::desktop::gtk {

namespace {

void Log(const std::string& line) { std::fprintf(stderr, "[orv-desktop] %s\n", line.c_str()); }

// Owned GLib object or string.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

// Whether uri is on the app origin: orv-app://localhost, no user, no port.
bool IsAppUri(const char* uri) {
  if (uri == nullptr) return false;
  std::unique_ptr<GUri, UriDeleter> u(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u.get());
  const char* host = g_uri_get_host(u.get());
  return scheme != nullptr && std::string_view(scheme) == kAppScheme && host != nullptr &&
         std::string_view(host) == kAppHost && g_uri_get_userinfo(u.get()) == nullptr && g_uri_get_port(u.get()) == -1;
}

// Pages a frame of the app may show: previews on loopback ports over http,
// and the blank documents frames start with.
bool IsFrameUri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view s(uri);
  if (s == "about:blank" || s == "about:srcdoc") return true;
  std::unique_ptr<GUri, UriDeleter> u(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u.get());
  const char* host = g_uri_get_host(u.get());
  return scheme != nullptr && std::string_view(scheme) == "http" && host != nullptr &&
         std::string_view(host) == "127.0.0.1" && g_uri_get_userinfo(u.get()) == nullptr;
}

enum class SmokeExit { kNone, kClose };

struct Options {
  std::optional<std::string> smoke_png;
  SmokeExit smoke_exit = SmokeExit::kNone;
  // The emergency-stop drill after the smoke run: a folder for the pid
  // files of what it starts.
  std::optional<std::string> smoke_stop_dir;
  // A language the smoke run chooses in the page's selector at its end.
  std::optional<std::string> smoke_language;
  // Tests only: the sleep inhibitor's tool instead of the system's.
  std::optional<std::string> sleep_tool;
  // The preview drill after the smoke run: the base address of a test
  // server on loopback.
  std::optional<std::string> smoke_preview;
};

struct App;
SupervisorOptions NodeSupervisorOptions(App* app);

struct App {
  Options opts;
  DesktopState state{NodeSupervisorOptions(this)};
  WorkerPool pool{2, "orv-desktop"};
  // Calls to remote servers (probe, hub proxy), apart so that a slow server
  // never holds up the node's commands.
  WorkerPool server_pool{4, "orv-server"};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Tray tray;
  X11Hotkey hotkey;
  // The preview window, its view and its view's content manager; all null
  // while there is none.
  GtkWidget* preview_window = nullptr;
  WebKitWebView* preview_view = nullptr;
  WebKitUserContentManager* preview_ucm = nullptr;
  // Smoke mode: the preview's refused loads, as JSON records, and the
  // drill's polls for the redirect's refusal.
  std::vector<std::string> preview_refusals;
  int preview_drill_polls = 0;
  bool closing = false;
  bool smoke_started = false;
  int exit_status = 0;
};

// The node's output ended: it died or is dying. Reaped from a pool thread
// (the supervisor's lock may be held for seconds), so the page's next
// question finds it offline with the node's last word.
gboolean OnNodeOutputClosed(gpointer data) {
  App* app = static_cast<App*>(data);
  if (app->closing) return G_SOURCE_REMOVE;
  DesktopState* state = &app->state;
  app->pool.Post([state] {
    if (auto sup = state->sidecar_supervisor.lock()) (*sup)->reap_if_exited(std::chrono::seconds(2));
  });
  return G_SOURCE_REMOVE;
}

SupervisorOptions NodeSupervisorOptions(App* app) {
  SupervisorOptions o;
  // From the reader thread: handed to the main loop, which runs it only
  // while the window is up.
  o.on_output_closed = [app] { g_idle_add(OnNodeOutputClosed, app); };
  return o;
}

void Quit(App* app, int status) {
  if (app->closing) return;
  app->closing = true;
  app->exit_status = status;
  gtk_main_quit();
}

// ---- the app scheme -------------------------------------------------------

void FinishNotFound(WebKitURISchemeRequest* request) {
  static constexpr char kBody[] = "not found";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof(kBody) - 1, nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, sizeof(kBody) - 1);
  webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(resp, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void OnAppScheme(WebKitURISchemeRequest* request, gpointer) {
  if (!IsAppUri(webkit_uri_scheme_request_get_uri(request))) return FinishNotFound(request);
  const EmbeddedAsset* asset = find_asset(embedded_assets(), webkit_uri_scheme_request_get_path(request));
  if (asset == nullptr) return FinishNotFound(request);

  // The bytes live as long as the program; the stream does not copy them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  const std::string_view type = media_type_for(asset->path);
  const std::string bare(type.substr(0, type.find(';')));
  webkit_uri_scheme_response_set_content_type(resp, bare.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (bare == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- the bridge -----------------------------------------------------------

// A reply waiting for a worker; handed back to the main thread.
struct PendingReply {
  App* app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  base::Result<std::string> result = std::string();
};

void SendReply(WebKitScriptMessageReply* reply, JSCContext* context, const base::Result<std::string>& r) {
  JSCValue* value = jsc_value_new_string(context, command_reply_text(r).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean DeliverPendingReply(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  if (!p->app->closing) SendReply(p->reply, p->context, p->result);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  return G_SOURCE_REMOVE;
}

gboolean OnBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  App* app = static_cast<App*>(data);
  JSCContext* context = jsc_value_get_context(value);
  // The handler lives in the shell's own script world, injected into the top
  // frame of the app origin only; the view's address is checked on each call
  // as well, so a page navigated elsewhere gets nothing.
  const char* uri = webkit_web_view_get_uri(app->view);
  if (!IsAppUri(uri)) {
    SendReply(reply, context, base::FailText("refused desktop command from a page outside the app"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    SendReply(reply, context, base::FailText("desktop bridge message must be JSON text"));
    return TRUE;
  }
  GString_ text(jsc_value_to_string(value));
  auto members = base::ScanObject(text.get(), 64);
  std::string command;
  std::string args;
  bool command_ok = false;
  if (members) {
    for (const auto& m : *members) {
      if (m.key == "command") {
        auto v = base::ParseJson(m.raw);
        command_ok = v && v->is_string();
        if (command_ok) command = std::string(v->as_string());
      } else if (m.key == "args") {
        args = std::string(m.raw);
      }
    }
  }
  if (!command_ok) {
    SendReply(reply, context, base::FailText("desktop bridge message must name a command"));
    return TRUE;
  }
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr || spec->thread == CommandThread::kMain) {
    SendReply(reply, context, run_command(app->state, kMainWindowLabel, command, args));
    return TRUE;
  }
  auto* pending = new PendingReply{app, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  WorkerPool& pool = spec->thread == CommandThread::kServer ? app->server_pool : app->pool;
  const bool posted = pool.Post([pending, command = std::move(command), args = std::move(args)] {
    pending->result = run_command(pending->app->state, kMainWindowLabel, command, args);
    g_main_context_invoke(nullptr, DeliverPendingReply, pending);
  });
  if (!posted) {
    pending->result = base::FailText("the desktop shell is closing");
    DeliverPendingReply(pending);
  }
  return TRUE;
}

// Pushes an event to the page's listeners (main thread only). payload_json
// is compact JSON text.
void EmitEvent(App* app, std::string_view event, std::string_view payload_json) {
  if (app->closing || app->view == nullptr) return;
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("kind", "event").Field("event", event).Key("payload").Raw(payload_json).EndObject();
  // The text goes in as an argument of the call, never into the script's
  // source. The writer's output is valid UTF-8, as a GVariant string must be.
  static constexpr std::string_view kDeliver = "if (window.__orvBridgeDeliver) window.__orvBridgeDeliver(text);";
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "text", "s", w.str().c_str());
  webkit_web_view_call_async_javascript_function(app->view, kDeliver.data(), static_cast<gssize>(kDeliver.size()),
                                                 g_variant_dict_end(&args), kBridgeWorld, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// An event on its way to the main thread.
struct PendingEvent {
  App* app;
  std::string event;
  std::string payload;
};

gboolean DeliverEvent(gpointer data) {
  std::unique_ptr<PendingEvent> e(static_cast<PendingEvent*>(data));
  EmitEvent(e->app, e->event, e->payload);
  return G_SOURCE_REMOVE;
}

// The state's events go to the main window's page, from any thread.
void ConnectEvents(App* app) {
  app->state.set_event_sink([app](std::string_view event, std::string payload) {
    g_main_context_invoke(nullptr, DeliverEvent, new PendingEvent{app, std::string(event), std::move(payload)});
  });
}

// ---- the preview window ---------------------------------------------------
//
// A second window showing a page under development, with the element
// inspector. It has a web context of its own (ephemeral: no storage, cache
// or cookies shared with the app, and no app scheme), its own content
// manager holding only the inspector (in the inspector's script world) and
// the inspector's capture handler (in that world only), and no bridge: the
// previewed page reaches none of the shell's commands.
//
// The preview commands hold quib_manager while they call into this code, so
// nothing here that can run inside a command takes that lock: the window's
// end and each capture are handled in idle callbacks.

// Smoke mode: a refused load of the preview, for the drill's report.
void RecordPreviewRefusal(App* app, const char* uri, std::string_view stage) {
  if (!app->opts.smoke_preview) return;
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("uri", uri ? uri : "").Field("stage", stage).EndObject();
  app->preview_refusals.push_back(w.str());
}

// Every navigation of every frame passes the preview rule (redirects too,
// before their request is sent); the main frame's document is checked again
// when its response arrives; no window is ever opened from the page.
gboolean OnPreviewDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
  App* app = static_cast<App*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const QuibNavigation verdict = decide_quib_navigation(uri ? uri : "");
      if (verdict == QuibNavigation::kAllow) {
        webkit_policy_decision_use(decision);
      } else {
        // A capture URL reached by navigation is never taken as a capture:
        // any script of the page can navigate to one.
        webkit_policy_decision_ignore(decision);
        RecordPreviewRefusal(app, uri,
                             verdict == QuibNavigation::kRefuseCapture ? "capture"
                             : webkit_navigation_action_is_redirect(action) ? "redirect"
                                                                             : "navigation");
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      webkit_policy_decision_ignore(decision);
      RecordPreviewRefusal(app, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
                           "new-window");
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          !allow_quib_main_response(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        RecordPreviewRefusal(app, uri, "response");
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
  }
  return FALSE;
}

// Pop-ups: never a second view.
GtkWidget* OnPreviewCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// One capture on its way from the inspector's handler to an idle callback.
struct PendingCapture {
  App* app;
  std::string url;
};

gboolean HandleCapture(gpointer data) {
  std::unique_ptr<PendingCapture> c(static_cast<PendingCapture*>(data));
  if (c->app->closing) return G_SOURCE_REMOVE;
  // A record that does not decode is dropped without a trace.
  auto element = parse_quib_capture_url(c->url);
  if (!element) return G_SOURCE_REMOVE;
  // Locked and released inside; the event goes out after.
  if (auto json = accept_quib_capture(c->app->state.quib_manager, std::move(*element))) {
    EmitEvent(c->app, kQuibElementEvent, *json);
  }
  return G_SOURCE_REMOVE;
}

// The inspector's handler; registered in the inspector's world only, so a
// page script cannot call it.
gboolean OnQuibCaptureMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  App* app = static_cast<App*>(data);
  if (jsc_value_is_string(value)) {
    GString_ text(jsc_value_to_string(value));
    const std::string_view url(text.get());
    // Longer texts would be refused by the decoder; not even copied.
    if (url.size() <= kQuibCaptureUrlMaxBytes) {
      g_idle_add(HandleCapture, new PendingCapture{app, std::string(url)});
    }
  }
  JSCValue* done = jsc_value_new_undefined(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, done);
  g_object_unref(done);
  return TRUE;
}

// The inspector for the top frame's documents, starting in the given mode.
void AddInspector(WebKitUserContentManager* ucm, bool inspecting) {
  const std::string source = QuibInspectorScript(inspecting);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kQuibWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

gboolean MarkPreviewClosed(gpointer data) {
  App* app = static_cast<App*>(data);
  // A window made since then is the open one.
  if (!app->closing && app->preview_window == nullptr) mark_quib_window_closed(app->state.quib_manager);
  return G_SOURCE_REMOVE;
}

void OnPreviewDestroy(GtkWidget*, gpointer data) {
  App* app = static_cast<App*>(data);
  app->preview_window = nullptr;
  app->preview_view = nullptr;
  app->preview_ucm = nullptr;
  // Possibly inside a command (close_quib_webview), which holds the lock.
  if (!app->closing) g_idle_add(MarkPreviewClosed, app);
}

void OnPreviewLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  App* app = static_cast<App*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !app->opts.smoke_preview) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::printf("smoke: preview-loaded %s\n", uri ? uri : "");
  std::fflush(stdout);
}

base::Result<> CreatePreview(App* app, const std::string& url, bool inspecting) {
  if (app->closing) return base::FailText("the desktop shell is closing");
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  AddInspector(ucm, inspecting);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kQuibHandler).c_str(),
                   G_CALLBACK(OnQuibCaptureMessage), app);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kQuibHandler, kQuibWorld)) {
    g_object_unref(ucm);
    g_object_unref(context);
    return base::FailText("the inspector's handler could not be registered");
  }
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnPreviewDecidePolicy), app);
  g_signal_connect(view, "create", G_CALLBACK(OnPreviewCreate), app);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnPreviewLoadChanged), app);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, kQuibWindowLabel.data());
  gtk_window_set_role(GTK_WINDOW(window), kQuibWindowLabel.data());
  gtk_window_set_title(GTK_WINDOW(window), kQuibWindowTitle.data());
  gtk_window_set_default_size(GTK_WINDOW(window), kQuibWindowWidth, kQuibWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(OnPreviewDestroy), app);
  app->preview_window = window;
  app->preview_view = view;
  app->preview_ucm = ucm;
  g_object_unref(ucm);  // the view holds it
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

QuibWindowOps PreviewOps(App* app) {
  QuibWindowOps ops;
  ops.exists = [app] { return app->preview_window != nullptr; };
  ops.navigate = [app](const std::string& url) -> base::Result<> {
    if (app->preview_view == nullptr) return base::FailText("the preview window is gone");
    webkit_web_view_load_uri(app->preview_view, url.c_str());
    return {};
  };
  ops.show_and_focus = [app] {
    if (app->preview_window == nullptr) return;
    gtk_widget_show_all(app->preview_window);
    gtk_window_present(GTK_WINDOW(app->preview_window));
  };
  ops.create = [app](const std::string& url, bool inspecting) { return CreatePreview(app, url, inspecting); };
  ops.close = [app] {
    if (app->preview_window != nullptr) gtk_widget_destroy(app->preview_window);
  };
  ops.set_inspect = [app](std::string_view script, bool enabled) -> base::Result<> {
    if (app->preview_view == nullptr) return base::FailText("the preview window is gone");
    // Later documents start in the new mode; the shown one is switched now,
    // in the inspector's world (a page's own function of the same name is
    // never called).
    webkit_user_content_manager_remove_all_scripts(app->preview_ucm);
    AddInspector(app->preview_ucm, enabled);
    const std::string source(script);
    webkit_web_view_evaluate_javascript(app->preview_view, source.c_str(), static_cast<gssize>(source.size()),
                                        kQuibWorld, nullptr, nullptr, nullptr, nullptr);
    return {};
  };
  return ops;
}

// ---- tray, hotkey and the main window ---------------------------------------

MainWindowOps WindowOps(App* app) {
  MainWindowOps ops;
  ops.exists = [app] { return app->window != nullptr; };
  ops.is_visible = [app]() -> std::optional<bool> { return gtk_widget_get_visible(app->window) != FALSE; };
  ops.hide = [app] { gtk_widget_hide(app->window); };
  ops.show_and_focus = [app] {
    gtk_widget_show(app->window);
    gtk_window_present(GTK_WINDOW(app->window));
  };
  return ops;
}

void OnTrayItem(App* app, std::string_view id) {
  if (app->closing) return;
  handle_tray_item(id, app->state, WindowOps(app), [app] { Quit(app, 0); });
}

// With a tray host showing the item, closing the window hides it (the tray
// brings it back and quits); without one, closing quits.
gboolean OnWindowDelete(GtkWidget* window, GdkEvent*, gpointer data) {
  App* app = static_cast<App*>(data);
  if (app->closing || !app->tray.connected()) return FALSE;
  gtk_widget_hide(window);
  return TRUE;
}

void SetUpDesktopServices(App* app) {
  DesktopState* state = &app->state;
  if (auto t = app->tray.Setup(AppServerMode::kLocalOnly, state->tray_controller,
                               [app](std::string_view id) { OnTrayItem(app, id); });
      !t) {
    Log("no tray icon: " + t.error().message());
  }
  if (auto h = app->hotkey.Start([state] { (void)dispatch_emergency_stop(*state, kReasonGlobalHotkey); }); !h) {
    Log(h.error().message());
  }
}

// ---- navigation -----------------------------------------------------------

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Frames may show loopback previews; the main frame never stays on
      // them (see the response check below).
      if (IsAppUri(uri) || IsFrameUri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // No second window, and links do not leave the app.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !IsAppUri(uri)) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
  }
  return FALSE;
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  App* app = static_cast<App*>(data);
  if (app->closing) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  Log(std::string("the page's web process ") + why + "; quitting");
  Quit(app, 1);
}

// ---- smoke mode -----------------------------------------------------------

// Waits for the node (the start-up work may still run), then a command that
// reaches the node, a refused mistyped call, the address and server
// commands, and the page's own request to the node with the connection the
// shell gave it. The token is never part of the result.
constexpr std::string_view kSmokeScript = R"JS(
const b = window.__ORV_DESKTOP__;
if (!b) throw new Error("no desktop bridge in the page");
// What the window shows in its language: the title, a header text and the
// kit's notification area.
const shown = () => ({
  lang: document.documentElement.lang, title: document.title,
  stop: document.querySelector('[data-testid="emergency-stop"]')?.textContent ?? null,
  notifications: document.querySelector('[data-testid="toast-area"]')?.getAttribute("aria-label") ?? null,
});
// The page has rendered once its header's stop button is there.
for (let i = 0; i < 100 && !document.querySelector('[data-testid="emergency-stop"]'); i++) {
  await new Promise((r) => setTimeout(r, 100));
}
const at_start = shown();
await b.listen("orv://smoke", (payload) => { window.__orvSmokeEvent = payload; });
let conn;
for (let i = 0; i < 100; i++) {
  conn = await b.invoke("get_sidecar_connection");
  if (conn.running) break;
  await new Promise((r) => setTimeout(r, 100));
}
if (!conn.running) throw new Error("node not running: " + conn.last_error);
const mode = await b.invoke("set_appserver_mode", { mode: " Local_Only " });
let refused = "";
try { await b.invoke("set_appserver_mode", { mode: 1 }); } catch (e) { refused = String(e); }
const r = await fetch(conn.ndjson_url, {
  method: "POST",
  headers: { Authorization: "Bearer " + conn.token, "Content-Type": "application/x-ndjson" },
  body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "session.list", params: {} }) + "\n",
});
const line = (await r.text()).split("\n")[0];
const reply = JSON.parse(line);
// The address and server commands: the preview rule, then a real probe and
// a real relayed call to the node's own loopback address.
const origin = new URL(conn.ndjson_url).origin;
const preview = await b.invoke("validate_preview_url", { url: " HTTP://LOCALHOST:5173 " });
let preview_refused = "";
try { await b.invoke("validate_preview_url", { url: "https://167772161/" }); } catch (e) { preview_refused = String(e); }
const probe = await b.invoke("probe_server_info", { url: origin + "/" });
const hub = await b.invoke("proxy_hub_request", { request: [origin, "/api/v1/smoke?x=1", " post ", "{}"] });
const page = await fetch("/index.html");
const missing = await fetch("/no/such/file.js");
localStorage.setItem("orv_desktop_smoke", "1");
let evaluated = "allowed";
try { (0, eval)("1"); } catch { evaluated = "blocked"; }
// Navigation off the app origin is refused, so the page stays.
location.href = "file:///etc/hostname";
await new Promise((r) => setTimeout(r, 300));
// Choosing a language as the operator does, in the header's selector; the
// kit's language pack for it comes from the embedded files.
let switched = null;
if (language) {
  const select = document.querySelector('[data-testid="language-select"]');
  select.value = language;
  select.dispatchEvent(new Event("change", { bubbles: true }));
  const pack = () => document.documentElement.dataset.kitPack ?? null;
  for (let i = 0; i < 50 && pack() !== language; i++) await new Promise((r) => setTimeout(r, 100));
  switched = { ...shown(), stored: localStorage.getItem("brannoc_locale"), pack: pack() };
}
return JSON.stringify({
  at_start, switched,
  running: conn.running, pid: conn.pid, mode, refused,
  node_status: r.status, node_ok: reply.error == null, title: document.title,
  handler_in_page: typeof window.webkit?.messageHandlers?.orvDesktop,
  csp: page.headers.get("content-security-policy"), page_type: page.headers.get("content-type"),
  missing_status: missing.status, eval: evaluated, stayed: location.href,
  origin, preview, preview_refused, probe, hub: { ...hub, body: undefined },
});
)JS";

void SmokeFail(App* app, const std::string& text) {
  std::printf("smoke: failed %s\n", text.c_str());
  std::fflush(stdout);
  Quit(app, 3);
}

struct SmokeRun {
  App* app;
  std::string result;
};

// ---- the emergency-stop drill (smoke mode) ----------------------------------

// Starts three agent runs and two terminals on the node (each terminal
// writes its shell's pid into the drill folder), switches the sleep
// inhibitor on, and listens for the shell's stop event. The page's own
// connection to the node is used, as the page would.
constexpr std::string_view kStopArmScript = R"JS(
const b = window.__ORV_DESKTOP__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const conn = await b.invoke("get_sidecar_connection");
const rpc = async (method, params) => {
  const r = await fetch(conn.ndjson_url, {
    method: "POST",
    headers: { Authorization: "Bearer " + conn.token, "Content-Type": "application/x-ndjson" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) + "\n",
  });
  const reply = JSON.parse((await r.text()).split("\n")[0]);
  if (reply.error) throw new Error(method + ": " + JSON.stringify(reply.error));
  return reply.result;
};
window.__orvStopSeen = new Promise((resolve) => {
  b.listen("orv://emergency-stop", (p) => resolve({ at: Date.now(), payload: p }));
});
const sessions = [];
for (let i = 0; i < 3; i++) sessions.push((await rpc("bot.dispatch", { prompt: "Tidy the cart " + i })).session.id);
const terms = [];
for (let i = 0; i < 2; i++) {
  const t = await rpc("pty.open", { argv: ["sh"], cols: 80, rows: 24 });
  terms.push(t.id);
  await rpc("pty.data", { id: t.id, data: btoa("echo $$ >> '" + dir + "/terminals.pids'\n") });
}
let running = false;
for (let i = 0; i < 200 && !running; i++) {
  const st = await Promise.all(sessions.map((id) => rpc("session.get", { id })));
  running = st.every((s) => s.session.status === "running");
  if (!running) await sleep(50);
}
const inhibitor = await b.invoke("toggle_prevent_sleep", { enabled: true });
window.__orvStopDrill = { sessions, terms, rpc };
return JSON.stringify({ sessions, terms, running, inhibitor });
)JS";

// Waits for the stop event, then for the node to have ended every run and
// closed every terminal; reads the page's banner and resumes through it
// (or the command, on the placeholder page).
constexpr std::string_view kStopWaitScript = R"JS(
const b = window.__ORV_DESKTOP__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const d = window.__orvStopDrill;
const seen = await window.__orvStopSeen;
let runs_ended_at = null, terms_closed_at = null;
for (let i = 0; i < 1000 && (runs_ended_at === null || terms_closed_at === null); i++) {
  if (runs_ended_at === null) {
    const st = await Promise.all(d.sessions.map((id) => d.rpc("session.get", { id })));
    if (st.every((s) => s.session.status !== "running")) runs_ended_at = Date.now();
  }
  if (terms_closed_at === null) {
    let open = 0;
    for (const id of d.terms) {
      try { await d.rpc("pty.resize", { id, cols: 81, rows: 24 }); open++; } catch {}
    }
    if (open === 0) terms_closed_at = Date.now();
  }
  await sleep(10);
}
const resumeOf = (e) => [...e.querySelectorAll("button")].find((x) => x.textContent.trim() === "Resume Control");
const bannerOf = () => [...document.querySelectorAll('[role="alert"]')].find(resumeOf);
let banner = null;
for (let i = 0; i < 100 && !banner && document.getElementById("root"); i++) { banner = bannerOf(); if (!banner) await sleep(20); }
const banner_text = banner ? banner.textContent : null;
let reset_via = "command";
if (banner) {
  resumeOf(banner).click();
  reset_via = "banner";
} else {
  await b.invoke("reset_emergency_stop");
}
let status;
for (let i = 0; i < 100; i++) {
  status = await b.invoke("get_desktop_status");
  if (!status.emergency_stop.active) break;
  await sleep(20);
}
let banner_after = bannerOf() != null;
for (let i = 0; i < 50 && banner_after; i++) { await sleep(20); banner_after = bannerOf() != null; }
return JSON.stringify({ event_at: seen.at, event: seen.payload, runs_ended_at, terms_closed_at, banner: banner_text,
  reset_via, after_reset: status.emergency_stop, banner_after, hotkey_label: status.hotkey_label });
)JS";

void OnStopWaited(GObject* source, GAsyncResult* res, gpointer data) {
  App* app = static_cast<App*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    SmokeFail(app, std::string("stop drill: ") + (error ? error->message : "none"));
    g_clear_error(&error);
    return;
  }
  GString_ text(jsc_value_to_string(value));
  g_object_unref(value);
  std::printf("smoke: stopped %s\n", text.get());
  std::fflush(stdout);
  if (app->opts.smoke_exit == SmokeExit::kClose) gtk_window_close(GTK_WINDOW(app->window));
}

void OnStopArmed(GObject* source, GAsyncResult* res, gpointer data) {
  App* app = static_cast<App*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    SmokeFail(app, std::string("stop drill: ") + (error ? error->message : "none"));
    g_clear_error(&error);
    return;
  }
  GString_ text(jsc_value_to_string(value));
  g_object_unref(value);
  std::printf("smoke: armed %s\n", text.get());
  std::fflush(stdout);
  webkit_web_view_call_async_javascript_function(app->view, kStopWaitScript.data(),
                                                 static_cast<gssize>(kStopWaitScript.size()), nullptr, nullptr,
                                                 nullptr, nullptr, OnStopWaited, app);
}

void StartStopDrill(App* app) {
  std::string script = "const dir = ";
  base::AppendJsonString(script, *app->opts.smoke_stop_dir, base::JsonMode::kPlain);
  script += ";\n";
  script += kStopArmScript;
  webkit_web_view_call_async_javascript_function(app->view, script.c_str(), static_cast<gssize>(script.size()),
                                                 nullptr, nullptr, nullptr, nullptr, OnStopArmed, app);
}

// The preview drill (smoke mode): refused addresses, inspect mode on, the
// preview opened on the test server's page; then, while the test clicks in
// the preview, the page waits for the element event; then a redirect to a
// private address, inspect mode off and the window closed.
constexpr std::string_view kPreviewOpenScript = R"JS(
const b = window.__ORV_DESKTOP__;
window.__orvQuibEvents = [];
await b.listen("orv://quib-element", (p) => { window.__orvQuibEvents.push(p); });
const refusals = {};
for (const u of ["http://10.0.0.1/", "https://192.168.0.1/", "http://example.com/", "file:///etc/passwd"]) {
  try { await b.invoke("open_quib_webview", { url: u }); refusals[u] = "opened"; } catch (e) { refusals[u] = String(e); }
}
const inspect = await b.invoke("trigger_quib_inspect", { enabled: true });
const opened = await b.invoke("open_quib_webview", { url: base + "/page" });
return JSON.stringify({ refusals, inspect, opened });
)JS";

constexpr std::string_view kPreviewWaitScript = R"JS(
const b = window.__ORV_DESKTOP__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 1200 && window.__orvQuibEvents.length === 0; i++) await sleep(50);
const first_at = Date.now();
// The switch reaches the inspector's world only: a page function of the same
// name would report itself to the test server.
const status = await b.invoke("trigger_quib_inspect", { enabled: true });
const redirect = await b.invoke("navigate_quib_webview", { url: base + "/redirect" });
return JSON.stringify({ first_at, status, redirect });
)JS";

constexpr std::string_view kPreviewCloseScript = R"JS(
const b = window.__ORV_DESKTOP__;
const off = await b.invoke("trigger_quib_inspect", { enabled: false });
const closed = await b.invoke("close_quib_webview");
return JSON.stringify({ events: window.__orvQuibEvents, off, closed });
)JS";

GVariant* PreviewDrillArgs(App* app) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "base", "s", app->opts.smoke_preview->c_str());
  return g_variant_dict_end(&args);
}

// The JSON a drill step returned, or nullopt after reporting the failure.
std::optional<std::string> DrillResult(App* app, GObject* source, GAsyncResult* res, std::string_view step) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    SmokeFail(app, "preview drill " + std::string(step) + ": " + (error ? error->message : "none"));
    g_clear_error(&error);
    return std::nullopt;
  }
  GString_ text(jsc_value_to_string(value));
  g_object_unref(value);
  return std::string(text.get());
}

void OnPreviewClosed(GObject* source, GAsyncResult* res, gpointer data) {
  App* app = static_cast<App*>(data);
  auto text = DrillResult(app, source, res, "close");
  if (!text) return;
  std::string refusals = "[";
  for (std::size_t i = 0; i < app->preview_refusals.size(); ++i) {
    if (i > 0) refusals += ",";
    refusals += app->preview_refusals[i];
  }
  refusals += "]";
  std::printf("smoke: preview-done %s\nsmoke: preview-refused %s\n", text->c_str(), refusals.c_str());
  std::fflush(stdout);
  if (app->opts.smoke_exit == SmokeExit::kClose) gtk_window_close(GTK_WINDOW(app->window));
}

// Polls until the redirect has been refused (or a few seconds have passed),
// then finishes the drill.
gboolean AwaitRedirectRefusal(gpointer data) {
  App* app = static_cast<App*>(data);
  bool seen = false;
  for (const auto& r : app->preview_refusals) seen = seen || r.find("10.0.0.1/redirected") != std::string::npos;
  if (!seen && ++app->preview_drill_polls < 200 && !app->closing) return G_SOURCE_CONTINUE;
  if (!app->closing) {
    webkit_web_view_call_async_javascript_function(app->view, kPreviewCloseScript.data(),
                                                   static_cast<gssize>(kPreviewCloseScript.size()), nullptr, nullptr,
                                                   nullptr, nullptr, OnPreviewClosed, app);
  }
  return G_SOURCE_REMOVE;
}

void OnPreviewWaited(GObject* source, GAsyncResult* res, gpointer data) {
  App* app = static_cast<App*>(data);
  auto text = DrillResult(app, source, res, "wait");
  if (!text) return;
  std::printf("smoke: preview-clicked %s\n", text->c_str());
  std::fflush(stdout);
  g_timeout_add(50, AwaitRedirectRefusal, app);
}

void OnPreviewOpened(GObject* source, GAsyncResult* res, gpointer data) {
  App* app = static_cast<App*>(data);
  auto text = DrillResult(app, source, res, "open");
  if (!text) return;
  std::printf("smoke: preview-open %s\n", text->c_str());
  std::fflush(stdout);
  webkit_web_view_call_async_javascript_function(app->view, kPreviewWaitScript.data(),
                                                 static_cast<gssize>(kPreviewWaitScript.size()),
                                                 PreviewDrillArgs(app), nullptr, nullptr, nullptr, OnPreviewWaited,
                                                 app);
}

void StartPreviewDrill(App* app) {
  webkit_web_view_call_async_javascript_function(app->view, kPreviewOpenScript.data(),
                                                 static_cast<gssize>(kPreviewOpenScript.size()),
                                                 PreviewDrillArgs(app), nullptr, nullptr, nullptr, OnPreviewOpened,
                                                 app);
}

void OnSmokeSnapshot(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<SmokeRun> run(static_cast<SmokeRun*>(data));
  App* app = run->app;
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (surface == nullptr) {
    SmokeFail(app, std::string("snapshot: ") + (error ? error->message : "none"));
    g_clear_error(&error);
    return;
  }
  const cairo_status_t st = cairo_surface_write_to_png(surface, app->opts.smoke_png->c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) return SmokeFail(app, std::string("png: ") + cairo_status_to_string(st));
  std::printf("smoke: ok %s\n", run->result.c_str());
  std::fflush(stdout);
  if (app->opts.smoke_preview) return StartPreviewDrill(app);
  if (app->opts.smoke_stop_dir) return StartStopDrill(app);
  if (app->opts.smoke_exit == SmokeExit::kClose) gtk_window_close(GTK_WINDOW(app->window));
}

void OnSmokeEvent(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<SmokeRun> run(static_cast<SmokeRun*>(data));
  App* app = run->app;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    SmokeFail(app, std::string("event script: ") + (error ? error->message : "none"));
    g_clear_error(&error);
    return;
  }
  GString_ event(jsc_value_to_string(value));
  g_object_unref(value);
  // {...page results..., "event": <what the listener got>}
  if (!run->result.empty() && run->result.back() == '}') {
    run->result.pop_back();
    run->result += std::string(",\"event\":") + event.get() + "}";
  }
  webkit_web_view_get_snapshot(app->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               OnSmokeSnapshot, run.release());
}

void OnSmokeScript(GObject* source, GAsyncResult* res, gpointer data) {
  App* app = static_cast<App*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    SmokeFail(app, std::string("script: ") + (error ? error->message : "none"));
    g_clear_error(&error);
    return;
  }
  GString_ text(jsc_value_to_string(value));
  g_object_unref(value);
  // Then an event from the shell to the page's listener.
  EmitEvent(app, "orv://smoke", "{\"n\":1}");
  static constexpr std::string_view kReadEvent =
      "await new Promise((r) => setTimeout(r, 200)); return JSON.stringify(window.__orvSmokeEvent ?? null);";
  webkit_web_view_call_async_javascript_function(app->view, kReadEvent.data(), static_cast<gssize>(kReadEvent.size()),
                                                 nullptr, nullptr, nullptr, nullptr, OnSmokeEvent,
                                                 new SmokeRun{app, text.get()});
}

gboolean StartSmoke(gpointer data) {
  App* app = static_cast<App*>(data);
  if (!app->closing) {
    std::string script = "const language = ";
    if (app->opts.smoke_language) {
      base::AppendJsonString(script, *app->opts.smoke_language, base::JsonMode::kPlain);
    } else {
      script += "null";
    }
    script += ";\n";
    script += kSmokeScript;
    webkit_web_view_call_async_javascript_function(app->view, script.c_str(), static_cast<gssize>(script.size()),
                                                   nullptr, nullptr, nullptr, nullptr, OnSmokeScript, app);
  }
  return G_SOURCE_REMOVE;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  App* app = static_cast<App*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !app->opts.smoke_png || app->smoke_started) return;
  if (!IsAppUri(webkit_web_view_get_uri(view))) return;
  app->smoke_started = true;
  // A moment for the page's module script to run and paint.
  g_timeout_add(500, StartSmoke, app);
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  App* app = static_cast<App*>(data);
  Log(std::string("page load failed: ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  if (app->opts.smoke_png && IsAppUri(uri)) SmokeFail(app, "page load failed");
  return FALSE;
}

// ---- set-up ---------------------------------------------------------------

gboolean OnQuitSignal(gpointer data) {
  Quit(static_cast<App*>(data), 0);
  return G_SOURCE_CONTINUE;
}

void OnWindowDestroy(GtkWidget*, gpointer data) {
  App* app = static_cast<App*>(data);
  app->window = nullptr;
  app->view = nullptr;
  Quit(app, app->exit_status);
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.starts_with("--smoke-test=") && a.size() > 13) {
      o.smoke_png = std::string(a.substr(13));
    } else if (a == "--smoke-exit=close") {
      o.smoke_exit = SmokeExit::kClose;
    } else if (a == "--smoke-exit=none") {
      o.smoke_exit = SmokeExit::kNone;
    } else if (a.starts_with("--smoke-stop=") && a.size() > 13) {
      o.smoke_stop_dir = std::string(a.substr(13));
    } else if (a.starts_with("--smoke-preview=") && a.size() > 16) {
      o.smoke_preview = std::string(a.substr(16));
    } else if (a.starts_with("--smoke-language=") && a.size() > 17) {
      o.smoke_language = std::string(a.substr(17));
    } else if (a.starts_with("--sleep-inhibitor-tool=") && a.size() > 23) {
      o.sleep_tool = std::string(a.substr(23));
    } else {
      std::fprintf(stderr, "orv_desktop: unknown argument %s\n", argv[i]);
      return std::nullopt;
    }
  }
  return o;
}

WebKitWebContext* MakeWebContext() {
  // The page's local storage and cookies persist between runs.
  GString_ data_dir(g_build_filename(g_get_user_data_dir(), kPackageName.data(), "website-data", nullptr));
  GString_ cache_dir(g_build_filename(g_get_user_cache_dir(), kPackageName.data(), nullptr));
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, kAppScheme.data(), OnAppScheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kAppScheme.data());
  return context;
}

WebKitUserContentManager* MakeContentManager(App* app) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* page = webkit_user_script_new(kPageBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  WebKitUserScript* world = webkit_user_script_new_for_world(
      kWorldBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, world);
  webkit_user_content_manager_add_script(ucm, page);
  webkit_user_script_unref(page);
  webkit_user_script_unref(world);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(OnBridgeMessage), app);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, kBridgeWorld);
  return ucm;
}

void BuildWindow(App* app) {
  WebKitWebContext* context = MakeWebContext();
  WebKitUserContentManager* ucm = MakeContentManager(app);
  app->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(app->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(app->view, "decide-policy", G_CALLBACK(OnDecidePolicy), app);
  g_signal_connect(app->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), app);
  g_signal_connect(app->view, "load-changed", G_CALLBACK(OnLoadChanged), app);
  g_signal_connect(app->view, "load-failed", G_CALLBACK(OnLoadFailed), app);

  app->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app->window), kProductName.data());
  gtk_window_set_default_size(GTK_WINDOW(app->window), kMainWindowWidth, kMainWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kMainWindowMinWidth;
  hints.min_height = kMainWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(app->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(app->window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));
  g_signal_connect(app->window, "destroy", G_CALLBACK(OnWindowDestroy), app);
  g_signal_connect(app->window, "delete-event", G_CALLBACK(OnWindowDelete), app);
}

}  // namespace

int Run(int argc, char** argv) {
#ifdef NDEBUG
  // The inspector servers would hand the page, and the node's token with it,
  // to anyone who reaches their port. Dropped before WebKit starts.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
  auto opts = ParseArgs(argc, argv);
  if (!opts) return 2;
  // The hotkey's thread has an X connection of its own: Xlib must be ready
  // for threads before any connection opens.
  PrepareX11Threads();
  if (!gtk_init_check(&argc, &argv)) {
    Log("cannot open the display");
    return 1;
  }
  g_set_prgname(kPackageName.data());
  g_set_application_name(kProductName.data());

  auto app = std::make_unique<App>();
  app->opts = std::move(*opts);
  if (app->opts.sleep_tool) {
    SleepInhibitorBackend backend = platform_sleep_backend();
    const std::string tool = *app->opts.sleep_tool;
    backend.argv = [tool, argv = backend.argv](int pid) {
      auto a = argv(pid);
      a[0] = tool;
      return a;
    };
    if (auto inhibitor = app->state.sleep_inhibitor.lock()) **inhibitor = SleepInhibitor(std::move(backend));
  }
  ConnectEvents(app.get());
  app->state.quib_window = PreviewOps(app.get());
  // Set before any worker can ask for the status.
  app->state.permission_probe = {AccessibilityBusAvailable, X11DisplayAvailable};
  app->state.computer_use_tools.release_held_input = ReleaseHeldInput;

  // The node starts at once, from a pool thread that lives for the whole run.
  DesktopState* state = &app->state;
  app->pool.Post([state] {
    if (auto sup = state->sidecar_supervisor.lock()) {
      if (auto started = (*sup)->start(); !started) Log("node not started: " + started.error().message());
    }
  });

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, OnQuitSignal, app.get());

  BuildWindow(app.get());
  SetUpDesktopServices(app.get());
  webkit_web_view_load_uri(app->view, kAppStartUrl.data());
  gtk_widget_show_all(app->window);

  gtk_main();

  // Every way out ends here: no new work, the running job finishes (it is
  // bounded), then the node child and the sleep inhibitor are stopped and
  // reaped.
  app->closing = true;
  app->hotkey.Stop();
  app->state.set_event_sink({});
  cancel_server_calls();
  app->server_pool.Stop();
  app->pool.Stop();
  app->state.shutdown_all();
  if (app->preview_window != nullptr) gtk_widget_destroy(app->preview_window);
  if (app->window != nullptr) gtk_widget_destroy(app->window);
  return app->exit_status;
}

}  // namespace orv::desktop::gtk
