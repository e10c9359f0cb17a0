// Tenant scopes and run identities shared by the agent library's packages.
#pragma once

#include <cstdint>
#include <string>

namespace rigwell::core {

using DeploymentMode = std::string;
using RunID = std::string;

// Who a piece of work belongs to. The deployment mode takes part in no key and
// no comparison.
struct TenantScope {
  std::string OrgID;
  std::string WorkspaceID;
  std::string UserID;
  core::DeploymentMode DeploymentMode;

  // Both organisation and workspace are set and equal to other's.
  bool SameTenant(const TenantScope& other) const;
  // Both user ids are empty, or they are equal.
  bool MatchesUser(const TenantScope& other) const;
};

// Token and cost totals of one run.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CachedPromptTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t ToolCalls = 0;
  int64_t Steps = 0;
  int64_t CostFen = 0;
  int64_t CostMicroFen = 0;
};

}  // namespace rigwell::core
