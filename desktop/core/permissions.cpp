/*
 * Turns two yes-or-no answers about this computer into a report with advice for the user. The
 * answers pick one cell of a table compiled for the platform, and the chosen texts are copied into
 * a record that can write itself as JSON. Nothing is kept between calls.
 */
#include "desktop/core/permissions.h"

#include "internal/base/json.h"

namespace orv::desktop {

namespace {

struct Guidance {
  const char* url;  // nullptr: none
  const char* hint;
};

// Indexed by [accessibility granted][screen granted].
#if defined(__APPLE__)
constexpr Guidance kGuidance[2][2] = {
    {{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
      "Enable Orv Farwatch under System Settings > Privacy & Security > Accessibility and Screen Recording."},
     {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
      "Enable Orv Farwatch under System Settings > Privacy & Security > Accessibility for AXUIElement semantic "
      "inspection."}},
    {{"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
      "Enable Orv Farwatch under System Settings > Privacy & Security > Screen Recording for visual filmstrip "
      "capture."},
     {nullptr, "macOS Accessibility and Screen Recording permissions are active."}},
};
#else
// Linux has no settings pane to link to: the hint names what to start.
constexpr Guidance kGuidance[2][2] = {
    {{nullptr,
      "Computer use needs an X11 display and the AT-SPI accessibility bus: run Orv Farwatch in an X11 session "
      "with at-spi2-core installed."},
     {nullptr,
      "Computer use needs the AT-SPI accessibility bus for semantic inspection: install at-spi2-core and make "
      "sure accessibility is not turned off (NO_AT_BRIDGE)."}},
    {{nullptr,
      "Computer use needs an X11 display for screen capture: run Orv Farwatch in an X11 session (Wayland-only "
      "sessions are not supported)."},
     {nullptr, "The X11 display and the AT-SPI accessibility bus are available."}},
};
#endif

}  // namespace

std::string OsPermissionsReport::ToJson() const {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject()
      .Field("platform", kPlatformName)
      .Field("accessibility", accessibility)
      .Field("screen_recording", screen_recording)
      .Key("guidance_url");
  // The key is already written, so a value must follow in both branches; readers find guidance_url
  // as null rather than missing.
  if (guidance_url) {
    w.String(*guidance_url);
  } else {
    w.Null();
  }
  w.Field("guidance_hint", guidance_hint).EndObject();
  return w.str();
}

OsPermissionsReport check_os_permissions(const PermissionProbe& probe) {
  // The first test guards the call, since calling an empty std::function throws. Each question has
  // its own statement, so a no to one does not skip the other.
  const bool ax = probe.accessibility && probe.accessibility();
  const bool screen = probe.screen_recording && probe.screen_recording();
  OsPermissionsReport r;
  r.accessibility = ax ? "granted" : "not_granted";
  r.screen_recording = screen ? "granted" : "not_granted";
  // false indexes as 0 and true as 1: accessibility granted without screen capture gives
  // kGuidance[1][0], the advice about the screen.
  const Guidance& g = kGuidance[ax][screen];
  // A std::string must not be built from a null pointer, so a cell without a link leaves the
  // optional empty.
  if (g.url != nullptr) r.guidance_url = g.url;
  r.guidance_hint = g.hint;
  return r;
}

}  // namespace orv::desktop
