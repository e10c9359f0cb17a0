// The command line's client of a running `orv serve`: one JSON-RPC request
// over the local interface, authenticated with the node home's local token.
// Private to the cli package.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::cli {

// What one call gave.
struct DaemonReply {
  // A daemon took the request: err or result is final, never retried in
  // this process.
  bool answered = false;
  std::optional<base::Error> err;  // the daemon's error text (answered only)
  std::string result;              // raw JSON of "result" (answered, no error)
  int status = 0;                  // HTTP status when one was read
  // A live serve of this user holds the node home (its pid from
  // runtime.json), whether or not it answered.
  bool live = false;
  int64_t pid = 0;
};

struct DaemonCallOptions {
  std::chrono::milliseconds timeout{3000};
};

// The request line sent for method and params (raw JSON, or empty to leave
// "params" out): HTML-safe JSON and one line feed.
[[nodiscard]] base::Result<std::string> DaemonRequestLine(std::string_view method, std::string_view params);

// Whether addr is a loopback IP literal with a port ("127.0.0.1:7", "[::1]:7").
bool LoopbackHostPort(std::string_view addr);

// One request to the daemon of home. Not answered (fall back) when
// runtime.json is missing or malformed, its address is not a loopback
// literal, no live serve of this user is proven, no usable token exists, or
// the connection is refused. Once the request was sent every outcome,
// a time-out included, is an answer.
DaemonReply callLocalIPC(const std::filesystem::path& home, std::string_view method,
                         std::string_view params, const DaemonCallOptions& opts = {});

}  // namespace orv::cli
