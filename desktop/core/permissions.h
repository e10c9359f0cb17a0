// The permission report: whether this computer lets the shell do what
// computer use needs (read the accessibility tree, capture the screen), and
// what the user should do about what is missing. The questions themselves
// come from the window layer (they need the platform's display and buses);
// without them both answers are "not_granted": the report never claims a
// permission it could not check.
//
// Threads: any thread; takes no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::desktop {

// The platform the shell runs on, as the web interface names it.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatformName = "macos";
#else
inline constexpr std::string_view kPlatformName = "linux";
#endif

struct OsPermissionsReport {
  std::string accessibility;     // "granted" or "not_granted"
  std::string screen_recording;  // "granted" or "not_granted"
  std::optional<std::string> guidance_url;
  std::string guidance_hint;
  std::string ToJson() const;
};

// The two questions, asked without prompting the user. On macOS: is the
// process trusted for Accessibility, may it capture the screen. On Linux:
// does the accessibility (AT-SPI) bus answer, is there an X display to
// capture.
struct PermissionProbe {
  std::function<bool()> accessibility;
  std::function<bool()> screen_recording;
};

// Asks both questions afresh (a missing question answers no) and builds the
// report with the guidance for the platform.
OsPermissionsReport check_os_permissions(const PermissionProbe& probe);

}  // namespace orv::desktop
