#include "internal/base/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// A loopback listener on a port of the system's choice.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  Listener() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
};

UniqueFd NonBlockingSocket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

TEST(NetTest, ConnectWithDeadline) {
  const auto deadline = [] { return std::chrono::steady_clock::now() + 2s; };
  {
    Listener l;
    ASSERT_EQ(::listen(l.fd.get(), 4), 0);
    auto s = NonBlockingSocket();
    EXPECT_TRUE(ConnectWithDeadline(s.get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr, deadline()));
  }
  {
    // Bound but not listening: refused, in the system's words.
    Listener l;
    auto s = NonBlockingSocket();
    auto r = ConnectWithDeadline(s.get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr, deadline());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Connection refused");
  }
}

TEST(NetTest, WaitFdAndUniqueFd) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]);
  int w_fd = p[1];
  {
    UniqueFd w(w_fd);
    // Nothing to read: the wait ends at the deadline with ETIMEDOUT.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitFd(r.get(), POLLIN, t0 + 50ms));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    ASSERT_EQ(::write(w.get(), "x", 1), 1);
    EXPECT_TRUE(WaitFd(r.get(), POLLIN, std::chrono::steady_clock::now() + 2s));
    UniqueFd moved = std::move(w);
    EXPECT_FALSE(w);
    EXPECT_EQ(moved.get(), w_fd);
  }
  // The owner closed the write end once: the reader sees the end.
  char c[2];
  EXPECT_EQ(::read(r.get(), c, 2), 1);
  EXPECT_EQ(::read(r.get(), c, 2), 0);
}

}  // namespace
}  // namespace orv::base
