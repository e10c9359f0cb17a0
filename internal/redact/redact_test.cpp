#include "internal/redact/redact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::redact {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Redact, TextWithoutMatchIsUnchangedAndCounterStays) {
  Map m;
  const std::string text = "build ok: 12 tests passed in 3.4s (see ./out/log.txt) 8.8.8.8";
  EXPECT_EQ(m.Apply(text), text);
  std::string in_place = text;
  const char* before = in_place.data();
  EXPECT_FALSE(m.ApplyInPlace(in_place));
  EXPECT_EQ(in_place, text);
  EXPECT_EQ(in_place.data(), before);
  EXPECT_EQ(m.next(), 0);
  EXPECT_EQ(m.Apply(""), "");
}

TEST(Redact, PlaceholdersAreStableAndNumberedAcrossKindsAndCalls) {
  Map m;
  EXPECT_EQ(m.Apply("mail a@example.com and a@example.com"),
            "mail [orv:email:1] and [orv:email:1]");
  EXPECT_EQ(m.Apply("b@example.org, a@example.com"), "[orv:email:2], [orv:email:1]");
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV";
  EXPECT_EQ(m.Apply("token " + jwt), "token [orv:jwt:3]");
  EXPECT_EQ(m.next(), 3);
  EXPECT_EQ(m.RawFor("[orv:email:2]"), "b@example.org");

  // Without a map every call starts again at 1.
  EXPECT_EQ(Apply(nullptr, "x@example.com"), "[orv:email:1]");
  EXPECT_EQ(Apply(nullptr, "y@example.com"), "[orv:email:1]");
  EXPECT_EQ(Apply(&m, "c@example.net"), "[orv:email:4]");
}

TEST(Redact, VendorKeys) {
  // Synthetic keys of every kind; each must be replaced whole.
  const std::vector<Case> cases = {
      {"k=sk-abcdefghijklmnopqrstuvwxyz012345", "k=[orv:openai:1]"},
      {"k=sk-proj-Ab12Cd34Ef56Gh78Ij90Kl12_-xy", "k=[orv:openai:1]"},
      {"k=sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv-wxyz_0123", "k=[orv:openai:1]"},
      {"k=sk-svcacct-AbCdEfGhIjKlMnOpQrSt", "k=[orv:openai:1]"},
      {"sk-short123", "sk-short123"},                            // fewer than 16 after the prefix
      {"task-abcdefghijklmnopqrstuvwxyz", "task-abcdefghijklmnopqrstuvwxyz"},  // no boundary before sk
      {"ghp_AbCdEfGhIjKlMnOpQrStUv123456", "[orv:github:1]"},
      {"gho_0123456789abcdef", "[orv:github:1]"},
      {"ghs_0123456789abcde", "ghs_0123456789abcde"},            // 15 characters
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "[orv:github:1]"},
      {"creem_live_AbCdEf12", "[orv:creem:1]"},
      {"creem_test_12345678", "[orv:creem:1]"},
      {"creem_AbCd-EfGh", "[orv:creem:1]"},
      {"AKIAIOSFODNN7EXAMPLE", "[orv:aws:1]"},
      {"ASIAIOSFODNN7EXAMPLE", "[orv:aws:1]"},
      {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},        // 17 characters
      {"AIzaSyA-1234567890abcdefghijklmnopqrstu", "[orv:google:1]"},
      {"xoxb-123456789012-abcdefABCDEF", "[orv:slack:1]"},
      {"xoxp-1234567890", "[orv:slack:1]"},
      {"xoxq-1234567890", "xoxq-1234567890"},                    // unknown token kind
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34\nabc=\n-----END RSA PRIVATE KEY-----",
       "[orv:pem:1]"},
      {"-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----", "[orv:pem:1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(nullptr, c.in), c.want) << c.in;
  }
}

TEST(Redact, PrivateAddressesOnly) {
  const std::vector<Case> cases = {
      {"192.168.1.20", "[orv:ip:1]"},       {"10.0.0.7", "[orv:ip:1]"},
      {"127.0.0.1", "[orv:ip:1]"},          {"100.64.0.1", "[orv:ip:1]"},
      {"169.254.3.4", "[orv:ip:1]"},        {"172.31.255.255", "[orv:ip:1]"},
      {"8.8.8.8", "8.8.8.8"},               {"172.32.0.1", "172.32.0.1"},
      {"100.128.0.1", "100.128.0.1"},       {"192.169.0.1", "192.169.0.1"},
      {"10.0.0.01", "10.0.0.01"},           // leading zero: not an address
      {"fd12:3456::1", "[orv:ipv6:1]"},     {"fe80::1", "[orv:ipv6:1]"},
      {"fe80::1%en0", "[orv:ipv6:1]%en0"},  {"FE80::ABCD", "[orv:ipv6:1]"},
      {"2001:db8::5", "2001:db8::5"},       {"2001:db8::1", "2001:db8[orv:ipv6:1]"},
      {"listen on ::1 port 80", "listen on [orv:ipv6:1] port 80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(nullptr, c.in), c.want) << c.in;
  }
  EXPECT_TRUE(privateIPv6("ff02::1"));
  EXPECT_FALSE(privateIPv6("10.0.0.1"));
  EXPECT_FALSE(privateIPv6("fe80::1:"));
  EXPECT_FALSE(privateIPv4("1.2.3"));
  EXPECT_FALSE(privateIPv4("10.0.0.256"));
}

TEST(Redact, PhoneNumbers) {
  const std::vector<Case> cases = {
      {"call +44 20 7946 0958 now", "call [orv:phone:1] now"},
      {"call +1 (415) 555-0100", "call [orv:phone:1]"},
      {"+4915112345678", "[orv:phone:1]"},  // plus sign and 13 digits
      {"555-123-4567", "[orv:phone:1]"},
      {"555.123.4567", "[orv:phone:1]"},
      {"123456789", "123456789"},           // nine digits without separators
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(nullptr, c.in), c.want) << c.in;
  }
}

