// The shell's two calls to a control-plane server ("hub") on behalf of its
// page: the probe of the server's information document and one relayed API
// call. Both check the URL first, resolve the name once (every answer
// checked), and talk only to the checked addresses over a client that follows
// no redirects, uses no proxy, caps time and size, and streams the body into
// one bounded buffer. Every failure after the URL is read is a result record
// with ok false and a snake_case error_code, never an error of the command.
//
// Threads: both calls block for up to about 12 seconds; run them on the
// shell's worker pool, never on the GTK main thread. Calls share nothing and
// may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/server_url.h"
#include "internal/base/error.h"

namespace orv::desktop {

// What a test may change: the name lookup and the CA file for https.
struct ServerCallOptions {
  ResolveOptions resolve;
  std::string ca_file;  // empty: the system's trust store
};

struct ServerInfoProbeResult {
  bool ok = false;
  std::string url;
  std::optional<uint16_t> status;
  std::optional<std::string> mode;
  std::optional<std::string> version;
  std::optional<bool> direct_only;
  std::optional<std::string> selfhost_tier;
  std::optional<bool> gateway_pool_enabled;
  std::optional<uint64_t> latency_ms;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  // Keys in field order; empty optionals left out.
  std::string ToJson() const;
};

// GET <base_url>/api/v1/server/info within 5 s (after a lookup of at most 4 s),
// body capped at 64 KiB.
ServerInfoProbeResult probe_server_info(std::string_view url, const ServerCallOptions& opts = {});

struct HubProxyRequest {
  std::string base_url;
  std::string path;
  std::string method = "GET";
  std::optional<std::string> body;
  std::optional<std::string> bearer_token;
  std::optional<std::string> csrf_token;
};

// Reads the request as the page sends it: an object (unknown keys ignored, a
// listed key twice refused, null as absent except for method) or an array of
// two to six values in field order. Errors are texts for the command's
// refusal.
base::Result<HubProxyRequest> read_hub_proxy_request(std::string_view json);

struct HubProxyResponse {
  bool ok = false;
  std::string url;
  std::optional<uint16_t> status;
  std::optional<std::string> body;
  std::optional<uint64_t> latency_ms;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  std::string ToJson() const;
};

// One call of GET, POST, PATCH or DELETE to <base_url><path> within 8 s
// (after a lookup of at most 4 s); request body capped at 256 KiB, answer at
// 512 KiB; no redirect is followed.
HubProxyResponse proxy_hub_request(const HubProxyRequest& req, const ServerCallOptions& opts = {});

// Ends every exchange in flight, and every later one, at its next progress
// check (a fraction of a second): for the shell's shutdown, so that quitting
// never waits for a slow server.
void cancel_server_calls();

// Bytes as UTF-8 text, each maximal invalid sequence replaced by one U+FFFD.
std::string DecodeUtf8Lossy(std::string_view bytes);

}  // namespace orv::desktop
