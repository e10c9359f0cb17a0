/*
 * Answers permission checks by handing the caller's list to orvproto::Allows, and builds the local
 * caller from the full permission list, whose names are copied into owned strings.
 */
#include "internal/auth/caller.h"

namespace orv::auth {

base::Result<> Caller::Allows(std::string_view wanted) const {
  return orvproto::Allows(Permissions, wanted);
}

std::vector<orvproto::Permission> AllPermissions() {
  return {std::string(orvproto::PermWorkspaceRead), std::string(orvproto::PermWorkspaceWrite),
          std::string(orvproto::PermPTY),           std::string(orvproto::PermGitDiff),
          std::string(orvproto::PermTunnel),        std::string(orvproto::PermBotShare),
          std::string(orvproto::PermBoardWrite)};
}

Caller LocalCaller() { return Caller{std::string(kLocalDeviceID), AllPermissions(), true}; }

}  // namespace orv::auth
