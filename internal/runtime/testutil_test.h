// Shared helpers of the runtime tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/auth/caller.h"
#include "pkg/orvproto/rpc.h"

namespace orv::runtime::testing {

// The recorded agent tools in the source tree.
inline std::filesystem::path FixturesDir() {
  if (const char* src = std::getenv("ORV_SOURCE_DIR"); src && *src) {
    return std::filesystem::path(src) / "tests/fixtures/agents";
  }
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests/fixtures/agents";
}

// Single-quoted for a shell script line.
inline std::string Q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A paired device holding `perms`.
inline auth::Caller Remote(std::vector<std::string> perms, std::string device = "dev_a") {
  auth::Caller c;
  c.DeviceID = std::move(device);
  c.Permissions = std::move(perms);
  c.Local = false;
  return c;
}

inline orvproto::Request Req(std::string method, std::string params = "") {
  orvproto::Request r;
  r.JSONRPC = "2.0";
  r.ID = "1";
  r.Method = std::move(method);
  r.Params = std::move(params);
  return r;
}

// A port on 127.0.0.1 that accepts connections and never answers.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orv::runtime::testing
