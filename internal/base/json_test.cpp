/*
 * Pins down what the JSON functions do, mostly byte for byte: string escaping, the streaming
 * writer, tree encoding, re-indenting, parsing, member scanning and the typed getters. Most tests
 * walk a table of inputs with the exact text or error expected. The random ones compare against a
 * slow reference or Boost's own parser and use fixed seeds. ParseJson builds a boost::json::value,
 * which EncodeJson, JsonWriter::Value, DestroyJson and the getters then work on, while ScanObject,
 * IndentJson and JsonWriter::Raw work on the text itself. Failures come back as results that test
 * false, so each test asserts on the result before it reads the value.
 */
#include "internal/base/json.h"

#include "internal/base/codec.h"
#include "internal/base/text.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

namespace orv::base {
namespace {

namespace json = boost::json;

// AppendJsonString adds to what the string already holds, so starting from an empty one makes the
// result exactly one quoted literal.
std::string Str(std::string_view s, JsonMode mode) {
  std::string out;
  AppendJsonString(out, s, mode);
  return out;
}

TEST(JsonString, EscapesByteForByte) {
  struct Case {
    // A std::string rather than a char pointer, because one row holds a NUL byte and has to give
    // its length: "\b\f\x01\x1f\0" is five bytes.
    std::string in;
    std::string html;
    std::string plain;  // empty: same as html
  };
  const Case cases[] = {
      {"", R"("")", ""},
      {"plain text / ok", R"("plain text / ok")", ""},
      {"a\"b\\c", R"("a\"b\\c")", ""},
      {"\n\r\t", R"("\n\r\t")", ""},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")", ""},
      {"\x7f", "\"\x7f\"", ""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")", R"("<a>&b")"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")", ""},
      {"\xff", R"("\ufffd")", ""},
      {"a\xc3", R"("a\ufffd")", ""},
      {"\xe2\x80", R"("\ufffd\ufffd")", ""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", ""},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", ""},              // overlong '/'
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", ""},  // past U+10FFFF
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", ""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", ""},  // a real U+FFFD stays raw
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\"", ""},  // U+2027 is not escaped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.in, JsonMode::kHtmlSafe), c.html) << c.in;
    // An empty plain field can mean "same as html" because a rendered string has at least its two
    // quotes and so is never empty itself.
    EXPECT_EQ(Str(c.in, JsonMode::kPlain), c.plain.empty() ? c.html : c.plain) << c.in;
  }
}

// Long strings take the word-at-a-time path: a plain rune-by-rune rendering
// of the escaping rules must give the same bytes wherever the special bytes
// fall.
TEST(JsonString, WordPathMatchesRuneByRuneRules) {
  // Applies the escaping rules one code point at a time, with no fast path, so it serves as the
  // yardstick for AppendJsonString in both modes.
  const auto reference = [](std::string_view s, bool html) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 1;
      const char32_t c = DecodeRune(s, i, &len);
      const std::string_view bytes = s.substr(i, len);
      i += len;
      char buf[8];
      // The length tells a bad byte from a genuine U+FFFD. The genuine one takes three bytes, so
      // it gets past this test and is copied raw at the end of the chain.
      if (c == 0xFFFD && len == 1) {
        out += "\\ufffd";
      } else if (c == 0x2028 || c == 0x2029) {
        out += c == 0x2028 ? "\\u2028" : "\\u2029";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += buf;
      } else {
        // The input bytes are copied as they stand, not encoded again from c, so a valid
        // multi-byte character cannot change on the way.
        out += bytes;
      }
    }
    return out + "\"";
  };
  // The pieces have different lengths, so joining them moves the special bytes to many different
  // offsets within a word. None starts with a UTF-8 continuation byte, so a cut-off piece such as
  // "\xc3" stays ill-formed whatever is appended after it.
  const char* const pieces[] = {"a", "bcdefgh", " ", "<", ">", "&", "\"", "\\", "\n", "\x01", "\x7f",
                                "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                "\xff", "\xe2\x80", "\xc3", "\xed\xa0\x80", "0123456789abcdef"};
  // The standard fixes the output of mt19937 for a given seed, and the picks below use a plain
  // remainder instead of a library distribution, so the same strings are tested on every platform.
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Between 0 and 23 pieces, so the empty string and strings shorter than a word come up as
    // well.
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(Str(s, JsonMode::kHtmlSafe), reference(s, true)) << s;
    ASSERT_EQ(Str(s, JsonMode::kPlain), reference(s, false)) << s;
  }
}

// The digits are the fewest that read back as the same double, which is why 0.1 + 0.2 needs
// seventeen. Nonzero magnitudes from 1e-6 up to, but not including, 1e21 are written without an
// exponent: 1e20 is a one with twenty zeros, while 1e21 becomes 1e+21. An exponent has its sign
// but no leading zero, as in 1e-7.
TEST(JsonWriter, DoublesAsGoWritesThem) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {3e100, "3e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  // In the last row the literal 9007199254740993.0, which is 2^53 + 1, has no exact double and is
  // already 9007199254740992 before the writer sees it.
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.v);
    EXPECT_EQ(w.str(), c.want) << c.want;
    EXPECT_TRUE(w.ok());
  }
}

TEST(JsonWriter, RecordOrderAndExactIntegers) {
  JsonWriter w;
  // Members keep the order of the calls, so zeta stays ahead of alpha, whereas EncodeJson sorts
  // the keys of a tree. The smallest int64 and the largest uint64 would both lose digits if they
  // passed through a double. The caller places no commas, not even around the nested empty
  // containers.
  w.BeginObject()
      .Field("zeta", "<b>")
      .Field("alpha", int64_t{-1})
      .Key("min").Int(std::numeric_limits<int64_t>::min())
      .Key("max").Uint(std::numeric_limits<uint64_t>::max())
      .Field("ok", true)
      .Key("none").Null()
      .Key("list").BeginArray().Int(1).String("x").BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("workspaces").Null()
      .EndObject();
  // Take returns a result that has to be tested before the text is read: it fails when an earlier
  // call failed or when the document is incomplete.
  auto out = w.Take();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"zeta":"\u003cb\u003e","alpha":-1,"min":-9223372036854775808,)"
            R"("max":18446744073709551615,"ok":true,"none":null,"list":[1,"x",{},[]],"workspaces":null})");

  // Keys follow the writer's mode just as values do, so <k> stays raw here and is escaped by the
  // default writer below.
  JsonWriter plain(JsonMode::kPlain);
  plain.BeginObject().Field("<k>", "a&b").EndObject();
  EXPECT_EQ(plain.str(), R"({"<k>":"a&b"})");
  JsonWriter html;
  html.BeginObject().Field("<k>", "a&b").EndObject();
  EXPECT_EQ(html.str(), R"({"\u003ck\u003e":"a\u0026b"})");
}

