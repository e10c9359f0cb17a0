/*
 * Turns a command line into typed variables that the caller owns. Declaring a flag stores its kind
 * and an untyped pointer under its name; Parse then walks the arguments from left to right, looks
 * each name up, converts the text by kind and writes through the pointer at once. What follows the
 * flags is kept for Args, and the names that were stored are kept for WasSet. Both records are
 * cleared when a new Parse begins.
 */
#include "internal/base/flags.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "internal/base/text.h"

namespace orv::base {
namespace {

// Takes just these spellings, so mixed case such as tRUE and the empty string give no value.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores must separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: ^ at the start, 0 for a digit or base prefix, _
  // for an underscore, ! for anything else. In 1__0 the second underscore finds _ instead of 0 and
  // is refused; 0x_1f passes because the prefix counts as a digit.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class IntError { kNone, kSyntax, kRange };

// A signed 64-bit integer flag value: optional sign, 0x/0o/0b prefixes, a
// leading 0 for octal, underscores between digits (so that a value written
// as in a program's source, 0o700 or 1_000, reads as meant).
IntError ParseInt(std::string_view s0, long long* out) {
  std::string_view s = s0;
  if (s.empty()) return IntError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare 0x falls to the octal branch, where x
    // has digit value 33 and is a syntax error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    // After an overflow the loop goes on just to check the remaining characters, so a bad one is
    // still reported as a syntax error and not as a range error.
    if (overflow) continue;
    // Rearranged from n * base + d > max, which could itself wrap.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  // The check needs s0, since s has lost the prefix after which an underscore is allowed.
  if (underscores && !UnderscoreOK(s0)) return IntError::kSyntax;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
  // Negative values reach one further: 9223372036854775808 fits only with a minus sign. out is
  // written after this point, so it keeps its value on errors.
  if (overflow || (!neg && n > limit) || (neg && n > limit + 1)) return IntError::kRange;
  if (neg) {
    *out = n == limit + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(n);
  } else {
    *out = static_cast<long long>(n);
  }
  return IntError::kNone;
}

}  // namespace

void FlagSet::Bool(std::string_view name, bool* target) {
  // The target's type is erased here and restored from the kind in Parse, so the two must agree.
  // Declaring a name again replaces the earlier entry.
  flags_.insert_or_assign(std::string(name), Flag{Kind::kBool, target});
}
void FlagSet::String(std::string_view name, std::string* target) {
  flags_.insert_or_assign(std::string(name), Flag{Kind::kString, target});
}
void FlagSet::Int(std::string_view name, long long* target) {
  flags_.insert_or_assign(std::string(name), Flag{Kind::kInt, target});
}
void FlagSet::List(std::string_view name, std::vector<std::string>* target) {
  flags_.insert_or_assign(std::string(name), Flag{Kind::kList, target});
}

bool FlagSet::WasSet(std::string_view name) const { return set_.find(name) != set_.end(); }

Result<> FlagSet::Parse(const std::vector<std::string>& args) {
  // The targets are not reset: a flag absent from args keeps what it held, and lists grow across
  // calls.
  rest_.clear();
  set_.clear();
  std::size_t i = 0;
  auto finish = [&](std::size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag ("-" included)
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return FailText("bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Only the first = splits, so addr=a=b gives the value a=b.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Fail(kFlagHelp);
      return FailText("flag provided but not defined: -" + std::string(name));
    }
    const Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      bool v = true;
      if (has_value) {
        auto b = ParseBool(value);
        if (!b) {
          return FailText("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                          ": parse error");
        }
        v = *b;
      }
      *static_cast<bool*>(f.target) = v;
    } else {
      // The next argument is taken whatever it looks like, even -- or another flag.
      if (!has_value && i < args.size()) {
        value = args[i];
        has_value = true;
        ++i;
      }
      if (!has_value) return FailText("flag needs an argument: -" + std::string(name));
      switch (f.kind) {
        case Kind::kString:
          static_cast<std::string*>(f.target)->assign(value);
          break;
        case Kind::kList:
          static_cast<std::vector<std::string>*>(f.target)->emplace_back(value);
          break;
        case Kind::kInt: {
          long long n = 0;
          IntError e = ParseInt(value, &n);
          if (e != IntError::kNone) {
            return FailText("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                            (e == IntError::kRange ? "value out of range" : "parse error"));
          }
          *static_cast<long long*>(f.target) = n;
          break;
        }
        case Kind::kBool:
          break;
      }
    }
    // Reached after the value was stored, so a flag that failed to parse does not count as set.
    set_.insert_or_assign(std::string(name), true);
  }
  finish(i);
  return {};
}

}  // namespace orv::base
