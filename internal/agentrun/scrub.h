// Scrubbing of what agent tools print before it is stored or published: the
// attempt's slot credential and, through a redactor shared by the attempt,
// other secrets and personal data. Failure texts shown to clients are cut and
// redacted by sanitizeErrorText.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/redact/pem.h"
#include "internal/redact/redact.h"

namespace orv::agentrun {

inline constexpr std::string_view kSlotSecretPlaceholder = "[orv:slot-secret]";
inline constexpr std::string_view kDefaultErrorText = "agent execution failed";
inline constexpr std::size_t kMaxErrorTextBytes = 1024;

// One per attempt; safe for the attempt's two reader threads.
class SecretScrubber {
 public:
  // slot_secret is trimmed of white space. Any non-empty slot secret is
  // replaced wherever it occurs, also inside longer words: a short one is
  // not left in clear either.
  explicit SecretScrubber(std::string_view slot_secret);

  std::string String(std::string_view text) const;
  boost::json::value Value(const boost::json::value& v) const;
  // A scrubbed copy, keys included. Two keys that scrub to the same text
  // stay apart: the later one becomes a placeholder of its own.
  boost::json::object Map(const boost::json::object& o) const;

  // Where one output stream stands within a PEM block printed over several
  // lines (one per stream of an attempt).
  struct PemState {
    bool open = false;
    std::string placeholder;
  };
  // Replaces what of line belongs to a PEM block printed over several lines
  // by the block's placeholder: from a BEGIN marker whose block goes on past
  // the line, every line of an open block's body, and a line's part up to
  // the END marker that closes it. A block ends at its END marker or at the
  // first line that cannot be part of a key body (that line is left as it
  // is); a block that ends on the line it begins on is left to the
  // redactor. True when line changed.
  bool PemLine(PemState& st, std::string& line) const;

  // The streamed text chunks of one message (one per stream of an attempt):
  // kind is the event kind they are emitted as.
  struct DeltaState {
    redact::ChunkJoiner joiner;
    std::string kind;
  };
  // The scrubbed text that can be emitted for chunk now; an unfinished PEM
  // marker or an open block is held back in st until a later chunk
  // completes or disproves it. Empty while everything is held.
  std::string Delta(DeltaState& st, std::string_view chunk) const;
  // Everything st still holds, scrubbed (at the message's end).
  std::string FlushDelta(DeltaState& st) const;

 private:
  boost::json::value ValueAt(const boost::json::value& v, int depth) const;
  boost::json::object MapAt(const boost::json::object& o, int depth) const;

  // A new placeholder for a block printed line by line.
  std::string BlockPlaceholder() const;

  std::string slot_secret_;
  std::unique_ptr<redact::Map> redactor_;
  mutable std::atomic<int64_t> blocks_{0};
};

// The message of an error event: "agent execution failed" for an empty text;
// else the text through a fresh redactor, cut to at most 1024 bytes (never
// inside a character or a placeholder) and redacted again.
std::string sanitizeErrorText(std::string_view text);

// text without terminal escape sequences (CSI, OSC and two-byte escapes) and
// without other control characters than tab and line feed.
std::string StripAnsi(std::string_view text);

}  // namespace orv::agentrun
