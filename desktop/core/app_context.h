// The shell's build-time application context: product identity, the main
// window's geometry, the content-security policy of the embedded page, and
// the table of embedded web-interface files with their media types. Nothing
// here is read from a file at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orv::desktop {

inline constexpr std::string_view kProductName = "Orv Farwatch";
inline constexpr std::string_view kProductVersion = "0.1.0";
inline constexpr std::string_view kPackageName = "orv-desktop";
inline constexpr std::string_view kBundleIdentifier = "dev.orv.farwatch";

inline constexpr int kMainWindowWidth = 1580;
inline constexpr int kMainWindowHeight = 960;
inline constexpr int kMainWindowMinWidth = 1080;
inline constexpr int kMainWindowMinHeight = 700;

// The custom scheme the page is served on, and the page's address.
inline constexpr std::string_view kAppScheme = "orv-app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppStartUrl = "orv-app://localhost/index.html";

// The policy sent with every HTML answer. It carries no nonce and no
// hashes: the page has no inline script, the shell's own scripts are
// injected as user scripts (which the policy does not govern), and a nonce
// in style-src would switch off 'unsafe-inline' for the page's run-time
// styles.
std::string_view content_security_policy();

// One embedded file: its path with a leading slash and its bytes.
struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The files built into this program (the web interface's output folder, or
// a small placeholder page when it was not built).
std::span<const EmbeddedAsset> embedded_assets();

// The file for a request path: "" and "/" mean "/index.html"; everything
// else must match a path of the table exactly. nullptr when absent.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The media type for a path by its extension; JavaScript as
// "text/javascript", unknown kinds as "application/octet-stream".
std::string_view media_type_for(std::string_view path);

}  // namespace orv::desktop