TEST(JsonWriter, FailuresMakeTakeFail) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  // Each entry makes one mistake and lets the chain run on. A bad call does not stop the calls
  // after it; the failure is remembered and comes out of Take.
  std::vector<std::function<void(JsonWriter&)>> bad = {
      [&](JsonWriter& w) { w.BeginArray().Double(nan).EndArray(); },
      [&](JsonWriter& w) { w.BeginArray().Double(inf).EndArray(); },
      [&](JsonWriter& w) { w.BeginArray().Double(-inf).EndArray(); },
      [](JsonWriter& w) { w.BeginArray().Raw("{bad").EndArray(); },
      [](JsonWriter& w) { w.BeginArray().Raw("1 2").EndArray(); },
      [](JsonWriter& w) { w.BeginObject(); },                  // left open
      [](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); },  // key without value
      [](JsonWriter& w) { w.EndArray(); },
      [](JsonWriter& w) { w.Int(1).Int(2); },  // two top-level values
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    JsonWriter w;
    bad[i](w);
    auto out = w.Take();
    ASSERT_FALSE(out) << i;
    // IsExactly is narrower than Is: the syntax errors in RefusesInvalidText below satisfy Is but
    // not IsExactly.
    EXPECT_TRUE(IsExactly(out.error(), kJsonEncode)) << i;
  }
  // Encoding a parsed value holding infinity fails the same way.
  json::value v = json::array{1, inf};
  auto enc = EncodeJson(v);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(Is(enc.error(), kJsonEncode));
}

TEST(JsonWriter, RawIsCompactedNotReencoded) {
  const struct {
    std::string raw;
    std::string html;
    std::string plain;
  } cases[] = {
      {"", "null", "null"},
      {"1.0", "1.0", "1.0"},
      {"1e-07", "1e-07", "1e-07"},
      {" {\n \"a\" : [ 1 , 2 ],\t\"b\":\"x y\" }\r\n", R"({"a":[1,2],"b":"x y"})", R"({"a":[1,2],"b":"x y"})"},
      {R"("\u003c<")", R"("\u003c\u003c")", R"("\u003c<")"},
      {R"("a\"<b\\")", R"("a\"\u003cb\\")", R"("a\"<b\\")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")", "\"\xe2\x80\xa8\""},
      {"[\"\xe2\x82\xac\", \"\xe2\x80\"]", "[\"\xe2\x82\xac\",\"\xe2\x80\"]", "[\"\xe2\x82\xac\",\"\xe2\x80\"]"},
      {"\"\\u00e9 \xc3\xa9\"", "\"\\u00e9 \xc3\xa9\"", "\"\\u00e9 \xc3\xa9\""},
      {"\"\xff\"", "\"\xff\"", "\"\xff\""},  // bytes kept as received
  };
  for (const auto& c : cases) {
    JsonWriter h;
    h.BeginObject().Key("r").Raw(c.raw).EndObject();
    EXPECT_EQ(h.str(), "{\"r\":" + c.html + "}") << c.raw;
    EXPECT_TRUE(h.ok());
    JsonWriter p(JsonMode::kPlain);
    // The value is written twice so that the comma between two raw elements is checked too.
    p.BeginArray().Raw(c.raw).Raw(c.raw).EndArray();
    EXPECT_EQ(p.str(), "[" + c.plain + "," + c.plain + "]") << c.raw;
  }
  // The blank inside "a b" survives because only blanks outside string literals are dropped.
  EXPECT_EQ(CompactJson(" [ \"a b\" , { } ] "), R"(["a b",{}])");
}

// Base64 writes exactly what String of the encoding writes, in both modes,
// wherever the value stands; Encoded splices a writer's own output as Raw
// does (and escapes as Raw does in the HTML-safe mode).
TEST(JsonWriter, Base64AndEncodedMatchTheLongWay) {
  std::string mixed(70000, '\0');
  // 37 is odd, so i * 37 runs through all 256 byte values in every 256 steps; adding i >> 9 shifts
  // the pattern every 512 bytes so that blocks differ. A length of 70000 leaves one byte over
  // after whole groups of three.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(i * 37 + (i >> 9));
  // Lengths 0 to 3 cover each remainder modulo three. The six-byte string gives its length because
  // it ends in a NUL.
  for (const std::string& bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\xff\xfe<>&\x00", 6), mixed}) {
    for (JsonMode mode : {JsonMode::kPlain, JsonMode::kHtmlSafe}) {
      JsonWriter fast(mode), slow(mode);
      // The value is placed once as an array element after another one and once right after a key,
      // since the separator before it differs between the two.
      fast.BeginArray().Int(1).Base64(bytes).BeginObject().Key("d").Base64(bytes).EndObject().EndArray();
      slow.BeginArray().Int(1).String(Base64Std(bytes)).BeginObject().Key("d").String(Base64Std(bytes)).EndObject().EndArray();
      // Comparing inside EXPECT_TRUE makes a mismatch print just the input length, not both long
      // texts.
      EXPECT_TRUE(*fast.Take() == *slow.Take()) << bytes.size();
    }
  }
  const std::string doc = R"({"a":"<b>&","c":[1,2,{"d":null}]})";
  for (JsonMode mode : {JsonMode::kPlain, JsonMode::kHtmlSafe}) {
    JsonWriter enc(mode), raw(mode);
    // The empty document is included because Raw writes it as null, and Encoded has to do the same
    // to keep the record well formed.
    enc.BeginObject().Key("x").Encoded(doc).Key("y").Encoded("").EndObject();
    raw.BeginObject().Key("x").Raw(doc).Key("y").Raw("").EndObject();
    EXPECT_EQ(*enc.Take(), *raw.Take());
  }
}

