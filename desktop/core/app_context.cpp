/*
 * Answers three questions for serving the embedded page: which policy to send, which embedded file
 * a request path means, and which media type that file has. The answers come from constant tables
 * and the caller's asset table, with no state kept between calls. Lookups are linear and compare
 * exact, case-sensitive text.
 */
#include "desktop/core/app_context.h"

#include <array>
#include <utility>

namespace orv::desktop {

namespace {

// The maker's content host (images) and hosted control-plane service.
#define ORV_CONTENT_HOST "cdn.orv.dev"
#define ORV_SERVICE_HOST "cloud.orv.dev"

// Adjacent literals join into a single line; each directive but the last needs its closing "; " or
// it would run into the next.
constexpr std::string_view kPolicy =
    "default-src 'self' orv-app: asset:; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https://" ORV_CONTENT_HOST "; "
    "font-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* https://" ORV_SERVICE_HOST " wss://" ORV_SERVICE_HOST "; "
    "frame-src http://127.0.0.1:* https://" ORV_SERVICE_HOST "; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'self'";

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kMediaTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
}};

}  // namespace

std::string_view content_security_policy() { return kPolicy; }

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // Only these two spellings are mapped; a query string or a missing leading slash finds nothing.
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedAsset& a : table) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view media_type_for(std::string_view path) {
  // Cuts to the last path segment first, so a dot in a folder name is not taken for an extension:
  // "/a.d/file" has none.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The last dot counts: "app.js.map" gives ".map".
  const std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kMediaTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace orv::desktop
