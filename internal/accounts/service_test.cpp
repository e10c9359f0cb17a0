#include "internal/accounts/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <functional>
#include <thread>

#include "internal/accounts/testutil_test.h"
#include "internal/base/json.h"

namespace orv::accounts {
namespace {

using base::Is;
using base::IsExactly;
using testing::kKeyA;
using testing::kKeyB;
using testing::ServiceTest;

int Mode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

TEST_F(ServiceTest, EmptyHomeHasNoSlots) {
  auto s = OpenOK();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->List().empty());
  EXPECT_TRUE(IsExactly(s->Secret("a1").error(), kUnknownAccount));
  EXPECT_TRUE(IsExactly(s->Remove("a1").error(), kUnknownAccount));
  EXPECT_TRUE(IsExactly(s->Probe("a1", 0, 0).error(), kUnknownAccount));
  for (const char* bad : {"", "a/b", ".a", "-a", "a b", "..", "x\xc3\xa9"}) {
    EXPECT_TRUE(IsExactly(s->Secret(bad).error(), kInvalidSlotID)) << bad;
    EXPECT_TRUE(IsExactly(s->Remove(bad).error(), kInvalidSlotID)) << bad;
  }
  EXPECT_TRUE(ValidSlotID(std::string(64, 'a')));
  EXPECT_FALSE(ValidSlotID(std::string(65, 'a')));
  EXPECT_EQ(Mode(home), 0700);
  EXPECT_FALSE(std::filesystem::exists(home / "vault.json"));
}

TEST_F(ServiceTest, SecretSurvivesRestartSealed) {
  {
    auto s = OpenOK();
    ASSERT_TRUE(s->Add("a1", "claude", "token", 0, 0));
  }
  std::string vault = ReadText("vault.json");
  EXPECT_EQ(vault.find("token"), std::string::npos);
  EXPECT_EQ(Mode(home / "vault.json"), 0600);
  EXPECT_EQ(Mode(home / "slots" / "a1"), 0700);

  auto s = OpenOK();
  EXPECT_EQ(*s->Secret("a1"), "token");
  // Nonce and ciphertext are unpadded URL-safe Base64: 12 and 5+16 bytes.
  auto v = *base::ParseJson(vault);
  const auto& rec = v.as_array()[0].as_object();
  EXPECT_EQ(rec.at("nonce").as_string().size(), 16u);
  EXPECT_EQ(rec.at("ct").as_string().size(), 28u);

  // The slot's run environment holds exactly the slot's own variables.
  auto slot = s->PickSlotForProvider("claude", {});
  ASSERT_TRUE(slot);
  auto env = s->BuildSlotEnv(*slot, {"PATH=/bin", "ANTHROPIC_API_KEY=node", "CLAUDE_CONFIG_DIR=/x",
                                     "ORV_VAULT_KEY=k", "GH_TOKEN=g", "HOME=/h"});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (base::Environment{"PATH=/bin", "HOME=/h",
                                     "CLAUDE_CONFIG_DIR=" + (home / "slots" / "a1").string(),
                                     "ANTHROPIC_API_KEY=token"}));
}

