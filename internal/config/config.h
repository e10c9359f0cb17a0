// The node home: where it is, how it is created, the node's Ed25519 identity
// (identity.key) and the node configuration (config.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::config {

inline const base::Sentinel kEmptyHome{"config: empty home"};
inline const base::Sentinel kIdentityKeySize{"config: identity key must be 64 bytes"};
inline const base::Sentinel kIdentityKeyMismatch{
    "config: identity key is damaged: its public half does not match its seed"};
inline const base::Sentinel kIdentityKeyMissing{
    "config: identity.key is missing but config.json exists"};
inline const base::Sentinel kNegativeBudget{"config: negative budget"};
inline const base::Sentinel kNoUserHome{"config: cannot determine the user's home folder"};

inline constexpr std::string_view kIdentityFile = "identity.key";
inline constexpr std::string_view kConfigFile = "config.json";
// Lock file guarding the creation of the identity and every write of config.json.
inline constexpr std::string_view kConfigLockFile = ".config.lock";

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kPrivateKeySize = 64;  // seed, then public key

// The record of config.json (keys in field order).
struct File {
  std::string NodeID;                   // "node_id": hex of the public key
  std::string Transport;                // "transport": auto, relay_only or direct_only
  std::string RelayURL;                 // "relay_url"
  std::vector<std::string> Workspaces;  // "workspaces": null when empty
  std::string ListenAddr;               // "listen_addr", left out when empty
  int64_t DailyBudgetCents = 0;         // "daily_budget_cents", never negative
  int64_t RunBudgetCents = 0;           // "run_budget_cents", never negative
  std::string RouteStrategy;            // "route_strategy"
  std::string PinnedAccount;            // "pinned_account", left out when empty
  bool AllowMainWrite = false;          // "allow_main_write"

  bool operator==(const File&) const = default;
};

// One per process: the home, its configuration and the node's key pair.
struct Layout {
  std::string Dir;
  File Config;
  std::string Public;   // 32 bytes
  std::string Private;  // 64 bytes: seed, then public key
};

// The node home: $ORV_HOME trimmed and made absolute when set, else ".orv" in
// the user's home folder. Creates nothing.
[[nodiscard]] base::Result<std::string> Dir();

// Creates the home (mode 0700, parents too; an existing folder is narrowed to
// 0700) and whatever of identity.key and config.json is missing; existing
// files are read, never rewritten. A home whose config.json exists without
// identity.key is refused (kIdentityKeyMissing) rather than given a new
// identity under the old node id.
[[nodiscard]] base::Result<Layout> Init(const std::filesystem::path& home,
                          const std::vector<std::string>& workspaces);

// Reads an existing home; creates nothing.
[[nodiscard]] base::Result<Layout> Load(const std::filesystem::path& home);

// Reads and checks config.json alone.
[[nodiscard]] base::Result<File> LoadFile(const std::filesystem::path& home);

// Validates file (transport, budgets) and replaces config.json, under the
// config lock.
[[nodiscard]] base::Result<> Save(const std::filesystem::path& home, const File& file);

// Read-modify-write of config.json under the config lock: re-reads the file,
// applies change, validates and saves. Returns the saved record.
[[nodiscard]] base::Result<File> Update(const std::filesystem::path& home,
                          const std::function<base::Result<>(File&)>& change);

// Replaces path atomically with a private file (mode 0600, synced to disk).
[[nodiscard]] base::Result<> Write0600(const std::filesystem::path& path, std::string_view data);

// The exact bytes of config.json for file: indented by two blanks, one final
// line feed.
[[nodiscard]] base::Result<std::string> MarshalFile(const File& file);
// Reads config.json bytes: present keys taken, unknown keys ignored, missing
// ones left empty; wrong types and malformed JSON fail.
[[nodiscard]] base::Result<File> ParseFile(std::string_view data);

void WriteJson(base::JsonWriter& w, const File& f);

}  // namespace orv::config
