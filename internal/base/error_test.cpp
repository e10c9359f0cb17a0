#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <utility>

namespace orv::base {
namespace {

const Sentinel kA{"pkg: a"};
const Sentinel kB{"pkg: b"};

TEST(Error, IdentitySurvivesWrappingButNotText) {
  Error bare = kA;
  EXPECT_TRUE(Is(bare, kA));
  EXPECT_TRUE(IsExactly(bare, kA));
  EXPECT_FALSE(Is(bare, kB));

  Error wrapped = Error(kA).Wrap("session ses_1").Prefix("quota[2]");
  EXPECT_EQ(wrapped.message(), "quota[2]: pkg: a: session ses_1");
  EXPECT_TRUE(Is(wrapped, kA));
  EXPECT_FALSE(IsExactly(wrapped, kA));

  // A text that merely reads like the sentinel has no identity.
  Error text = Error::Text("pkg: a");
  EXPECT_FALSE(Is(text, kA));
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return Fail(kB, "detail"); }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "pkg: b: detail");
  EXPECT_TRUE(Is(bad.error(), kB));
}

// The try macros pass the callee's error through untouched (identity and
// wrapped text), stop before later steps run, and bind or drop the value.
TEST(Error, TryMacrosPassErrorsThroughAndBindValues) {
  int steps = 0;
  auto parse = [&](int v) -> Result<std::pair<int, int>> {
    ++steps;
    if (v < 0) return Fail(kA, "negative");
    return std::pair{v, v * 2};
  };
  auto check = [&](int v) -> Result<> {
    ++steps;
    if (v > 100) return Fail(Error(kB).Wrap("too big").Prefix("check"));
    return {};
  };
  auto sum = [&](int v) -> Result<int> {
    ORV_TRY(pair, parse(v));
    ORV_RETURN_IF_ERROR(check(pair.second));
    ORV_RETURN_IF_ERROR(parse(pair.first));  // a value result, dropped
    return pair.first + pair.second;
  };

  struct Case {
    int in;
    int steps;
    const Sentinel* err;
    const char* text;
    int value;
  };
  const Case cases[] = {
      {5, 3, nullptr, "", 15},
      {-1, 1, &kA, "pkg: a: negative", 0},
      {60, 2, &kB, "check: pkg: b: too big", 0},
  };
  for (const auto& c : cases) {
    steps = 0;
    auto r = sum(c.in);
    EXPECT_EQ(steps, c.steps) << c.in;
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.value);
      continue;
    }
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(Is(r.error(), *c.err));
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace orv::base