TEST(Redact, OverlapsNeverLeaveSecretsInClear) {
  // The e-mail address lies inside the block: the block is replaced whole.
  EXPECT_EQ(Apply(nullptr,
                  "a -----BEGIN PGP MESSAGE-----\nfrom ops@example.com\n-----END PGP MESSAGE----- b"),
            "a [orv:pem:1] b");
  // Same start: the longer match (e-mail) wins over the token inside it.
  EXPECT_EQ(Apply(nullptr, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIi.abcdefgh12@example.com"),
            "[orv:email:1]");
  // The IPv6 match "fe80::1:A" ends inside the access key that follows it;
  // the key must not be left partly in clear.
  const std::string out = Apply(nullptr, "peer fe80::1:AKIAIOSFODNN7EXAMPLE done");
  EXPECT_EQ(out, "peer [orv:ipv6:1][orv:aws:2] done");
  for (const char* part : {"KIA", "IOSFODNN", "EXAMPLE"}) {
    EXPECT_EQ(out.find(part), std::string::npos) << part;
  }
}

TEST(Redact, TerminalEscapesInsideASecretDoNotHideIt) {
  // What a terminal shows is the secret; the escapes go with it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"key sk-abcdefgh\x1b[1mijklmnopqrst\x1b[0m end", "key [orv:openai:1]\x1b[0m end"},
      {"\x1b[32mghp_ABCDEFGH\x1b[39;49m12345678\x1b[0m", "\x1b[32m[orv:github:1]\x1b[0m"},
      {"AKIA\x1b]8;;http://x\x07IOSFODNN7EXAMPLE\x1b]8;;\x1b\\!", "[orv:aws:1]\x1b]8;;\x1b\\!"},
      {"me@exa\x1b" "7mple.com", "[orv:email:1]"},
      // Escapes around a secret change nothing, and text without one stays.
      {"\x1b[1mAKIAIOSFODNN7EXAMPLE\x1b[0m", "\x1b[1m[orv:aws:1]\x1b[0m"},
      {"plain \x1b[31mred\x1b[0m text", "plain \x1b[31mred\x1b[0m text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(nullptr, c.in), c.want) << c.in;
  }
}

TEST(Redact, InvalidUtf8IsMatchedBytewise) {
  // Every byte is one character to the patterns: stray bytes neither hide a
  // secret nor get altered.
  const std::string block =
      "-----BEGIN PRIVATE KEY-----\nMII\xff\xfe"
      "BASE64\n-----END PRIVATE KEY-----";
  EXPECT_EQ(Apply(nullptr, "\xc3" + block + "\xc3"), "\xc3[orv:pem:1]\xc3");
  EXPECT_EQ(Apply(nullptr, "\xe2\x28 me@example.com\x80"), "\xe2\x28 [orv:email:1]\x80");
}

TEST(Redact, SharedMapNumbersConsistentlyAcrossThreads) {
  constexpr int kAddrs = 1000;
  constexpr int kThreads = 8;
  std::vector<std::string> addrs;
  for (int i = 0; i < kAddrs; ++i) addrs.push_back("user" + std::to_string(i) + "@example.com");
  Map m;
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(kAddrs));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> order(kAddrs);
      for (int i = 0; i < kAddrs; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (int i : order) got[t][i] = m.Apply(addrs[i]);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct;
  for (int i = 0; i < kAddrs; ++i) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][i], got[0][i]);
    distinct.insert(got[0][i]);
  }
  ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kAddrs));
  for (int n = 1; n <= kAddrs; ++n) {
    EXPECT_TRUE(distinct.count("[orv:email:" + std::to_string(n) + "]")) << n;
  }
  EXPECT_EQ(m.next(), kAddrs);
}

TEST(RedactAndCut, NoReadablePartAndNoHalfPlaceholder) {
  const std::string key = "sk-abcdefghijklmnopqrstuvwxyz012345";
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Fits: redacted only.
      {"key " + key, 100, "key [orv:openai:1]"},
      // The secret crosses the cut: no prefix of it stays readable.
      {std::string(20, 'x') + " " + key, 30, std::string(20, 'x') + " "},
      // The placeholder would cross the cut: it goes whole.
      {"ab " + key + " tail", 10, "ab "},
      {"ab " + key + " tail", 17, "ab [orv:openai:1]"},
      // A cut inside a character moves back to its start.
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      // A placeholder-like text without its end is ordinary text.
      {"see [orv: and more", 7, "see [or"},
      // A phone number shorter than its placeholder, right at the end.
      {"call +4915112345678", 15, "call "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    Map m;
    const std::string out = RedactAndCut(m, c.text, c.max);
    EXPECT_LE(out.size(), c.max);
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(CutOutsidePlaceholder("a [orv:email:12] b", 9), "a ");
  EXPECT_EQ(CutOutsidePlaceholder("a [orv:email:12] b", 16), "a [orv:email:12]");
  EXPECT_EQ(CutOutsidePlaceholder("short", 0), "");
}

}  // namespace
}  // namespace orv::redact
