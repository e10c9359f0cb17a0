// The preview window's state and the bodies of its four commands: the
// manager (open, current address, inspect mode, last captured element), the
// status every preview command returns, the navigation rule of the preview
// and the hand-over of a captured element. Toolkit-free: the window layer
// supplies the window operations and calls the navigation rule and the
// capture hand-over from its signal handlers.
//
// Threads: the commands and the window operations run on the window
// layer's main thread. The commands hold the manager's lock for their whole
// run, so nothing the window layer does synchronously inside a window
// operation may take that lock; the window layer defers every update of the
// manager to an idle callback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/poisonable.h"
#include "desktop/core/quib_element.h"
#include "internal/base/error.h"

namespace orv::desktop {

inline constexpr std::string_view kQuibWindowLabel = "orv-quib-preview";
inline constexpr std::string_view kQuibWindowTitle = "Orv Quib Preview";
inline constexpr int kQuibWindowWidth = 1024;
inline constexpr int kQuibWindowHeight = 720;
inline constexpr std::string_view kQuibElementEvent = "orv://quib-element";
inline constexpr std::string_view kQuibCaptureScheme = "orv-quib";

struct QuibWebviewStatus {
  bool open = false;
  std::optional<std::string> current_url;
  bool inspecting = true;
  std::optional<QuibCapturedElement> last_captured;
  // {"open","window_label","current_url","inspecting","last_captured"}.
  std::string ToJson() const;
};

class QuibWebviewManager {
 public:
  // Validates with the preview rule; the normalised address, or the rule's
  // refusal text. Changes nothing: the command body records the address
  // once the window has been asked to show it.
  base::Result<std::string> open_url(std::string_view url) const;
  QuibWebviewStatus status() const;

  std::optional<std::string> current_url;
  std::optional<QuibCapturedElement> last_captured;
  bool open = false;
  bool inspecting = true;
};

// What the window layer does to the one preview window (main thread only).
// Failures carry the toolkit's text. None of them may take quib_manager.
struct QuibWindowOps {
  std::function<bool()> exists;
  // Loads a validated address in the existing window.
  std::function<base::Result<>(const std::string& url)> navigate;
  std::function<void()> show_and_focus;
  // Creates the window showing a validated address; documents start with
  // the inspector in the given mode.
  std::function<base::Result<>(const std::string& url, bool inspecting)> create;
  // Asks the existing window to close.
  std::function<void()> close;
  // Evaluates the inspector's switch in the shown document (the script text
  // given) and makes later documents start in that mode.
  std::function<base::Result<>(std::string_view script, bool enabled)> set_inspect;
};

// The command bodies, with the manager locked by the caller.
base::Result<QuibWebviewStatus> open_or_navigate_webview(const QuibWindowOps& ops, std::string_view url,
                                                         QuibWebviewManager& manager);
QuibWebviewStatus close_webview(const QuibWindowOps& ops, QuibWebviewManager& manager);
base::Result<QuibWebviewStatus> set_webview_inspect_mode(const QuibWindowOps& ops, bool enabled,
                                                         QuibWebviewManager& manager);

// The script that switches the inspector in the shown document.
std::string quib_inspect_script(bool enabled);

// What the preview does with an address it is about to load.
enum class QuibNavigation {
  kAllow,
  kRefuse,
  // A capture URL: never loaded. Records arrive only through the
  // inspector's own channel; one reached by navigation may have been made
  // by the page, so it is dropped.
  kRefuseCapture,
};
// Navigation actions of any frame: capture URLs refused; about:blank,
// about:srcdoc and blob: documents (no network) allowed; everything else
// only when the preview rule accepts the full text. A redirect is judged the
// same way, before its request is sent.
QuibNavigation decide_quib_navigation(std::string_view uri);
// The response for the main frame's document, the last check before it is
// shown: only what the preview rule accepts.
bool allow_quib_main_response(std::string_view uri);

// The hand-over of one decoded capture (from outside any command): locks
// the manager; when the lock is poisoned or inspect mode is off, nothing
// happens and nullopt is returned; otherwise the sanitised element is stored
// as last_captured and its JSON returned, to be emitted after the lock is
// released.
std::optional<std::string> accept_quib_capture(Poisonable<QuibWebviewManager>& manager, QuibCapturedElement element);

// The window reported its end: open false (nothing when poisoned).
void mark_quib_window_closed(Poisonable<QuibWebviewManager>& manager);

}  // namespace orv::desktop
