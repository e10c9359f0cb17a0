#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/config/hosted.h"
#include "pkg/orvproto/errors.h"

namespace orv::config {
namespace {

namespace fs = std::filesystem;

int Mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string Read(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<unreadable>");
}

void WriteRaw(const fs::path& p, std::string_view data, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ::chmod(p.c_str(), mode);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    home_ = tmp_ / "a" / "b" / "home";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path tmp_, home_;
};

TEST_F(ConfigTest, InitCreatesPrivateHome) {
  auto layout = Init(home_, {});
  ASSERT_TRUE(layout.has_value()) << layout.error().message();

  EXPECT_EQ(Mode(home_), 0700);
  EXPECT_EQ(Mode(tmp_ / "a"), 0700);  // parents are created private too
  EXPECT_EQ(Mode(home_ / "identity.key"), 0600);
  EXPECT_EQ(Mode(home_ / "config.json"), 0600);

  const std::string key = Read(home_ / "identity.key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(layout->Private, key);
  EXPECT_EQ(layout->Public, key.substr(32));
  EXPECT_EQ(layout->Dir, home_.string());

  const std::string node_id = base::Hex(key.substr(32));
  ASSERT_EQ(node_id.size(), 64u);
  const std::string want = "{\n"
                           "  \"node_id\": \"" + node_id + "\",\n"
                           "  \"transport\": \"auto\",\n"
                           "  \"relay_url\": \"" + std::string(kHostedRelayURL) + "\",\n"
                           "  \"workspaces\": null,\n"
                           "  \"daily_budget_cents\": 0,\n"
                           "  \"run_budget_cents\": 0,\n"
                           "  \"route_strategy\": \"failover\",\n"
                           "  \"allow_main_write\": false\n"
                           "}\n";
  EXPECT_EQ(Read(home_ / "config.json"), want);
  EXPECT_EQ(layout->Config.NodeID, node_id);

  // The stored key is a working Ed25519 key: the public half is the seed's.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32);
  ASSERT_NE(pkey, nullptr);
  unsigned char pub[32];
  size_t len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, pub, &len), 1);
  EVP_PKEY_free(pkey);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pub), 32), key.substr(32));
}

// A writer killed mid-write leaves its temporary; the next start removes
// every stale one of each prefix writers in the home use or used, and
// nothing else.
TEST_F(ConfigTest, InitSweepsStaleTemporariesOfEveryPrefix) {
  ASSERT_TRUE(Init(home_, {}).has_value());
  const std::string hex = "0123456789abcdef";
  std::vector<fs::path> stale, kept;
  for (std::string_view prefix : base::kHomeTempPrefixes) {
    stale.push_back(home_ / (std::string(prefix) + hex));
  }
  kept.push_back(home_ / (".orv-" + std::string("fedcba9876543210")));  // fresh: a live writer's
  kept.push_back(home_ / ".auth-notatemp");
  kept.push_back(home_ / "notes.txt");
  for (const auto& p : stale) std::ofstream(p) << "device keys";
  for (const auto& p : kept) std::ofstream(p) << "keep";
  const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  for (const auto& p : stale) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0) << p;
  ASSERT_EQ(::utimensat(AT_FDCWD, kept[1].c_str(), old, 0), 0);

  ASSERT_TRUE(Init(home_, {}).has_value());
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(ConfigTest, SecondInitChangesNoByteButNarrowsFolder) {
  ASSERT_TRUE(Init(home_, {"/w1"}).has_value());
  const std::string key = Read(home_ / "identity.key");
  const std::string cfg = Read(home_ / "config.json");
  EXPECT_NE(cfg.find("\"workspaces\": [\n    \"/w1\"\n  ],"), std::string::npos) << cfg;
  ::chmod(home_.c_str(), 0755);

  auto again = Init(home_, {"/ignored"});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(Read(home_ / "identity.key"), key);
  EXPECT_EQ(Read(home_ / "config.json"), cfg);
  EXPECT_EQ(Mode(home_), 0700);
  EXPECT_EQ(again->Config.Workspaces, std::vector<std::string>{"/w1"});

  auto loaded = Load(home_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Config, again->Config);
  EXPECT_EQ(loaded->Private, key);
}

TEST_F(ConfigTest, BrokenIdentityIsRefusedAndLeftAlone) {
  ASSERT_TRUE(Init(home_, {}).has_value());
  const std::string good = Read(home_ / "identity.key");
  for (std::size_t size : {63u, 65u, 0u}) {
    SCOPED_TRACE(size);
    const std::string bad = std::string(good).substr(0, std::min<std::size_t>(size, 64)) +
                            std::string(size > 64 ? size - 64 : 0, 'x');
    WriteRaw(home_ / "identity.key", bad);
    for (auto r : {Load(home_), Init(home_, {})}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::IsExactly(r.error(), kIdentityKeySize));
      EXPECT_EQ(r.error().message(), "config: identity key must be 64 bytes");
    }
    EXPECT_EQ(Read(home_ / "identity.key"), bad);
  }

  // A public half that does not belong to the seed.
  std::string swapped = good;
  swapped[40] = static_cast<char>(swapped[40] ^ 1);
  WriteRaw(home_ / "identity.key", swapped);
  auto r = Load(home_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kIdentityKeyMismatch));
  EXPECT_EQ(Read(home_ / "identity.key"), swapped);
}

TEST_F(ConfigTest, MissingIdentityWithExistingConfigIsRefused) {
  ASSERT_TRUE(Init(home_, {}).has_value());
  const std::string cfg = Read(home_ / "config.json");
  fs::remove(home_ / "identity.key");
  auto r = Init(home_, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kIdentityKeyMissing)) << r.error().message();
  EXPECT_FALSE(fs::exists(home_ / "identity.key"));
  EXPECT_EQ(Read(home_ / "config.json"), cfg);
}

