// The user-service unit that runs `orv serve` at login: the launchd property
// list (macOS) and the systemd user unit (Linux). This package only writes
// and removes the file; loading it into the service manager is the user's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::service {

inline const base::Sentinel kUnknownKind{"service: unknown kind"};
inline const base::Sentinel kUnsafePath{"service: unsafe path character"};
inline const base::Sentinel kPlistMissingKeys{"service: plist missing keys"};
inline const base::Sentinel kUnitMissingKeys{"service: unit missing keys"};
inline const base::Sentinel kUnrelatedUnit{"service: refuse to remove unrelated unit"};
inline const base::Sentinel kUnwritablePath{"service: path cannot be written into the unit"};
inline const base::Sentinel kUnitNotUtf8{"service: unit is not valid UTF-8 (systemd cannot load it)"};

inline constexpr std::string_view kLaunchd = "launchd";
inline constexpr std::string_view kSystemd = "systemd";
// The launchd label: the property list's Label, its file name and a marker.
inline constexpr std::string_view kLaunchdLabel = "dev.orv.node";
inline constexpr std::string_view kSystemdUnitName = "orv-node.service";
// The systemd unit's description line; also its marker.
inline constexpr std::string_view kUnitDescription = "Orv node";

// kLaunchdLabel + ".plist".
std::string PlistFileName();

std::string Plist(std::string_view executable, std::string_view home);
std::string Systemd(std::string_view executable, std::string_view home);

[[nodiscard]] base::Result<> Validate(std::string_view kind, std::string_view content);
// Checks, builds, validates, then writes the unit into folder (created
// 0755); returns the file's path.
[[nodiscard]] base::Result<std::string> Install(std::string_view kind, const std::string& folder,
                                  std::string_view executable, std::string_view home);
// The program path of a systemd unit's ExecStart line (the last one), its
// quoting and "%%" undone; nullopt without one.
std::optional<std::string> UnitExecutable(std::string_view content);
// Removes path only when it holds this node's unit.
[[nodiscard]] base::Result<> Uninstall(const std::string& path);

base::Result<> validPathArg(std::string_view path);
// What the unit of kind cannot hold (kUnwritablePath): a path that is not
// valid UTF-8; for systemd also an executable path with quotes, backslashes
// or control characters.
base::Result<> unitPathArg(std::string_view kind, std::string_view executable, std::string_view home);
// Double-quoted for systemd: CR, LF, NUL deleted; \ and " escaped; % doubled.
std::string systemdQuote(std::string_view value);
// XML text: & < > " ' TAB LF CR as references; invalid UTF-8 and characters
// XML forbids as U+FFFD.
std::string xmlEscape(std::string_view value);

}  // namespace orv::service
