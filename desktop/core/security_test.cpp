#include "desktop/core/security.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace orv::desktop {
namespace {

TEST(ValidateLoopbackAddr, AcceptsOnlyLoopbackV4WithAPort) {
  struct Case {
    std::string in;
    int port;           // expected port, or -1 for an error
    std::string error;  // expected error text
  };
  const Case cases[] = {
      {"127.0.0.1:8080", 8080, ""},
      {"  127.0.0.1:5173\u3000", 5173, ""},  // Unicode white space trimmed
      {"127.0.0.1:065535", 65535, ""},
      {"127.0.0.1:0", -1, "sidecar loopback port must be non-zero"},
      {"127.0.0.2:80", -1, "sidecar address must bind strictly to 127.0.0.1, refused: 127.0.0.2"},
      {"0.0.0.0:80", -1, "sidecar address must bind strictly to 127.0.0.1, refused: 0.0.0.0"},
      {"[::1]:80", -1, "sidecar address must bind strictly to 127.0.0.1, refused: ::1"},
      {"[::ffff:127.0.0.1]:80", -1, "sidecar address must bind strictly to 127.0.0.1, refused: ::ffff:127.0.0.1"},
      {" localhost:80", -1, "invalid sidecar socket address:  localhost:80"},  // quoted as passed
      {"127.0.0.1", -1, "invalid sidecar socket address: 127.0.0.1"},
      {"127.0.0.1:", -1, "invalid sidecar socket address: 127.0.0.1:"},
      {"127.0.0.1:65536", -1, "invalid sidecar socket address: 127.0.0.1:65536"},
      {"127.0.0.1:+80", -1, "invalid sidecar socket address: 127.0.0.1:+80"},
      {"127.1:80", -1, "invalid sidecar socket address: 127.1:80"},
      {"0x7f.0.0.1:80", -1, "invalid sidecar socket address: 0x7f.0.0.1:80"},
      {"::1:80", -1, "invalid sidecar socket address: ::1:80"},
      {"[::1]80", -1, "invalid sidecar socket address: [::1]80"},
      {"127.0.0.1:80\t", -1, "sidecar address contains disallowed control characters"},
      {std::string("127.0.0.1:80\x7f"), -1, "sidecar address contains disallowed control characters"},
  };
  for (const auto& c : cases) {
    auto r = validate_loopback_addr(c.in);
    if (c.port >= 0) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace orv::desktop

namespace orv::desktop {
namespace {

TEST(ValidatePreviewUrl, SharedTableOfCases) {
  std::ifstream in(std::string(ORV_DESKTOP_TESTDATA) + "/preview_url_cases.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto table = boost::json::parse(ss.str()).as_object();
  const auto& cases = table.at("cases").as_array();
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    const auto& row = c.as_object();
    const std::string url(row.at("url").as_string());
    auto got = validate_preview_url(url);
    if (const auto* ok = row.if_contains("ok")) {
      EXPECT_EQ(got ? *got : "error: " + got.error().message(), ok->as_string()) << url;
    } else {
      EXPECT_EQ(got ? "ok: " + *got : got.error().message(), row.at("error").as_string()) << url;
    }
  }
}

}  // namespace
}  // namespace orv::desktop
