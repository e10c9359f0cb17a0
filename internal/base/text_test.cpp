/*
 * Checks the text helpers with tables of exact byte strings and, for white space and rune
 * encoding, with a loop over each value from 0 to U+10FFFF. ICU serves as the independent
 * reference for the white space set. Much of the input is malformed UTF-8, because the helpers
 * share one rule: an invalid byte stands alone and counts as one unit. Quote also labels failures
 * in other tests, so a broken Quote can garble their messages but not their verdicts.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orv::base {
namespace {

TEST(Quote, MatchesGoPercentQ) {
  const struct {
    // Owned strings let a case carry a NUL: the entry built with an explicit length of 4 would be
    // empty if taken from a plain literal, which ends at its first NUL.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc xyz", R"("abc xyz")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x80", R"("\xe2\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},         // combining mark (Mn) is printable
      {"\xe2\x82\xac\xc2\xa9", "\"\xe2\x82\xac\xc2\xa9\""},  // symbols
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space (Zs)
      {"\xc2\x85", R"("\u0085")"},            // next line (Cc)
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero width space (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator (Zl)
      {"\xe3\x80\x80", R"("\u3000")"},        // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},        // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},        // private use
      {"\xcd\xb8", R"("\u0378")"},            // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (Cf)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
  };
  // Labelled with the wanted text, in which control and invalid bytes are already escaped; the raw
  // input could upset a terminal.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Trimming has to decode whole sequences at both ends. The byte \xa0 ends the no-break space (C2
// A0) but is not a space by itself, so a byte-wise test would wrongly eat it.
TEST(TrimSpace, UnicodeWhiteSpaceSet) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xc2\xa0x\xc2\xa0", "x"},
      {"\xc2\x85x\xe3\x80\x80", "x"},
      {"\xe2\x80\x80\xe2\x80\x8a x \xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80", "x"},
      {"\xe3\x80\x80", ""},
      {"\xe2\x80\x8b x", "\xe2\x80\x8b x"},  // zero width space is not white space
      {"\xe1\xa0\x8e x", "\xe1\xa0\x8e x"},  // nor the Mongolian vowel separator
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},    // nor the byte order mark
      {"\xff ", "\xff"},
      {" \xa0x", "\xa0x"},                   // a bare continuation byte stays
      {"x\xc2 ", "x\xc2"},                   // a lone lead byte stays
      {"x\x80\x80", "x\x80\x80"},
      {"x\xe3\x80", "x\xe3\x80"},            // truncated U+3000 is not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TrimSpace, SetMatchesUnicodeWhiteSpaceProperty) {
  // ASSERT ends the loop at the first mismatch, so one wrong range gives one message instead of
  // thousands. The expected set comes from the Unicode data of the linked ICU.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(IsUnicodeSpace(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<uint32_t>(c);
  }
}

// With é in bytes 1 and 2 of the input, a limit of 2 falls inside it and the cut backs up to "h",
// while a limit of 3 keeps it whole.
TEST(Utf8, CutNeverSplitsASequence) {
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"h\xc3\xa9llo", 1, "h"},
      {"h\xc3\xa9llo", 2, "h"},
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 5, "\xe6\x97\xa5"},
      {"\xf0\x9f\x98\x80x", 3, ""},
      {"\xf0\x9f\x98\x80x", 4, "\xf0\x9f\x98\x80"},
      {"a\x80\x80\x80" "b", 3, "a\x80\x80"},  // stray continuation bytes stand alone
      {"a\xe2\x82", 2, "a\xe2"},               // an incomplete sequence is bytes
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
}

TEST(Utf8, ValidityCountsAndPadding) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("a\xc3\xa9\xf0\x9f\x98\x80"));
  // In order: a byte UTF-8 never uses, a truncated sequence, a surrogate, an overlong "/",
  // U+110000 (one past the last code point) and an overlong NUL.
  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe0\x80\x80"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << Quote(bad);
  }
  // Replacement is per byte, not per run: the truncated E2 82 gives two U+FFFD. The literal is
  // split before "b" because b is a hex digit and would be read as part of the \xfe escape.
  EXPECT_EQ(ToValidUtf8("a\xff\xfe" "b\xe2\x82"), "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  // Nine bytes but four units: "a", a three-byte character, a four-byte character and one invalid
  // byte.
  EXPECT_EQ(CodePoints("a\xe6\x97\xa5\xf0\x9f\x98\x80\xff"), 4u);

  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  // Width counts code points, not bytes: six bytes are two characters, so width 3 adds a single
  // blank.
  EXPECT_EQ(PadRight("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5\xe6\x9c\xac ");
  EXPECT_EQ(PadRight("abc", 2), "abc");
  EXPECT_EQ(PadRight("\xff", 2), "\xff ");

  // ASCII only: U+212A KELVIN SIGN and accented letters stay.
  EXPECT_EQ(AsciiLower("\xc3\x80" "ABC-xyz\xe2\x84\xaa"), "\xc3\x80" "abc-xyz\xe2\x84\xaa");
}

TEST(Utf8, RuneRoundTrip) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string s;
    AppendRune(s, c);
    std::size_t len = 0;
    const char32_t back = DecodeRune(s, 0, &len);
    // Holds for surrogates too: they are written as U+FFFD, whose three bytes decode again with
    // length 3.
    ASSERT_EQ(len, s.size()) << std::hex << static_cast<uint32_t>(c);
    if (c >= 0xD800 && c <= 0xDFFF) {
      ASSERT_EQ(s, "\xef\xbf\xbd");
    } else {
      ASSERT_EQ(back, c);
    }
  }
  std::string out;
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd");
  std::size_t len = 0;
  // A real U+FFFD decodes to the same value with length 3, so only the length of 1 tells an
  // invalid byte apart.
  EXPECT_EQ(DecodeRune("\xe2\x82", 0, &len), 0xFFFDu);
  EXPECT_EQ(len, 1u);
}

TEST(Split, LinesPartsAndFields) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), V{""});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(SplitLines("a\n"), (V{"a", ""}));
  EXPECT_EQ(SplitLines("a\r\n\nb"), (V{"a\r", "", "b"}));

  // The last part keeps its separators: a path with blanks stays whole.
  EXPECT_EQ(SplitN("1 .M N... a b c", ' ', 3), (V{"1", ".M", "N... a b c"}));
  // Adjacent separators yield an empty part here, whereas AsciiFields below merges a run of
  // blanks.
  EXPECT_EQ(SplitN("a  b", ' ', 3), (V{"a", "", "b"}));
  EXPECT_EQ(SplitN("a b", ' ', 5), (V{"a", "b"}));
  EXPECT_EQ(SplitN("a b", ' ', 0), V{"a b"});

  EXPECT_EQ(AsciiFields(" \t@@ -1,2\v+3 @@\r\n"), (V{"@@", "-1,2", "+3", "@@"}));
  EXPECT_EQ(AsciiFields("\xc2\xa0x"), V{"\xc2\xa0x"});  // no-break space is not ASCII
  EXPECT_TRUE(AsciiFields(" \n ").empty());
}

// The two int64 limits are not symmetric: 9223372036854775808 is refused, yet the same digits
// after "-" are INT64_MIN and must parse. Reading the magnitude as an int64 and negating it
// afterwards would fail that case.
TEST(ParseInt64, WholeDecimalOnly) {
  const struct {
    std::string_view in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},   {"+12", 12}, {"-7", -7},   {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},      {"+", std::nullopt},    {"+-5", std::nullopt}, {"--5", std::nullopt},
      {" 5", std::nullopt},    {"5 ", std::nullopt},   {"5x", std::nullopt},  {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", std::nullopt},
      {"-+5", std::nullopt}, {"++5", std::nullopt}, {"-", std::nullopt}, {"+ 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orv::base