TEST(JsonValue, MapsSortedByKeyBytesAtEveryLevel) {
  auto v = ParseJson(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2},"\u00e9":0,"Z":0.5,"":null})");
  ASSERT_TRUE(v);
  auto out = EncodeJson(*v);
  ASSERT_TRUE(out);
  // The order is that of the UTF-8 bytes after decoding: the empty key, then Z (0x5a), a (0x61), b
  // (0x62) and last the escaped U+00E9, whose first byte is 0xc3. The object inside the array is
  // sorted as well, y before z.
  EXPECT_EQ(*out, "{\"\":null,\"Z\":0.5,\"a\":{\"c\":2,\"d\":[{\"y\":2,\"z\":1}]},\"b\":1,\"\xc3\xa9\":0}");

  // Integers beyond int64 stay exact; the plain mode leaves < raw.
  auto big = ParseJson(R"({"n":18446744073709551615,"s":"<"})");
  ASSERT_TRUE(big);
  EXPECT_EQ(*EncodeJson(*big, JsonMode::kPlain), R"({"n":18446744073709551615,"s":"<"})");
  EXPECT_EQ(*EncodeJson(*big), R"({"n":18446744073709551615,"s":"\u003c"})");

  // A writer splices a value in the middle of a record.
  JsonWriter w;
  // A spliced value takes the mode of the writer, HTML-safe by default, so its < is escaped along
  // with the rest of the record.
  w.BeginObject().Field("id", "x").Key("data").Value(*big).Field("end", 1).EndObject();
  EXPECT_EQ(w.str(), R"({"id":"x","data":{"n":18446744073709551615,"s":"\u003c"},"end":1})");
}

TEST(JsonValue, DeepValueEncodesWithoutRecursion) {
  // This has to stay within kDefaultMaxDepth, or ParseJson would refuse the text before the
  // encoder is tried.
  const int depth = 9000;
  std::string text(depth, '[');
  text.append(depth, ']');
  auto v = ParseJson(text);
  ASSERT_TRUE(v);
  auto out = EncodeJson(*v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
}

TEST(IndentJson, GoMarshalIndentLayout) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"a":[1,2],"b":{},"c":[],"d":{"e":"x:y, {z}"},"f":null})",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": \"x:y, {z}\"\n  },\n"
       "  \"f\": null\n}\n"},
      {" { \"k\" :\n [ { } , [ ] ] } ", "{\n  \"k\": [\n    {},\n    []\n  ]\n}\n"},
      {"[]", "[]\n"},
      {"{ }", "{}\n"},
      {"1.50", "1.50\n"},
      {R"(["a\"]\\"])", "[\n  \"a\\\"]\\\\\"\n]\n"},
      {R"({"s":"\u003c"})", "{\n  \"s\": \"\\u003c\"\n}\n"},
  };
  for (const auto& c : cases) {
    auto out = IndentJson(c.in);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.want) << c.in;
  }
  for (const char* bad : {"", "{", "[1,]", "{} {}", "{'a':1}"}) {
    auto out = IndentJson(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(Is(out.error(), kJsonSyntax));
  }
}

// Invalid texts: ParseJson and ScanObject must agree that they are invalid.
const char* const kInvalid[] = {
    "",
    "   ",
    "{",
    "}",
    "{\"a\":1,}",
    "{\"a\" 1}",
    "{\"a\":}",
    "{a:1}",
    "{'a':1}",
    "{\"a\":1}}",
    "{\"a\":1} x",
    "{\"a\":1} {}",
    "{\"a\":[1,]}",
    "{\"a\":[1 2]}",
    "{\"a\":01}",
    "{\"a\":-}",
    "{\"a\":1.}",
    "{\"a\":.5}",
    "{\"a\":1e}",
    "{\"a\":+1}",
    "{\"a\":NaN}",
    "{\"a\":Infinity}",
    "{\"a\":tru}",
    "{\"a\":nul}",
    "{\"a\":True}",
    "{\"a\":\"x\ty\"}",
    "{\"a\":\"\\x\"}",
    "{\"a\":\"\\u12\"}",
    "{\"a\":\"\\ud800\"}",
    "{\"a\":\"\\udc00\"}",
    "{\"a\":\"\\ud800\\u0041\"}",
    "{\"a\":\"unterminated}",
    "/*c*/{}",
    "{\"a\":1 /*c*/}",
    "\xef\xbb\xbf{}",
    "{\"a\":1,\"b\":[}",
};

