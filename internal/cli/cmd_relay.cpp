// orv relay serve: runs a relay server in the foreground until SIGINT or
// SIGTERM. It speaks plain ws://; behind a public address it belongs behind a
// TLS terminator, and it says so on stderr when it listens beyond loopback.

#include <chrono>
#include <ostream>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "internal/base/cancel.h"
#include "internal/base/text.h"
#include "internal/cli/command.h"
#include "internal/cli/serve.h"
#include "internal/cli/signal_watch.h"
#include "internal/relayd/relayd.h"

namespace orv::cli {

namespace {

constexpr std::string_view kDefaultRelayAddr = "127.0.0.1:7788";
constexpr auto kRelayShutdownLimit = std::chrono::seconds(3);

// Whether the listen address (host:port, host possibly in brackets) is on the
// loopback interface only; an empty host means every interface.
bool LoopbackOnly(std::string_view addr) {
  const auto colon = addr.rfind(':');
  std::string host(addr.substr(0, colon == std::string_view::npos ? addr.size() : colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::AsciiLower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

// A limit flag: unset (0) keeps the default; a negative or absurd value is
// refused.
base::Result<int> LimitFlag(std::string_view name, long long value) {
  if (value < 0 || value > 1'000'000) {
    return base::FailText("relay serve: --" + std::string(name) + " out of range (1 to 1000000)");
  }
  return static_cast<int>(value);
}

base::Result<> relayWithContext(const base::Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  const std::string_view usage = HelpTopic("relay");
  ORV_TRY(top, parseCommandFlags("relay", args, nullptr, usage, out));
  if (top.handled) return {};
  if (top.rest.empty() || top.rest.front() != "serve") {
    return base::FailText("relay serve [--addr host:port | --listen host:port]");
  }
  const Args rest(top.rest.begin() + 1, top.rest.end());
  std::string addr_flag, listen_flag;
  long long max_nodes = 0, max_registrations = 0, per_address = 0;
  bool trust_forwarded = false;
  auto f = parseCommandFlags(
      "relay serve", rest,
      [&](base::FlagSet& fs) {
        fs.String("addr", &addr_flag);
        fs.String("listen", &listen_flag);
        fs.Int("max-nodes", &max_nodes);
        fs.Int("max-registrations", &max_registrations);
        fs.Int("max-registrations-per-address", &per_address);
        fs.Bool("trust-forwarded-for", &trust_forwarded);
      },
      usage, out);
  if (!f) return base::Fail(f.error());
  if (f->handled) return {};
  if (auto r = NoArguments("relay serve", f->rest); !r) return r;
  const std::string addr(base::TrimSpace(addr_flag));
  const std::string listen(base::TrimSpace(listen_flag));
  if (!addr.empty() && !listen.empty() && addr != listen) {
    return base::FailText("relay serve: conflicting --addr " + base::Quote(addr_flag) + " and --listen " +
                          base::Quote(listen_flag));
  }
  relayd::Server server;
  server.Addr = !addr.empty() ? addr : !listen.empty() ? listen : std::string(kDefaultRelayAddr);
  ORV_TRY(nodes, LimitFlag("max-nodes", max_nodes));
  ORV_TRY(registrations, LimitFlag("max-registrations", max_registrations));
  ORV_TRY(from_one, LimitFlag("max-registrations-per-address", per_address));
  server.MaxNodes = nodes;
  server.MaxRegistrations = registrations;
  server.MaxRegistrationsPerAddress = from_one;
  server.TrustForwardedFor = trust_forwarded;
  // As many descriptors as the system grants: at the inherited soft limit a
  // few thousand idle connections keep every node out.
  if (auto r = RaiseOpenFileLimit(); !r) {
    err << "relay serve: warning: " << r.error().message() << "\n";
    err.flush();
  }
  if (!LoopbackOnly(server.Addr)) {
    err << "relay serve: warning: " << server.Addr
        << " is reachable from the network and the relay speaks plain ws://: node ids and registration "
           "signatures cross it in clear. Put a TLS-terminating reverse proxy in front (README, \"Relay server "
           "and hub telemetry\").\n";
    err.flush();
  }
  if (auto r = server.Start(); !r) return r;
  if (auto r = WriteOut(out, server.URL() + "\n"); !r) {
    // The write error is the one reported.
    (void)server.Shutdown(base::Context().WithTimeout(kRelayShutdownLimit));
    return r;
  }
  if (auto r = FlushOut(out); !r) {
    // The write error is the one reported.
    (void)server.Shutdown(base::Context().WithTimeout(kRelayShutdownLimit));
    return r;
  }
  while (!ctx.WaitFor(std::chrono::hours(1))) {
  }
  return server.Shutdown(base::Context().WithTimeout(kRelayShutdownLimit));
}

}  // namespace

base::Result<> CmdRelay(const Args& args, std::ostream& out, std::ostream& err) {
  base::Context ctx = base::Context().WithCancel();
  SignalWatch signals(ctx);
  return relayWithContext(ctx, args, out, err);
}

}  // namespace orv::cli