TEST_F(ServiceTest, VaultFileLayout) {
  {
    auto s = OpenOK();
    AddOptions o;
    o.ID = "a1";
    o.Provider = "codex";
    o.AllowMetadataOnly = true;
    o.AccountLabel = "<&>";
    ASSERT_TRUE(s->AddWithOptions(o));
  }
  const std::string dir = (home / "slots" / "a1").string();
  const std::string want = std::string(R"([
  {
    "id": "a1",
    "scope": "node_local",
    "provider": "codex",
    "account_label": "\u003c\u0026\u003e",
    "plan_tier": "Codex Plus",
    "billing_cycle": "monthly",
    "quotas": [
      {
        "kind": "rolling_5h",
        "label": "5h Window",
        "unit": "pct",
        "used": 0,
        "limit": 100,
        "remaining_pct": 100
      },
      {
        "kind": "weekly",
        "label": "Weekly",
        "unit": "pct",
        "used": 0,
        "limit": 100,
        "remaining_pct": 100
      }
    ],
    "status": "active",
    "probe_source": "auto_probe",
    "updated_at": "2025-06-01T12:00:00Z",
    "config_dir": ")") + dir + R"(",
    "five_hour_remaining": 100,
    "weekly_remaining": 100,
    "nonce": "",
    "ct": ""
  }
]
)";
  EXPECT_EQ(ReadText("vault.json"), want);
  auto s = OpenOK();
  ASSERT_TRUE(s->Remove("a1"));
  EXPECT_EQ(ReadText("vault.json"), "[]\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(ServiceTest, VaultReadingIsStrict) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"null", true},
      {"[]", true},
      {R"({"id":"a"})", false},
      {"[", false},
      {R"([{"id":"a","provider":"codex","config_dir":"/x/a"},)", false},  // truncated
      {R"([{"id":"a","provider":"codex","config_dir":"/x/a","nonce":null,"extra":1}])", true},
  };
  for (const auto& c : cases) {
    WriteText("vault.json", c.text);
    auto s = Service::Open(Opts());
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(ReadText("vault.json"), c.text);  // nothing repaired
      // The message names the file.
      EXPECT_TRUE(Is(s.error(), kVaultDecode));
      EXPECT_NE(s.error().message().find((home / "vault.json").string() + ": "), std::string::npos)
          << s.error().message();
    }
  }
  // One bad record (empty folder) fails the opening.
  WriteText("vault.json", R"([{"id":"a","provider":"codex","config_dir":""}])");
  auto s = Service::Open(Opts());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kSlotRequired));
}

// A record of the wrong JSON type fails alone, saying which, and is kept in
// the file unchanged and in its place while the other slots are used.
TEST_F(ServiceTest, MalformedRecordFailsAlone) {
  {
    auto s = OpenOK();
    ASSERT_TRUE(s->Add("a1", "codex", "sk-1", 0, 0));
    ASSERT_TRUE(s->Add("a2", "codex", "sk-2", 0, 0));
    ASSERT_TRUE(s->Add("a3", "codex", "sk-3", 0, 0));
  }
  struct Case {
    const char* what;
    std::function<void(boost::json::value&)> damage;
    std::string id;      // the damaged slot's id, when it has one
    std::string detail;  // the end of the message
  };
  const Case cases[] = {
      {"a number where a whole number belongs",
       [](auto& v) { v.as_array()[1].as_object()["five_hour_remaining"] = 1.5; }, "a2", ""},
      {"a text where a boolean belongs",
       [](auto& v) { v.as_array()[1].as_object()["auto_renew"] = "yes"; }, "a2", ""},
      {"a record that is no object", [](auto& v) { v.as_array()[1] = 7; }, "", "not a JSON object"},
  };
  const std::string good = ReadText("vault.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = *base::ParseJson(good);
    c.damage(v);
    WriteText("vault.json", *base::EncodeJson(v));
    const std::string damaged_file = ReadText("vault.json");
    std::vector<std::string> logged;
    auto o = Opts();
    o.log = [&](std::string_view line) { logged.emplace_back(line); };
    auto s = Service::Open(o);
    ASSERT_TRUE(s) << s.error().message();
    auto ids = [&] {
      std::vector<std::string> out;
      for (const auto& p : (*s)->List()) out.push_back(p.ID);
      return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"a1", "a3"}));
    EXPECT_EQ(*(*s)->Secret("a3"), "sk-3");
    const std::string which = "vault record 2" + (c.id.empty() ? "" : " (slot \"" + c.id + "\")") + " in " +
                              (home / "vault.json").string() + " is damaged: ";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("accounts: " + which), std::string::npos) << logged[0];
    if (!c.id.empty()) {
      auto secret = (*s)->Secret(c.id);
      ASSERT_FALSE(secret);
      EXPECT_TRUE(Is(secret.error(), kCorruptedRecord));
      EXPECT_EQ(secret.error().message().rfind("accounts: corrupted vault record: " + which, 0), 0u)
          << secret.error().message();
      EXPECT_TRUE(Is((*s)->Probe(c.id, 50, 50).error(), kCorruptedRecord));
    } else {
      EXPECT_NE(logged[0].find(c.detail), std::string::npos) << logged[0];
    }
    // A change elsewhere keeps the damaged record, in its place.
    ASSERT_TRUE((*s)->Probe("a1", 40, 40));
    auto after = *base::ParseJson(ReadText("vault.json"));
    ASSERT_EQ(after.as_array().size(), 3u);
    EXPECT_EQ(after.as_array()[1], base::ParseJson(damaged_file)->as_array()[1]);
    // Removing the slot gives the damaged record up; without an id, the
    // record stays until mended by hand.
    if (!c.id.empty()) {
      ASSERT_TRUE((*s)->Remove(c.id));
      EXPECT_EQ(base::ParseJson(ReadText("vault.json"))->as_array().size(), 2u);
    }
  }
}

