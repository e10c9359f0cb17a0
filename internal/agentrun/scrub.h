// Scrubbing of what agent tools print before it is stored or published: the
// attempt's slot credential and, through a redactor shared by the attempt,
// other secrets and personal data. Failure texts shown to clients are cut and
// redacted by sanitizeErrorText.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/redact/redact.h"

namespace orv::agentrun {

inline constexpr std::string_view kSlotSecretPlaceholder = "[orv:slot-secret]";
inline constexpr std::string_view kDefaultErrorText = "agent execution failed";
inline constexpr std::size_t kMaxErrorTextBytes = 1024;

// One per attempt; safe for the attempt's two reader threads.
class secretScrubber {
 public:
  // slot_secret is trimmed of white space. Any non-empty slot secret is
  // replaced wherever it occurs, also inside longer words: a short one is
  // not left in clear either.
  explicit secretScrubber(std::string_view slot_secret);

  std::string String(std::string_view text) const;
  boost::json::value Value(const boost::json::value& v) const;
  // A scrubbed copy; keys are kept as they are.
  boost::json::object Map(const boost::json::object& o) const;

 private:
  boost::json::value ValueAt(const boost::json::value& v, int depth) const;
  boost::json::object MapAt(const boost::json::object& o, int depth) const;

  std::string slotSecret_;
  std::unique_ptr<redact::Map> redactor_;
};

// The message of an error event: "agent execution failed" for an empty text;
// else at most 1024 bytes (never splitting a character) through a fresh
// redactor.
std::string sanitizeErrorText(std::string_view text);

}  // namespace orv::agentrun
