/*
 * Checks the embedded files against the source folder on disk, then the path lookup, the media
 * types and the policy text. The first test depends on the build and needs the source tree at run
 * time; the others use small tables or constants of their own. EmbeddedFolder has to pick the same
 * folder as the build did, or the comparison fails.
 */
#include "desktop/core/app_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/testing.h"

namespace orv::desktop {
namespace {
using base::testing::FileText;

namespace fs = std::filesystem;

// The folder the build embedded: the web interface's output when built,
// else the placeholder page.
fs::path EmbeddedFolder() {
  // ctest names the source tree; run by hand, the test finds it from here.
  const char* env = std::getenv("ORV_SOURCE_DIR");
  // An empty variable counts as unset. The fallback climbs from this file through core and desktop
  // to the root of the tree.
  const fs::path src = env != nullptr && *env != '\0'
                           ? fs::path(env)
                           : fs::path(__FILE__).parent_path().parent_path().parent_path();
  if (fs::exists(src / "web/dist/index.html")) return src / "web/dist";
  return src / "desktop/assets/placeholder";
}

TEST(EmbeddedAssets, EveryFileOfTheFolderByteForByte) {
  const fs::path dir = EmbeddedFolder();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Adds the leading slash that embedded paths carry, so both sets hold the same form.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dir).string());
  }
  std::set<std::string> embedded;
  for (const EmbeddedAsset& a : embedded_assets()) {
    embedded.insert(std::string(a.path));
    // The slash is cut off because joining a folder with an absolute path would drop the folder.
    EXPECT_EQ(a.bytes(), FileText(dir / a.path.substr(1))) << a.path;
  }
  // Comparing whole sets catches a file missing from the program as well as one no longer on disk.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.contains("/index.html"));
}

TEST(EmbeddedAssets, LookupIsExact) {
  static const unsigned char kPage[] = "<p>";
  static const unsigned char kScript[] = "1";
  // The size 3 leaves out the literal's terminating zero byte.
  const EmbeddedAsset table[] = {{"/index.html", kPage, 3}, {"/assets/app.js", kScript, 1}};
  for (std::string_view p : {"", "/", "/index.html"}) {
    ASSERT_NE(find_asset(table, p), nullptr) << p;
    EXPECT_EQ(find_asset(table, p)->bytes(), "<p>");
  }
  EXPECT_EQ(find_asset(table, "/assets/app.js")->bytes(), "1");
  // Near misses: no clean-up of slashes, dot segments, letter case or query strings may turn these
  // into a hit.
  for (std::string_view p : {"index.html", "/index.html/", "/assets/../index.html", "/assets/", "/ASSETS/app.js",
                             "/assets/app.js?x", "/missing.png"}) {
    EXPECT_EQ(find_asset(table, p), nullptr) << p;
  }
}

TEST(EmbeddedAssets, MediaTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-DGP39qfb.js", "text/javascript; charset=utf-8"},
      {"/assets/x.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index-CLO3wxGZ.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/icon-512.png", "image/png"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/LICENSE", "application/octet-stream"},
      {"/a.d/file", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(media_type_for(path), want) << path;
}

TEST(ContentSecurityPolicy, NoInlineScriptAndLoopbackNodeAllowed) {
  const std::string_view csp = content_security_policy();
  EXPECT_NE(csp.find("script-src 'self'; "), std::string_view::npos);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'; "), std::string_view::npos);
  EXPECT_NE(csp.find("connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* "), std::string_view::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string_view::npos);
  // A nonce or hash in style-src would make browsers ignore 'unsafe-inline'.
  EXPECT_EQ(csp.find("nonce"), std::string_view::npos);
  EXPECT_EQ(csp.find("sha256"), std::string_view::npos);
  // The policy is sent as a header value, which cannot hold a line break.
  EXPECT_EQ(csp.find('\n'), std::string_view::npos);
}

}  // namespace
}  // namespace orv::desktop