TEST_F(ServiceTest, WrongMasterKeyOpensButSealsNothingAndDestroysNothing) {
  {
    auto s = OpenOK();
    ASSERT_TRUE(s->Add("a1", "codex", "sk-1", 0, 0));
    ASSERT_TRUE(s->Add("a2", "claude", "sk-2", 0, 0));
  }
  const std::string before = ReadText("vault.json");
  {
    // The node starts; the slots are listed; their secrets do not open, and
    // no secret is sealed under a key that differs from theirs.
    auto s = OpenOK(Opts(kKeyB));
    EXPECT_EQ(s->List().size(), 2u);
    EXPECT_TRUE(Is(s->Secret("a1").error(), kDecrypt));
    auto add = s->Add("a3", "codex", "sk-3", 0, 0);
    ASSERT_FALSE(add);
    EXPECT_TRUE(Is(add.error(), kVaultKeyMismatch));
    EXPECT_EQ(add.error().message(),
              "accounts: vault master key does not open the sealed records: no new secret is sealed "
              "while the key opens none of the slots \"a1\", \"a2\"; restore the key that sealed "
              "them, or remove them");
    EXPECT_FALSE(std::filesystem::exists(home / "slots" / "a3"));
    EXPECT_EQ(ReadText("vault.json"), before);
  }
  EXPECT_FALSE(std::filesystem::exists(home / "vault.key"));
  // The right key still opens everything.
  EXPECT_EQ(*OpenOK()->Secret("a1"), "sk-1");

  // Without any key source, no new key is made over sealed records.
  auto none = Opts();
  none.env = base::Environment{};
  auto s2 = Service::Open(none);
  ASSERT_FALSE(s2);
  EXPECT_TRUE(Is(s2.error(), kVaultKeyMissing));
  EXPECT_FALSE(std::filesystem::exists(home / "vault.key"));
  EXPECT_EQ(ReadText("vault.json"), before);
}

