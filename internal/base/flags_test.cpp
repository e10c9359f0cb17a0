/*
 * Exercises the flag parser through its public calls and compares the targets, the leftover
 * arguments, WasSet and the exact error text. The table cases each run on a new Flags object,
 * whose members are the targets of its own flag set, so no value carries over from one case to the
 * next. Tests that call Parse twice on one set check what the second call clears or reports.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <climits>

namespace orv::base {
namespace {

// A flag set with one flag of each kind, as the commands declare them.
struct Flags {
  FlagSet fs{"cmd"};
  bool json = false;
  std::string addr = "default";
  long long n = 7;
  std::vector<std::string> quota;
  // The flag set keeps pointers to this object's members, so an instance must stay where it was
  // built; a copy's flag set would still write into the original.
  Flags() {
    fs.Bool("json", &json);
    fs.String("addr", &addr);
    fs.Int("n", &n);
    fs.List("quota", &quota);
  }
};

using Args = std::vector<std::string>;

TEST(FlagSet, ParsesValuesAndRemainingArguments) {
  // Each row lists the arguments, then the expected state of the four targets and of Args. Flags
  // not given are expected at the defaults from Flags.
  struct Case {
    Args args;
    bool json;
    std::string addr;
    long long n;
    std::vector<std::string> quota;
    Args rest;
  };
  const Case cases[] = {
      {{}, false, "default", 7, {}, {}},
      {{"-json"}, true, "default", 7, {}, {}},
      {{"--json"}, true, "default", 7, {}, {}},
      {{"--json=false"}, false, "default", 7, {}, {}},
      {{"--json", "false"}, true, "default", 7, {}, {"false"}},  // booleans never take the next argument
      {{"--addr", "x:1"}, false, "x:1", 7, {}, {}},
      {{"-addr=x:1"}, false, "x:1", 7, {}, {}},
      {{"--addr", "-json"}, false, "-json", 7, {}, {}},  // the next argument even when it looks like a flag
      {{"--addr", "--"}, false, "--", 7, {}, {}},
      {{"--addr=a=b"}, false, "a=b", 7, {}, {}},
      {{"--addr="}, false, "", 7, {}, {}},
      {{"--addr", "a", "--addr", "b"}, false, "b", 7, {}, {}},  // last value wins
      {{"--quota", "a", "-quota=b", "--quota", ""}, false, "default", 7, {"a", "b", ""}, {}},
      {{"pos", "--json"}, false, "default", 7, {}, {"pos", "--json"}},  // stops at the first non-flag
      {{"--json", "--", "--addr", "x"}, true, "default", 7, {}, {"--addr", "x"}},  // "--" consumed
      {{"--", "--"}, false, "default", 7, {}, {"--"}},
      {{"-", "--json"}, false, "default", 7, {}, {"-", "--json"}},  // bare "-" is positional
      {{"", "--json"}, false, "default", 7, {}, {"", "--json"}},
      {{"-n", "-5"}, false, "default", -5, {}, {}},
      {{"-n=0x1f"}, false, "default", 31, {}, {}},
      {{"-n=010"}, false, "default", 8, {}, {}},
      {{"-n=0b101"}, false, "default", 5, {}, {}},
      {{"-n=0o17"}, false, "default", 15, {}, {}},
      {{"-n=1_000"}, false, "default", 1000, {}, {}},
      {{"-n=+3"}, false, "default", 3, {}, {}},
      {{"-n=9223372036854775807"}, false, "default", LLONG_MAX, {}, {}},
      {{"-n=-9223372036854775808"}, false, "default", LLONG_MIN, {}, {}},
      {{"--json", "--addr", "h", "a", "b"}, true, "h", 7, {}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = f.fs.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    // A failed parse ends the test here, since the comparisons after it would mean nothing; the
    // EXPECT lines carry on, so one run shows every target that differs.
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().message();
    EXPECT_EQ(f.json, c.json) << where;
    EXPECT_EQ(f.addr, c.addr) << where;
    EXPECT_EQ(f.n, c.n) << where;
    EXPECT_EQ(f.quota, c.quota) << where;
    EXPECT_EQ(f.fs.Args(), c.rest) << where;
  }
}

TEST(FlagSet, BooleanSpellings) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (auto [text, want] : cases) {
    Flags f;
    // Starting from the opposite value proves that Parse wrote the target; with false already
    // there, --json=0 would pass unnoticed.
    f.json = !want;
    ASSERT_TRUE(f.fs.Parse({std::string("--json=") + text})) << text;
    EXPECT_EQ(f.json, want) << text;
  }
  // Spellings are matched exactly: mixed case, a leading blank and an empty value after = are all
  // errors.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    Flags f;
    auto r = f.fs.Parse({std::string("--json=") + bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid boolean value \"") + bad + "\" for -json: parse error");
  }
}

TEST(FlagSet, ErrorsInTheParsersWords) {
  // Messages show the name with one dash however many were typed, but bad syntax quotes the whole
  // argument. 9223372036854775808 is one past the largest value, and 08 fails because the leading
  // 0 makes it octal.
  const std::pair<Args, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--JSON"}, "flag provided but not defined: -JSON"},
      {{"--addr"}, "flag needs an argument: -addr"},
      {{"--json", "-quota"}, "flag needs an argument: -quota"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n=1e3"}, "invalid value \"1e3\" for flag -n: parse error"},
      {{"-n=_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=99999999999999999999999"}, "invalid value \"99999999999999999999999\" for flag -n: value out of range"},
      {{"-n=a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -n: parse error"},
  };
  for (const auto& [args, want] : cases) {
    Flags f;
    auto r = f.fs.Parse(args);
    ASSERT_FALSE(r) << ::testing::PrintToString(args);
    EXPECT_EQ(r.error().message(), want);
    // Callers can tell help from failure by this sentinel, so an ordinary error must not match it.
    EXPECT_FALSE(IsExactly(r.error(), kFlagHelp));
  }
}

TEST(FlagSet, FailedIntLeavesTheDefault) {
  Flags f;
  // The number is parsed into a local first, so the target keeps 7 when the conversion fails.
  ASSERT_FALSE(f.fs.Parse({"-n", "zz"}));
  EXPECT_EQ(f.n, 7);
}

TEST(FlagSet, HelpUnlessDeclared) {
  for (const char* h : {"-h", "-help", "--h", "--help", "--help=1"}) {
    Flags f;
    // The --json before the help flag is accepted; the --addr after it is not reached.
    auto r = f.fs.Parse({"--json", h, "--addr", "x"});
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(IsExactly(r.error(), kFlagHelp)) << h;
    EXPECT_EQ(f.addr, "default") << "parsing stops at the help flag";
  }
  // After the first non-flag, a help flag is just an argument.
  Flags f;
  ASSERT_TRUE(f.fs.Parse({"x", "-h"}));
  EXPECT_EQ(f.fs.Args(), (Args{"x", "-h"}));
  // A command that declares "help" gets the flag.
  FlagSet own("own");
  // A declared name is found in the flag map before the help names are tried.
  bool help = false;
  own.Bool("help", &help);
  ASSERT_TRUE(own.Parse({"--help"}));
  EXPECT_TRUE(help);
  auto h = own.Parse({"-h"});  // "h" is still undeclared
  ASSERT_FALSE(h);
  EXPECT_TRUE(IsExactly(h.error(), kFlagHelp));
}

TEST(FlagSet, WasSetSeesExplicitEmptyValues) {
  Flags f;
  // An explicit empty or false value counts as set, although json ends up equal to its default.
  ASSERT_TRUE(f.fs.Parse({"--addr=", "--json=false"}));
  EXPECT_TRUE(f.fs.WasSet("addr"));
  EXPECT_TRUE(f.fs.WasSet("json"));
  EXPECT_FALSE(f.fs.WasSet("n"));
  EXPECT_FALSE(f.fs.WasSet("quota"));
  EXPECT_EQ(f.addr, "");
}

TEST(FlagSet, ReparseStartsFresh) {
  Flags f;
  ASSERT_TRUE(f.fs.Parse({"--addr", "a", "x"}));
  // The second call clears the leftover x and the record of addr. The addr target itself still
  // holds a.
  ASSERT_TRUE(f.fs.Parse({"--json"}));
  EXPECT_TRUE(f.fs.Args().empty());
  EXPECT_FALSE(f.fs.WasSet("addr"));
  EXPECT_TRUE(f.fs.WasSet("json"));
}

}  // namespace
}  // namespace orv::base
