// Start at login. On Linux the login item is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/orv-desktop.desktop (~/.config when the
// variable is unset), that starts the shell's own executable without
// arguments; the desktop session reads it at each login.
//
// Threads: any thread; the entry is replaced atomically, so a reader never
// sees half of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::desktop {

// The file name of the entry.
inline constexpr std::string_view kAutostartEntryName = "orv-desktop.desktop";

class XdgAutostart {
 public:
  // config_home: the XDG configuration folder; exe: the absolute path of
  // the program the entry starts.
  XdgAutostart(std::filesystem::path config_home, std::string exe);
  // From the environment ($XDG_CONFIG_HOME, else $HOME/.config) and the
  // running program (/proc/self/exe).
  static XdgAutostart ForThisProgram();

  std::filesystem::path entry_path() const { return config_home_ / "autostart" / std::string(kAutostartEntryName); }
  // Writes the entry (the folder is made when missing). Fails with a plain
  // text for the user.
  base::Result<> enable() const;
  // Removes the entry; an entry that is not there is not an error.
  base::Result<> disable() const;
  // Whether the session will start the program: the entry exists, is a
  // desktop entry, and is not hidden or switched off
  // (X-GNOME-Autostart-enabled=false). A file that cannot be read fails.
  base::Result<bool> is_enabled() const;

 private:
  std::filesystem::path config_home_;
  std::string exe_;
};

// The Exec= value that runs path with no arguments: quoted by the Desktop
// Entry rules (", `, $ and \ escaped inside the quotes, % doubled), then
// escaped once more as a string value (\ doubled). Fails for a path the
// format cannot carry (a control character, or not absolute).
base::Result<std::string> desktop_entry_exec(std::string_view path);

}  // namespace orv::desktop
