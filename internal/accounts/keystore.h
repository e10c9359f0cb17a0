// Where the vault master key may live outside the node home: the login
// keychain, reached through the macOS `security` tool.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::accounts {

// A place that may hold the 32-byte vault master key. Failures of the store
// are never reported: they read as "no key" or "not stored".
class VaultKeyStore {
 public:
  virtual ~VaultKeyStore() = default;
  // The stored key, or nullopt when there is none usable.
  virtual std::optional<std::string> Load() = 0;
  // Stores a new key; false when the store refused it (an existing item is
  // never overwritten).
  virtual bool Save(std::string_view key) = 0;
};

// The login keychain through the `security` tool: generic password of account
// "orv" and service "orv-vault-key", holding the key in standard Base64. The
// key is written on the tool's standard input, never among its arguments.
class SecurityToolKeyStore : public VaultKeyStore {
 public:
  static constexpr std::string_view kDefaultTool = "/usr/bin/security";
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // tool: absolute path of the program (tests pass a fake one).
  explicit SecurityToolKeyStore(std::string tool = std::string(kDefaultTool),
                                std::chrono::milliseconds timeout = kDefaultTimeout);

  std::optional<std::string> Load() override;
  bool Save(std::string_view key) override;

 private:
  std::string tool_;
  std::chrono::milliseconds timeout_;
};

// The store used when none is given.
std::shared_ptr<VaultKeyStore> DefaultKeyStore();

}  // namespace orv::accounts