TEST_F(ConfigTest, TransportIsCheckedOnLoad) {
  ASSERT_TRUE(Init(home_, {}).has_value());
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"({"node_id":"x"})", R"(orvproto: invalid transport: mode "")"},
      {R"({"transport":""})", R"(orvproto: invalid transport: mode "")"},
      {R"({"transport":"relay"})", R"(orvproto: invalid transport: mode "relay")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    WriteRaw(home_ / "config.json", c.json);
    for (auto r : {Load(home_), Init(home_, {})}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_TRUE(base::Is(r.error(), orvproto::kInvalidTransport));
    }
    EXPECT_EQ(Read(home_ / "config.json"), c.json);
  }
}

TEST(ParseFile, ReadsPresentKeysStrictly) {
  auto f = ParseFile(
      R"({"transport":"direct_only","workspaces":["/a","/b"],"listen_addr":"0.0.0.0:7777",)"
      R"("daily_budget_cents":500,"run_budget_cents":null,"pinned_account":"s1",)"
      R"("allow_main_write":true,"unknown":{"x":1}})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Transport, "direct_only");
  EXPECT_EQ(f->Workspaces, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(f->ListenAddr, "0.0.0.0:7777");
  EXPECT_EQ(f->DailyBudgetCents, 500);
  EXPECT_EQ(f->RunBudgetCents, 0);
  EXPECT_EQ(f->PinnedAccount, "s1");
  EXPECT_TRUE(f->AllowMainWrite);
  EXPECT_TRUE(f->RouteStrategy.empty());

  for (const char* bad : {R"({"daily_budget_cents":1.5})", R"({"daily_budget_cents":"5"})",
                          R"({"daily_budget_cents":1e3})", R"({"transport":1})",
                          R"({"workspaces":"a"})", R"([])", R"({"transport":"auto",)"}) {
    EXPECT_FALSE(ParseFile(bad).has_value()) << bad;
  }

  // Optional keys appear when set and round-trip through the file form.
  auto text = MarshalFile(*f);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"listen_addr\": \"0.0.0.0:7777\",\n"), std::string::npos);
  EXPECT_NE(text->find("\"pinned_account\": \"s1\",\n"), std::string::npos);
  EXPECT_EQ(*ParseFile(*text), *f);
}

TEST_F(ConfigTest, SaveValidatesAndLeavesFileOnRefusal) {
  auto layout = Init(home_, {});
  ASSERT_TRUE(layout.has_value());
  const std::string before = Read(home_ / "config.json");

  File neg = layout->Config;
  neg.RunBudgetCents = -1;
  auto r = Save(home_, neg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config: negative budget");
  neg.RunBudgetCents = 0;
  neg.DailyBudgetCents = -5;
  EXPECT_TRUE(base::IsExactly(Save(home_, neg).error(), kNegativeBudget));

  File bad = layout->Config;
  bad.Transport = "direct";
  EXPECT_EQ(Save(home_, bad).error().message(), R"(orvproto: invalid transport: mode "direct")");
  EXPECT_EQ(Read(home_ / "config.json"), before);

  File good = layout->Config;
  good.RouteStrategy = "round_robin";
  good.DailyBudgetCents = 1200;
  ASSERT_TRUE(Save(home_, good).has_value());
  EXPECT_EQ(Load(home_)->Config, good);
  EXPECT_EQ(Mode(home_ / "config.json"), 0600);
}

TEST_F(ConfigTest, UpdateRereadsUnderLock) {
  ASSERT_TRUE(Init(home_, {}).has_value());
  // Another writer changed the file after this process loaded it.
  File other = *LoadFile(home_);
  other.DailyBudgetCents = 77;
  ASSERT_TRUE(Save(home_, other).has_value());

  auto updated = Update(home_, [](File& f) -> base::Result<> {
    f.PinnedAccount = "slot-1";
    return {};
  });
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->DailyBudgetCents, 77);
  EXPECT_EQ(LoadFile(home_)->PinnedAccount, "slot-1");

  auto refused = Update(home_, [](File& f) -> base::Result<> {
    f.RunBudgetCents = -3;
    return {};
  });
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(LoadFile(home_)->RunBudgetCents, 0);
}

TEST_F(ConfigTest, Write0600ReplacesWideFile) {
  fs::create_directories(home_);
  const fs::path p = home_ / "x.json";
  WriteRaw(p, "old", 0644);
  ASSERT_TRUE(Write0600(p, "new").has_value());
  EXPECT_EQ(Read(p), "new");
  EXPECT_EQ(Mode(p), 0600);
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".orv-")) << e.path();
  }
}

TEST_F(ConfigTest, InitRefusesEmptyHomeAndLoadCreatesNothing) {
  auto r = Init("", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config: empty home");
  EXPECT_FALSE(Load(home_).has_value());
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(ConfigTest, DirFromEnvironment) {
  {
    ScopedEnv env("ORV_HOME", "  " + home_.string() + " \t");
    EXPECT_EQ(*Dir(), home_.string());
  }
  {
    ScopedEnv env("ORV_HOME", " \t ");
    ScopedEnv h("HOME", tmp_.string());
    EXPECT_EQ(*Dir(), (tmp_ / ".orv").string());
  }
  {
    ScopedEnv env("ORV_HOME", std::nullopt);
    ScopedEnv h("HOME", tmp_.string() + "/");
    EXPECT_EQ(*Dir(), (tmp_ / ".orv").string());
  }
  {
    // A relative home is anchored at the working folder once.
    ScopedEnv env("ORV_HOME", "rel/./home");
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(*Dir(), (cwd / "rel" / "home").string());
  }
}

}  // namespace
}  // namespace orv::config
