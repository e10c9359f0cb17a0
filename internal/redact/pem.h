// PEM blocks in text that arrives in pieces: lines printed one by one, or
// the streamed chunks of one message. The redactor's patterns see one text
// at a time; these helpers tell where a block that spans pieces begins, when
// a line or chunk still belongs to its body, and where it ends, so that the
// pieces of a key can be held back or replaced before any of them leaves.
//
// A body is what RFC 7468 and the PGP armour allow between the markers:
// blank lines, encapsulated headers (Proc-Type, DEK-Info, Version, ...) and
// base64 lines; a key printed on one line has its base64 chunks separated by
// blanks. Lines are separated by real line breaks or by the \n and \r escapes
// of a JSON string shown as text (one or more backslashes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/redact/redact.h"

namespace orv::redact {

// A "-----BEGIN <label>-----" marker (label: a capital, then up to 40
// capitals, digits or blanks): byte offsets, end exclusive.
struct PemMarker {
  std::size_t start;
  std::size_t end;
};

// The first BEGIN marker of text at or after from.
std::optional<PemMarker> FindPemBegin(std::string_view text, std::size_t from = 0);

// Whether one line (without its terminator) can be a line of a PEM body:
// blank, an encapsulated header, or base64 chunks separated by blanks of
// which all but the last are at least 16 characters long.
bool PemBodyLine(std::string_view line);

// How the text after a BEGIN marker stands.
struct PemBody {
  enum Kind {
    kOpen,    // all of it can be body; the block goes on
    kClosed,  // the body ends with an END marker at end
    kBroken,  // the line starting at end cannot be body: the block ends there
  };
  Kind kind = kOpen;
  std::size_t end = 0;
  bool has_body = false;  // a base64 chunk precedes end (or the text's end)
};

// Scans text that follows a BEGIN marker. complete_tail tells whether the
// text's last line is whole (line by line) or may go on in the next piece
// (streamed): an unfinished line is judged by what it can still become.
PemBody ScanPemBody(std::string_view text, bool complete_tail);

// Joins the streamed chunks of one message so that a PEM block split across
// them is replaced whole: an unfinished BEGIN marker or an open block's body
// is held back until the chunk that completes or disproves it. A block held
// longer than max_hold bytes is replaced at once and what follows of its
// body is dropped, so that memory stays bounded. Not safe for concurrent
// use; one per stream.
class ChunkJoiner {
 public:
  static constexpr std::size_t kDefaultMaxHold = 64 << 10;

  explicit ChunkJoiner(std::size_t max_hold = kDefaultMaxHold) : max_hold_(max_hold) {}

  // The text that can leave now (blocks replaced by placeholders of m; the
  // rest still to be redacted by the caller); empty while all is held.
  std::string Push(Map& m, std::string_view chunk);
  // Everything still held, at the message's end; the joiner is empty after.
  std::string Flush(Map& m);
  bool Holding() const { return !held_.empty() || swallowing_; }

 private:
  std::string Release(Map& m, bool at_end);
  // In a too-long block: drops the body that follows; false once it ended.
  bool Swallow(bool at_end);

  std::size_t max_hold_;
  std::string held_;
  bool swallowing_ = false;
};

}  // namespace orv::redact
