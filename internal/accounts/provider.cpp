#include "internal/accounts/provider.h"

#include <algorithm>
#include <array>

#include "internal/accounts/textutil.h"

namespace orv::accounts {

namespace {

struct ProviderRow {
  std::string_view canonical;
  std::array<std::string_view, 5> spellings;  // empty entries unused
  std::string_view env;
  std::string_view secret;
};

constexpr ProviderRow kProviders[] = {
    {"claude_code", {"claude", "claude-code", "claude_code"}, "CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY"},
    {"codex", {"codex"}, "CODEX_HOME", "OPENAI_API_KEY"},
    {"cursor", {"cursor", "cursor-cli", "cursor_cli"}, "CURSOR_CONFIG_DIR", "CURSOR_API_KEY"},
    {"gemini_cli", {"gemini", "gemini-cli", "gemini_cli"}, "GEMINI_CONFIG_DIR", "GEMINI_API_KEY"},
    {"google_agy", {"agy", "google-agy", "google_agy", "antigravity"}, "AGY_CONFIG_DIR", "AGY_API_KEY"},
    {"grok", {"grok", "xai", "supergrok"}, "GROK_CONFIG_DIR", "XAI_API_KEY"},
    {"custom_gateway", {"gateway", "litellm", "openrouter", "custom-gateway", "custom_gateway"},
     "CUSTOM_GATEWAY_CONFIG_DIR", "CUSTOM_GATEWAY_API_KEY"},
    {"copilot", {"copilot"}, "COPILOT_CONFIG_DIR", "GITHUB_TOKEN"},
    {"opencode", {"opencode"}, "OPENCODE_CONFIG_DIR", "OPENCODE_API_KEY"},
    {"aider", {"aider"}, "AIDER_CONFIG_DIR", "AIDER_API_KEY"},
    {"acp", {"acp"}, "ACP_CONFIG_DIR", "ORV_SLOT_TOKEN"},
};

// Variables never handed to an agent tool running on a slot, besides the
// node's own secrets (base::NodeSecretVars): the provider variables.
constexpr std::string_view kSlotStrip[] = {
    "CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CONFIG_DIR", "CURSOR_CONFIG_DIR", "AGY_CONFIG_DIR",
    "GROK_CONFIG_DIR", "CUSTOM_GATEWAY_CONFIG_DIR", "OPENCODE_CONFIG_DIR", "AIDER_CONFIG_DIR",
    "COPILOT_CONFIG_DIR", "ACP_CONFIG_DIR", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY", "OPENAI_ORG_ID", "OPENAI_PROJECT",
    "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_AGY_API_KEY", "GOOGLE_AGY_TOKEN",
    "GOOGLE_GEMINI_API_KEY", "CURSOR_API_KEY", "GROK_API_KEY", "XAI_API_KEY",
    "OPENROUTER_API_KEY", "LITELLM_API_KEY", "CUSTOM_GATEWAY_API_KEY", "ORV_GATEWAY_TOKEN",
    "OPENCODE_API_KEY", "AIDER_API_KEY", "GITHUB_TOKEN", "GH_TOKEN", "COPILOT_GITHUB_TOKEN",
    "ORV_SLOT_TOKEN",
    // The names current tool releases read besides those of the table: they
    // are the slot's to set (see kAlsoNamed).
    "CODEX_API_KEY", "GEMINI_CLI_HOME", "COPILOT_HOME",
};

// Settings kept although their names begin with a stripped prefix: they
// carry no credential and configure how the tool treats the work folder.
constexpr std::string_view kSlotKeep[] = {"GEMINI_CLI_TRUST_WORKSPACE"};

// A slot's folder and secret under the further names that current releases
// of a provider's tool read (codex exec logs in with CODEX_API_KEY only;
// gemini keeps its settings under GEMINI_CLI_HOME, copilot under
// COPILOT_HOME). The table's names are set as well, for older releases.
struct AlsoNamed {
  std::string_view provider;
  std::string_view folder;  // empty: none
  std::string_view secret;  // empty: none
};
constexpr AlsoNamed kAlsoNamed[] = {
    {"codex", "", "CODEX_API_KEY"},
    {"gemini_cli", "GEMINI_CLI_HOME", ""},
    {"copilot", "COPILOT_HOME", ""},
};

constexpr std::string_view kSlotStripPrefixes[] = {"ANTHROPIC_", "OPENAI_", "GEMINI_", "CURSOR_",
                                                   "AGY_",       "GROK_",   "XAI_"};

const ProviderRow* Lookup(std::string_view name) {
  std::string n = detail::TrimLower(name);
  for (const auto& row : kProviders) {
    for (auto s : row.spellings) {
      if (!s.empty() && s == n) return &row;
    }
  }
  return nullptr;
}

std::string_view NameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::string NormalizeProvider(std::string_view name) {
  if (const auto* row = Lookup(name)) return std::string(row->canonical);
  return detail::TrimLower(name);
}

bool Known(std::string_view name) { return Lookup(name) != nullptr; }

std::string EnvName(std::string_view provider) {
  const auto* row = Lookup(provider);
  return std::string(row ? row->env : "ACP_CONFIG_DIR");
}

std::string SecretEnvName(std::string_view provider) {
  const auto* row = Lookup(provider);
  return std::string(row ? row->secret : "ORV_SLOT_TOKEN");
}

base::Environment CleanBaseEnv(const base::Environment& env) {
  base::Environment out;
  out.reserve(env.size());
  for (const auto& e : env) {
    if (e.find('=') == std::string::npos) continue;
    if (base::IsNodeSecretVar(NameOf(e))) continue;
    out.push_back(e);
  }
  return out;
}

base::Environment SlotEnvironment(const base::Environment& base, std::string_view provider,
                                  std::string_view env_name, std::string_view config_dir,
                                  std::string_view secret) {
  const std::string secret_var = SecretEnvName(provider);
  auto stripped = [&](std::string_view name) {
    if (name == secret_var || (!env_name.empty() && name == env_name)) return true;
    if (base::IsNodeSecretVar(name)) return true;
    if (std::find(std::begin(kSlotStrip), std::end(kSlotStrip), name) != std::end(kSlotStrip)) {
      return true;
    }
    if (std::find(std::begin(kSlotKeep), std::end(kSlotKeep), name) != std::end(kSlotKeep)) {
      return false;
    }
    for (auto p : kSlotStripPrefixes) {
      if (name.starts_with(p)) return true;
    }
    return false;
  };
  base::Environment out;
  out.reserve(base.size() + 2);
  for (const auto& e : base) {
    if (e.find('=') == std::string::npos) continue;
    if (stripped(NameOf(e))) continue;
    out.push_back(e);
  }
  const std::string canonical = NormalizeProvider(provider);
  const AlsoNamed* also = nullptr;
  for (const auto& a : kAlsoNamed) {
    if (a.provider == canonical) also = &a;
  }
  if (!env_name.empty() && !config_dir.empty()) {
    out.push_back(std::string(env_name) + "=" + std::string(config_dir));
    if (also != nullptr && !also->folder.empty() && also->folder != env_name) {
      out.push_back(std::string(also->folder) + "=" + std::string(config_dir));
    }
  }
  out.push_back(secret_var + "=" + std::string(secret));
  if (also != nullptr && !also->secret.empty() && also->secret != secret_var) {
    out.push_back(std::string(also->secret) + "=" + std::string(secret));
  }
  return out;
}

}  // namespace orv::accounts
