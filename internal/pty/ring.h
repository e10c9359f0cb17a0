// The replay ring of a terminal: the newest 256 KiB of its output in a
// circular buffer, addressed by absolute offsets (every byte the command ever
// wrote counts from 0), so that any number of readers can each keep their own
// cursor. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pty {

class Ring {
 public:
  static constexpr std::size_t kCapacity = 262144;

  explicit Ring(std::size_t capacity = kCapacity);

  // Appends data; when the ring overflows the oldest bytes are trimmed (in
  // place, never by copying the ring) and the trim count grows by one. A push
  // longer than the ring keeps its newest bytes. Empty data, or a push after
  // Close, does nothing.
  void Push(std::string_view data);

  struct Read {
    std::string data;  // a copy
    int64_t next = 0;  // the cursor after these bytes
  };
  // The bytes from cursor on: the cursor is clamped into [Base, End] first
  // (trimmed bytes are skipped silently). max > 0 limits the bytes returned;
  // next then stops where they end.
  Read ReadFrom(int64_t cursor, std::size_t max = 0) const;

  // Stops accepting pushes (the terminal's output has ended).
  void Close();

  int64_t Base() const;
  int64_t End() const;
  // Number of pushes that had to trim old bytes (not a byte count).
  uint64_t Dropped() const;

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::vector<char> buf_;  // cap_ bytes once the first push arrives
  std::size_t start_ = 0;  // index of the oldest byte in buf_
  std::size_t len_ = 0;    // bytes held
  int64_t base_ = 0;       // absolute offset of the oldest byte
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace orv::pty
