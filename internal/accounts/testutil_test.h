// Shared fixtures of the accounts tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/accounts/service.h"
#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/timefmt.h"

namespace orv::accounts::testing {

// A moment given in RFC 3339 text.
inline base::SysTime At(std::string_view t) { return *base::ParseRFC3339(t); }

// mkdtemp replaces the X characters inside tmpl's own buffer, so tmpl holds the real name
// afterwards. A failure is recorded but does not stop the test. The caller removes the directory.
inline std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-accounts-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return std::filesystem::path(tmpl);
}

// A keychain held in memory.
class MemoryKeyStore : public VaultKeyStore {
 public:
  std::optional<std::string> Load() override {
    std::lock_guard l(mu);
    ++loads;
    return key;
  }
  bool Save(std::string_view k) override {
    std::lock_guard l(mu);
    ++saves;
    // A key is taken only when accept is set and none is held, so the first one stays and a later
    // Save cannot replace it. With accept at its default every Save fails, like a keychain that
    // cannot be written.
    if (!accept || key) return false;
    key = std::string(k);
    return true;
  }
  std::mutex mu;
  std::optional<std::string> key;
  bool accept = false;
  int loads = 0;
  int saves = 0;
};

// A settable clock shared by copies.
struct FakeClock {
  std::shared_ptr<base::SysTime> t = std::make_shared<base::SysTime>();
  Clock fn() const {
    // The closure holds the shared pointer itself, so it follows later Set and Advance calls and
    // stays valid even if this FakeClock is gone.
    auto p = t;
    return [p] { return *p; };
  }
  void Set(std::string_view rfc3339) { *t = *base::ParseRFC3339(rfc3339); }
  void Advance(std::chrono::nanoseconds d) { *t += d; }
};

inline const std::string kKeyA(32, 'A');
inline const std::string kKeyB(32, 'B');

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the parent exists at this point; home itself is not created here.
    home = MakeTempDir() / "home";
    clock.Set("2025-06-01T12:00:00Z");
  }
  void TearDown() override {
    std::error_code ec;
    // Removes the temporary directory above home. With the error code, a failed cleanup does not
    // throw.
    std::filesystem::remove_all(home.parent_path(), ec);
  }
  Service::Options Opts(const std::string& key = kKeyA) const {
    Service::Options o;
    o.dir = home;
    // The key is passed base64-encoded through the environment, while keystore is shared with the
    // fixture so a test can read its counters.
    o.env = base::Environment{"ORV_VAULT_KEY=" + base::Base64Std(key)};
    o.key_store = keystore;
    o.log = [](std::string_view) {};
    o.now = clock.fn();
    return o;
  }
  std::unique_ptr<Service> OpenOK(Service::Options o) {
    auto s = Service::Open(std::move(o));
    // EXPECT is used because ASSERT needs a function returning void; callers get nullptr after a
    // failure.
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) return nullptr;
    return std::move(*s);
  }
  std::unique_ptr<Service> OpenOK() { return OpenOK(Opts()); }
  // A file that cannot be read gives the same empty string as an empty file.
  std::string ReadText(const std::string& name) const {
    auto d = base::ReadFile(home / name);
    return d ? *d : std::string();
  }
  void WriteText(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(home);
    ASSERT_TRUE(base::Write0600(home / name, text));
  }

  std::filesystem::path home;
  FakeClock clock;
  std::shared_ptr<MemoryKeyStore> keystore = std::make_shared<MemoryKeyStore>();
};

}  // namespace orv::accounts::testing
