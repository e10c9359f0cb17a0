#include "pkg/orvproto/serverurl.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::orvproto {
namespace {

struct Accept {
  std::string in;
  std::string want;
};

TEST(ValidateServerURL, AcceptsAndNormalises) {
  const Accept cases[] = {
      {"https://hub.example/", "https://hub.example"},
      {"HTTPS://HUB.EXAMPLE/Path//", "https://hub.example/Path"},
      {"HTTPS://Hub.Example:8443/api/", "https://hub.example:8443/api"},
      {"  https://hub.example/a//b/  ", "https://hub.example/a//b"},
      {"https://hub.example:443", "https://hub.example:443"},
      {"https://hub.example:65535", "https://hub.example:65535"},
      {"https://hub.example./x", "https://hub.example./x"},  // trailing dot kept in the result
      {"http://printer.local:8080", "http://printer.local:8080"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://LOCALHOST.", "http://localhost."},
      {"http://app.localhost", "http://app.localhost"},
      {"http://192.168.1.10:8080", "http://192.168.1.10:8080"},
      {"http://10.1.2.3", "http://10.1.2.3"},
      {"http://172.31.255.1", "http://172.31.255.1"},
      {"http://127.0.0.1:7777", "http://127.0.0.1:7777"},
      {"http://127.8.9.10", "http://127.8.9.10"},
      {"http://[::1]:7777", "http://[::1]:7777"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
      {"https://203.0.113.5", "https://203.0.113.5"},
      {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443"},
      {"https://1.2.3.4.5", "https://1.2.3.4.5"},  // five parts: a name, not a number
      {"https://0x7f.example", "https://0x7f.example"},
      {"https://hub.example/a%20b:c@d", "https://hub.example/a%20b:c@d"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://notmetadata.goog.example", "https://notmetadata.goog.example"},
      {"https://[64:FF9B::203.0.113.5]", "https://[64:ff9b::203.0.113.5]"},
  };
  for (const auto& c : cases) {
    auto got = ValidateServerURL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

struct Refusal {
  std::string in;
  std::string detail;  // the text after "orvproto: invalid server url: "
};

TEST(ValidateServerURL, RefusesInRuleOrder) {
  const std::string long_ok = "https://hub.example/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(long_ok.size(), 2048u);
  ASSERT_TRUE(ValidateServerURL(long_ok).has_value());

  const Refusal cases[] = {
      // 1. length
      {"", "empty or too long"},
      {" \t\u00a0 ", "empty or too long"},
      {long_ok + "a", "empty or too long"},
      // 2. controls (tab, CR and LF inside are controls first)
      {"https://hub.example/\x01", "control characters not allowed"},
      {"https://hub.example/a\tb", "control characters not allowed"},
      {"https://hub.example/\x7f", "control characters not allowed"},
      {"https://hub\n.example", "control characters not allowed"},
      // 3. backslash and blanks
      {"https://hub.example\\@evil.example", "backslashes or whitespace not allowed"},
      {"https://hub example", "backslashes or whitespace not allowed"},
      // 5. user information, even empty, with or without a password
      {"https://user@hub.example", "userinfo not allowed"},
      {"https://user:secret@hub.example/x", "userinfo not allowed"},
      {"https://@hub.example", "userinfo not allowed"},
      // 6. query and fragment, even empty
      {"https://hub.example/?", "query and fragment not allowed"},
      {"https://hub.example/#", "query and fragment not allowed"},
      {"https://hub.example/?a=b", "query and fragment not allowed"},
      {"https://hub.example/x#frag", "query and fragment not allowed"},
      {"https://user@hub.example/?", "userinfo not allowed"},
      // 7. scheme
      {"ftp://hub.example", "scheme must be http or https"},
      {"ws://hub.example", "scheme must be http or https"},
      {"hub.example", "scheme must be http or https"},
      {"hub.example:8080", "scheme must be http or https"},
      {"javascript:alert(1)", "scheme must be http or https"},
      // 8. host
      {"https://", "host required"},
      {"https:hub.example", "host required"},
      {"https:///path", "host required"},
      // 9. port
      {"https://hub.example:0", "invalid port"},
      {"https://hub.example:65536", "invalid port"},
      {"https://hub.example:99999999999999999999", "invalid port"},
      {"https://hub.example:0x1bb", "invalid port"},
      {"https://hub.example:", "invalid port"},
      {"https://hub.example:-1", "invalid port"},
      {"https://[::1]:0", "invalid port"},
      // 10. host after trailing dots
      {"https://...", "host required"},
      {"https://:443", "host required"},
      // 11. non-ASCII
      {"https://h\u00e9b.example", "non-ascii host denied"},
      {"https://h%C3%A9b.example", "non-ascii host denied"},
      // 12. metadata names, any case, trailing dot, as parent domain
      {"https://metadata.google.internal", "metadata host denied"},
      {"https://METADATA.GOOGLE.INTERNAL./x", "metadata host denied"},
      {"https://x.metadata.google.internal", "metadata host denied"},
      {"https://metadata.goog", "metadata host denied"},
      {"https://a.b.metadata.goog", "metadata host denied"},
      {"https://metadata.azure.com", "metadata host denied"},
      {"https://Instance-Data.", "metadata host denied"},
      // 13. numeric spellings and http names
      {"https://127.1", "non-standard numeric ip host denied"},
      {"https://0x7f.0.0.1", "non-standard numeric ip host denied"},
      {"https://2130706433", "non-standard numeric ip host denied"},
      {"https://010.0.0.1", "non-standard numeric ip host denied"},
      {"https://256.1.1.1", "non-standard numeric ip host denied"},
      {"http://example.org", "http allowed only for localhost or .local"},
      {"http://.local", "http allowed only for localhost or .local"},
      {"http://local", "http allowed only for localhost or .local"},
      {"http://localhost.evil.example", "http allowed only for localhost or .local"},
      // 14. IP literals
      {"https://[fe80::1%25en0]", "ip zone not allowed"},
      {"https://[fe80::1%25en0]:443", "ip zone not allowed"},
      {"https://169.254.1.1", "link-local or metadata ip denied"},
      {"https://169.254.169.254/latest", "link-local or metadata ip denied"},
      {"https://[::ffff:169.254.1.1]", "link-local or metadata ip denied"},
      {"https://100.100.100.200", "link-local or metadata ip denied"},
      {"https://[fd00:ec2::254]", "link-local or metadata ip denied"},
      {"https://0.0.0.0", "link-local or metadata ip denied"},
      {"https://0.1.2.3", "link-local or metadata ip denied"},
      {"https://[::]", "link-local or metadata ip denied"},
      {"https://224.0.0.1", "link-local or metadata ip denied"},
      {"https://239.255.255.250", "link-local or metadata ip denied"},
      {"https://[fe80::1]", "link-local or metadata ip denied"},
      {"https://[febf::1]", "link-local or metadata ip denied"},
      {"https://[ff02::1]", "link-local or metadata ip denied"},
      {"https://[ff0e::1]", "link-local or metadata ip denied"},
      {"https://[64:ff9b::169.254.169.254]", "link-local or metadata ip denied"},
      {"https://[2002:a9fe:a9fe::1]", "link-local or metadata ip denied"},
      {"https://[::169.254.169.254]", "link-local or metadata ip denied"},
      {"http://203.0.113.5", "http allowed only for loopback or RFC1918"},
      {"http://172.32.0.1", "http allowed only for loopback or RFC1918"},
      {"http://[fd00::1]", "http allowed only for loopback or RFC1918"},
      {"http://[::ffff:8.8.8.8]", "http allowed only for loopback or RFC1918"},
  };
  for (const auto& c : cases) {
    auto got = ValidateServerURL(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_TRUE(base::Is(got.error(), kInvalidServerURL)) << c.in;
    EXPECT_EQ(got.error().message(), "orvproto: invalid server url: " + c.detail) << c.in;
  }
}

TEST(ValidateServerURL, StrictIPv4ButTrailingDotIsAName) {
  // A trailing dot is ignored for the checks: 1.2.3.4. is the address.
  auto got = ValidateServerURL("http://1.2.3.4.");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "orvproto: invalid server url: http allowed only for loopback or RFC1918");
  EXPECT_EQ(*ValidateServerURL("http://127.0.0.1."), "http://127.0.0.1.");
}

// Malformed text fails at the parse rule with a fixed prefix and the
// parser's own reason; characters outside RFC 3986 are refused, not guessed.
TEST(ValidateServerURL, ParseFailures) {
  const std::string cases[] = {
      "http://[::1",       "https://[::1]x",       "https://[fe80::1%en0]",
      "https://[v1.x]",    "https://[1.2.3.4]",    "https://hub.example/a|b",
      "https://hub.example/{x}", "https://hub.example/%zz", "https://hub.example/caf\u00e9",
      "https://hub<.example", "https://h%41b.example", "://hub.example",
  };
  for (const auto& in : cases) {
    auto got = ValidateServerURL(in);
    ASSERT_FALSE(got.has_value()) << in << " gave " << *got;
    EXPECT_TRUE(base::Is(got.error(), kInvalidServerURL)) << in;
    EXPECT_TRUE(got.error().message().starts_with("orvproto: invalid server url: malformed url: "))
        << in << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace orv::orvproto