TEST_F(ServiceTest, DamagedRecordFailsOnlyInSecretAndCanBeRemoved) {
  {
    auto s = OpenOK();
    ASSERT_TRUE(s->Add("a1", "codex", "sk-1", 0, 0));
  }
  // The ciphertext of the only record is damaged (still valid Base64).
  auto v = *base::ParseJson(ReadText("vault.json"));
  auto& rec = v.as_array()[0].as_object();
  std::string ct(rec["ct"].as_string());
  ct[0] = ct[0] == 'A' ? 'B' : 'A';
  rec["ct"] = ct;
  WriteText("vault.json", *base::EncodeJson(v));

  auto s = OpenOK();
  EXPECT_TRUE(Is(s->Secret("a1").error(), kDecrypt));
  // Nothing tells a damaged record from a wrong key here: no new secret.
  auto add = s->Add("a2", "codex", "sk-2", 0, 0);
  ASSERT_FALSE(add);
  EXPECT_TRUE(Is(add.error(), kVaultKeyMismatch));
  EXPECT_NE(add.error().message().find("\"a1\""), std::string::npos) << add.error().message();
  // Replacing the damaged slot's secret, or removing it, mends the vault.
  ASSERT_TRUE(s->Add("a1", "codex", "sk-1b", 0, 0));
  EXPECT_EQ(*s->Secret("a1"), "sk-1b");
  ASSERT_TRUE(s->Add("a2", "codex", "sk-2", 0, 0));
  ASSERT_TRUE(s->Remove("a1"));
  EXPECT_EQ(*OpenOK()->Secret("a2"), "sk-2");

  // One damaged record beside good ones stops nothing.
  {
    auto s3 = OpenOK();
    ASSERT_TRUE(s3->Add("a3", "codex", "sk-3", 0, 0));
  }
  v = *base::ParseJson(ReadText("vault.json"));
  v.as_array()[0].as_object()["nonce"] = "AAAAAAAAAAAAAAAA";
  WriteText("vault.json", *base::EncodeJson(v));
  auto s4 = OpenOK();
  EXPECT_FALSE(s4->Secret("a2"));
  EXPECT_EQ(*s4->Secret("a3"), "sk-3");
  EXPECT_TRUE(s4->Add("a4", "codex", "sk-4", 0, 0));
}

TEST_F(ServiceTest, EnvironmentKeyRules) {
  WriteText("vault.key", std::string(32, 'k'));
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {" \t ", true},  // blank: unset, vault.key is used
      {base::Base64Std(std::string(31, 'x')), false},
      {base::Base64Std(std::string(33, 'x')), false},
      {base::Base64URL(std::string(32, '\xfb')), false},  // URL alphabet, no padding
      {" " + base::Base64Std(kKeyA) + "\n", true},
  };
  for (const auto& c : cases) {
    auto o = Opts();
    o.env = base::Environment{"ORV_VAULT_KEY=" + c.value};
    auto s = Service::Open(o);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_TRUE(IsExactly(s.error(), kVaultKeyEnv));
      EXPECT_EQ(s.error().message(), "accounts: ORV_VAULT_KEY must be standard-base64 of 32 bytes");
    }
  }
}

