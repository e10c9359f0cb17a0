#include "internal/accounts/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "internal/accounts/testutil_test.h"
#include "internal/base/codec.h"
#include "internal/base/files.h"

namespace orv::accounts {
namespace {

class FakeSecurityTool : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::MakeTempDir(); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Writes the fake tool; it records its arguments and standard input.
  std::string Tool(const std::string& body) {
    const auto path = dir / "security";
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                         "'\n" + body + "\n";
    EXPECT_TRUE(base::Write0600(path, script));
    ::chmod(path.c_str(), 0700);
    return path.string();
  }
  std::string Read(const char* name) {
    auto d = base::ReadFile(dir / name);
    return d ? *d : "";
  }
  std::filesystem::path dir;
  const std::string key = std::string(32, '\x07');
};

TEST_F(FakeSecurityTool, LoadOutcomes) {
  struct Case {
    const char* name;
    std::string body;
    bool found;
  } cases[] = {
      {"found", "echo '  " + base::Base64Std(key) + "  '", true},
      {"garbage", "echo 'not base64 at all!'", false},
      {"short key", "echo " + base::Base64Std(std::string(31, 'x')), false},
      {"url alphabet", "echo " + base::Base64URL(key), false},
      {"not found", "echo 'security: item not found' >&2; exit 44", false},
  };
  for (const auto& c : cases) {
    SecurityToolKeyStore store(Tool(c.body));
    auto got = store.Load();
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(*got, key);
    }
  }
  EXPECT_EQ(Read("args"), "find-generic-password\n-a\norv\n-s\norv-vault-key\n-w\n");
  EXPECT_FALSE(SecurityToolKeyStore((dir / "absent").string()).Load());
  // Only an absolute path is ever run.
  EXPECT_FALSE(SecurityToolKeyStore("security").Load());
}

TEST_F(FakeSecurityTool, HangIsCutAtTheLimit) {
  SecurityToolKeyStore store(Tool("sleep 30 & wait"), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.Load());
  EXPECT_FALSE(store.Save(key));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FakeSecurityTool, SaveWritesTheKeyOnStdinOnly) {
  SecurityToolKeyStore store(Tool("cat > '" + (dir / "stdin").string() + "'"));
  ASSERT_TRUE(store.Save(key));
  EXPECT_EQ(Read("args"), "-i\n");
  EXPECT_EQ(Read("stdin"),
            "add-generic-password -a orv -s orv-vault-key -w " + base::Base64Std(key) + "\n");
  EXPECT_FALSE(store.Save("short"));

  SecurityToolKeyStore refusing(Tool("cat >/dev/null; exit 45"));
  EXPECT_FALSE(refusing.Save(key));
}

TEST_F(FakeSecurityTool, ServiceFallsBackToKeyFile) {
  auto home = dir / "home";
  Service::Options o;
  o.dir = home;
  o.env = base::Environment{};
  o.key_store = std::make_shared<SecurityToolKeyStore>(Tool("cat >/dev/null; exit 1"));
  o.log = [](std::string_view) {};
  auto s = Service::Open(o);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Add("a1", "codex", "sk-1", 0, 0));
  EXPECT_EQ(base::ReadFile(home / "vault.key")->size(), 32u);

  // The keychain answering with the key: it is used and vault.key ignored.
  auto stored = *base::ReadFile(home / "vault.key");
  ASSERT_TRUE(base::Write0600(home / "vault.key", std::string(32, 'z')));
  o.key_store = std::make_shared<SecurityToolKeyStore>(Tool("echo " + base::Base64Std(stored)));
  auto s2 = Service::Open(o);
  ASSERT_TRUE(s2) << s2.error().message();
  EXPECT_EQ(*(*s2)->Secret("a1"), "sk-1");
}

// The tool claims to store the key but keeps an older item: the new key must
// not live in the keychain alone.
TEST_F(FakeSecurityTool, UnconfirmedStoreFallsBackToKeyFile) {
  auto home = dir / "home";
  const std::string older = base::Base64Std(std::string(32, 'o'));
  // The keychain answers "no item" to the first two look-ups (before and
  // after the vault lock is taken), then shows only the older item.
  const std::string one = (dir / "asked1").string(), two = (dir / "asked2").string();
  const std::string script = std::string("if [ \"$1\" = -i ]; then cat >/dev/null; exit 0; fi\n") +
                             "[ -f '" + two + "' ] && echo " + older + " && exit 0\n" +
                             "[ -f '" + one + "' ] && touch '" + two + "' && exit 44\n" +
                             "touch '" + one + "'; exit 44";
  Service::Options o;
  o.dir = home;
  o.env = base::Environment{};
  o.key_store = std::make_shared<SecurityToolKeyStore>(Tool(script));
  o.log = [](std::string_view) {};
  auto s = Service::Open(o);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Add("a1", "codex", "sk-1", 0, 0));
  ASSERT_TRUE(std::filesystem::exists(home / "vault.key"));
  auto again = Service::Open(o);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*(*again)->Secret("a1"), "sk-1");
}

}  // namespace
}  // namespace orv::accounts
