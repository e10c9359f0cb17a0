#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace orv::base {
namespace {

TEST(Path, CleanJoinRelativeAndInside) {
  const struct {
    const char* in;
    const char* clean;
  } cleans[] = {
      {"", "."},        {"a//b/./c/", "a/b/c"}, {"/../a/..", "/"}, {"../a/../..", "../.."},
      {"a/b/../../..", ".."}, {"/a/b/../c", "/a/c"}, {"..x/./y", "..x/y"},
  };
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;

  EXPECT_EQ(JoinPath("/a/b", "../c"), "/a/c");
  EXPECT_EQ(JoinPath("", "x/"), "x");
  EXPECT_EQ(PathDir("/a"), "/");
  EXPECT_EQ(PathDir("a"), ".");
  EXPECT_EQ(PathBase("/a/b/"), "b");

  EXPECT_EQ(RelativePath("/a/b", "/a/c/d"), "../c/d");
  EXPECT_EQ(RelativePath("a", "a"), ".");
  EXPECT_EQ(RelativePath("/a", "b"), std::nullopt);
  EXPECT_EQ(RelativePath("../x", "y"), std::nullopt);

  const struct {
    const char* base;
    const char* target;
    bool inside;
  } insides[] = {
      {"/r", "/r", true},         {"/r", "/r/x/../y", true}, {"/r", "/r/..x", true},
      {"/r", "/r/../s", false},   {"/r", "/rs", false},      {"/r", "r/x", false},
      {"/r", "/", false},
  };
  for (const auto& c : insides) EXPECT_EQ(PathInside(c.base, c.target), c.inside) << c.base << " " << c.target;
}

}  // namespace
}  // namespace orv::base
