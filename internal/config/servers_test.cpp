#include "internal/config/servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "internal/base/timefmt.h"
#include "internal/config/hosted.h"
#include "pkg/orvproto/errors.h"

namespace orv::config {
namespace {

namespace fs = std::filesystem;

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-servers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteText(const std::string& text) {
    fs::create_directories(home_);
    std::ofstream(home_ / "servers.json", std::ios::binary) << text;
  }
  ServerProfile Custom(std::string id, std::string mode = "self_hosted",
                       std::string hub = "https://hub.example") {
    ServerProfile p;
    p.ID = std::move(id);
    p.Mode = std::move(mode);
    p.HubURL = std::move(hub);
    return p;
  }

  fs::path root_;
  fs::path home_;
};

TEST_F(ServersTest, DefaultStoreWithoutFileWritesNothing) {
  auto store = LoadServerStore(home_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(*store, DefaultServerStore());
  EXPECT_EQ(store->ActiveID, "orv-cloud");
  ASSERT_EQ(store->Profiles.size(), 2u);
  EXPECT_EQ(store->Profiles[0].ID, "orv-cloud");
  EXPECT_EQ(store->Profiles[0].Name, "Orv Cloud");
  EXPECT_EQ(store->Profiles[0].HubURL, std::string(kHostedHubURL));
  EXPECT_TRUE(store->Profiles[0].BuiltIn);
  EXPECT_EQ(store->Profiles[1].ID, "local-direct");
  EXPECT_TRUE(store->Profiles[1].DirectOnly);
  EXPECT_TRUE(store->Profiles[1].HubURL.empty());
  auto active = ActiveServerProfile(home_);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->ID, "orv-cloud");
  EXPECT_FALSE(fs::exists(home_));
}

TEST(ServerFields, NormalizeServerMode) {
  const std::pair<std::string, std::string> ok[] = {
      {"cloud", "orv_cloud"},        {"ORV-Cloud", "orv_cloud"},     {"orv_cloud", "orv_cloud"},
      {" Self-Hosted ", "self_hosted"}, {"selfhost", "self_hosted"}, {"self_hosted", "self_hosted"},
      {"local", "local_direct"},     {"Local-Direct\t", "local_direct"}, {"local_direct", "local_direct"},
  };
  for (const auto& [in, want] : ok) {
    auto got = NormalizeServerMode(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want);
  }
  for (std::string bad : {"hub", "", " self hosted", "orvcloud"}) {
    auto got = NormalizeServerMode(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(base::Is(got.error(), kInvalidServerMode));
  }
  EXPECT_EQ(NormalizeServerMode("hub").error().message(),
            "config: invalid server mode: \"hub\" (expected cloud|self_hosted|local_direct)");
  EXPECT_EQ(NormalizeServerMode(" Hub ").error().message(),
            "config: invalid server mode: \" Hub \" (expected cloud|self_hosted|local_direct)");
}

TEST(ServerFields, ValidateServerID) {
  for (std::string id : {std::string("a"), std::string("Z9"), std::string("my-hub.v2_x"), std::string(64, 'x')}) {
    EXPECT_TRUE(ValidateServerID(id).has_value()) << id;
  }
  for (std::string id : {std::string(65, 'x'), std::string(".hub"), std::string("-hub"),
                         std::string(""), std::string("_x"), std::string("a b"),
                         std::string(" a"), std::string("h\u00e9")}) {
    auto r = ValidateServerID(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(base::Is(r.error(), kInvalidServerProfileID));
  }
  EXPECT_EQ(ValidateServerID(".hub").error().message(), "config: invalid server profile id: \".hub\"");
}

TEST(ServerFields, HubURLRewrapsAsText) {
  auto r = ValidateHubURL("ftp://hub.example");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "config: invalid hub url: orvproto: invalid server url: scheme must be http or https");
  EXPECT_TRUE(base::Is(r.error(), kInvalidHubURL));
  EXPECT_FALSE(base::Is(r.error(), orvproto::kInvalidServerURL));
  for (std::string bad : {" https://hub.example", "https://hub.example\n", "https://a b"}) {
    auto u = ValidateHubURL(bad);
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_EQ(u.error().message(), "config: invalid hub url: unsafe character in url");
  }
  EXPECT_EQ(*ValidateHubURL("HTTPS://Hub.Example/api/"), "https://hub.example/api");
}

TEST(ServerFields, ValidateServerProfileRules) {
  struct Case {
    ServerProfile in;
    std::string error;  // empty: accepted
  };
  auto P = [](std::string id, std::string name, std::string mode, std::string hub) {
    ServerProfile p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Mode = std::move(mode);
    p.HubURL = std::move(hub);
    return p;
  };
  const Case cases[] = {
      {P("lan", "", "local", "http://10.0.0.2"),
       "config: invalid hub url: local_direct profile must not set hub_url"},
      {P("c", "", "cloud", "http://10.0.0.2:8080"), "config: invalid hub url: cloud profile must use https://"},
      {P("s", "", "self_hosted", ""), "config: invalid hub url: orvproto: invalid server url: empty or too long"},
      {P("s", std::string(129, 'n'), "self_hosted", "https://h.example"), "config: invalid server profile name"},
      {P("s", "tab\there", "self_hosted", "https://h.example"), "config: invalid server profile name"},
      {P("s", "del\x7f", "self_hosted", "https://h.example"), "config: invalid server profile name"},
      {P("-s", "", "self_hosted", "https://h.example"), "config: invalid server profile id: \"-s\""},
      {P("s", "", "hub", "https://h.example"),
       "config: invalid server mode: \"hub\" (expected cloud|self_hosted|local_direct)"},
  };
  for (const auto& c : cases) {
    auto got = ValidateServerProfile(c.in);
    ASSERT_FALSE(got.has_value()) << c.in.ID << " " << c.in.Mode;
    EXPECT_EQ(got.error().message(), c.error);
  }

  auto lan = ValidateServerProfile(P("lan", "  ", "LOCAL", " "));
  ASSERT_TRUE(lan.has_value());
  EXPECT_EQ(lan->Name, "lan");
  EXPECT_EQ(lan->Mode, "local_direct");
  EXPECT_TRUE(lan->DirectOnly);
  EXPECT_TRUE(lan->HubURL.empty());

  auto self = ValidateServerProfile(P("home", std::string(128, 'n'), "self-hosted", " http://10.0.0.2:8080/ "));
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_EQ(self->HubURL, "http://10.0.0.2:8080");
  EXPECT_FALSE(self->DirectOnly);

  auto cloud = ValidateServerProfile(P("c2", "Cloud 2", "cloud", ""));
  ASSERT_TRUE(cloud.has_value()) << cloud.error().message();
  EXPECT_EQ(cloud->HubURL, std::string(kHostedHubURL));
}

TEST_F(ServersTest, AddSelectRemoveKeepTheFileExact) {
  ServerProfile lan = Custom("lan", "local", "");
  lan.Name = "";
  auto added = AddServerProfile(home_, lan);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(added->ActiveID, "orv-cloud");
  ASSERT_EQ(added->Profiles.size(), 3u);
  const ServerProfile& got = added->Profiles[2];
  EXPECT_EQ(got.Name, "lan");
  EXPECT_EQ(got.Mode, "local_direct");
  EXPECT_TRUE(got.DirectOnly);
  EXPECT_FALSE(got.BuiltIn);
  ASSERT_TRUE(base::ParseRFC3339(got.CreatedAt).has_value()) << got.CreatedAt;
  EXPECT_EQ(got.CreatedAt.size(), 20u);  // whole seconds, Z

  struct stat st {};
  ASSERT_EQ(::stat((home_ / "servers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string want =
      "{\n"
      "  \"active_id\": \"orv-cloud\",\n"
      "  \"profiles\": [\n"
      "    {\n"
      "      \"id\": \"orv-cloud\",\n"
      "      \"name\": \"Orv Cloud\",\n"
      "      \"mode\": \"orv_cloud\",\n"
      "      \"hub_url\": \"" + std::string(kHostedHubURL) + "\",\n"
      "      \"built_in\": true\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"local-direct\",\n"
      "      \"name\": \"Local Direct\",\n"
      "      \"mode\": \"local_direct\",\n"
      "      \"direct_only\": true,\n"
      "      \"built_in\": true\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"lan\",\n"
      "      \"name\": \"lan\",\n"
      "      \"mode\": \"local_direct\",\n"
      "      \"direct_only\": true,\n"
      "      \"created_at\": \"" + got.CreatedAt + "\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(ReadText(home_ / "servers.json"), want);

  ServerProfile lab = Custom("lab", "self_hosted", "http://192.168.1.20:9000/");
  lab.Name = "Lab <hub>";
  lab.CreatedAt = "2026-01-02T03:04:05.9+01:00";
  lab.BuiltIn = true;  // never taken from a caller
  auto store = AddServerProfile(home_, lab);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(store->Profiles[3].CreatedAt, "2026-01-02T03:04:05.9+01:00");  // as given
  EXPECT_FALSE(store->Profiles[3].BuiltIn);
  EXPECT_EQ(store->Profiles[3].HubURL, "http://192.168.1.20:9000");
  EXPECT_NE(ReadText(home_ / "servers.json").find("Lab \\u003chub\\u003e"), std::string::npos);

  store = SelectServerProfile(home_, "lab");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->ActiveID, "lab");
  EXPECT_EQ(ActiveServerProfile(home_)->ID, "lab");

  // Removing the active profile activates orv-cloud, in the result and the file.
  store = RemoveServerProfile(home_, "lab");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->ActiveID, "orv-cloud");
  EXPECT_EQ(store->Profiles.size(), 3u);
  EXPECT_EQ(LoadServerStore(home_)->ActiveID, "orv-cloud");
  EXPECT_NE(ReadText(home_ / "servers.json").find("\"active_id\": \"orv-cloud\""), std::string::npos);
}

TEST_F(ServersTest, RefusalsLeaveTheFileAlone) {
  ASSERT_TRUE(AddServerProfile(home_, Custom("lab")).has_value());
  const std::string before = ReadText(home_ / "servers.json");

  auto dup = AddServerProfile(home_, Custom("lab"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::IsExactly(dup.error(), kServerProfileExists));
  auto builtin = AddServerProfile(home_, Custom("orv-cloud", "cloud", ""));
  ASSERT_FALSE(builtin.has_value());
  EXPECT_TRUE(base::IsExactly(builtin.error(), kServerProfileExists));
  auto rm_builtin = RemoveServerProfile(home_, "local-direct");
  ASSERT_FALSE(rm_builtin.has_value());
  EXPECT_TRUE(base::IsExactly(rm_builtin.error(), kBuiltInServerProfile));
  auto rm_unknown = RemoveServerProfile(home_, "nope");
  ASSERT_FALSE(rm_unknown.has_value());
  EXPECT_TRUE(base::IsExactly(rm_unknown.error(), kServerProfileNotFound));
  auto sel_unknown = SelectServerProfile(home_, "nope");
  ASSERT_FALSE(sel_unknown.has_value());
  EXPECT_TRUE(base::IsExactly(sel_unknown.error(), kServerProfileNotFound));
  auto sel_bad = SelectServerProfile(home_, "../x");
  ASSERT_FALSE(sel_bad.has_value());
  EXPECT_TRUE(base::Is(sel_bad.error(), kInvalidServerProfileID));
  EXPECT_EQ(ReadText(home_ / "servers.json"), before);
}

// A caller's creation time is stored and read back exactly as given, in
// whatever form: it is the caller's record, not the store's.
TEST_F(ServersTest, CreationTimeIsPassedThrough) {
  const std::string times[] = {"yesterday", "2026-01-02", "9999-12-31T23:59:59Z",
                               "2026-01-02T03:04:05.123456789-07:00"};
  int i = 0;
  for (const std::string& t : times) {
    SCOPED_TRACE(t);
    ServerProfile p = Custom("t" + std::to_string(i++));
    p.CreatedAt = t;
    auto added = AddServerProfile(home_, p);
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_EQ(added->Profiles.back().CreatedAt, t);
    auto loaded = LoadServerStore(home_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->Profiles.back().CreatedAt, t);
  }
}

TEST_F(ServersTest, SixtyFourProfilesAtMost) {
  for (int i = 0; i < 62; ++i) {
    auto r = AddServerProfile(home_, Custom("p" + std::to_string(i)));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
  }
  auto r = AddServerProfile(home_, Custom("p62"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kServerProfileLimit));
  EXPECT_EQ(r.error().message(), "config: server profile limit exceeded: maximum 64 profiles");
  EXPECT_EQ(LoadServerStore(home_)->Profiles.size(), 64u);
}

TEST_F(ServersTest, LoadNormalisesHandWrittenFiles) {
  WriteText(R"({
    "active_id": "gone",
    "profiles": [
      {"id": "b", "mode": "selfhost", "hub_url": "https://first.example", "name": "First"},
      {"id": "orv-cloud", "name": "Staging", "mode": "cloud", "hub_url": "https://staging.example/"},
      {"id": "c", "mode": "local", "built_in": true, "extra": 1, "created_at": null},
      {"id": "b", "mode": "self_hosted", "hub_url": "https://second.example"}
    ]
  })");
  auto store = LoadServerStore(home_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(store->ActiveID, "orv-cloud");
  ASSERT_EQ(store->Profiles.size(), 4u);
  EXPECT_EQ(store->Profiles[0].ID, "orv-cloud");
  EXPECT_EQ(store->Profiles[0].Name, "Staging");
  EXPECT_EQ(store->Profiles[0].HubURL, "https://staging.example");
  EXPECT_TRUE(store->Profiles[0].BuiltIn);
  EXPECT_EQ(store->Profiles[1].ID, "local-direct");
  EXPECT_EQ(store->Profiles[2].ID, "b");  // first position, last content
  EXPECT_EQ(store->Profiles[2].HubURL, "https://second.example");
  EXPECT_EQ(store->Profiles[2].Name, "b");
  EXPECT_EQ(store->Profiles[3].ID, "c");
  EXPECT_FALSE(store->Profiles[3].BuiltIn);
  EXPECT_TRUE(store->Profiles[3].DirectOnly);
}

TEST_F(ServersTest, OneBadEntryFailsEveryOperation) {
  WriteText(R"({"active_id": "a", "profiles": [
    {"id": "a", "mode": "self_hosted", "hub_url": "https://ok.example"},
    {"id": "b", "mode": "self_hosted", "hub_url": "https://169.254.169.254"}]})");
  const std::string want =
      "config: invalid hub url: orvproto: invalid server url: link-local or metadata ip denied";
  ASSERT_FALSE(LoadServerStore(home_).has_value());
  EXPECT_EQ(LoadServerStore(home_).error().message(), want);
  EXPECT_EQ(ActiveServerProfile(home_).error().message(), want);
  EXPECT_EQ(SelectServerProfile(home_, "a").error().message(), want);
  EXPECT_EQ(AddServerProfile(home_, Custom("z")).error().message(), want);

  WriteText(R"({"active_id": 5})");
  EXPECT_TRUE(base::Is(LoadServerStore(home_).error(), base::kJsonType));
  WriteText("{");
  EXPECT_TRUE(base::Is(LoadServerStore(home_).error(), base::kJsonSyntax));
}

// The command line and a daemon both change the file: changes made by
// separate processes at the same time must all survive.
TEST_F(ServersTest, ConcurrentProcessesLoseNoChange) {
  constexpr int kProcs = 4;
  constexpr int kEach = 6;
  ASSERT_TRUE(SelectServerProfile(home_, "local-direct").has_value());
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        failures += AddServerProfile(home_, Custom("k" + std::to_string(k) + "-" + std::to_string(i)))
                        .has_value()
                        ? 0
                        : 1;
      }
      ::_exit(failures);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = LoadServerStore(home_);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->ActiveID, "local-direct");
  std::set<std::string> ids;
  for (const auto& p : store->Profiles) ids.insert(p.ID);
  EXPECT_EQ(ids.size(), 2u + kProcs * kEach);
}

TEST(ServerEndpoint, HTTPEndpoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.5:7777", "http://192.168.1.5:7777"},
      {" 127.0.0.1:7777 ", "http://127.0.0.1:7777"},
      {"0.0.0.0:7777", ""},
      {":7777", ""},
      {"", ""},
      {"   ", ""},
      {"ws://10.0.0.2:7788/v1/relay/", "http://10.0.0.2:7788/v1/relay"},
      {"wss://relay.example/v1/relay", "https://relay.example/v1/relay"},
      {"WSS://relay.example/v1/relay", ""},  // only the lower-case prefix is mapped
      {"wss://relay.example/v1/relay?x=1", "https://relay.example"},
      {"wss://user:pw@relay.example/v1/relay", "https://relay.example"},
      {"wss://relay.example/a|b", "https://relay.example"},
      {"https://hub.example/", "https://hub.example"},
      {"ws://203.0.113.9:7788/v1/relay", ""},  // plain http to a public address
      {"[::1]:7777", "http://[::1]:7777"},
      {"ftp://hub.example", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HTTPEndpoint(in), want) << in;
}

}  // namespace
}  // namespace orv::config
