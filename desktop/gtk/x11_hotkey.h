// The global emergency-stop hotkey on X11: a passive grab of Control+Shift+
// Escape on the root window (repeated for every Caps Lock, Num Lock and
// Scroll Lock state, which X counts as modifiers), on a connection and a
// thread of its own, so a press is seen while any application has the focus
// and while the shell's main loop is busy. Auto-repeat is made detectable,
// and a press counts only after the previous one was released: holding the
// keys is one press. Releases do nothing.
//
// Threads: Start and Stop from the main thread; on_press runs on the
// hotkey's own thread.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "internal/base/error.h"

namespace orv::desktop::gtk {

class X11Hotkey {
 public:
  X11Hotkey() = default;
  ~X11Hotkey();
  X11Hotkey(const X11Hotkey&) = delete;
  X11Hotkey& operator=(const X11Hotkey&) = delete;

  // Registers the grab and starts the thread. Fails with "failed to
  // register emergency-stop hotkey: {}" when there is no X display or
  // another client holds the combination.
  base::Result<> Start(std::function<void()> on_press);
  // Ends the thread, drops the grab, closes the connection. Safe to repeat.
  void Stop();

 private:
  void Run();

  struct Connection;
  Connection* conn_ = nullptr;
  int wake_[2] = {-1, -1};
  std::function<void()> on_press_;
  std::optional<std::thread> thread_;
};

// Makes Xlib safe for connections used on several threads; call before any
// X connection opens.
void PrepareX11Threads();

// Whether an X display answers (DISPLAY set and a connection opens). Any
// thread.
bool X11DisplayAvailable();

// Whether the accessibility (AT-SPI) bus answers on the session bus. Never
// starts a bus. Any thread.
bool AccessibilityBusAvailable();

// Sends a release for every key and mouse button the X server holds down,
// through the XTEST extension: after an input tool was killed between a
// press and its release, nothing stays pressed (a held key repeats). Keys
// the user holds at that moment are released too; their real release
// follows harmlessly. Any thread; does nothing without a display.
void ReleaseHeldInput();

}  // namespace orv::desktop::gtk
