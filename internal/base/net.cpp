/*
 * Closes owned descriptors and bounds socket waits by a deadline; a connect that cannot finish at
 * once goes through the same poll loop.
 */
#include "internal/base/net.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out again on each turn, so interruptions do not extend the wait. Rounding up makes
    // 0.3 ms a 1 ms wait, not an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ms = left.count() <= 0 ? 0 : (left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count()));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

Result<> ConnectWithDeadline(int fd, const sockaddr* addr, socklen_t len,
                             std::chrono::steady_clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return FailText(std::strerror(errno));
  if (!WaitFd(fd, POLLOUT, deadline)) return FailText(std::strerror(errno));
  // Writable means only that the attempt has ended; SO_ERROR tells how.
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return FailText(std::strerror(errno));
  if (err != 0) return FailText(std::strerror(err));
  return {};
}

}  // namespace orv::base
