// The node's side of the hub (control-plane server): the hub id and hub
// session token readers, and the telemetry loop of serve that reports the
// account slots to the hub once a minute.
//
// Send rule: nothing goes to a hub that is not on a loopback address unless a
// hub session token is configured; the token is read anew for every report,
// so one added later is picked up. Private to the cli package.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/telemetry.h"
#include "internal/base/error.h"
#include "internal/cli/hub_config.h"

namespace orv::cli {

// One prepared telemetry report.
struct HubRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// POST <hub without trailing "/">/api/v1/nodes/<node id>/accounts/telemetry
// with {"slots":[…]} ([] when none), Content-Type application/json and, when
// the trimmed token is not empty, Authorization: Bearer <token>.
[[nodiscard]] base::Result<HubRequest> BuildHubTelemetryRequest(std::string_view hub_url, std::string_view node_id,
                                                  std::string_view token,
                                                  const std::vector<accounts::AccountSlotTelemetry>& slots);

// Whether the URL's host is a loopback address (127.0.0.0/8, ::1) or
// "localhost".
bool IsLoopbackHub(std::string_view hub_url);

// Sends one request within limit; the answer is not read. abort is polled
// while it runs and ends it promptly when it turns true.
using HubSender = std::function<void(const HubRequest& req, std::chrono::milliseconds limit,
                                     const std::function<bool()>& abort)>;

struct HubTelemetryOptions {
  std::string hub_url;  // trailing "/" removed or not
  std::string node_id;  // lowercase hex of the node key
  std::string home;     // node home, for hub.session
  std::function<std::vector<accounts::AccountSlotTelemetry>()> slots;
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds limit{8000};
  HubSender send;  // empty: HTTP(S) through libcurl
};

// Starts the loop on its own thread: one report at once, then one per
// interval; reports never overlap and every failure is dropped silently.
// The returned stop function aborts a report in flight, ends the loop and
// waits for its thread; calling it again does nothing.
std::function<void()> StartHubTelemetryLoop(HubTelemetryOptions opts);

}  // namespace orv::cli