// The grammar is strict: comments, trailing commas, a byte order mark, NaN, leading zeros and lone
// surrogate escapes are all refused. Raw ill-formed UTF-8 within a string is the exception; it is
// accepted and repaired, as ReadsValues shows.
TEST(ParseJson, RefusesInvalidText) {
  for (const char* text : kInvalid) {
    auto v = ParseJson(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(Is(v.error(), kJsonSyntax)) << text;
    // The error is of the syntax kind but not equal to the bare kJsonSyntax, since it also says
    // what was found and where. Callers therefore have to test it with Is.
    EXPECT_FALSE(IsExactly(v.error(), kJsonSyntax)) << text;
    auto m = ScanObject(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(Is(m.error(), kJsonSyntax)) << text;
  }
  // Numbers past the double range are refused rather than read as infinity.
  for (const char* text : {"1e400", "[-1e400]", "{\"a\":{\"b\":1e999}}"}) {
    auto v = ParseJson(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(Is(v.error(), kJsonSyntax));
  }
}

TEST(ParseJson, ReadsValues) {
  auto v = ParseJson(" {\"a\":1,\"b\":[true,null,\"\\u00e9\\ud83d\\ude00\"],\"a\":2} \n");
  ASSERT_TRUE(v);
  const json::object& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("a").as_int64(), 2);  // the last duplicate wins
  EXPECT_EQ(o.at("b").as_array()[2].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");

  // Invalid UTF-8 in strings and keys reads as U+FFFD, one per bad byte.
  auto bad = ParseJson("{\"k\xff\":\"a\xc3\",\"l\":[\"\xe2\x80\"]}");
  ASSERT_TRUE(bad);
  const json::object& bo = bad->as_object();
  ASSERT_TRUE(bo.contains("k\xef\xbf\xbd"));
  // The key and the value are both stored in repaired form, so a lookup has to use the three bytes
  // of U+FFFD in place of the bad byte.
  EXPECT_EQ(bo.at("k\xef\xbf\xbd").as_string(), "a\xef\xbf\xbd");
  EXPECT_EQ(bo.at("l").as_array()[0].as_string(), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ParseJson, NumbersReadCorrectlyRoundedAndWriteBackAsGo) {
  // Several rows sit right beside a rounding boundary. Half the smallest double is about
  // 2.47032822920623272e-324, so a text ending in 328 rounds up to 5e-324 and one ending in 327
  // falls to zero. At the top, 1.7976931348623158e308 still rounds down to the largest double,
  // while the same number ending in 159 is out of range and refused below. A negative number that
  // underflows keeps its sign.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1844674401073709551615", "1.8446744010737094e+21"},  // past uint64: a double
      {"1.8446744010737094e+21", "1.8446744010737094e+21"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"9.999999999999999e20", "999999999999999900000"},
      {"0.1e-5", "0.000001"},
      {"1.0", "1"},
      {"1E2", "100"},
      {"-0.0", "-0"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"2.4703282292062328e-324", "5e-324"},
      {"2.4703282292062327e-324", "0"},  // below the smallest double: zero
      {"-1e-400", "-0"},
      {"1.7976931348623158e308", "1.7976931348623157e+308"},
      {"9007199254740993", "9007199254740993"},  // integers stay exact
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(std::string("[") + c.in + "]");
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(*EncodeJson(*v), std::string("[") + c.out + "]") << c.in;
  }
  for (const char* in : {"1.7976931348623159e308", "-1e309", "1e400"}) {
    auto v = ParseJson(in);
    ASSERT_FALSE(v) << in;
    // The offset is where the number starts, its minus sign included, not the digit at which it
    // leaves the range.
    EXPECT_EQ(v.error().message(), "json: invalid: number out of range at offset 0");
  }
}

TEST(ParseJson, DeepMixedNestingMatchesBoost) {
  // Objects and arrays alternate 40 levels down, several members each.
  std::string text;
  // Each round opens one array and one object, so forty rounds give eighty levels, and the nested
  // value comes last on its level for now.
  for (int i = 0; i < 40; ++i) text += "[" + std::to_string(i) + ",{\"a\":true,\"k" + std::to_string(i) + "\":";
  text += "null";
  // Closing runs from the innermost level outwards and adds a member or an element after each
  // nested value. A parser that returned to the wrong parent, or lost the pending key, would then
  // build a different tree.
  for (int i = 39; i >= 0; --i) text += ",\"z\":[]},\"" + std::to_string(i) + "\"]";
  auto v = ParseJson(text);
  ASSERT_TRUE(v) << v.error().message();
  json::parse_options opts;
  // Boost stops at 32 levels by default, which would refuse this text.
  opts.max_depth = 100;
  EXPECT_EQ(*v, json::parse(text, {}, opts));
  // 80 levels plus the empty list in the innermost object.
  EXPECT_FALSE(ParseJson(text, 80));
  // The innermost object is level 80 and its empty list "z" is level 81, so this is the smallest
  // cap that works.
  EXPECT_TRUE(ParseJson(text, 81));
}

TEST(ParseJson, DepthCapIsAnErrorNotACrash) {
  // About a million open brackets: code that called itself once for each level would run out of
  // stack here, so the depth cap has to stop it first.
  const std::string deep(1 << 20, '[');
  auto v = ParseJson(deep);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), kJsonSyntax));
  EXPECT_FALSE(IsExactly(v.error(), kJsonSyntax));

  auto m = ScanObject("{\"params\":" + deep + "}");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), kJsonSyntax));

  JsonWriter w;
  w.Raw(deep);
  // Raw checks its text during the call, so ok turns false at once, before any Take.
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(IndentJson(deep));

  // The cap counts containers: depth 3 holds [[[]]] but not [[[[]]]].
  EXPECT_TRUE(ParseJson("[[[]]]", 3));
  EXPECT_FALSE(ParseJson("[[[[]]]]", 3));
  EXPECT_TRUE(ScanObject(R"({"a":[{}]})", 3));
  EXPECT_FALSE(ScanObject(R"({"a":[{"b":[]}]})", 3));
  EXPECT_TRUE(ParseJson(R"({"a":[{}]})", 3));
  EXPECT_FALSE(ParseJson(R"({"a":[{"b":[]}]})", 3));
  // A bare number opens no container and so fits even under a cap of zero.
  EXPECT_TRUE(ParseJson("1", 0));
}

// Worker threads may have small stacks (512 KiB is the default for
// secondary threads on macOS): reading, writing and re-laying a document at
// the depth cap must not depend on the stack.
TEST(ParseJson, DepthCapFitsASmallThreadStack) {
  // The worker reports through these flags because the gtest ASSERT macros return void and cannot
  // be used in a function that returns a pointer. The main thread reads them after the join, so
  // they need no lock.
  struct Job {
    bool parsed_at_cap = false;
    bool refused_past_cap = false;
    bool encoded = false;
    bool scanned = false;
    bool released = false;
  } job;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // pthreads are used directly because std::thread has no way to set the stack size. The attribute
  // must be set before the thread is created.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes; the job travels through the void pointer instead.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    std::string text(kDefaultMaxDepth, '[');
    text.append(kDefaultMaxDepth, ']');
    auto v = ParseJson(text);
    j->parsed_at_cap = v.has_value();
    if (v) {
      auto out = EncodeJson(*v);
      j->encoded = out && *out == text;
    }
    // The tree has to be taken apart here, before v leaves scope: the destructor of json::value
    // goes down one call for each level, which at this depth would lean on the small stack.
    // DestroyJson leaves a null in v, so the later destructor has nothing deep to visit.
    if (v) DestroyJson(*v);
    j->released = v && v->is_null();
    // The first text is one level past the cap. The one ending in " x" goes wrong only after a
    // full-depth value has been read, so whatever was built by then must also be released within
    // this stack.
    j->refused_past_cap = !ParseJson("[" + text + "]") && !ParseJson(std::string(1 << 20, '{')) &&
                          !ParseJson(text + " x") && !ParseJson("{\"a\":" + text + "}}");
    // (The indented form grows with the square of the depth, so a shallower
    // text serves there.)
    j->scanned = ScanObject("{\"p\":" + text.substr(1, text.size() - 2) + "}").has_value() &&
                 IndentJson(text.substr(kDefaultMaxDepth - 500, 1000)).has_value();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The join has to come before the flags are read. It makes the worker's writes visible here and
  // keeps job, a local variable, alive for as long as the worker uses it.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.parsed_at_cap);
  EXPECT_TRUE(job.encoded);
  EXPECT_TRUE(job.refused_past_cap);
  EXPECT_TRUE(job.scanned);
  EXPECT_TRUE(job.released);
}

