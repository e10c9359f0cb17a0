// Control-plane server profiles kept in servers.json of the node home: the
// hosted hub, self-hosted hubs, or no hub (local network and direct only),
// one of them active. The command line and a running daemon may both change
// the file: every change is a load-modify-save cycle under a process lock and
// an advisory file lock, re-reading the file inside the lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::config {

inline const base::Sentinel kInvalidServerMode{"config: invalid server mode"};
inline const base::Sentinel kInvalidServerProfileID{"config: invalid server profile id"};
inline const base::Sentinel kInvalidHubURL{"config: invalid hub url"};
inline const base::Sentinel kServerProfileNotFound{"config: server profile not found"};
inline const base::Sentinel kServerProfileExists{"config: server profile already exists"};
inline const base::Sentinel kServerProfileLimit{"config: server profile limit exceeded"};
inline const base::Sentinel kBuiltInServerProfile{
    "config: built-in server profile cannot be removed"};

inline constexpr std::string_view kModeCloud = "orv_cloud";
inline constexpr std::string_view kModeSelfHosted = "self_hosted";
inline constexpr std::string_view kModeLocalDirect = "local_direct";

inline constexpr std::string_view kCloudProfileID = "orv-cloud";
inline constexpr std::string_view kLocalDirectProfileID = "local-direct";

// Most profiles in a store, the two built-ins included.
inline constexpr int kMaxServerProfiles = 64;

struct ServerProfile {
  std::string ID;
  std::string Name;
  std::string Mode;
  std::string HubURL;        // "hub_url", left out when empty
  bool DirectOnly = false;   // "direct_only", left out when false
  bool BuiltIn = false;      // "built_in", left out when false; set by the store only
  std::string CreatedAt;     // "created_at", RFC 3339 UTC, left out when empty

  bool operator==(const ServerProfile&) const = default;
};

struct ServerStore {
  std::string ActiveID;
  std::vector<ServerProfile> Profiles;  // built-ins first

  bool operator==(const ServerStore&) const = default;
};

// The two built-in profiles, in their order ("orv-cloud" uses the hosted hub).
std::vector<ServerProfile> BuiltInServerProfiles();
// The store used while servers.json does not exist: the built-ins, orv-cloud active.
ServerStore DefaultServerStore();

// The canonical mode for a spelling (trimmed, ASCII case-folded):
// cloud|orv-cloud|orv_cloud, selfhost|self-hosted|self_hosted,
// local|local-direct|local_direct.
[[nodiscard]] base::Result<std::string> NormalizeServerMode(std::string_view mode);
[[nodiscard]] base::Result<> ValidateServerID(std::string_view id);
// The normalised hub URL. Server-URL refusals are re-wrapped as text under
// kInvalidHubURL (the server-URL identity is not kept).
[[nodiscard]] base::Result<std::string> ValidateHubURL(std::string_view url);
// An http(s) endpoint URL for a listen address ("192.168.1.5:7777") or a
// relay URL ("wss://…"), or empty text when it has no usable endpoint.
std::string HTTPEndpoint(std::string_view address);
// The normalised profile (name defaulted, mode canonical, hub URL checked).
[[nodiscard]] base::Result<ServerProfile> ValidateServerProfile(ServerProfile profile);

[[nodiscard]] base::Result<ServerStore> LoadServerStore(const std::filesystem::path& home);
[[nodiscard]] base::Result<ServerProfile> ActiveServerProfile(const std::filesystem::path& home);
// Adds a custom profile; returns the store as read back after saving.
[[nodiscard]] base::Result<ServerStore> AddServerProfile(const std::filesystem::path& home,
                                           ServerProfile profile);
[[nodiscard]] base::Result<ServerStore> SelectServerProfile(const std::filesystem::path& home,
                                              std::string_view id);
[[nodiscard]] base::Result<ServerStore> RemoveServerProfile(const std::filesystem::path& home,
                                              std::string_view id);

// JSON of the records (keys in field order, empty optional fields left out).
void WriteJson(base::JsonWriter& w, const ServerProfile& p);
void WriteJson(base::JsonWriter& w, const ServerStore& s);
// Reads a profile object (request parameters or a file entry); unknown keys
// are ignored, null counts as absent, wrong types fail.
[[nodiscard]] base::Result<ServerProfile> ServerProfileFromJson(const boost::json::object& o);

}  // namespace orv::config
