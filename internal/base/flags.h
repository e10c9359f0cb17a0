// Command-line flag parsing: one or two dashes, a value after "=" or as the
// next argument, booleans take no separate value, parsing stops at the first
// non-flag and after "--".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv::base {

inline const Sentinel kFlagHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // The pointers must outlive Parse. Defaults are the values already held.
  void Bool(std::string_view name, bool* target);
  void String(std::string_view name, std::string* target);
  void Int(std::string_view name, long long* target);
  // Repeatable: every occurrence is appended.
  void List(std::string_view name, std::vector<std::string>* target);

  // Parses args. A help flag (-h, -help, --h, --help, when not declared)
  // returns the bare kFlagHelp. Other failures return a text error in the
  // parser's own words ("flag provided but not defined: -x"); the caller
  // prefixes the set name.
  [[nodiscard]] Result<> Parse(const std::vector<std::string>& args);
  // Arguments left after parsing, in order.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line (even as empty).
  bool WasSet(std::string_view name) const;

 private:
  enum class Kind { kBool, kString, kInt, kList };
  struct Flag {
    Kind kind;
    void* target;
  };
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> set_;
  std::vector<std::string> rest_;
};

}  // namespace orv::base
