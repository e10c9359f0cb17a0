// Addresses of the maker's hosted services. They are deployment settings:
// every use in the code goes through these constants, and a build may replace
// any of them with a compile definition of the same name (test builds point
// them at loopback or leave them empty).
#pragma once

#include <string_view>

#ifndef ORV_HOSTED_HUB_URL
#define ORV_HOSTED_HUB_URL "https://hub.orv.dev"
#endif
#ifndef ORV_HOSTED_HUB_ORIGIN
#define ORV_HOSTED_HUB_ORIGIN "https://hub.orv.dev"
#endif
#ifndef ORV_HOSTED_MOBILE_ORIGIN
#define ORV_HOSTED_MOBILE_ORIGIN "https://app.orv.dev"
#endif
#ifndef ORV_HOSTED_RELAY_URL
#define ORV_HOSTED_RELAY_URL "wss://relay.orv.dev/v1/relay"
#endif

namespace orv::config {

// Base URL of the hosted hub: the hub of the built-in "orv-cloud" profile and
// of cloud profiles added without a hub URL. An https URL (or empty).
inline constexpr std::string_view kHostedHubURL = ORV_HOSTED_HUB_URL;
// Browser origin of the hosted hub's web interface (scheme://host[:port]).
inline constexpr std::string_view kHostedHubOrigin = ORV_HOSTED_HUB_ORIGIN;
// Browser origin of the hosted mobile web client.
inline constexpr std::string_view kHostedMobileOrigin = ORV_HOSTED_MOBILE_ORIGIN;
// Default relay endpoint of config.json: a wss URL whose path is /v1/relay.
inline constexpr std::string_view kHostedRelayURL = ORV_HOSTED_RELAY_URL;

}  // namespace orv::config
