// The account, server-profile and routing methods: slot telemetry with its
// summary and the plan presets, slot calibration, the control-plane server
// profiles of servers.json, and the task route recommendation.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "pkg/orvproto/encode.h"
#include "pkg/orvproto/methods.h"

namespace orv::accounts {
class Service;
}

namespace orv::runtime {

inline const base::Sentinel kPeerTelemetrySlots{
    "runtime: peer_telemetry exceeds maximum of 512 slots"};
inline const base::Sentinel kPeerTelemetryQuotas{
    "runtime: peer_telemetry slot exceeds maximum of 16 quotas"};

inline constexpr std::size_t kMaxPeerTelemetrySlots = 512;
inline constexpr std::size_t kMaxPeerTelemetryQuotas = 16;

struct AccountDeps {
  accounts::Service* accts = nullptr;
  std::string node_id;    // the configured node id
  std::string node_home;  // servers.json lives here
  std::string host_label;  // the node label from the host name
};

// A row's handler: runs its one method (named method) with the request's raw
// params. The caller has applied the local-only rule and the permission.
using AccountHandler = base::Result<orvproto::Value> (*)(const AccountDeps& deps,
                                                         std::string_view method,
                                                         std::string_view params);
using AccountMethod = orvproto::MethodRowOf<AccountHandler>;

// account.telemetry.list, account.presets.list, account.slot.calibrate,
// server.profile.list|add|select|remove (add, select and remove local only)
// and task.route.recommend with their permissions and handlers: this file's
// rows of the dispatcher's method table.
std::span<const AccountMethod> AccountMethods();
bool IsAccountMethod(std::string_view method);

// The handler of method's row; kUnknownMethod for a name without a row.
[[nodiscard]] base::Result<orvproto::Value> HandleAccountMethod(const AccountDeps& deps, std::string_view method,
                                                  std::string_view params);

// The node's display label: the host name trimmed of white space, or "" when
// it cannot be read.
std::string HostNodeLabel();

}  // namespace orv::runtime
