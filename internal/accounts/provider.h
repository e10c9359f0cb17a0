// Provider names of the account service and the environments of agent tools:
// the canonical names and aliases, each provider's configuration-folder and
// credential variables, and the node environment cleaned of secrets.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace orv::accounts {

using base::Result;

inline const base::Sentinel kUnknownProvider{"accounts: unknown provider"};

// Canonical provider name; a name without one comes back trimmed and
// lower-cased.
std::string NormalizeProvider(std::string_view name);
// True for the eleven supported providers (after normalising).
bool Known(std::string_view name);
// The provider's configuration-folder variable (ACP_CONFIG_DIR when unknown).
std::string EnvName(std::string_view provider);
// The provider's credential variable (ORV_SLOT_TOKEN when unknown).
std::string SecretEnvName(std::string_view provider);

// The environment without the node's own secrets and without entries that
// have no "="; order kept.
base::Environment CleanBaseEnv(const base::Environment& env);

// The environment of a run on a slot: base without every provider credential
// and configuration variable (gemini's workspace-trust setting stays), then
// env_name=config_dir (when both are set) and the folder under the further
// name the provider's current tool reads (gemini GEMINI_CLI_HOME, copilot
// COPILOT_HOME), then the provider's credential variable with the secret and
// the secret under the further name (codex CODEX_API_KEY).
base::Environment SlotEnvironment(const base::Environment& base, std::string_view provider,
                                  std::string_view env_name, std::string_view config_dir,
                                  std::string_view secret);

}  // namespace orv::accounts
