#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace orv::base {
namespace {

TEST(Random, BytesAndIds) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(64).size(), 64u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = RandomId("ses");
    ASSERT_EQ(id.size(), 4u + 24u) << id;
    ASSERT_EQ(id.substr(0, 4), "ses_");
    for (char c : id.substr(4)) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(RandomId("").size(), 25u);
}

TEST(Random, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(ConstantTimeEqual("token", "token "));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  EXPECT_FALSE(ConstantTimeEqual("xbcd", "abcd"));
}

}  // namespace
}  // namespace orv::base
