// Plain sockets for the blocking clients of the local interface (the command
// line's daemon client, the desktop's RPC client): one owner of a descriptor,
// one wait for readiness with a deadline, one connect with a deadline.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "internal/base/error.h"

namespace orv::base {

// Owns one descriptor and closes it once, on every path out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, then holds fd.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Waits until fd is ready for events (POLLIN, POLLOUT) or the deadline
// passes. False with errno set: ETIMEDOUT at the deadline, else the poll
// failure. Interrupted waits go on.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Connects the non-blocking socket fd to addr within the deadline. The
// error's text is the system's ("Connection refused", "Connection timed
// out").
[[nodiscard]] Result<> ConnectWithDeadline(int fd, const sockaddr* addr, socklen_t len,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace orv::base
