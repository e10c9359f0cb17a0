#include "internal/pty/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orv::pty {
namespace {

std::string Pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

TEST(Ring, OverflowKeepsNewestBytesAndCountsTrims) {
  Ring r;
  r.Push(Pattern(200000));
  r.Push(Pattern(100000, 200000));
  EXPECT_EQ(r.Base(), 37856);
  EXPECT_EQ(r.Dropped(), 1u);
  EXPECT_EQ(r.End(), 300000);
  auto all = r.ReadFrom(0);
  EXPECT_EQ(all.next, 300000);
  EXPECT_EQ(all.data, Pattern(262144, 37856));
}

// A small ring driven through wrap-around: after every step the retained
// bytes, base and trim count must match a plain string model.
TEST(Ring, WrapAroundMatchesModel) {
  struct Step {
    std::string push;
    int64_t base;
    uint64_t dropped;
  };
  const Step steps[] = {
      {"abc", 0, 0},     {"defgh", 0, 0},   {"ij", 2, 1},   {"", 2, 1},
      {"klmno", 7, 2},   {"p", 8, 3},       {"qrstuvwxyz", 18, 4},  // longer than the ring
      {"12345678", 26, 5},                                           // exactly the ring
  };
  Ring r(8);
  std::string all;
  for (const auto& st : steps) {
    r.Push(st.push);
    all += st.push;
    SCOPED_TRACE("after push " + st.push);
    EXPECT_EQ(r.Base(), st.base);
    EXPECT_EQ(r.Dropped(), st.dropped);
    EXPECT_EQ(r.End(), static_cast<int64_t>(all.size()));
    // Every cursor in and around the window.
    for (int64_t c = r.Base() - 2; c <= r.End() + 2; ++c) {
      auto got = r.ReadFrom(c);
      int64_t from = std::clamp<int64_t>(c, r.Base(), r.End());
      EXPECT_EQ(got.data, all.substr(static_cast<std::size_t>(from))) << "cursor " << c;
      EXPECT_EQ(got.next, r.End());
    }
  }
  // Limited reads return segments in order and stop where they end.
  auto a = r.ReadFrom(0, 3);
  EXPECT_EQ(a.data, "123");
  auto b = r.ReadFrom(a.next, 100);
  EXPECT_EQ(b.data, "45678");
  EXPECT_EQ(b.next, r.End());
}

TEST(Ring, ClosedRingIgnoresPushes) {
  Ring r(4);
  r.Push("ab");
  r.Close();
  r.Push("cdef");
  EXPECT_EQ(r.ReadFrom(0).data, "ab");
  EXPECT_EQ(r.Dropped(), 0u);
}

}  // namespace
}  // namespace orv::pty
