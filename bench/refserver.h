// Reference servers and a load driver for benchmarks: the bare stack the
// node's own servers are measured against, on 127.0.0.1 only.
//
// StartWsEcho: a Beast WebSocket server that sends every message back as it
// came (text or binary), on `threads` I/O threads. StartNdjsonEcho: a Beast
// HTTP server whose POST answers with every line of the request body, each
// followed by a line feed, kept alive. WsClosedLoop: N WebSocket connections,
// each sending its next message when the previous answer arrived, for a
// fixed time; NdjsonPost: one POST of many lines, timed to the last line of
// the answer; NdjsonClosedLoop: N connections posting in a closed loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orv::bench {

class RefServer {
 public:
  virtual ~RefServer() = default;  // stops the server and joins its threads
  virtual uint16_t port() const = 0;
};

std::unique_ptr<RefServer> StartWsEcho(int threads);
std::unique_ptr<RefServer> StartNdjsonEcho(int threads);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct LoadResult {
  uint64_t count = 0;    // answers received
  double per_sec = 0;    // answers per second over all connections
  double p50_us = 0;     // request to answer
  double p99_us = 0;
  uint64_t errors = 0;   // connections that failed
};

// target is the request path ("/"); headers go on the upgrade request.
LoadResult WsClosedLoop(uint16_t port, const std::string& target, const std::string& message,
                        int connections, std::chrono::milliseconds duration,
                        const Headers& headers = {});

struct PostResult {
  uint64_t lines = 0;  // lines in the answer
  double seconds = 0;  // from the first byte sent to the end of the answer
  bool ok = false;
};

PostResult NdjsonPost(uint16_t port, const std::string& target, const std::string& body,
                      const Headers& headers = {});

// N kept-alive HTTP connections, each posting `body` (one or more lines) and
// reading the whole answer before its next POST, for a fixed time. count and
// per_sec count POSTs.
LoadResult NdjsonClosedLoop(uint16_t port, const std::string& target, const std::string& body,
                            int connections, std::chrono::milliseconds duration,
                            const Headers& headers = {});

}  // namespace orv::bench