TEST(DestroyJson, ReleasesMixedNestingAndLeavesNull) {
  auto v = ParseJson(R"({"a":[1,{"b":[[],{}]},"s"],"c":{"d":{"e":[null]}},"f":2})");
  ASSERT_TRUE(v);
  // Copied before the release, so that the check at the end can show the copy still holds the
  // whole tree.
  json::value copy = *v;
  DestroyJson(*v);
  EXPECT_TRUE(v->is_null());
  json::value scalar = 5;
  DestroyJson(scalar);
  EXPECT_TRUE(scalar.is_null());
  // A copy shares nothing with the released value.
  EXPECT_EQ(*EncodeJson(copy), R"({"a":[1,{"b":[[],{}]},"s"],"c":{"d":{"e":[null]}},"f":2})");
}

TEST(ScanObject, KeepsExactValueBytes) {
  // Held in a named string because the raw spans point into it; a temporary would be gone before
  // they are read.
  const std::string text =
      " {\"jsonrpc\":\"2.0\", \"id\" : 1.0 ,\"params\":{ \"a\" : [1, 2] },"
      "\"\\u0069d\":\"x\",\"n\":null,\"s\":\"\\u003c\\\"}\",\"e\":[] } ";
  auto m = ScanObject(text);
  ASSERT_TRUE(m) << m.error().message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"jsonrpc", "\"2.0\""}, {"id", "1.0"}, {"params", "{ \"a\" : [1, 2] }"}, {"id", "\"x\""},
      {"n", "null"},          {"s", R"("\u003c\"}")"}, {"e", "[]"},
  };
  ASSERT_EQ(m->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*m)[i].key, want[i].first) << i;
    EXPECT_EQ((*m)[i].raw, want[i].second) << i;
    // Spans point into the input.
    EXPECT_GE((*m)[i].raw.data(), text.data());
    EXPECT_LE((*m)[i].raw.data() + (*m)[i].raw.size(), text.data() + text.size());
  }

  auto empty = ScanObject(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Valid JSON that is not an object counts as a syntax error here, whereas ParseParamsObject
  // reports an array, number or string as kJsonType.
  for (const char* not_object : {"[]", "\"x\"", "1", "null"}) {
    auto r = ScanObject(not_object);
    ASSERT_FALSE(r) << not_object;
    EXPECT_TRUE(Is(r.error(), kJsonSyntax));
  }
  auto bad_key = ScanObject("{\"a\xff\":1}");
  ASSERT_TRUE(bad_key);
  EXPECT_EQ((*bad_key)[0].key, "a\xef\xbf\xbd");
}

// The leading object is read up to its own end, whatever follows; a
// malformed object still fails.
TEST(ScanLeadingObject, StopsAtTheObjectsEnd) {
  const struct {
    const char* in;
    // Zero is free to mark a refusal because the shortest object, {}, already ends at 2.
    std::size_t end;  // 0: refused
  } cases[] = {
      {R"({"a":"}"})", 9},      {R"( {"a":[1,{}]}})", 13}, {R"({"a":1} {"b":2})", 7},
      {R"({"a":1}garbage)", 7}, {R"({"a":[}])", 0},        {R"({"a":1)", 0},
      {R"([1])", 0},            {R"({"a":"\ud800"})", 0},
  };
  for (const auto& c : cases) {
    std::size_t end = 0;
    auto m = ScanLeadingObject(c.in, &end);
    if (c.end == 0) {
      ASSERT_FALSE(m) << c.in;
      EXPECT_TRUE(Is(m.error(), kJsonSyntax)) << c.in;
      continue;
    }
    ASSERT_TRUE(m) << c.in << ": " << m.error().message();
    EXPECT_EQ(end, c.end) << c.in;
    EXPECT_EQ((*m)[0].key, "a") << c.in;
  }
}

// A single string literal decodes as ParseJson reads it.
TEST(DecodeJsonString, ReadsAsTheParser) {
  // These inputs include blanks around the literal, a surrogate pair, a bad byte and the empty
  // string. ParseJson supplies the expected value, so the two decoders cannot drift apart
  // unnoticed.
  for (const char* in : {R"("plain")", R"( "\u00e9\n\"\\\/" )", R"("\ud83d\ude00")", "\"a\xff\"", R"("\u003c")",
                         R"("")"}) {
    auto got = DecodeJsonString(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    auto want = ParseJson(in);
    ASSERT_TRUE(want) << in;
    EXPECT_EQ(*got, std::string(want->as_string())) << in;
  }
  // A number and null are valid JSON but still refused, as is anything but blanks after the
  // closing quote.
  for (const char* bad : {R"("\ud800")", R"("\x")", R"("open)", R"("a" "b")", "1", "null", "", R"("a"x)"}) {
    auto r = DecodeJsonString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), kJsonSyntax)) << bad;
  }
}

