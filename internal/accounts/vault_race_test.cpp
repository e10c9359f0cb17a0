// Several processes start at once on a node home without a master key: they
// must end up with one key, so that every secret any of them sealed opens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/accounts/service.h"
#include "internal/accounts/testutil_test.h"
#include "internal/base/process.h"

namespace orv::accounts {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempDir;
using testing::MemoryKeyStore;

constexpr const char* kHomeVar = "ORV_TEST_RACE_HOME";
constexpr const char* kSlotVar = "ORV_TEST_RACE_SLOT";

// The keychain is unreachable, so the key goes to vault.key.
Service::Options RaceOptions(const fs::path& home) {
  Service::Options o;
  o.dir = home;
  o.env = base::Environment{};
  o.key_store = std::make_shared<MemoryKeyStore>();
  o.log = [](std::string_view) {};
  return o;
}

// Runs only inside a child started by the test below: waits for the start
// signal, opens the service and seals one secret.
TEST(VaultKeyRaceChild, SealsOneSecretWhenStartedByTheRace) {
  const char* home = std::getenv(kHomeVar);
  const char* slot = std::getenv(kSlotVar);
  if (home == nullptr || slot == nullptr) return;
  const fs::path go = fs::path(home).parent_path() / "go";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(go) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto s = Service::Open(RaceOptions(home));
  ASSERT_TRUE(s) << s.error().message();
  auto added = (*s)->Add(slot, "codex", std::string("sk-") + slot, 0, 0);
  ASSERT_TRUE(added) << added.error().message();
}

TEST(VaultKeyRace, ProcessesStartingTogetherShareOneKey) {
  constexpr int kTrials = 5;
  constexpr int kProcesses = 4;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string binary(self, static_cast<std::size_t>(n));
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const fs::path tmp = MakeTempDir();
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    std::vector<base::Result<base::RunResult>> results(kProcesses, base::Fail(base::kFileIO));
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i) {
      threads.emplace_back([&, i] {
        base::RunOptions o;
        o.process.argv = {binary, "--gtest_filter=VaultKeyRaceChild.*"};
        o.process.env = base::WithoutVars(base::CurrentEnvironment(), {"ORV_VAULT_KEY"});
        base::SetVar(o.process.env, kHomeVar, home.string());
        base::SetVar(o.process.env, kSlotVar, "slot" + std::to_string(i));
        o.timeout = std::chrono::seconds(60);
        results[i] = base::Run(std::move(o));
      });
    }
    // Let every child start and wait, then release them together.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    { std::ofstream(tmp / "go") << "go"; }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(results[i]) << results[i].error().message();
      EXPECT_EQ(results[i]->exit_code, 0) << results[i]->out << results[i]->err;
    }
    auto s = Service::Open(RaceOptions(home));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->List().size(), static_cast<std::size_t>(kProcesses));
    for (int i = 0; i < kProcesses; ++i) {
      const std::string id = "slot" + std::to_string(i);
      auto secret = (*s)->Secret(id);
      ASSERT_TRUE(secret) << id << ": " << secret.error().message();
      EXPECT_EQ(*secret, "sk-" + id);
    }
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
}

}  // namespace
}  // namespace orv::accounts
