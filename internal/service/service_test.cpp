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
            "[Unit]\nDescription=Orv node\n\n[Service]\nExecStart=\"/opt/o\\\"r$v\" serve\n"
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

// Paths as systemd reads each field: "$" is literal in the executable path
// and in Environment=, quotes and backslashes are escaped in the home; what
// a unit cannot hold is refused before anything is written.
TEST(ServiceUnits, SystemdPathsAreWrittenAsSystemdReadsThem) {
  base::testing::TempDir tmp;
  const std::string folder = tmp.path() + "/user";
  struct Case {
    std::string exe;
    std::string home;
    std::string exec_line;  // empty: refused
    std::string env_line;
    std::string err = "";
  };
  const Case cases[] = {
      {"/opt/bin$x/orv", "/h/$HOME", "ExecStart=\"/opt/bin$x/orv\" serve",
       "Environment=\"ORV_HOME=/h/$HOME\""},
      {"/opt/sp ace/caf\xc3\xa9/orv", "/h/a\"b\\c'd", "ExecStart=\"/opt/sp ace/caf\xc3\xa9/orv\" serve",
       "Environment=\"ORV_HOME=/h/a\\\"b\\\\c'd\""},
      {"/opt/a;b/orv", "/h/\t", "ExecStart=\"/opt/a;b/orv\" serve", "Environment=\"ORV_HOME=/h/\t\""},
      {"/opt/q\"/orv", "/h", "", "",
       "service: path cannot be written into the unit: systemd runs no executable whose path holds "
       "quotes, backslashes or control characters: \"/opt/q\\\"/orv\""},
      {"/opt/q'/orv", "/h", "", ""},
      {"/opt/b\\/orv", "/h", "", ""},
      {"/opt/t\t/orv", "/h", "", ""},
      {"/opt/orv", "/h/\xff", "", "",
       "service: path cannot be written into the unit: the node home is not valid UTF-8: \"/h/\\xff\""},
      {"/opt/\xc3/orv", "/h", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe + " | " + c.home);
    auto p = Install("systemd", folder, c.exe, c.home);
    if (c.exec_line.empty()) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(base::Is(p.error(), kUnwritablePath)) << p.error().message();
      if (!c.err.empty()) {
        EXPECT_EQ(p.error().message(), c.err);
      }
      EXPECT_FALSE(fs::exists(folder + "/orv-node.service"));
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    const std::string text = *base::ReadFile(*p);
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.env_line + "\n"), std::string::npos) << text;
    EXPECT_EQ(UnitExecutable(text), c.exe);
    ASSERT_TRUE(Uninstall(*p));
  }
  // Neither unit form can name a file whose path is not UTF-8.
  auto plist = Install("launchd", folder, "/opt/orv", "/h/\xff");
  ASSERT_FALSE(plist);
  EXPECT_TRUE(base::Is(plist.error(), kUnwritablePath));

  // A unit systemd would not load is not valid.
  auto bad = Validate("systemd", Systemd("/x", "/h/\xff"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kUnitNotUtf8));
}

// systemd's own checker, when it is installed here, accepts the unit of
// paths with "$", blanks and non-ASCII letters and a home with quotes and
// backslashes, and finds the program where the unit says.
TEST(ServiceUnits, SystemdAnalyzeAcceptsUnusualPaths) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no systemd-analyze";
  }
  base::testing::TempDir tmp;
  const std::string bin = tmp.path() + "/b$in x\xc3\xa9";
  fs::create_directories(bin);
  fs::copy_file("/bin/true", bin + "/orv");
  auto p = Install("systemd", tmp.path() + "/user", bin + "/orv", tmp.path() + "/h\"o\\me$x");
  ASSERT_TRUE(p) << p.error().message();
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
  EXPECT_EQ(log, "");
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
