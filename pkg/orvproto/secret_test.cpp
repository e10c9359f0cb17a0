#include "pkg/orvproto/secret.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/orvproto/settings.h"

namespace orv::orvproto {
namespace {

// Token-shaped strings are assembled at run time so that no credential-shaped
// literal sits in the source.
std::string J(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}
std::string Rep(char c, std::size_t n) { return std::string(n, c); }

TEST(ContainsSecret, OnePositiveAndOneNearMissPerKind) {
  struct Case {
    std::string what;
    std::string text;
    bool want;
  };
  const std::string p = std::string(kGatewayTokenPrefix);
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"plain label", "Team plan", false},
      // 1. key blocks, any case
      {"private key armour", J({"-----", "BEGIN RSA PRIVATE KEY", "-----"}), true},
      {"certificate armour in lower case", J({"-----", "begin certificate", "-----"}), true},
      {"public key armour", J({"-----", "BEGIN PUBLIC KEY", "-----"}), false},
      // 2. JWT
      {"jwt 8 per segment", J({"ey", "J", Rep('a', 8), ".", Rep('b', 8), ".", Rep('c', 8)}), true},
      {"jwt 7 per segment", J({"ey", "J", Rep('a', 7), ".", Rep('b', 7), ".", Rep('c', 7)}), false},
      {"jwt prefix is case-sensitive", J({"EY", "J", Rep('a', 8), ".", Rep('b', 8), ".", Rep('c', 8)}), false},
      // 3. model vendors
      {"vendor key", J({"s", "k-", Rep('x', 10)}), true},
      {"vendor key with qualifier", J({"key s", "k-", "ant-", Rep('x', 10)}), true},
      {"vendor key too short", J({"s", "k-", Rep('x', 9)}), false},
      {"vendor key inside a word", J({"ask", "-", Rep('x', 12)}), false},
      // 4. Stripe
      {"stripe key", J({"r", "k_", "live_", Rep('Z', 10)}), true},
      {"stripe wrong mode", J({"r", "k_", "prod_", Rep('Z', 10)}), false},
      // 5. xAI
      {"xai key", J({"xa", "i-", Rep('q', 10)}), true},
      {"xai too short", J({"xa", "i-", Rep('q', 9)}), false},
      // 6. GitHub classic
      {"github classic", J({"gh", "p_", Rep('A', 10)}), true},
      {"github classic rest with hyphen", J({"gh", "p_", "AAAAA-AAAAAAAA"}), false},
      {"github classic unknown type letter", J({"gh", "x_", Rep('A', 12)}), false},
      // 7. GitHub fine-grained
      {"github fine-grained", J({"github", "_pat_", Rep('A', 12)}), true},
      {"github fine-grained short", J({"github", "_pat_", Rep('A', 11)}), false},
      // 8. GitLab
      {"gitlab", J({"glp", "at-", Rep('a', 10)}), true},
      {"gitlab short", J({"glp", "at-", Rep('a', 9)}), false},
      // 9. Slack
      {"slack", J({"xo", "xb-", "1234-", Rep('a', 6)}), true},
      {"slack unknown type", J({"xo", "xz-", Rep('a', 12)}), false},
      // 10. AWS
      {"aws 16", J({"AK", "IA", Rep('Q', 16)}), true},
      {"aws 17", J({"AK", "IA", Rep('Q', 17)}), false},
      {"aws lower case", J({"ak", "ia", Rep('q', 16)}), false},
      // 11. Google
      {"google", J({"AI", "za", Rep('k', 20)}), true},
      {"google short", J({"AI", "za", Rep('k', 19)}), false},
      // 12. webhook signing
      {"webhook secret", J({"whs", "ec_", Rep('w', 6)}), true},
      {"webhook short", J({"whs", "ec_", Rep('w', 5)}), false},
      // 13. second payment provider
      {"payment key", J({"cre", "em_", Rep('p', 6)}), true},
      {"payment key short", J({"cre", "em_", Rep('p', 5)}), false},
      // 14. gateway tokens
      {"gateway token", J({p, Rep('g', 12)}), true},
      {"gateway token short", J({p, Rep('g', 11)}), false},
      // 15. bearer
      {"bearer 8", J({"Authz Bea", "rer ", Rep('b', 8)}), true},
      {"bearer any case", J({"BEA", "RER\t", Rep('b', 8)}), true},
      {"bearer 7", J({"Bea", "rer ", Rep('b', 7)}), false},
      // 16. versioned colon tokens
      {"v1 token", J({"v", "1:", "abc:", Rep('t', 16)}), true},
      {"v1 token short", J({"v", "1:", "abc:", Rep('t', 15)}), false},
      // 17. key-value
      {"password 8", J({"pass", "word: ", "abc12345"}), true},
      {"password 3", J({"pass", "word: ", "abc"}), false},
      {"api key quoted", J({"API", "_KEY=\"", "zzzz"}), true},
      {"refresh token with hyphen", J({"refresh", "-token = ", "abcd"}), true},
      {"password without value separator", J({"pass", "word reset done"}), false},
      {"password of invalid UTF-8 bytes", J({"pass", "word: ", "\xff\xfe\xfd\xfc"}), true},
      {"password of non-ASCII letters", J({"pass", "word=", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}), true},
      // 18. URL credentials
      {"url with credentials", J({"see http", "s://", "user:", "pw@", "example.com/x"}), true},
      {"url without credentials", "see https://example.com/x", false},
      {"url with user only", J({"https", "://user", "@example.com"}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsSecret(c.text), c.want) << c.what << ": " << c.text;
  }
}

// Lengths count characters, and the patterns that ignore case fold it as
// Unicode does (simple case folding), so a key name spelled with the Kelvin
// sign K or the long s is that key name.
TEST(ContainsSecret, CharactersAndUnicodeCaseFolding) {
  const std::string e_acute = "\xc3\xa9";
  const std::string kelvin = "\xe2\x84\xaa";
  const std::string long_s = "\xc5\xbf";
  struct Case {
    std::string what;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"two two-byte letters", J({"pass", "word: ", e_acute, e_acute}), false},
      {"three letters of two bytes", J({"pass", "word: ", e_acute, e_acute, e_acute}), false},
      {"four letters of two bytes", J({"pass", "word: ", e_acute, e_acute, e_acute, e_acute}), true},
      {"three letters of three bytes", J({"pass", "word: ", kelvin, kelvin, kelvin}), false},
      {"two stray bytes", J({"pass", "word: ", "\xff\xfe"}), false},
      {"four stray bytes", J({"pass", "word: ", "\xff\xfe\xfd\xfc"}), true},
      {"stray byte before the name", J({"\xff", "pass", "word: abcd"}), true},
      {"key name with the Kelvin sign", J({"api_", kelvin, "ey: ", "abcd1234"}), true},
      {"key name with long s", J({"pa", long_s, long_s, "word=", "abcd1234"}), true},
      {"long s at a word boundary", J({long_s, "ession_cookie=", "abcd"}), true},
      {"long s, value too short", J({long_s, "ession_cookie=", "abc"}), false},
      {"armour line with the Kelvin sign",
       J({"-----BEGIN PRIVATE ", kelvin, "EY-----"}), true},
      {"URL credentials of non-ASCII letters",
       J({"https", "://", e_acute, ":", e_acute, "@example.com"}), true},
      // Case-sensitive shapes are not folded.
      {"classic token with the Kelvin sign", J({"gh", "p_", kelvin, Rep('A', 12)}), false},
      {"access key with the Kelvin sign", J({"A", kelvin, "IA", Rep('A', 16)}), false},
      {"letters alone", J({"caf", e_acute, " ", kelvin, "elvin ", long_s}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsSecret(c.text), c.want) << c.what;
  }
}

TEST(ContainsSecret, LongAdversarialTextStaysLinear) {
  // Repeated near-misses of several patterns; a backtracking engine would
  // take quadratic time or worse.
  std::string unit = J({"pass", "word=; ", "http://a: ", "ey", "J", "aaaaaaa. "});
  std::string small, big;
  while (small.size() < 2048) small += unit;
  while (big.size() < (1u << 20)) big += unit;
  ASSERT_FALSE(ContainsSecret(small));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ContainsSecret(big));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace orv::orvproto
