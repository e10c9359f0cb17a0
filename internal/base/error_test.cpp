#include "internal/base/error.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orv::base
