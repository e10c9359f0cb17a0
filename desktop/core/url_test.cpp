/*
 * Checks the parser in two ways: a JSON table of whole URLs is compared field by field with what
 * ParseUrl returns, and short written-out cases cover host kinds, numeric addresses and the two
 * IPv6 spellings. The table is read from the directory named by ORV_DESKTOP_TESTDATA, which the
 * build must define.
 */
#include "desktop/core/url.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

namespace orv::desktop {
namespace {

// A file that cannot be opened gives an empty string; parsing that as JSON throws, so the test
// fails.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(ORV_DESKTOP_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The browser's reading of each input (testdata/gen_url_cases.mjs writes the
// table from Node's URL). For schemes the parser reads only by name, just the
// scheme is compared.
TEST(Url, AgreesWithTheBrowserTable) {
  const auto rows = boost::json::parse(ReadTestdata("url_cases.json")).as_array();
  // With an empty or cut-down table the loop would pass while comparing next to nothing.
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row_value : rows) {
    const auto& row = row_value.as_object();
    const std::string input(row.at("input").as_string());
    SCOPED_TRACE("input: " + input);
    auto u = ParseUrl(input);
    if (!row.at("ok").as_bool()) {
      if (u && !u->special) continue;  // not read in full; the browser's refusal is not modelled
      EXPECT_FALSE(u.has_value()) << u->href;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme + ":", row.at("protocol").as_string());
    if (!u->special) continue;
    EXPECT_EQ(u->href, row.at("href").as_string());
    EXPECT_EQ(u->username, row.at("username").as_string());
    EXPECT_EQ(u->password, row.at("password").as_string());
    EXPECT_EQ(u->host, row.at("hostname").as_string());
    EXPECT_EQ(u->port ? std::to_string(*u->port) : "", row.at("port").as_string());
    EXPECT_EQ(u->path, row.at("pathname").as_string());
    // The table has "" both for a bare "?" and for no query, while ParsedUrl tells them apart, so
    // the two are folded together here. The href comparison still sees the difference.
    EXPECT_EQ(u->query && !u->query->empty() ? "?" + *u->query : "", row.at("search").as_string());
    EXPECT_EQ(u->fragment && !u->fragment->empty() ? "#" + *u->fragment : "", row.at("hash").as_string());
  }
}

TEST(Url, HostKindsAndAddresses) {
  auto v4 = ParseUrl("http://0x7f.1/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind, UrlHostKind::kIPv4);
  EXPECT_EQ(v4->ipv4, 0x7f000001u);
  auto v6 = ParseUrl("http://[::ffff:169.254.1.1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind, UrlHostKind::kIPv6);
  // 169.254 becomes a9fe and 1.1 becomes 0101, written without its leading zero.
  EXPECT_EQ(v6->host, "[::ffff:a9fe:101]");
  EXPECT_EQ(FormatIPv6Text(v6->ipv6), "::ffff:169.254.1.1");
  // Non-transitional IDNA keeps the sharp s and encodes it; transitional processing would give
  // fass.de.
  auto name = ParseUrl("https://Fa\xc3\x9f.DE/");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->host_kind, UrlHostKind::kDomain);
  EXPECT_EQ(name->host, "xn--fa-hia.de");
}

TEST(Url, MessageTextOfIPv6) {
  struct Case {
    std::string_view in, canonical, text;
  };
  // Among the zero runs, a longer later one wins, the first of two equal ones wins, and a lone
  // zero stays.
  const Case cases[] = {
      {"::7f00:1", "::7f00:1", "::7f00:1"},  // IPv4-compatible: plain IPv6 in both
      {"::ffff:127.0.0.1", "::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"::", "::", "::"},
      {"::1", "::1", "::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", "1::2:0:0:3:4"},
      {"fd00:ec2::254", "fd00:ec2::254", "fd00:ec2::254"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::ffff:0:0", "::ffff:0:0", "::ffff:0.0.0.0"},
  };
  for (const Case& c : cases) {
    auto a = ParseIPv6(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(FormatIPv6Canonical(*a), c.canonical) << c.in;
    EXPECT_EQ(FormatIPv6Text(*a), c.text) << c.in;
  }
}

}  // namespace
}  // namespace orv::desktop
