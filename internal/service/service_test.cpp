#include "internal/service/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/testing.h"

namespace orv::service {
namespace {

namespace fs = std::filesystem;

TEST(ServiceUnits, PlistTextAndEscaping) {
  const std::string t = Plist("/opt/a&b/orv", "/home/u/.orv<'\"\t>");
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 22);
  EXPECT_EQ(t.back(), '\n');
  EXPECT_NE(t.find("\n    <string>/opt/a&amp;b/orv</string>\n    <string>serve</string>\n"),
            std::string::npos);
  EXPECT_NE(t.find("<string>/home/u/.orv&lt;&#39;&#34;&#x9;&gt;</string>"), std::string::npos);
  EXPECT_TRUE(Validate("launchd", t)) << Validate("launchd", t).error().message();
  EXPECT_EQ(xmlEscape("a\xff" "b\x01\n\r"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD&#xA;&#xD;");
}

TEST(ServiceUnits, SystemdTextIsExact) {
  EXPECT_EQ(Systemd("/opt/o\"r$v", "/h/100%"),
            "[Unit]\nDescription=Orv node\n\n[Service]\nExecStart=\"/opt/o\\\"r$$v\" serve\n"
            "Environment=\"ORV_HOME=/h/100%%\"\nRestart=on-failure\n\n[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(systemdQuote(std::string("a\\b\r\n\0c%", 8)), "\"a\\\\bc%%\"");
  EXPECT_TRUE(Validate("systemd", Systemd("/x", "/h")));
}

TEST(ServiceUnits, ValidateRefusals) {
  struct Case {
    const char* kind;
    std::string text;
    std::string err;
  };
  const std::string markers = "<key>Label</key>" + std::string(kLaunchdLabel) + "<key>ProgramArguments</key>";
  const Case cases[] = {
      {"launchd", "<plist>" + markers, "XML syntax error on line 1: unclosed token"},
      {"launchd", "<plist><key>Label</key><key>ProgramArguments</key></plist>",
       "service: plist missing keys"},
      {"systemd", Plist("/x", "/h"), "service: unit missing keys"},
      {"upstart", "", "service: unknown kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Validate(c.kind, c.text);
    ASSERT_FALSE(r);
    if (c.err.rfind("XML", 0) == 0) {
      EXPECT_EQ(r.error().message().rfind("XML syntax error", 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ServiceUnits, InstallAndUninstall) {
  base::testing::TempDir tmp;
  const std::string folder = tmp.path() + "/a/units";
  for (const std::string& bad : {std::string(""), std::string("  "), std::string("/h/%"), std::string("/h\n"), std::string("/h\0x", 4)}) {
    auto r = Install("launchd", folder, "/bin/orv", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "service: unsafe path character");
  }
  EXPECT_FALSE(Install("nope", folder, "/bin/orv", "/h"));
  EXPECT_FALSE(fs::exists(folder));

  for (const char* kind : {"launchd", "systemd"}) {
    SCOPED_TRACE(kind);
    auto p1 = Install(kind, folder, "/bin/orv", "/h");
    ASSERT_TRUE(p1) << p1.error().message();
    const std::string first = *base::ReadFile(*p1);
    struct stat st{};
    ASSERT_EQ(::stat(p1->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::chmod(p1->c_str(), 0600), 0);
    auto p2 = Install(kind, folder, "/bin/orv", "/h");
    ASSERT_TRUE(p2);
    EXPECT_EQ(*p2, *p1);
    EXPECT_EQ(*base::ReadFile(*p2), first);
    ASSERT_EQ(::stat(p1->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode
    EXPECT_TRUE(Uninstall(*p1));
    EXPECT_FALSE(fs::exists(*p1));
  }
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const std::string other = folder + "/other.plist";
  { std::ofstream(other) << "<plist/>"; }
  auto r = Uninstall(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service: refuse to remove unrelated unit");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(Uninstall(folder + "/missing.plist"));
}

// systemd's own checker accepts the unit, when it is installed here.
TEST(ServiceUnits, SystemdAnalyzeAcceptsTheUnit) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no systemd-analyze";
  }
  base::testing::TempDir tmp;
  auto p = Install("systemd", tmp.path() + "/user", "/bin/true", tmp.path() + "/home");
  ASSERT_TRUE(p);
  fs::create_directories(tmp.path() + "/run");
  const std::string cmd = "XDG_RUNTIME_DIR='" + tmp.path() + "/run' systemd-analyze --user verify '" +
                          *p + "' >'" + tmp.path() + "/log' 2>&1";
  const int st = std::system(cmd.c_str());
  std::ifstream in(tmp.path() + "/log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  if (st != 0 && log.find("Failed to") != std::string::npos &&
      log.find("orv-node.service") == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot run here: " << log;
  }
  EXPECT_EQ(st, 0) << log;
}

}  // namespace
}  // namespace orv::service
