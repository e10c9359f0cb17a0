// The closed vocabularies shared by the node, its clients, the relay and the
// hub, with one validator each, and the confinement check of a work folder.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/orvproto/errors.h"

namespace orv::orvproto {

using Permission = std::string;
using AccountScope = std::string;
using ProviderKind = std::string;
using QuotaKind = std::string;
using QuotaUnit = std::string;

// Device permissions.
inline constexpr std::string_view PermPTY = "pty";
inline constexpr std::string_view PermTunnel = "tunnel";
inline constexpr std::string_view PermGitDiff = "git.diff";
inline constexpr std::string_view PermBotShare = "bot.share";
inline constexpr std::string_view PermBoardWrite = "board.write";
inline constexpr std::string_view PermWorkspaceRead = "workspace.read";
inline constexpr std::string_view PermWorkspaceWrite = "workspace.write";

// Transport modes. The node's configured transport is one of auto,
// relay_only and direct_only (TransportModes); the interface server runs in
// one of local_only, direct, relay and auto, the words `orv serve --mode` and
// the desktop also take.
inline constexpr std::string_view TransportAuto = "auto";
inline constexpr std::string_view TransportRelayOnly = "relay_only";
inline constexpr std::string_view TransportDirectOnly = "direct_only";
inline constexpr std::string_view TransportLocalOnly = "local_only";
inline constexpr std::string_view TransportDirect = "direct";
inline constexpr std::string_view TransportRelay = "relay";

// Canonical providers.
inline constexpr std::string_view ProviderClaudeCode = "claude_code";
inline constexpr std::string_view ProviderCodex = "codex";
inline constexpr std::string_view ProviderCursor = "cursor";
inline constexpr std::string_view ProviderGoogleAgy = "google_agy";
inline constexpr std::string_view ProviderGeminiCLI = "gemini_cli";
inline constexpr std::string_view ProviderGrok = "grok";
inline constexpr std::string_view ProviderCustomGateway = "custom_gateway";

// Every permission, transport mode, board lane (in board order) and provider.
std::span<const std::string_view> AllPermissions();
std::span<const std::string_view> TransportModes();
std::span<const std::string_view> BoardLanes();
std::span<const std::string_view> Providers();

// kPermissionDenied wrapped as `%w: %q` for an unknown permission.
[[nodiscard]] base::Result<> ValidatePermission(std::string_view permission);
// Whether holding `held` allows `wanted`. Every held entry must itself be a
// known permission; a missing one fails with `%w: missing <wanted>`.
[[nodiscard]] base::Result<> Allows(std::span<const Permission> held, std::string_view wanted);

// kInvalidTransport wrapped as `%w: mode %q`.
[[nodiscard]] base::Result<> ValidateTransportMode(std::string_view mode);
// kUnknownBoardLane wrapped as `%w: %q`.
[[nodiscard]] base::Result<> ValidateLane(std::string_view lane);
// Ports 1 to 65535 except 22, 3306, 5432, 6379 and 27017; else kPortBlocked
// wrapped as `%w: <port>`.
[[nodiscard]] base::Result<> ValidateForwardPort(int64_t port);
// Exactly 32 bytes, not all zero; else kInvalidDeviceKey wrapped.
[[nodiscard]] base::Result<> ValidateDeviceKey(std::string_view key);

// Account-slot vocabularies; refusals wrap kInvalidAccountTelemetry.
[[nodiscard]] base::Result<> ValidateAccountScope(std::string_view v);
[[nodiscard]] base::Result<> ValidateQuotaKind(std::string_view v);
[[nodiscard]] base::Result<> ValidateQuotaUnit(std::string_view v);
[[nodiscard]] base::Result<> ValidateSlotStatus(std::string_view v);
[[nodiscard]] base::Result<> ValidateProbeSource(std::string_view v);
[[nodiscard]] base::Result<> ValidateBillingCycle(std::string_view v);

// The canonical provider for a spelling (white space trimmed, ASCII case
// folded); refusals wrap kInvalidAccountTelemetry and quote the name as
// given.
[[nodiscard]] base::Result<ProviderKind> NormalizeProvider(std::string_view name);

// Resolves dir (absolute, or relative to root) with every symbolic link
// followed and returns it when it is an existing folder inside root (itself
// resolved). Refusals are kWorkdirEscapesRoot, bare or wrapped with the
// underlying failure. Only reads the file system.
[[nodiscard]] base::Result<std::string> ValidateWorkdir(std::string_view root, std::string_view dir);

}  // namespace orv::orvproto
