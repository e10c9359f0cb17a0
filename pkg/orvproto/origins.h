// Browser origins under which the desktop shell's web view loads the
// embedded web interface: its custom-scheme origin and the http and https
// origins of its local host name. The shell's own RPC client sends the http
// one. Shared by the node's origin check and the desktop shell.
#pragma once

#include <string_view>

namespace orv::orvproto {

inline constexpr std::string_view kDesktopAppOrigin = "orv-app://localhost";
inline constexpr std::string_view kDesktopHTTPOrigin = "http://orv.localhost";
inline constexpr std::string_view kDesktopHTTPSOrigin = "https://orv.localhost";

}  // namespace orv::orvproto
