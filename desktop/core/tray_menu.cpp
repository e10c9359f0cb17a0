/*
 * Builds the tray menu as data and turns a chosen entry's id into an action. The model and the
 * handler meet only in the shared id constants, so a new entry needs a branch in both. The status
 * line is disabled text derived from the mode.
 */
#include "desktop/core/tray_menu.h"

#include "desktop/core/emergency_stop.h"

namespace orv::desktop {

std::string tray_status_text(AppServerMode mode) { return "AppServer: " + std::string(mode_label(mode)); }

std::vector<TrayMenuEntry> tray_menu_model(AppServerMode mode) {
  return {
      {std::string(kTrayShowHide), "Show / Hide Farwatch", true, false},
      {std::string(kTrayStatus), tray_status_text(mode), false, false},
      {std::string(kTrayEmergencyStop), "Emergency Stop (" + std::string(kHotkeyLabel) + ")", true, false},
      {"", "", false, true},
      {std::string(kTrayQuit), "Quit Orv Farwatch", true, false},
  };
}

void toggle_main_window(const MainWindowOps& window) {
  // Calling an empty std::function throws, so each operation is tested before use.
  if (!window.exists || !window.exists()) return;
  const std::optional<bool> visible = window.is_visible ? window.is_visible() : std::nullopt;
  if (visible.value_or(false)) {
    if (window.hide) window.hide();
  } else if (window.show_and_focus) {
    window.show_and_focus();
  }
}

void handle_tray_item(std::string_view id, DesktopState& state, const MainWindowOps& window,
                      const std::function<void()>& quit) {
  if (id == kTrayQuit) {
    // Shutdown has to come before quit, which ends the program and may leave nothing after it to
    // run.
    state.shutdown_all();
    if (quit) quit();
  } else if (id == kTrayEmergencyStop) {
    (void)dispatch_emergency_stop(state, kReasonTrayMenu);
  } else if (id == kTrayShowHide) {
    toggle_main_window(window);
  }
}

}  // namespace orv::desktop
