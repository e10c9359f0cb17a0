/*
 * Pins the text codecs from both directions: fixed vectors fix the exact output, pseudo-random
 * bytes prove that decoding undoes encoding, and lists of malformed text must be refused with
 * kBadBase64 or kBadHex. Decoders return a result that is either the bytes or an error, so the
 * tests dereference it where success is expected and use ASSERT_FALSE before they read an error.
 * The Base64Leniency cases then show which refusals each flag lifts and which stay.
 */
#include "internal/base/codec.h"

#include <gtest/gtest.h>

#include <random>

namespace orv::base {
namespace {

TEST(Base64, EncodesKnownVectors) {
  const struct {
    std::string in;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Std(c.in), c.std);
    EXPECT_EQ(Base64URL(c.in), c.url);
    EXPECT_EQ(*DecodeBase64Std(c.std), c.in) << c.std;
    EXPECT_EQ(*DecodeBase64URL(c.url), c.in) << c.url;
    // The Any decoder must take either spelling, padded or not.
    EXPECT_EQ(*DecodeBase64Any(c.std), c.in) << c.std;
    EXPECT_EQ(*DecodeBase64Any(c.url), c.in) << c.url;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  // A fixed seed makes the byte sequence the same on each run, so a failing length can be
  // reproduced.
  std::mt19937 rng(7);
  // Lengths 0 to 69 pass through all three remainders modulo 3, hence no padding, one "=" and two.
  for (std::size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    EXPECT_EQ(*DecodeBase64Std(Base64Std(bytes)), bytes);
    EXPECT_EQ(*DecodeBase64URL(Base64URL(bytes)), bytes);
    EXPECT_EQ(*DecodeBase64Any(Base64URL(bytes)), bytes);
    EXPECT_EQ(*DecodeBase64Any(Base64Std(bytes)), bytes);
    std::string reply = "{\"data\":\"";
    // The text already in reply must survive, since the encoder appends in place.
    AppendBase64Std(reply, bytes);
    EXPECT_EQ(reply, "{\"data\":\"" + Base64Std(bytes));
    EXPECT_EQ(Hex(bytes).size(), 2 * n);
    EXPECT_EQ(*DecodeHex(Hex(bytes)), bytes);
  }
}

TEST(Base64, DecodersAreStrict) {
  const char* bad_std[] = {
      "Zg", "Zg=", "Zg===", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9vY===",
      "Zm9v\n", "Zm9v\r\n", " Zm9v", "Zm9v YmFy", "Zm9\tv",
      "Zh==",  // low bits of the last character must be zero
      "Zm9=",
      "-_-_", "Zm9v*A==",
  };
  // ASSERT_FALSE stops the test at the first text that is wrongly accepted, because r.error() has
  // no meaning on a success.
  for (const char* s : bad_std) {
    auto r = DecodeBase64Std(s);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(Is(r.error(), kBadBase64)) << s;
  }
  // "Z" and "Zm9vY" leave one character over, which carries 6 bits and cannot make a byte. "Zh"
  // fails because h is 33, binary 100001, and its low four bits would be dropped.
  const char* bad_url[] = {"Zg==", "Zg=", "Z", "Zm9vY", "+/+/", "Zh", "Zm9", "Zm9 ", "Zm9v\r\n", "Zm9v="};
  for (const char* s : bad_url) {
    auto r = DecodeBase64URL(s);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(Is(r.error(), kBadBase64)) << s;
  }
  // "-/AA" is well formed except that it mixes the two alphabets, which the Any decoder must not
  // allow within one text.
  const char* bad_any[] = {"+_", "-/AA", "Zh", "Zh==", "Z", "Zg=", "Zg===", "Zm9v\n", " Zg", "Zg=A"};
  for (const char* s : bad_any) {
    auto r = DecodeBase64Any(s);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(Is(r.error(), kBadBase64)) << s;
  }
  // Offsets count from zero: "Zm9v" fills 0 to 3, so the "*" is at 4.
  EXPECT_EQ(DecodeBase64Std("Zm9v*A==").error().message(), "base64: illegal data: at input byte 4");
}

// Each leniency forgives only its own fault, and an error offset counts the
// text as given, line breaks included.
TEST(Base64, LeniencyForgivesOnlyWhatItNames) {
  const Base64Leniency breaks{.skip_line_breaks = true};
  const Base64Leniency bits{.any_trailing_bits = true};
  const Base64Leniency both{.skip_line_breaks = true, .any_trailing_bits = true};
  // "aGVsbG9=" differs from the proper "aGVsbG8=" in its last character: 9 is 61, binary 111101,
  // and the two low bits are surplus. With any_trailing_bits they are dropped and the text still
  // gives "hello".
  struct Case {
    const char* in;
    Base64Leniency how;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"aGVs\r\nbG8=", breaks, "hello"},
      {"\naGVsbG8=\r\n", breaks, "hello"},
      {"aGVs\r\nbG8=", bits, nullptr},
      {"aGVsbG9=", bits, "hello"},
      {"aGVsbG9=", breaks, nullptr},
      {"aGVs\nbG9=", both, "hello"},
      {"aGVs bG8=", both, nullptr},
      {"aGVs\tbG8=", both, nullptr},
      {"aGVsbG8", both, nullptr},
      {"aGVs-G8=", both, nullptr},
      {"\r\n", both, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64Std(c.in, c.how);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(Is(r.error(), kBadBase64)) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Same fault as at offset 4 above, moved to 6 by the skipped "\r\n".
  EXPECT_EQ(DecodeBase64Std("Zm9v\r\n*A==", breaks).error().message(), "base64: illegal data: at input byte 6");
  EXPECT_EQ(DecodeBase64Std("Zm9v*A==", Base64Leniency{}).error().message(), "base64: illegal data: at input byte 4");
}

TEST(Hex, DigitValues) {
  // The loop variable is an int so that it can reach 256 and end; a char would wrap before that.
  for (int c = 0; c < 256; ++c) {
    const auto ch = static_cast<char>(c);
    // The length 16 keeps the search off the terminating NUL of the digit string, so byte 0
    // correctly yields -1.
    const char* at = std::char_traits<char>::find(kLowerHexDigits, 16, ch);
    const char* up = std::char_traits<char>::find(kUpperHexDigits, 16, ch);
    const int want = at != nullptr ? static_cast<int>(at - kLowerHexDigits)
                     : up != nullptr ? static_cast<int>(up - kUpperHexDigits)
                                     : -1;
    EXPECT_EQ(HexDigitValue(ch), want) << c;
  }
}

TEST(Hex, LowerCaseOutStrictIn) {
  // The literal is split after \x10 because a hex escape would otherwise swallow the "ab" as
  // further digits. The explicit length keeps the leading NUL.
  EXPECT_EQ(Hex(std::string("\x00\xff\x10" "ab", 5)), "00ff106162");
  EXPECT_EQ(Hex(""), "");
  EXPECT_EQ(*DecodeHex("00FFaB10"), std::string("\x00\xff\xab\x10", 4));
  EXPECT_EQ(*DecodeHex(""), "");
  // Covers odd lengths, a bad digit in either half of a pair, surrounding spaces and a "0x"
  // prefix.
  for (const char* s : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "zz"}) {
    auto r = DecodeHex(s);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(Is(r.error(), kBadHex)) << s;
  }
}

}  // namespace
}  // namespace orv::base