// A getter has three outcomes: an error when the member has the wrong type, an empty optional when
// it is null or absent, and otherwise the value. Callers thus need two checks, and a value is read
// with two stars.
TEST(Getters, StrictTypes) {
  auto v = ParseJson(R"({"i":42,"neg":-9223372036854775808,"max":9223372036854775807,"z":-0,
      "big":9223372036854775808,"f":1.5,"e":1e3,"one":1.0,"s":"1","b":true,"n":null,
      "str":"x","list":["a","b"],"mixed":["a",1],"empty":[]})");
  ASSERT_TRUE(v) << v.error().message();
  const json::object& o = v->as_object();

  const struct {
    const char* key;
    std::optional<int64_t> want;
    bool fails;
  } ints[] = {
      {"i", 42, false},
      {"neg", std::numeric_limits<int64_t>::min(), false},
      {"max", std::numeric_limits<int64_t>::max(), false},
      {"z", 0, false},
      {"n", std::nullopt, false},
      {"absent", std::nullopt, false},
      {"big", std::nullopt, true},
      {"f", std::nullopt, true},
      {"e", std::nullopt, true},
      {"one", std::nullopt, true},
      {"s", std::nullopt, true},
      {"b", std::nullopt, true},
      {"list", std::nullopt, true},
  };
  // The spelling decides, not the numeric value: 1e3 and 1.0 are whole numbers but are read as
  // doubles, so GetInt refuses them. The number 9223372036854775808 is an integer, yet one past
  // the largest int64. -0 reads as plain zero.
  for (const auto& c : ints) {
    auto r = GetInt(o, c.key);
    if (c.fails) {
      ASSERT_FALSE(r) << c.key;
      EXPECT_TRUE(Is(r.error(), kJsonType)) << c.key;
      // The message has to name the member, or a caller could not tell which of several fields was
      // wrong.
      EXPECT_NE(r.error().message().find(c.key), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.key;
      EXPECT_EQ(*r, c.want) << c.key;
    }
  }
  EXPECT_EQ(GetInt(o, "f").error().message(), "json: wrong type: f: want an integer");

  EXPECT_EQ(**GetString(o, "str"), "x");
  EXPECT_EQ(*GetString(o, "n"), std::nullopt);
  EXPECT_FALSE(GetString(o, "i"));
  EXPECT_EQ(**GetBool(o, "b"), true);
  EXPECT_EQ(*GetBool(o, "absent"), std::nullopt);
  EXPECT_FALSE(GetBool(o, "s"));
  EXPECT_EQ(**GetStringList(o, "list"), (std::vector<std::string>{"a", "b"}));
  // An empty list counts as present, which sets it apart from the null member below.
  EXPECT_TRUE((*GetStringList(o, "empty"))->empty());
  EXPECT_EQ(*GetStringList(o, "n"), std::nullopt);
  // One element of the wrong type fails the whole list; it is not skipped.
  EXPECT_FALSE(GetStringList(o, "mixed"));
  EXPECT_FALSE(GetStringList(o, "str"));
  EXPECT_TRUE(Is(GetStringList(o, "mixed").error(), kJsonType));
}


// Builds random JSON texts, valid ones with random blanks and then mutated
// copies, and checks that the scanner, the parser and the re-layouts agree.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  // The depth argument is the number of levels still allowed. At zero just the first six cases can
  // be drawn, all of them scalars, and that is what ends the recursion between Value and Object.
  std::string Value(int depth) {
    switch (Pick(depth > 0 ? 8 : 6)) {
      case 0: return Pick(2) ? "true" : "false";
      case 1: return "null";
      case 2: return kNumbers[Pick(std::size(kNumbers))];
      case 3:
      case 4:
      case 5: return kStrings[Pick(std::size(kStrings))];
      case 6: {
        std::string out = "[" + Blank();
        const std::size_t n = Pick(4);
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," + Blank() : "") + Value(depth - 1) + Blank();
        return out + "]";
      }
      default:
        return Object(depth);
    }
  }
  std::string Object(int depth) {
    std::string out = "{" + Blank();
    const std::size_t n = Pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      out += (i ? "," + Blank() : "") + std::string(kStrings[Pick(std::size(kStrings))]) + Blank() + ":" +
             Blank() + Value(depth - 1) + Blank();
    }
    return out + "}";
  }
  // Makes one or two random edits. The result may still be valid JSON, so the caller has to let
  // the parser decide which it is.
  std::string Mutate(std::string s) {
    const std::size_t edits = 1 + Pick(2);
    // The loop stops on an empty text because Pick(0) would wrap n - 1 round to the largest size_t
    // and return an offset far outside the string.
    for (std::size_t e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = Pick(s.size());
      switch (Pick(3)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, kTokens[Pick(std::size(kTokens))]); break;
        // Overwrites one byte with the first byte of a token, so the length stays the same, while
        // the case above inserts the whole token.
        default: s[at] = kTokens[Pick(std::size(kTokens))][0]; break;
      }
    }
    return s;
  }

 private:
  static constexpr const char* kNumbers[] = {"0", "-0", "7", "-12", "1.5", "1e5", "2E-3", "0.25e+2",
                                             "18446744073709551615", "-9223372036854775808"};
  static constexpr const char* kStrings[] = {
      R"("")", R"("a")", R"("id")", R"("a\"b")", R"("\u00e9")", R"("\ud83d\ude00")", "\"\xc3\xa9\"",
      R"("\n\t\\\/")", R"("<&>")", "\"\xe2\x80\xa8\"",
      R"("the quick brown fox <&> jumps\n over \u00e9 the lazy \"dog\" and on")",
      "\"a long plain string that runs well past eight bytes \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 twice over\""};
  static constexpr const char* kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "0", "-", ".", "e",
                                            "t", "n", " ", "\x01", "x", "\\u", "\\ud800", "01", "1.", "\xff"};
  // Needs n to be at least 1, and both ends of the range are inclusive, hence n - 1. The standard
  // leaves the algorithm of the distribution open, so a seed repeats its texts with one standard
  // library but perhaps not with another.
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string Blank() {
    // Three of the seven entries are empty, so tokens often stand directly next to each other.
    static const char* const kBlanks[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    return kBlanks[Pick(std::size(kBlanks))];
  }
  std::mt19937 rng_;
};

