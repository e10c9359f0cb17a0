/*
 * Pins the message layout byte for byte, then checks that the output is repeatable and changes
 * with the order, the boundaries and the number of parts.
 */
#include "internal/sig/sig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::sig {
namespace {

using namespace std::string_literals;

TEST(Message, Layout) {
  struct Case {
    std::string label;
    std::vector<std::string> parts;
    std::string want;
  };
  // The s suffix keeps the embedded NULs, which a plain C string would end at. The 258-byte part
  // shows the byte order, as its length spans two bytes: 1*256 + 2.
  const std::vector<Case> cases = {
      {"abc", {"de", ""}, "\0\0\0\3abc\0\0\0\2de\0\0\0\0"s},
      {"", {}, "\0\0\0\0"s},
      {"", {""}, std::string(8, '\0')},
      {"l", {std::string(258, 'x')}, "\0\0\0\1l\0\0\1\2"s + std::string(258, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string got = Message(c.label, c.parts);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), c.want.size());
  }
  EXPECT_EQ(Message("abc", {"de", ""}).size(), 17u);
}

TEST(Message, StableAndOrderSensitive) {
  std::vector<std::string_view> parts = {"node", "device", "\0\1"};
  EXPECT_EQ(Message("lbl", parts), Message("lbl", parts));
  EXPECT_NE(Message("lbl", {"a", "b"}), Message("lbl", {"b", "a"}));
  // Shifting bytes between label and parts changes the message.
  EXPECT_NE(Message("ab", {"c"}), Message("a", {"bc"}));
  // An empty part still adds its prefix: four bytes against eight.
  EXPECT_NE(Message("", {}), Message("", {""}));
}

}  // namespace
}  // namespace orv::sig
