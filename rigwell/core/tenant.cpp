/*
 * Compares tenant scopes by their ids; an empty organisation or workspace makes SameTenant false,
 * even against itself.
 */
#include "rigwell/core/tenant.h"

namespace rigwell::core {

bool TenantScope::SameTenant(const TenantScope& other) const {
  return !OrgID.empty() && !WorkspaceID.empty() && OrgID == other.OrgID &&
         WorkspaceID == other.WorkspaceID;
}

bool TenantScope::MatchesUser(const TenantScope& other) const {
  return UserID == other.UserID;
}

}  // namespace rigwell::core
