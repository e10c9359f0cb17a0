// Where serve reads the hub settings that are not in config.json: the hub
// id and the hub session token, each from its environment variable first and
// else from its file in the node home. Both are read anew at every use, so a
// login or logout takes effect at the next relay dial without a restart.
#pragma once

#include <string>
#include <string_view>

namespace orv::cli {

inline constexpr std::string_view kHubIDEnv = "ORV_HUB_ID";
inline constexpr std::string_view kHubSessionEnv = "ORV_HUB_SESSION";
inline constexpr std::string_view kRelayTicketEnv = "ORV_RELAY_TICKET";
inline constexpr std::string_view kHubIDFile = "hub.id";
inline constexpr std::string_view kHubSessionFile = "hub.session";

// ORV_HUB_ID, else hub.id of the node home; trimmed. Empty when neither
// gives a value (an empty home path or an unreadable file gives none).
std::string configuredHubID(std::string_view home);
// ORV_HUB_SESSION, else hub.session of the node home; trimmed; empty when
// none.
std::string hubSessionToken(std::string_view home);
// ORV_RELAY_TICKET, trimmed.
std::string RelayTicket();

}  // namespace orv::cli
