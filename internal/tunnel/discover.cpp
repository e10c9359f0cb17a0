#include "internal/tunnel/discover.h"

#include <re2/re2.h>

#include <set>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace orv::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this is dropped (a busy host's lsof stays far below it).
constexpr std::size_t kMaxToolOutput = 16 << 20;

// Runs a tool to completion within the shared deadline: its standard output,
// or an error when it is missing, exits non-zero, or runs out of time.
base::Result<std::string> RunTool(const base::Context& ctx, Clock::time_point deadline,
                                  const base::Environment& env, const std::string& tool,
                                  std::vector<std::string> args) {
  auto path = base::LookPath(tool, env);
  if (!path) return std::unexpected(path.error());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0 || ctx.Done()) return base::Fail(base::kTimedOut);
  base::RunOptions o;
  o.process.argv.push_back(*path);
  for (auto& a : args) o.process.argv.push_back(std::move(a));
  o.process.env = base::ChildEnvironment(env);  // the node's secrets removed
  o.process.new_process_group = true;  // the whole group goes at the deadline
  o.timeout = left;
  o.max_output = kMaxToolOutput;
  o.ctx = ctx;
  auto r = base::Run(std::move(o));
  if (!r) return std::unexpected(r.error());
  if (r->timed_out || r->cancelled) return base::Fail(base::kTimedOut);
  if (r->exit_code != 0) {
    return base::FailText(tool + ": exit status " + std::to_string(r->exit_code));
  }
  return std::move(r->out);
}

const RE2& Pattern(std::string_view tool, bool* known) {
  // Compiled once. Only loopback and wildcard listeners match; group 1 is
  // the port.
  static const RE2 lsof(R"((?:\[::1\]|127\.0\.0\.1|\*|0\.0\.0\.0):(\d+)\s+\(LISTEN\))");
  // ss writes an IPv6-only wildcard listener as "[::]:9000".
  static const RE2 ss(R"((?:\[::1\]|\[::\]|127\.0\.0\.1|\*|0\.0\.0\.0):(\d+))");
  // netstat also writes IPv6 loopback bare: "::1.7000" (macOS), "::1:631"
  // (Linux); it must start the column so that "2001:db8::1.80" stays out.
  static const RE2 netstat(
      R"((?:\[::1\]|\[::\]|127\.0\.0\.1|\*|0\.0\.0\.0|(?:^|\s)::1)[.:](\d+)\s)");
  *known = true;
  if (tool == "lsof") return lsof;
  if (tool == "ss") return ss;
  if (tool == "netstat") return netstat;
  *known = false;
  return lsof;
}

bool ContainsListenFold(std::string_view line) {
  static constexpr std::string_view kWord = "LISTEN";
  if (line.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= line.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < kWord.size() && match; ++j) {
      char c = line[i + j];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == kWord[j];
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<int>> ParseListeners(std::string_view tool, std::string_view output) {
  bool known = false;
  const RE2& re = Pattern(tool, &known);
  if (!known) return std::nullopt;
  std::set<int> ports;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!ContainsListenFold(line)) continue;
    re2::StringPiece rest(line.data(), line.size());
    re2::StringPiece digits;
    while (RE2::FindAndConsume(&rest, re, &digits)) {
      if (digits.empty() || digits.size() > 5) continue;
      int port = 0;
      for (char c : digits) port = port * 10 + (c - '0');
      if (port >= 1 && port <= 65535) ports.insert(port);
    }
  }
  return std::vector<int>(ports.begin(), ports.end());
}

std::optional<std::vector<int>> Discover(const base::Context& ctx, const DiscoverOptions& opts) {
  const base::Environment env = opts.env.empty() ? base::CurrentEnvironment() : opts.env;
  const base::Context bounded = ctx.WithTimeout(opts.budget);
  const auto deadline = Clock::now() + opts.budget;
  const std::pair<std::string, std::vector<std::string>> tools[] = {
      {"lsof", {"-nP", "-iTCP", "-sTCP:LISTEN"}},
      {"ss", {"-ltn"}},
      {"netstat", {"-an"}},
  };
  for (const auto& [tool, args] : tools) {
    auto out = RunTool(bounded, deadline, env, tool, args);
    if (out) return ParseListeners(tool, *out);
  }
  return std::nullopt;
}

}  // namespace orv::tunnel
