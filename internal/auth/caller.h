// The caller of one request (who sent it, what it may do, whether it came
// through the local interface) and the per-device set of live connections
// that revoking a device closes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/orvproto/validate.h"

namespace orv::auth {

// Device id of every local caller.
inline constexpr std::string_view kLocalDeviceID = "local";

// The authenticated caller of one request, passed by value.
struct Caller {
  std::string DeviceID;  // "local" for the local interface, else the paired device's id
  std::vector<orvproto::Permission> Permissions;
  bool Local = false;  // true only for requests of the local interface with the local token
  // Set by the interface server per WebSocket connection (empty otherwise):
  // what tells two local views of one terminal apart.
  std::string ConnectionID = {};

  // The permission check of orvproto::Allows over this caller's permissions.
  [[nodiscard]] base::Result<> Allows(std::string_view wanted) const;
};

// Every permission, in the fixed order.
std::vector<orvproto::Permission> AllPermissions();

// The caller of every request of the local interface: device "local", all
// seven permissions, Local set.
Caller LocalCaller();

}  // namespace orv::auth
