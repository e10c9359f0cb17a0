// The tray icon on Linux: a StatusNotifier item through Ayatana
// AppIndicator, with the menu of the core's tray model. AppIndicator gives
// no click events: any click opens the menu, a middle click chooses
// "Show / Hide", and the title stands in for the tooltip. Whether a tray
// host shows the item is known (connected()): without one, closing the
// main window quits, since nothing could bring it back.
//
// Threads: the main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/core/desktop_state.h"
#include "internal/base/error.h"

namespace orv::desktop::gtk {

class Tray {
 public:
  Tray() = default;
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the menu and the item; stores the status line's relabel in
  // controller (relabels from any thread run on the main thread). on_item
  // gets the id of each chosen entry. Fails with the step's text; nothing
  // is then kept and the controller is unchanged.
  base::Result<> Setup(AppServerMode first, TrayController& controller,
                       std::function<void(std::string_view id)> on_item);
  bool connected() const { return connected_; }

 private:
  struct Item;
  void* indicator_ = nullptr;
  void* menu_ = nullptr;
  Item* items_ = nullptr;
  TrayController* controller_ = nullptr;
  std::function<void(std::string_view)> on_item_;
  bool connected_ = false;
};

}  // namespace orv::desktop::gtk