TEST_F(ServiceTest, KeyFileCreatedOnceWhenKeychainRefuses) {
  auto o = Opts();
  o.env = base::Environment{};
  std::vector<std::string> lines;
  o.log = [&](std::string_view l) { lines.emplace_back(l); };
  {
    auto s = OpenOK(o);
    ASSERT_TRUE(s->Add("a1", "codex", "sk-1", 0, 0));
  }
  auto key = base::ReadFile(home / "vault.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(Mode(home / "vault.key"), 0600);
  ASSERT_EQ(lines.size(), 1u);
  const std::string suffix = " accounts: vault master key stored in " +
                             (home / "vault.key").string() + " mode 0600; OS keychain unavailable";
  ASSERT_GT(lines[0].size(), 19u);
  EXPECT_EQ(lines[0].substr(19), suffix);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(keystore->saves, 1);

  auto s = OpenOK(o);
  EXPECT_EQ(*s->Secret("a1"), "sk-1");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(*base::ReadFile(home / "vault.key"), *key);

  WriteText("vault.key", std::string(33, 'k'));
  auto bad = Service::Open(o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsExactly(bad.error(), kVaultKeyLength));
}

TEST_F(ServiceTest, KeychainKeyWinsAndSplitKeysRecover) {
  auto o = Opts();
  o.env = base::Environment{};
  keystore->accept = true;
  {
    auto s = OpenOK(o);
    ASSERT_TRUE(s->Add("a1", "codex", "sk-1", 0, 0));
  }
  EXPECT_FALSE(std::filesystem::exists(home / "vault.key"));
  ASSERT_TRUE(keystore->key);
  // A vault.key beside a working keychain is ignored.
  WriteText("vault.key", kKeyB);
  EXPECT_EQ(*OpenOK(o)->Secret("a1"), "sk-1");

  // The keychain holds a key that opens nothing, vault.key the real one.
  WriteText("vault.key", *keystore->key);
  keystore->key = kKeyB;
  EXPECT_EQ(*OpenOK(o)->Secret("a1"), "sk-1");
  // Neither opens: the node starts with the keychain's key, and no secret is
  // sealed until the right key is back.
  WriteText("vault.key", kKeyB);
  auto s = OpenOK(o);
  EXPECT_TRUE(Is(s->Secret("a1").error(), kDecrypt));
  EXPECT_TRUE(Is(s->Add("a2", "codex", "sk-2", 0, 0).error(), kVaultKeyMismatch));
}

TEST_F(ServiceTest, SecretRecordShapes) {
  {
    auto s = OpenOK();
    ASSERT_TRUE(s->Add("a1", "codex", "sk-1", 0, 0));
    ASSERT_TRUE(s->Add("a2", "codex", "sk-2", 0, 0));
  }
  auto v = *base::ParseJson(ReadText("vault.json"));
  auto& arr = v.as_array();
  auto set_and_open = [&](auto edit) {
    auto copy = v;
    edit(copy.as_array()[0].as_object());
    WriteText("vault.json", *base::EncodeJson(copy));
    auto s = OpenOK();
    return s->Secret("a1");
  };
  auto r = set_and_open([](boost::json::object& o) { o["ct"] = ""; });
  EXPECT_TRUE(IsExactly(r.error(), kCorruptedRecord));
  r = set_and_open([](boost::json::object& o) { o["ct"] = ""; o["nonce"] = ""; });
  EXPECT_TRUE(IsExactly(r.error(), kSecretMissing));
  r = set_and_open([](boost::json::object& o) { o["nonce"] = "AAAA"; });
  EXPECT_EQ(r.error().message(), "accounts: invalid nonce length 3");
  r = set_and_open([](boost::json::object& o) { o["nonce"] = "!!"; });
  EXPECT_TRUE(Is(r.error(), base::kBadBase64));
  // Editing the provider by hand breaks the binding.
  r = set_and_open([](boost::json::object& o) { o["provider"] = "cursor"; });
  EXPECT_TRUE(IsExactly(r.error(), kDecrypt));
  (void)arr;
}

TEST_F(ServiceTest, RemoveDeletesOnlyTheSlotsOwnFolder) {
  auto s = OpenOK();
  ASSERT_TRUE(s->Add("a1", "codex", "sk", 0, 0));
  const auto outside = home.parent_path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_symlink(outside, home / "slots" / "a1" / "link");
  // Point the record's folder outside by hand: the record goes, the folder stays.
  auto v = *base::ParseJson(ReadText("vault.json"));
  v.as_array()[0].as_object()["config_dir"] = outside.string();
  WriteText("vault.json", *base::EncodeJson(v));
  ASSERT_TRUE(s->Remove("a1"));
  EXPECT_TRUE(s->List().empty());
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(home / "slots" / "a1"));
}

TEST_F(ServiceTest, ProbeKeepsRawValuesAndClampsWindows) {
  auto s = OpenOK();
  AddOptions o;
  o.ID = "a1";
  o.Provider = "cursor";
  o.Secret = "s";
  ASSERT_TRUE(s->AddWithOptions(o));  // preset windows: fast_requests, monthly
  ASSERT_TRUE(s->Calibrate("a1", {.StatusOverride = "auth_error"}));
  ASSERT_TRUE(s->Probe("a1", 150, -5));
  auto p = s->List()[0];
  EXPECT_EQ(p.FiveHourRemaining, 150);
  EXPECT_EQ(p.WeeklyRemaining, -5);
  ASSERT_EQ(p.Quotas.size(), 4u);
  EXPECT_EQ(p.Quotas[0].Kind, "fast_requests");
  EXPECT_EQ(p.Quotas[2], (QuotaWindow{"rolling_5h", "5h Window", "pct", 0, 100, 100, ""}));
  EXPECT_EQ(p.Quotas[3], (QuotaWindow{"weekly", "Weekly", "pct", 100, 100, 0, ""}));
  EXPECT_EQ(p.Status, "exhausted");  // auth_error gave way
  EXPECT_EQ(p.ProbeSource, "auto_probe");
}

