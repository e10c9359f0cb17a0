/*
 * Checks the path helpers with tables of input and expected result. The lexical tests never touch
 * the disk and use made-up names. The resolver's test builds a small tree with links in a
 * temporary folder and moves the working folder into it, so that relative inputs have a known
 * start.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/testing.h"

namespace orv::base {
namespace {

namespace fs = std::filesystem;

// Moves the whole process to dir and back at the end of the scope. The old folder is saved in the
// initialiser, before the move.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(Path, ElementsSkipEmptyNames) {
  using V = std::vector<std::string_view>;
  // Repeated, leading and trailing slashes yield no names, while "." and ".." are kept, as
  // dropping them is left to CleanPath.
  const std::vector<std::pair<std::string_view, V>> cases = {
      {"", {}}, {"/", {}}, {"a", {"a"}}, {"/a//b/", {"a", "b"}}, {"./..//x", {".", "..", "x"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathElements(in), want) << in;
}

TEST(Path, CleanJoinRelativeAndInside) {
  const struct {
    const char* in;
    const char* clean;
  } cleans[] = {
      {"", "."},        {"a//b/./c/", "a/b/c"}, {"/../a/..", "/"}, {"../a/../..", "../.."},
      {"a/b/../../..", ".."}, {"/a/b/../c", "/a/c"}, {"..x/./y", "..x/y"},
  };
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;

  // The ".." from the right side removes the last name of the left: "/a/b/../c" cleans to "/a/c".
  EXPECT_EQ(JoinPath("/a/b", "../c"), "/a/c");
  EXPECT_EQ(JoinPath("", "x/"), "x");
  EXPECT_EQ(PathDir("/a"), "/");
  EXPECT_EQ(PathDir("a"), ".");
  EXPECT_EQ(PathBase("/a/b/"), "b");

  EXPECT_EQ(RelativePath("/a/b", "/a/c/d"), "../c/d");
  EXPECT_EQ(RelativePath("a", "a"), ".");
  EXPECT_EQ(RelativePath("/a", "b"), std::nullopt);
  EXPECT_EQ(RelativePath("../x", "y"), std::nullopt);

  // "/rs" begins with the text "/r" but is a different element, so it lies outside. From "/r" to
  // "/" the way is "..", also outside.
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

// The cases of the wire package's cleaner and relative paths, which now use
// these.
TEST(Path, CleanAndRelativeOfProjectPaths) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},           {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},     {"a/../..", ".."},  {"../a/..", ".."},   {"link/../x", "x"},
      {"/a/bc/..", "/a"},  {"..x/./y", "..x/y"}, {".", "."},         {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  // The shared leading names drop out, each name left in the base becomes a "..", and the rest of
  // the target follows. From "/a/b/c" to "/a/x/y" only a is shared, so b and c give "../../x/y".
  const std::vector<std::tuple<std::string, std::string, std::string>> rel = {
      {"/srv/p", "/srv/p", "."},         {"/srv/p", "/srv/p/src", "src"},
      {"/srv/p", "/srv/q", "../q"},      {"/srv/p", "/srv", ".."},
      {"/srv/p", "/srv/p..x", "../p..x"}, {"/", "/a/b", "a/b"},
      {"/srv/p", "/srv/p/..x", "..x"},   {"/a/b/c", "/a/x/y", "../../x/y"},
  };
  for (const auto& [base, target, want] : rel) {
    EXPECT_EQ(RelativePath(base, target), want) << base << " " << target;
  }
}

TEST(Path, ResolveExistingAndMissingParts) {
  testing::TempDir tmp("path");
  // The temporary folder may itself lie behind a link, which ResolvePath would resolve, so the
  // expected paths start from its canonical form.
  const std::string real = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp.Sub("a/b"));
  fs::create_directory_symlink(tmp.Sub("a"), tmp.Sub("link"));
  // Its target is never created, so resolving the link fails and its name is kept under the
  // resolved parent.
  fs::create_symlink(tmp.Sub("nowhere"), tmp.Sub("a/dangling"));
  // Declared after tmp and so destroyed before it: the process leaves the folder before tmp goes.
  ScopedCwd cwd(tmp.Sub("a"));
  // For "link/x/y" neither the path nor "link/x" exists; "link" resolves to a, and "x/y" is put
  // back. The NUL case passes its length of 3, since a plain literal would end at the NUL. It
  // expects "link" unresolved.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {tmp.Sub("a/b"), real + "/a/b"},
      {tmp.Sub("link/b"), real + "/a/b"},
      {tmp.Sub("link/x/y"), real + "/a/x/y"},           // two missing elements kept
      {tmp.Sub("link/../a/b"), real + "/a/b"},          // cleaned before links
      {tmp.Sub("a//b/./"), real + "/a/b"},
      {tmp.Sub("a/b/../../missing/z"), real + "/missing/z"},
      {tmp.Sub("link/dangling"), real + "/a/dangling"},  // a dangling link is kept by name
      {"b", real + "/a/b"},                              // relative to the working folder
      {"new/one", real + "/a/new/one"},
      {"/", "/"},
      {tmp.Sub("link/./") + std::string("b\0x", 3),
       tmp.Sub("link/") + std::string("b\0x", 3)},  // NUL: cleaned only, never cut short
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
}

// Containment counts in both directions, so the table holds pairs with the outer folder first and
// pairs with it second. A shared beginning is not enough: "/a/b" and "/a/bc" differ in their last
// element.
TEST(Path, OverlapTable) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b", "/a/b/c", true}, {"/a/b/c", "/a/b", true},
      {"/", "/x", true},          {"/a/b", "/a/bc", false}, {"/a/b", "/a/c", false},
      {"/a/b", "/a/b/..x", true}, {"/a/..x", "/a", true},   {"/a/b", "/a", true},
      {"/ab", "/a", false},       {"/a", "/ab", false},     {"/", "/etc", true},
      {"/a", "rel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathsOverlap(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace orv::base
