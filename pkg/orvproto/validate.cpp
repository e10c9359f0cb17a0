#include "pkg/orvproto/validate.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/base/path.h"
#include "internal/base/text.h"

namespace orv::orvproto {
namespace {

constexpr std::array<std::string_view, 7> kPermissions = {
    PermPTY, PermTunnel, PermGitDiff, PermBotShare, PermBoardWrite, PermWorkspaceRead,
    PermWorkspaceWrite};
constexpr std::array<std::string_view, 3> kTransportModes = {TransportAuto, TransportRelayOnly,
                                                             TransportDirectOnly};
constexpr std::array<std::string_view, 5> kLanes = {"inbox", "active", "waiting", "review",
                                                    "done"};
constexpr std::array<std::string_view, 7> kProviders = {
    ProviderClaudeCode, ProviderCodex, ProviderCursor, ProviderGoogleAgy,
    ProviderGeminiCLI,  ProviderGrok,  ProviderCustomGateway};
constexpr std::array<std::string_view, 2> kScopes = {"node_local", "server_gateway"};
constexpr std::array<std::string_view, 6> kQuotaKinds = {
    "weekly", "monthly", "rolling_5h", "usd_credit", "daily_budget", "fast_requests"};
constexpr std::array<std::string_view, 4> kQuotaUnits = {"pct", "tokens", "requests",
                                                         "usd_cents"};
constexpr std::array<std::string_view, 6> kSlotStatuses = {
    "active", "expired", "cooldown", "exhausted", "auth_error", "expiring_soon"};
constexpr std::array<std::string_view, 4> kProbeSources = {"auto_probe", "header_429",
                                                           "gateway_meter", "manual_calibrated"};
constexpr std::array<std::string_view, 5> kBillingCycles = {"free", "payg", "monthly", "yearly",
                                                            "rolling"};
constexpr std::array<int64_t, 5> kBlockedPorts = {22, 3306, 5432, 6379, 27017};

struct Alias {
  std::string_view spelling;
  std::string_view provider;
};
constexpr std::array<Alias, 28> kAliases = {{
    {"claude", ProviderClaudeCode},        {"claude_code", ProviderClaudeCode},
    {"claude-code", ProviderClaudeCode},   {"anthropic", ProviderClaudeCode},
    {"codex", ProviderCodex},              {"openai", ProviderCodex},
    {"openai_codex", ProviderCodex},       {"openai-codex", ProviderCodex},
    {"cursor", ProviderCursor},            {"cursor_cli", ProviderCursor},
    {"cursor-cli", ProviderCursor},        {"google_agy", ProviderGoogleAgy},
    {"google-agy", ProviderGoogleAgy},     {"agy", ProviderGoogleAgy},
    {"antigravity", ProviderGoogleAgy},    {"gemini", ProviderGeminiCLI},
    {"gemini_cli", ProviderGeminiCLI},     {"gemini-cli", ProviderGeminiCLI},
    {"google_gemini", ProviderGeminiCLI},  {"grok", ProviderGrok},
    {"xai", ProviderGrok},                 {"x.ai", ProviderGrok},
    {"custom_gateway", ProviderCustomGateway}, {"custom-gateway", ProviderCustomGateway},
    {"custom", ProviderCustomGateway},     {"gateway", ProviderCustomGateway},
    {"openrouter", ProviderCustomGateway}, {"litellm", ProviderCustomGateway},
}};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// "<what> %q" under the sentinel, or just "%q" when what is empty.
base::Error Refuse(const base::Sentinel& s, std::string_view what, std::string_view value) {
  std::string detail(what);
  if (!detail.empty()) detail += ' ';
  detail += base::Quote(value);
  return base::Error(s).Wrap(detail);
}

template <std::size_t N>
base::Result<> Vocabulary(const std::array<std::string_view, N>& set, std::string_view v,
                          std::string_view what) {
  if (OneOf(set, v)) return {};
  return base::Fail(Refuse(kInvalidAccountTelemetry, what, v));
}

// Resolves every symbolic link of an absolute path; the path must exist.
base::Result<std::string> Resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) {
    int e = errno;
    std::string detail = "resolve ";
    detail += path;
    detail += ": ";
    detail += std::strerror(e);
    return base::Fail(kWorkdirEscapesRoot, detail);
  }
  return std::string(out.get());
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::span<const std::string_view> AllPermissions() { return kPermissions; }
std::span<const std::string_view> TransportModes() { return kTransportModes; }
std::span<const std::string_view> BoardLanes() { return kLanes; }
std::span<const std::string_view> Providers() { return kProviders; }

base::Result<> ValidatePermission(std::string_view permission) {
  if (OneOf(kPermissions, permission)) return {};
  return base::Fail(Refuse(kPermissionDenied, "", permission));
}

base::Result<> Allows(std::span<const Permission> held, std::string_view wanted) {
  if (auto r = ValidatePermission(wanted); !r) return r;
  bool found = false;
  for (const Permission& p : held) {
    if (auto r = ValidatePermission(p); !r) return r;
    if (p == wanted) found = true;
  }
  if (found) return {};
  std::string detail = "missing ";
  detail += wanted;
  return base::Fail(kPermissionDenied, detail);
}

base::Result<> ValidateTransportMode(std::string_view mode) {
  if (OneOf(kTransportModes, mode)) return {};
  return base::Fail(Refuse(kInvalidTransport, "mode", mode));
}

base::Result<> ValidateLane(std::string_view lane) {
  if (OneOf(kLanes, lane)) return {};
  return base::Fail(Refuse(kUnknownBoardLane, "", lane));
}

base::Result<> ValidateForwardPort(int64_t port) {
  bool blocked = port < 1 || port > 65535;
  for (int64_t p : kBlockedPorts) blocked = blocked || p == port;
  if (!blocked) return {};
  return base::Fail(kPortBlocked, std::to_string(port));
}

base::Result<> ValidateDeviceKey(std::string_view key) {
  if (key.size() != 32) {
    return base::Fail(kInvalidDeviceKey, "got " + std::to_string(key.size()) + " bytes");
  }
  for (char c : key) {
    if (c != 0) return {};
  }
  return base::Fail(kInvalidDeviceKey, "zero key");
}

base::Result<> ValidateAccountScope(std::string_view v) {
  return Vocabulary(kScopes, v, "invalid scope");
}
base::Result<> ValidateQuotaKind(std::string_view v) {
  return Vocabulary(kQuotaKinds, v, "invalid quota kind");
}
base::Result<> ValidateQuotaUnit(std::string_view v) {
  return Vocabulary(kQuotaUnits, v, "invalid quota unit");
}
base::Result<> ValidateSlotStatus(std::string_view v) {
  return Vocabulary(kSlotStatuses, v, "invalid status");
}
base::Result<> ValidateProbeSource(std::string_view v) {
  return Vocabulary(kProbeSources, v, "invalid probe_source");
}
base::Result<> ValidateBillingCycle(std::string_view v) {
  return Vocabulary(kBillingCycles, v, "invalid billing_cycle");
}

base::Result<ProviderKind> NormalizeProvider(std::string_view name) {
  std::string key = base::AsciiLower(base::TrimSpace(name));
  if (key.empty()) return base::Fail(kInvalidAccountTelemetry, "empty provider");
  for (const Alias& a : kAliases) {
    if (a.spelling == key) return ProviderKind(a.provider);
  }
  return base::Fail(Refuse(kInvalidAccountTelemetry, "unknown provider", name));
}

base::Result<std::string> ValidateWorkdir(std::string_view root, std::string_view dir) {
  if (root.find('\0') != std::string_view::npos || dir.find('\0') != std::string_view::npos ||
      base::TrimSpace(root).empty() || base::TrimSpace(dir).empty() || root.front() != '/') {
    return base::Fail(kWorkdirEscapesRoot);
  }
  const std::string abs_root = base::CleanPath(root);
  const std::string target = dir.front() == '/' ? base::CleanPath(dir) : base::JoinPath(abs_root, dir);

  auto real_root = Resolve(abs_root);
  if (!real_root) return real_root;
  if (!IsFolder(*real_root)) return base::Fail(kWorkdirEscapesRoot);
  auto real_target = Resolve(target);
  if (!real_target) return real_target;
  if (!IsFolder(*real_target)) return base::Fail(kWorkdirEscapesRoot);

  if (!base::PathInside(*real_root, *real_target)) return base::Fail(kWorkdirEscapesRoot);
  return real_target;
}

}  // namespace orv::orvproto
