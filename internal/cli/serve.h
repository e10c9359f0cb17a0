// Pieces of `orv serve` shared with its tests. Private to the cli package.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/cli/command.h"
#include "rigwell/mesh/mesh.h"

namespace orv::runtime {
class Runtime;
}

namespace orv::cli {

// The relay transport refused under a "direct_only" configuration (the mesh
// identity, so callers test one sentinel whichever layer refused).
inline const base::Sentinel& kRelayRefused = rigwell::mesh::kRelayRefused;
// Wrapped with the quoted configured value.
inline const base::Sentinel& kUnknownTransportMode = rigwell::mesh::kUnknownTransportMode;
inline const base::Sentinel kBadLocalToken{"LOCAL_TOKEN must be standard-base64 of 32 bytes"};
// Another serve holds the node home; wrapped with the home folder.
inline const base::Sentinel kServeRunning{"serve: another orv serve is running on this node home"};
// A transport mode whose transport is not part of this build; wrapped with
// the mode word.
inline const base::Sentinel kTransportUnavailable{"serve: transport not available yet"};

inline constexpr std::string_view kLocalTokenFile = "local.token";
inline constexpr std::string_view kRuntimeFile = "runtime.json";
// Held (flock) by the serving process for its whole life.
inline constexpr std::string_view kServeLockFile = "serve.lock";
// The record of the node's process tracking (marker and cgroup), read by
// the next start to end what this node leaves running.
inline constexpr std::string_view kProcsFile = "procs.json";

// A --mode or --transport value: trimmed, lower-cased, relay_only read as
// relay; empty means no mode given.
base::Result<std::string> normalizeServeMode(std::string_view value);
// LOCAL_TOKEN: trimmed, padded standard Base64 of exactly 32 bytes.
base::Result<std::string> decodeToken(std::string_view text);
// local.token of the node home: reused when it holds 32 bytes, else replaced
// by 32 new random bytes (mode 0600, synced).
base::Result<std::string> localToken(const std::filesystem::path& home);
// "scheme://host[:port]" of a hub URL, or empty when it has no scheme or host.
std::string HubOrigin(std::string_view hub_url);

// Raises the soft open-files limit of this process to its hard limit (on
// macOS, where the hard limit may be unlimited, to the most the kernel takes)
// and returns the soft limit now in force. An idle client costs a descriptor
// until the header deadline, so the inherited soft limit (often 1024) is
// too little for a server.
[[nodiscard]] base::Result<unsigned long> RaiseOpenFileLimit();

// The whole command: returns when ctx is cancelled (no error) or on a
// start-up failure. ready, when set, is called once the daemon serves, with
// its local address.
base::Result<> serveWithContext(const base::Context& ctx, const Args& args, std::ostream& out,
                                std::ostream& err,
                                const std::function<void(std::string_view)>& ready = {});

}  // namespace orv::cli