// Equal values, except that doubles may differ in the last places: Boost
// 1.81 does not round every decimal text correctly.
bool SameValue(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double();
    const double y = b.get_double();
    // The tolerance is relative: near 1e5 the two may differ by about 1e-10, near 1 by 1e-15.
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  // Beyond the pair of doubles handled above, the kinds must match exactly, so a signed 1, an
  // unsigned 1 and 1.0 all count as different.
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!SameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    // Looking up in one direction is enough: keys are unique within an object and the sizes are
    // equal, so if every key of x is found, y has no others.
    for (const auto& kv : x) {
      const json::value* other = y.if_contains(kv.key());
      if (other == nullptr || !SameValue(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

TEST(JsonDifferential, ScannerParserAndLayoutsAgree) {
  RandomJson gen(20261217);
  int valid = 0;
  int invalid = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string good = gen.Object(4);
    // Each round tests the generated object and a damaged copy of it, up to 12000 texts in all.
    for (const std::string& text : {good, gen.Mutate(good)}) {
      auto parsed = ParseJson(text);
      // The scanner checks number syntax only, not range.
      if (!parsed && parsed.error().message().find("number out of range") != std::string::npos) continue;
      // An independent parser agrees on validity and, for valid UTF-8, on
      // the value.
      {
        json::parse_options opts;
        opts.max_depth = 1000;
        // A mutation can insert the byte 0xff, which ParseJson accepts within strings and
        // replaces. Boost would refuse it without this option, and the two would disagree on
        // validity.
        opts.allow_invalid_utf8 = true;
        boost::system::error_code ec;
        const json::value theirs = json::parse(text, ec, {}, opts);
        ASSERT_EQ(static_cast<bool>(parsed), !ec) << text;
        if (parsed && ValidUtf8(text)) {
          ASSERT_TRUE(SameValue(*parsed, theirs)) << text;
        }
      }
      auto scanned = ScanObject(text);
      auto indented = IndentJson(text);
      // An edit can also leave valid JSON that is not an object, which ScanObject must refuse, so
      // the parser's verdict is combined with the type.
      ASSERT_EQ(static_cast<bool>(parsed) && parsed->is_object(), static_cast<bool>(scanned)) << text;
      ASSERT_EQ(static_cast<bool>(parsed), static_cast<bool>(indented)) << text;
      if (!parsed) {
        ++invalid;
        continue;
      }
      ++valid;
      // Each raw span parses to the member the parser kept (last one wins).
      if (scanned) {
        json::object rebuilt;
        // Assigning by key in text order lets a later duplicate overwrite the earlier one, just as
        // ParseJson does.
        for (const auto& m : *scanned) rebuilt[m.key] = *ParseJson(m.raw);
        ASSERT_EQ(rebuilt, parsed->as_object()) << text;
      }
      // Indenting and compacting keep the same value and the same bytes.
      ASSERT_EQ(CompactJson(*indented), CompactJson(text)) << text;
      ASSERT_EQ(*ParseJson(*indented), *parsed) << text;
      JsonWriter raw(JsonMode::kPlain);
      raw.Raw(text);
      ASSERT_EQ(raw.str(), CompactJson(text)) << text;
      // Encoding is a fixed point after one round.
      auto enc = EncodeJson(*parsed);
      ASSERT_TRUE(enc);
      // The first encoding may change the spelling, for instance by sorting keys or writing 1e5 as
      // 100000. Reading that text and encoding it again must change nothing more.
      ASSERT_EQ(*EncodeJson(*ParseJson(*enc)), *enc) << text;
    }
  }
  // The 6000 generated objects are all valid, so going above that means some damaged copies were
  // still valid; the second bound makes sure that plenty were not. Without both, the checks above
  // could pass with one side hardly tested.
  EXPECT_GT(valid, 6000);
  EXPECT_GT(invalid, 1000);
}

}  // namespace
}  // namespace orv::base

namespace orv::base {
namespace {

// Blank text and null both give an object with no members. Complete JSON of another type is a type
// error, while text that breaks off is a syntax error.
TEST(ParseParamsObject, AbsentAndNullReadAsEmptyObjectOthersMustBeObjects) {
  struct Case {
    std::string_view params;
    bool ok;
    std::size_t members;
  };
  const Case cases[] = {
      {"", true, 0},       {"  \n", true, 0},        {"null", true, 0},
      {" null ", true, 0}, {R"({"a":1})", true, 1}, {"[]", false, 0},
      {"1", false, 0},     {"\"x\"", false, 0},      {"{", false, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseParamsObject(c.params);
    ASSERT_EQ(got.has_value(), c.ok) << c.params;
    if (c.ok) {
      EXPECT_EQ(got->size(), c.members) << c.params;
    } else if (c.params != "{") {
      EXPECT_TRUE(Is(got.error(), kJsonType)) << c.params;
    } else {
      EXPECT_TRUE(Is(got.error(), kJsonSyntax));
    }
  }
}

}  // namespace
}  // namespace orv::base

namespace orv::base {
namespace {

// Parsing, raw-span scanning, validating, indenting and the writer's Raw all
// run the one scanner in different modes. Each mode must accept and refuse
// the same texts with the same words, wherever in the text the fault sits
// (inside a key, a nested value, after the top-level value) and at the
// depth cap.
TEST(JsonScanner, EveryModeAgreesOnTrickyInputs) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: valid
    // ScanObject's refusal when the top level is not an object (it names
    // the first byte); empty: the same as error.
    std::string_view not_object = {};
  };
  const Case cases[] = {
      {"", "unexpected end of input"},
      {" \n", "unexpected end of input"},
      {"x", "invalid character 'x' at offset 0"},
      {"{", "unexpected end of input"},
      {"[", "unexpected end of input", "invalid character '[' at offset 0"},
      {R"({"a")", "unexpected end of input"},
      {R"({"a":)", "unexpected end of input"},
      {R"({"a":1,)", "unexpected end of input"},
      {R"({"a":1,})", "invalid character '}' at offset 7"},
      {"[1,]", "invalid character ']' at offset 3", "invalid character '[' at offset 0"},
      {"[1 2]", "invalid character '2' at offset 3", "invalid character '[' at offset 0"},
      {R"({"a" 1})", "invalid character '1' at offset 5"},
      {"{1:2}", "invalid character '1' at offset 1"},
      {R"({"a":1}})", "invalid character '}' at offset 7 after top-level value"},
      {"[]]", "invalid character ']' at offset 2 after top-level value", "invalid character '[' at offset 0"},
      {"{} x", "invalid character 'x' at offset 3 after top-level value"},
      {"01", "invalid character '1' at offset 1 after top-level value", "invalid character '0' at offset 0"},
      {"-x", "invalid character 'x' at offset 1", "invalid character '-' at offset 0"},
      {"falsy", "invalid character 'y' at offset 4", "invalid character 'f' at offset 0"},
      {R"({"a":[1.e5]})", "invalid character 'e' at offset 8"},
      {R"({"a":{"b":tru}})", "invalid character '}' at offset 13"},
      {R"({"a\x":1})", "invalid character 'x' at offset 4"},
      {R"({"a":"\u12g4"})", "invalid character 'g' at offset 10"},
      {R"({"k\ud800":1})", "lone surrogate escape at offset 3"},
      {R"({"a":["\udc00"]})", "lone surrogate escape at offset 7"},
      {R"({"a":"\ud800\u0041"})", "lone surrogate escape at offset 6"},
      {"{\"a\":\"x\ty\"}", "invalid character 0x09 at offset 7"},
      {"{\"a\":\"x\\", "unexpected end of input"},
      {"\xef\xbb\xbf{}", "invalid character 0xef at offset 0"},
      {R"({"a":[{"b":[]},{"c":{}}],"d":"}]"})", ""},
      {" {\"a\" : [ 1 , { } , [ ] ] } ", ""},
      {"{\"a\xff\":\"\xff\",\"\\u00e9\\ud83d\\ude00\":[\"\\\"\"]}", ""},
      {"[1,{\"a\":[2,{\"b\":null}]}]", "", "invalid character '[' at offset 0"},
      {"\"\\ud83d\\ude00\"", "", "invalid character '\"' at offset 0"},
  };
  for (const Case& c : cases) {
    const std::string want = c.error.empty() ? "" : "json: invalid: " + std::string(c.error);
    // Gives an empty string for success, so one comparison checks both the outcome and the exact
    // words. It is generic because the functions return different result types.
    const auto message = [](const auto& r) { return r ? std::string() : r.error().message(); };
    auto parsed = ParseJson(c.text);
    EXPECT_EQ(message(parsed), want) << c.text;
    EXPECT_EQ(message(IndentJson(c.text)), want) << c.text;
    EXPECT_EQ(ValidJson(c.text), c.error.empty()) << c.text;
    JsonWriter w(JsonMode::kPlain);
    w.Raw(c.text);
    EXPECT_EQ(w.ok(), c.error.empty() || c.text.empty()) << c.text;  // empty raw writes null

    auto scanned = ScanObject(c.text);
    // ScanObject looks at the first byte before anything else, so [1,] is refused at offset 0,
    // although the other modes get as far as the bracket at offset 3.
    const std::string want_scan =
        c.not_object.empty() ? want : "json: invalid: " + std::string(c.not_object);
    EXPECT_EQ(message(scanned), want_scan) << c.text;
    // A valid array or string passes ParseJson but not ScanObject, which leaves no members to
    // compare.
    if (!parsed || !scanned) continue;
    // Keys decode alike; each span reads as the member's value.
    ASSERT_TRUE(parsed->is_object()) << c.text;
    const json::object& o = parsed->as_object();
    ASSERT_EQ(scanned->size(), o.size()) << c.text;
    std::size_t i = 0;
    for (const auto& kv : o) {
      // Pairing by position works because json::object iterates in insertion order and no valid
      // row here repeats a key. A new row with a duplicate key would fail the size check above.
      const RawMember& m = (*scanned)[i++];
      EXPECT_EQ(m.key, std::string(kv.key())) << c.text;
      EXPECT_EQ(*ParseJson(m.raw), kv.value()) << c.text << " " << m.key;
      EXPECT_TRUE(ValidJson(m.raw)) << m.raw;
    }
  }

  // A span ends where its value does, through nested closes and strings
  // holding brackets.
  auto spans = ScanObject(R"({"a":{"b":[1,{"c":"]}"}]} ,"d":[[]],"e":"}"})");
  // The first span has to run past the "]}" inside the string and through three nested closes, and
  // it stops before the blank that precedes the comma.
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ((*spans)[0].raw, R"({"b":[1,{"c":"]}"}]})");
  EXPECT_EQ((*spans)[1].raw, "[[]]");
  EXPECT_EQ((*spans)[2].raw, R"("}")");
}

