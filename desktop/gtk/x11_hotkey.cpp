/*
 * Grabs a key chord on an X connection of its own and calls back from a private thread when it is
 * pressed. Start makes the grabs, checks for their error and creates a wake pipe before its thread
 * enters Run, which waits on the X socket and the pipe together. Stop writes to the pipe, joins
 * the thread and only then frees the connection they shared. The free functions at the end keep no
 * state: each probe or release opens its own short-lived connection.
 */
#include "desktop/gtk/x11_hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/thread.h"

namespace orv::desktop::gtk {

namespace {

constexpr std::string_view kRegisterFailed = "failed to register emergency-stop hotkey: ";

// The X error of the grab, caught by a handler installed only around it.
std::atomic<int> g_grab_error{0};

// Replaces Xlib's default handler, which would end the process on an error. Xlib ignores the
// return value.
int OnGrabError(Display*, XErrorEvent* e) {
  g_grab_error.store(e->error_code);
  return 0;
}

// The modifier bit that carries keysym (Num Lock, Scroll Lock), or 0.
unsigned ModifierFor(Display* dpy, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(dpy, keysym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map is eight rows of max_keypermod keycodes, and the row number is the modifier bit.
      // With 4 keys per row, a match at index 17 is row 4, so the mask is 1 << 4 = 16.
      if (map->modifiermap[mod * map->max_keypermod + k] == code) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

// Owned through conn_ once Start succeeds. Run uses it on the hotkey thread, so it must outlive
// that thread; masks remembers what was grabbed for Stop to undo.
struct X11Hotkey::Connection {
  Display* dpy = nullptr;
  KeyCode escape = 0;
  std::vector<unsigned> masks;
};

X11Hotkey::~X11Hotkey() { Stop(); }

base::Result<> X11Hotkey::Start(std::function<void()> on_press) {
  // A second Start while a connection exists succeeds without change: the first callback stays and
  // the new one is dropped.
  if (conn_ != nullptr) return {};
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return base::FailText(std::string(kRegisterFailed) + "no X display (DISPLAY is not set)");
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return base::FailText(std::string(kRegisterFailed) + "cannot open X display " + display);
  auto conn = std::make_unique<Connection>();
  conn->dpy = dpy;
  conn->escape = XKeysymToKeycode(dpy, XK_Escape);
  if (conn->escape == 0) {
    XCloseDisplay(dpy);
    return base::FailText(std::string(kRegisterFailed) + "the keyboard has no Escape key");
  }
  const unsigned locks[] = {LockMask, ModifierFor(dpy, XK_Num_Lock), ModifierFor(dpy, XK_Scroll_Lock)};
  std::vector<unsigned> extra{0};
  for (unsigned l : locks) {
    // A lock key bound to no modifier adds no combinations.
    if (l == 0) continue;
    const std::size_t n = extra.size();
    // Doubles the list for each lock; n is fixed first because the loop appends to what it reads.
    // With locks 2, 16 and 0, {0} becomes {0, 2} and then {0, 2, 16, 18}.
    for (std::size_t i = 0; i < n; ++i) extra.push_back(extra[i] | l);
  }
  const Window root = DefaultRootWindow(dpy);
  // The error of a grab arrives later: a handler of our own around the
  // grabs and a round trip. The handler is process-wide; this runs on the
  // main thread, where the toolkit's own X calls run too.
  g_grab_error.store(0);
  XErrorHandler previous = XSetErrorHandler(OnGrabError);
  for (unsigned e : extra) {
    conn->masks.push_back(ControlMask | ShiftMask | e);
    // X matches a grab's modifiers exactly, so each lock state needs its own grab. Control (4) and
    // Shift (1) with the extras 0, 2, 16 and 18 give the masks 5, 7, 21 and 23.
    XGrabKey(dpy, conn->escape, ControlMask | ShiftMask | e, root, False, GrabModeAsync, GrabModeAsync);
  }
  // Waits until the server has answered the grabs, so that their errors reach our handler before
  // the old one returns.
  XSync(dpy, False);
  XSetErrorHandler(previous);
  if (const int err = g_grab_error.load(); err != 0) {
    char text[128] = {0};
    XGetErrorText(dpy, err, text, sizeof(text) - 1);
    // Closing the connection also drops any of the grabs that succeeded.
    XCloseDisplay(dpy);
    return base::FailText(std::string(kRegisterFailed) + (err == BadAccess ? "the combination is taken by another "
                                                                             "application (" + std::string(text) + ")"
                                                                           : std::string(text)));
  }
  Bool supported = False;
  // By default X sends a release before each repeated press, which would clear held in Run and
  // count every repeat.
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(dpy);
    return base::FailText(std::string(kRegisterFailed) + "no pipe");
  }
  // Must be set before the thread starts, since Run reads conn_ at once. From here Stop does the
  // cleanup, even if no thread was created.
  conn_ = conn.release();
  on_press_ = std::move(on_press);
  auto t = base::StartThread("emergency-stop hotkey", [this] { Run(); });
  if (!t) {
    Stop();
    return base::FailText(std::string(kRegisterFailed) + t.error().message());
  }
  thread_ = std::move(*t);
  return {};
}

void X11Hotkey::Stop() {
  if (thread_) {
    // The value is irrelevant: Run ends as soon as the pipe is readable.
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
    // Waits for a callback in progress, so on_press must not call Stop itself: the thread would be
    // joining itself.
    thread_->join();
    thread_.reset();
  }
  if (conn_ != nullptr) {
    const Window root = DefaultRootWindow(conn_->dpy);
    for (unsigned m : conn_->masks) XUngrabKey(conn_->dpy, conn_->escape, m, root);
    XCloseDisplay(conn_->dpy);
    delete conn_;
    conn_ = nullptr;
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    // Marks the pipe as closed, so a repeated Stop does not close a descriptor number that has
    // since been reused.
    fd = -1;
  }
}

void X11Hotkey::Run() {
  Display* dpy = conn_->dpy;
  bool held = false;
  for (;;) {
    // Drain Xlib's own queue before polling: events already read into it no longer make the socket
    // readable.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == KeyPress && ev.xkey.keycode == conn_->escape) {
        if (!held) {
          held = true;
          on_press_();
        }
      } else if (ev.type == KeyRelease && ev.xkey.keycode == conn_->escape) {
        held = false;
      }
    }
    pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // After a signal the zeroed revents let the loop go round again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if ((p[0].revents & (POLLERR | POLLHUP)) != 0) return;
  }
}

void PrepareX11Threads() { XInitThreads(); }

bool X11DisplayAvailable() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  XCloseDisplay(dpy);
  return true;
}

bool AccessibilityBusAvailable() {
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
  // Only a session bus that is already there: asking GIO for one without an
  // address could start one.
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session == nullptr || *session == '\0') return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Without auto-start a missing service gives an error instead of being launched; the wait is
  // limited to 250 ms.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 250,
                                                nullptr, &error);
  bool ok = false;
  if (reply != nullptr) {
    const gchar* addr = nullptr;
    // "&s" lends a pointer into reply, so the address is checked before the unref.
    g_variant_get(reply, "(&s)", &addr);
    ok = addr != nullptr && *addr != '\0';
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

void ReleaseHeldInput() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    for (int code = 8; code < 256; ++code) {
      // The keymap holds one bit per keycode, and X keycodes begin at 8. Keycode 50 is bit 2 of
      // byte 6.
      if ((keys[code / 8] >> (code % 8)) & 1) XTestFakeKeyEvent(dpy, static_cast<unsigned>(code), False, CurrentTime);
    }
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      constexpr unsigned kButtonMasks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
      for (unsigned b = 0; b < 5; ++b) {
        if ((mask & kButtonMasks[b]) != 0) XTestFakeButtonEvent(dpy, b + 1, False, CurrentTime);
      }
    }
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
}

}  // namespace orv::desktop::gtk
