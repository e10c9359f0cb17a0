// orv ports [list | tunnel <port> | close <tunnel-id>]: the listening ports
// of this machine (in this process), and the daemon's tunnels (only a
// running daemon can hold one).
#include <charconv>
#include <cstdint>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/command.h"
#include "internal/cli/daemon.h"
#include "internal/config/config.h"
#include "internal/tunnel/discover.h"

namespace orv::cli {

namespace {

// A decimal integer with an optional leading sign.
std::optional<int64_t> ParseSignedDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

base::Result<> DaemonOnly(const DaemonReply& reply, std::string_view sub, std::ostream& out) {
  if (!reply.answered) {
    return base::FailText("ports " + std::string(sub) + " requires a live orv serve session");
  }
  if (reply.err) return base::Fail(*reply.err);
  return WriteOut(out, reply.result + "\n");
}

}  // namespace

base::Result<> CmdPorts(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  ORV_TRY(flags, parseCommandFlags("ports", args, nullptr, HelpTopic("ports"), out));
  if (flags.handled) return {};
  const std::string sub = flags.rest.empty() ? "" : flags.rest.front();
  const Args rest = flags.rest.empty() ? Args{} : Args(flags.rest.begin() + 1, flags.rest.end());

  if (sub.empty() || sub == "list") {
    if (sub == "list") {
      ORV_TRY(f, parseCommandFlags("ports list", rest, nullptr, HelpTopic("ports"), out));
      if (f.handled) return {};
      if (auto r = NoArguments("ports list", f.rest); !r) return r;
    }
    auto ports = tunnel::Discover(base::Context::Background());
    base::JsonWriter w(base::JsonMode::kHtmlSafe);
    if (ports) {
      w.BeginArray();
      for (int p : *ports) w.Int(p);
      w.EndArray();
    } else {
      w.Null();
    }
    ORV_TRY(text, w.Take());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return WriteOut(out, text + "\n");
  }

  ORV_TRY(home, config::Dir());

  if (sub == "tunnel") {
    ORV_TRY(f, parseCommandFlags("ports tunnel", rest, nullptr, HelpTopic("ports"), out));
    if (f.handled) return {};
    std::optional<int64_t> port;
    if (f.rest.size() == 1) port = ParseSignedDecimal(f.rest.front());
    if (!port) return base::FailText("ports tunnel <port>");
    base::JsonWriter w(base::JsonMode::kHtmlSafe);
    w.BeginObject().Field("port", *port).EndObject();
    std::string params = w.str();
    while (!params.empty() && params.back() == '\n') params.pop_back();
    return DaemonOnly(callLocalIPC(home, "tunnel.open", params), "tunnel", out);
  }
  if (sub == "close") {
    ORV_TRY(f, parseCommandFlags("ports close", rest, nullptr, HelpTopic("ports"), out));
    if (f.handled) return {};
    if (f.rest.size() != 1) return base::FailText("ports close <tunnel-id>");
    base::JsonWriter w(base::JsonMode::kHtmlSafe);
    w.BeginObject().Field("id", f.rest.front()).EndObject();
    std::string params = w.str();
    while (!params.empty() && params.back() == '\n') params.pop_back();
    return DaemonOnly(callLocalIPC(home, "tunnel.close", params), "close", out);
  }
  return base::FailText("unknown ports command " + base::Quote(sub));
}

}  // namespace orv::cli
