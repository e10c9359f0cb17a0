// Listening-port discovery: the TCP ports something listens on at the
// loopback or wildcard addresses, read from lsof, ss or netstat (the first
// that works), so that a client can pick a port to tunnel.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/process.h"

namespace orv::tunnel {

struct DiscoverOptions {
  // Environment the tools are looked up in (PATH) and run with, secret
  // variables removed. Empty: the node's own.
  base::Environment env;
  // One deadline for all three attempts together.
  std::chrono::milliseconds budget{2000};
};

// Ports 1..65535, unique, ascending: empty when a tool ran but nothing
// matched, nullopt (JSON null) when every tool failed. Never fails.
std::optional<std::vector<int>> Discover(const base::Context& ctx, const DiscoverOptions& opts = {});

// Parses the output of "lsof", "ss" or "netstat"; nullopt for another tool.
std::optional<std::vector<int>> ParseListeners(std::string_view tool, std::string_view output);

}  // namespace orv::tunnel
