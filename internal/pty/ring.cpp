/*
 * Keeps the newest bytes of a stream in a fixed circular buffer and serves them by absolute
 * offset. Push moves base_ forward by what it discards, so base_ + len_ is the count of bytes
 * accepted. ReadFrom turns a cursor into a buffer index through start_ and copies in at most two
 * pieces. One mutex guards all changing state.
 */
#include "internal/pty/ring.h"

#include <algorithm>
#include <cstring>

namespace orv::pty {

// At least 1, because indexes are taken modulo cap_.
Ring::Ring(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

void Ring::Push(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_ || data.empty()) return;
  if (buf_.empty()) buf_.resize(cap_);
  if (data.size() >= cap_) {
    // Everything held and the head of data go; the ring holds data's tail.
    const std::size_t cut = data.size() - cap_;
    const std::size_t discarded = len_ + cut;
    std::memcpy(buf_.data(), data.data() + cut, cap_);
    start_ = 0;
    len_ = cap_;
    base_ += static_cast<int64_t>(discarded);
    if (discarded > 0) ++dropped_;
    return;
  }
  if (len_ + data.size() > cap_) {
    const std::size_t over = len_ + data.size() - cap_;
    // With cap_ 8, full, start_ 2 and base_ 2, pushing 5 bytes moves both to 7.
    start_ = (start_ + over) % cap_;
    len_ -= over;
    base_ += static_cast<int64_t>(over);
    ++dropped_;
  }
  std::size_t at = (start_ + len_) % cap_;
  const std::size_t first = std::min(data.size(), cap_ - at);
  std::memcpy(buf_.data() + at, data.data(), first);
  if (first < data.size()) std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  len_ += data.size();
}

Ring::Read Ring::ReadFrom(int64_t cursor, std::size_t max) const {
  std::lock_guard lock(mu_);
  const int64_t end = base_ + static_cast<int64_t>(len_);
  cursor = std::clamp(cursor, base_, end);
  std::size_t n = static_cast<std::size_t>(end - cursor);
  if (max > 0 && n > max) n = max;
  Read out;
  out.next = cursor + static_cast<int64_t>(n);
  // Also covers a ring never pushed to, whose buf_ is still empty.
  if (n == 0) return out;
  out.data.resize(n);
  const std::size_t from = (start_ + static_cast<std::size_t>(cursor - base_)) % cap_;
  const std::size_t first = std::min(n, cap_ - from);
  std::memcpy(out.data.data(), buf_.data() + from, first);
  if (first < n) std::memcpy(out.data.data() + first, buf_.data(), n - first);
  return out;
}

void Ring::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

int64_t Ring::Base() const {
  std::lock_guard lock(mu_);
  return base_;
}

int64_t Ring::End() const {
  std::lock_guard lock(mu_);
  return base_ + static_cast<int64_t>(len_);
}

uint64_t Ring::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace orv::pty