TEST(JsonScanner, DepthCapCountsAlikeInEveryMode) {
  struct Case {
    std::string_view text;
    int cap;
    std::string_view error;  // empty: within the cap
  };
  // The cap limits how many containers are open at once, not how many there are: the row with "a"
  // and "c" holds five but never more than three at a time. The offset is that of the bracket that
  // would go one too deep, 11 for the inner list of {"a":[{"b":[]}]} under a cap of 3.
  const Case cases[] = {
      {"[[[]]]", 3, ""},
      {"[[[[]]]]", 3, "exceeded max depth at offset 3"},
      {"[[[ [ ]]]]", 3, "exceeded max depth at offset 4"},
      {R"({"a":[{}]})", 3, ""},
      {R"({"a":[{"b":[]}]})", 3, "exceeded max depth at offset 11"},
      {R"({"a":[1,{"b":null}],"c":{"d":{"e":1}}})", 3, ""},
      {R"({"a":[1,{"b":null}],"c":{"d":{"e":[]}}})", 3, "exceeded max depth at offset 34"},
      {R"({"a":1})", 1, ""},
      {R"({"a":[]})", 1, "exceeded max depth at offset 5"},
      {"{}", 1, ""},
      {"[]", 0, "exceeded max depth at offset 0"},
      {"1", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string want = c.error.empty() ? "" : "json: invalid: " + std::string(c.error);
    auto parsed = ParseJson(c.text, c.cap);
    EXPECT_EQ(parsed ? "" : parsed.error().message(), want) << c.text << " cap " << c.cap;
    if (c.cap >= 1) {
      EXPECT_EQ(ValidJson(c.text, c.cap), c.error.empty()) << c.text << " cap " << c.cap;
    }
    // Other texts are left out because ScanObject would refuse them for not being objects, with a
    // different message. Reading the first character relies on no row being empty.
    if (c.text.front() == '{') {
      auto scanned = ScanObject(c.text, c.cap);
      EXPECT_EQ(scanned ? "" : scanned.error().message(), want) << c.text << " cap " << c.cap;
    }
  }
  // The top-level object counts as a level itself, so a cap of zero refuses even an empty one.
  EXPECT_EQ(ScanObject("{}", 0).error().message(), "json: invalid: exceeded max depth at offset 0");
}

}  // namespace
}  // namespace orv::base