TEST_F(ServiceTest, CooldownsComeBackFromTheRecords) {
  {
    auto s = OpenOK();
    ASSERT_TRUE(s->Add("a1", "codex", "s", 0, 0));
    ASSERT_TRUE(s->Add("a2", "codex", "s", 0, 0));
    s->MarkRateLimited("a1", std::chrono::minutes(5));
  }
  auto s = OpenOK();
  EXPECT_EQ(s->PickSlotForProvider("codex", {})->ID, "a2");
  auto list = s->List();
  EXPECT_EQ(list[0].Status, "cooldown");
  EXPECT_EQ(list[0].CooldownUntil, "2025-06-01T12:05:00Z");
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(s->PickSlotForProvider("codex", {})->ID, "a1");
  EXPECT_EQ(s->List()[0].CooldownUntil, "");
}

// Two services over one home (the account command beside the daemon): every
// change made by either survives.
TEST_F(ServiceTest, ConcurrentWritersLoseNoUpdate) {
  auto a = OpenOK();
  auto b = OpenOK();
  constexpr int kEach = 12;
  auto add = [&](Service* s, const char* prefix) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(s->Add(std::string(prefix) + std::to_string(i), "codex", "sk", 0, 0));
    }
  };
  std::thread ta(add, a.get(), "a");
  std::thread tb(add, b.get(), "b");
  ta.join();
  tb.join();
  EXPECT_EQ(a->List().size(), 2u * kEach);
  EXPECT_EQ(OpenOK()->List().size(), 2u * kEach);
  // A removal by one is not undone by the other's next change.
  ASSERT_TRUE(a->Remove("b0"));
  ASSERT_TRUE(b->Probe("b1", 10, 10));
  auto ids = OpenOK()->List();
  EXPECT_EQ(ids.size(), 2u * kEach - 1);
  for (const auto& p : ids) EXPECT_NE(p.ID, "b0");
  EXPECT_TRUE(IsExactly(b->Secret("b0").error(), kUnknownAccount));
}

TEST_F(ServiceTest, HasProviderSlots) {
  auto s = OpenOK();
  EXPECT_FALSE(s->HasProviderSlots("claude"));
  AddOptions o;
  o.ID = "a1";
  o.Provider = "claude-code";
  o.AllowMetadataOnly = true;
  ASSERT_TRUE(s->AddWithOptions(o));
  EXPECT_TRUE(s->HasProviderSlots(" CLAUDE "));
  EXPECT_FALSE(s->HasProviderSlots("codex"));
  // A slot without secret cannot give an environment.
  AccountSlot slot{"a1", "claude_code", (home / "slots/a1").string(), "CLAUDE_CONFIG_DIR", {}, 0, 0};
  EXPECT_TRUE(IsExactly(s->BuildSlotEnv(slot, {}).error(), kSecretMissing));
}

TEST_F(ServiceTest, StoredRouteIsApplied) {
  WriteText("config.json", R"({"route_strategy":"pinned","pinned_account":"a2"})");
  auto s = OpenOK();
  EXPECT_EQ(s->Strategy(), "pinned");
  ASSERT_TRUE(s->Add("a1", "codex", "s", 0, 0));
  ASSERT_TRUE(s->Add("a2", "codex", "s", 0, 0));
  EXPECT_EQ(s->PickSlotForProvider("codex", {})->ID, "a2");
  WriteText("config.json", R"({"route_strategy":"Bogus"})");
  EXPECT_EQ(OpenOK()->Strategy(), "failover");
}

}  // namespace
}  // namespace orv::accounts
