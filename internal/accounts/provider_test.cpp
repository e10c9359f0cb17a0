#include "internal/accounts/provider.h"

#include <gtest/gtest.h>

namespace orv::accounts {
namespace {

TEST(Provider, NormalizeAndKnown) {
  struct Case {
    const char* in;
    const char* canonical;
    bool known;
  } cases[] = {
      {" CLAUDE ", "claude_code", true},
      {"claude-code", "claude_code", true},
      {"XAI", "grok", true},
      {"\u00a0SuperGrok\u2003", "grok", true},
      {"OpenRouter", "custom_gateway", true},
      {"Antigravity", "google_agy", true},
      {"cursor_cli", "cursor", true},
      {"acp", "acp", true},
      {"anthropic", "anthropic", false},
      {"openai", "openai", false},
      {"  Mystery ", "mystery", false},
      {"", "", false},
      // The Kelvin sign lower-cases to k: "supergro\u212a" is "supergrok".
      {"supergro\u212a", "grok", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeProvider(c.in), c.canonical) << c.in;
    EXPECT_EQ(Known(c.in), c.known) << c.in;
  }
}

TEST(Provider, VariableNames) {
  EXPECT_EQ(EnvName("claude"), "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(SecretEnvName("claude"), "ANTHROPIC_API_KEY");
  EXPECT_EQ(EnvName("codex"), "CODEX_HOME");
  EXPECT_EQ(SecretEnvName("copilot"), "GITHUB_TOKEN");
  EXPECT_EQ(EnvName("acp"), "ACP_CONFIG_DIR");
  EXPECT_EQ(SecretEnvName("acp"), "ORV_SLOT_TOKEN");
  EXPECT_EQ(EnvName("whatever"), "ACP_CONFIG_DIR");
  EXPECT_EQ(SecretEnvName("whatever"), "ORV_SLOT_TOKEN");
}

TEST(Provider, CleanBaseEnvDropsNodeSecrets) {
  base::Environment in = {"PATH=/bin",         "ORV_VAULT_KEY=k",    "NOEQUALS",
                          "LOCAL_TOKEN=t",     "OPENAI_API_KEY=o",   "ORV_HUB_SESSION=h",
                          "ORV_RELAY_TICKET=r", "HOME=/home/u"};
  base::Environment want = {"PATH=/bin", "OPENAI_API_KEY=o", "HOME=/home/u"};
  EXPECT_EQ(CleanBaseEnv(in), want);
}

TEST(Provider, SlotEnvironmentIsExact) {
  base::Environment in = {
      "PATH=/usr/bin",
      "CLAUDE_CONFIG_DIR=/elsewhere",
      "OPENAI_ANYTHING=x",
      "GEMINI_FOO=y",
      "GH_TOKEN=g",
      "ORV_VAULT_KEY=k",
      "LOCAL_TOKEN=t",
      "ORV_HUB_SESSION=s",
      "ORV_RELAY_TICKET=r",
      "ANTHROPIC_API_KEY=old",
      "BROKEN",
      "HOME=/home/u",
      "openai_api_key=lower-case-is-another-name",
      "AWS_REGION=eu",
  };
  base::Environment want = {
      "PATH=/usr/bin", "HOME=/home/u", "openai_api_key=lower-case-is-another-name",
      "AWS_REGION=eu", "CLAUDE_CONFIG_DIR=/home/slots/a1", "ANTHROPIC_API_KEY=tok=en",
  };
  EXPECT_EQ(SlotEnvironment(in, "claude_code", "CLAUDE_CONFIG_DIR", "/home/slots/a1", "tok=en"),
            want);
  // A provider outside the table uses the ACP variables; no folder, no entry.
  base::Environment acp = SlotEnvironment({"ACP_CONFIG_DIR=x", "ORV_SLOT_TOKEN=y", "A=b"},
                                          "nope", "", "", "s");
  EXPECT_EQ(acp, (base::Environment{"A=b", "ORV_SLOT_TOKEN=s"}));
}

TEST(Provider, SlotEnvironmentUsesTheNamesCurrentToolsRead) {
  const base::Environment in = {
      "PATH=/usr/bin",
      "CODEX_API_KEY=users-own",
      "GEMINI_CLI_HOME=/home/u",
      "COPILOT_HOME=/home/u/.copilot",
      "GEMINI_CLI_TRUST_WORKSPACE=true",
      "GEMINI_MODEL=pro",
  };
  struct Case {
    std::string provider, env_name;
    base::Environment added;  // after the kept base entries
  };
  const Case cases[] = {
      {"codex", "CODEX_HOME", {"CODEX_HOME=/s/x", "OPENAI_API_KEY=sec", "CODEX_API_KEY=sec"}},
      {"gemini", "GEMINI_CONFIG_DIR",
       {"GEMINI_CONFIG_DIR=/s/x", "GEMINI_CLI_HOME=/s/x", "GEMINI_API_KEY=sec"}},
      {"copilot", "COPILOT_CONFIG_DIR",
       {"COPILOT_CONFIG_DIR=/s/x", "COPILOT_HOME=/s/x", "GITHUB_TOKEN=sec"}},
      {"claude", "CLAUDE_CONFIG_DIR", {"CLAUDE_CONFIG_DIR=/s/x", "ANTHROPIC_API_KEY=sec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // The user's own values of the further names never reach a slot's run;
    // the workspace-trust setting does.
    base::Environment want = {"PATH=/usr/bin", "GEMINI_CLI_TRUST_WORKSPACE=true"};
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(SlotEnvironment(in, c.provider, c.env_name, "/s/x", "sec"), want);
  }
  // Without a folder only the secrets are added.
  EXPECT_EQ(SlotEnvironment({"A=b"}, "codex", "CODEX_HOME", "", "sec"),
            (base::Environment{"A=b", "OPENAI_API_KEY=sec", "CODEX_API_KEY=sec"}));
}

}  // namespace
}  // namespace orv::accounts
