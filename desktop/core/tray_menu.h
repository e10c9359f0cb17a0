// The tray's menu as a plain model (what each entry says, whether it can be
// chosen) and what choosing an entry does, apart from any tray library: the
// window layer builds its menu from the model and hands every activation to
// handle_tray_item. Showing and hiding the main window goes through
// toggle_main_window with the window layer's operations.
//
// Threads: the main thread (handlers of the window layer).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/desktop_state.h"

namespace orv::desktop {

inline constexpr std::string_view kTrayId = "orv-farwatch-tray";
inline constexpr std::string_view kTrayTooltip = "Orv Farwatch";
inline constexpr std::string_view kTrayShowHide = "tray_show_hide";
inline constexpr std::string_view kTrayStatus = "tray_appserver_status";
inline constexpr std::string_view kTrayEmergencyStop = "tray_emergency_stop";
inline constexpr std::string_view kTrayQuit = "tray_quit";

struct TrayMenuEntry {
  std::string id;  // empty for the separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// The five entries, top to bottom, with the status line for mode. No entry
// has a keyboard accelerator.
std::vector<TrayMenuEntry> tray_menu_model(AppServerMode mode);

// "AppServer: <label>".
std::string tray_status_text(AppServerMode mode);

// The main window as the tray sees it.
struct MainWindowOps {
  // nullopt: there is no main window.
  std::function<bool()> exists;
  // nullopt when the question cannot be answered.
  std::function<std::optional<bool>()> is_visible;
  std::function<void()> hide;
  // Shows the window and gives it the keyboard focus.
  std::function<void()> show_and_focus;
};

// Visible: hide. Hidden, or the question failed: show and focus. No window:
// nothing.
void toggle_main_window(const MainWindowOps& window);

// What choosing an entry does: "tray_quit" runs shutdown_all and then quit
// (which ends the program with status 0); "tray_emergency_stop" dispatches
// the stop with reason "tray_menu"; "tray_show_hide" toggles the window;
// every other id does nothing.
void handle_tray_item(std::string_view id, DesktopState& state, const MainWindowOps& window,
                      const std::function<void()>& quit);

}  // namespace orv::desktop
