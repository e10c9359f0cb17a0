#include "desktop/core/webview_quib.h"

#include <utility>

#include "desktop/core/security.h"
#include "desktop/core/url.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orv::desktop {

std::string QuibWebviewStatus::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("open", open).Field("window_label", kQuibWindowLabel).Key("current_url");
  if (current_url) {
    w.String(*current_url);
  } else {
    w.Null();
  }
  w.Field("inspecting", inspecting).Key("last_captured");
  if (last_captured) {
    WriteJson(w, *last_captured);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.str();
}

base::Result<std::string> QuibWebviewManager::open_url(std::string_view url) const {
  return validate_preview_url(url);
}

QuibWebviewStatus QuibWebviewManager::status() const { return {open, current_url, inspecting, last_captured}; }

base::Result<QuibWebviewStatus> open_or_navigate_webview(const QuibWindowOps& ops, std::string_view url,
                                                         QuibWebviewManager& manager) {
  ORV_TRY(normalised, manager.open_url(url));
  auto parsed = ParseUrl(normalised);
  if (!parsed) return base::FailText("invalid validated URL");
  if (ops.exists && ops.exists()) {
    if (auto r = ops.navigate(parsed->href); !r) {
      return base::FailText("failed navigating quib preview window: " + r.error().message());
    }
    if (ops.show_and_focus) ops.show_and_focus();
  } else {
    if (!ops.create) return base::FailText("failed creating quib preview window: no window system");
    if (auto r = ops.create(parsed->href, manager.inspecting); !r) {
      return base::FailText("failed creating quib preview window: " + r.error().message());
    }
  }
  // Recorded once the window has been asked to show the address, so a
  // failure leaves the status as it was.
  manager.open = true;
  manager.current_url = std::move(parsed->href);
  return manager.status();
}

QuibWebviewStatus close_webview(const QuibWindowOps& ops, QuibWebviewManager& manager) {
  if (ops.exists && ops.exists() && ops.close) ops.close();
  manager.open = false;
  return manager.status();
}

std::string quib_inspect_script(bool enabled) {
  return enabled ? "window.__orvQuibSetActive && window.__orvQuibSetActive(true);"
                 : "window.__orvQuibSetActive && window.__orvQuibSetActive(false);";
}

base::Result<QuibWebviewStatus> set_webview_inspect_mode(const QuibWindowOps& ops, bool enabled,
                                                         QuibWebviewManager& manager) {
  manager.inspecting = enabled;
  if (ops.exists && ops.exists() && ops.set_inspect) {
    if (auto r = ops.set_inspect(quib_inspect_script(enabled), enabled); !r) {
      return base::FailText("failed toggling quib inspector in preview window: " + r.error().message());
    }
  }
  return manager.status();
}

QuibNavigation decide_quib_navigation(std::string_view uri) {
  const auto colon = uri.find(':');
  const std::string scheme = colon == std::string_view::npos ? std::string() : base::AsciiLower(uri.substr(0, colon));
  if (scheme == kQuibCaptureScheme) return QuibNavigation::kRefuseCapture;
  if (uri == "about:blank" || uri == "about:srcdoc" || scheme == "blob") return QuibNavigation::kAllow;
  return validate_preview_url(uri) ? QuibNavigation::kAllow : QuibNavigation::kRefuse;
}

bool allow_quib_main_response(std::string_view uri) { return validate_preview_url(uri).has_value(); }

std::optional<std::string> accept_quib_capture(Poisonable<QuibWebviewManager>& manager, QuibCapturedElement element) {
  auto m = manager.lock();
  if (!m || !(*m)->inspecting) return std::nullopt;
  QuibCapturedElement clean = sanitize_quib_element(std::move(element));
  std::string json = ToJson(clean);
  (*m)->last_captured = std::move(clean);
  return json;
}

void mark_quib_window_closed(Poisonable<QuibWebviewManager>& manager) {
  if (auto m = manager.lock()) (*m)->open = false;
}

}  // namespace orv::desktop
