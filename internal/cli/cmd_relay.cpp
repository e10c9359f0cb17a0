// orv relay serve: runs a relay server in the foreground until SIGINT or
// SIGTERM. It speaks plain ws://; behind a public address it belongs behind a
// TLS terminator.

#include <chrono>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/text.h"
#include "internal/cli/command.h"
#include "internal/cli/signal_watch.h"
#include "internal/relayd/relayd.h"

namespace orv::cli {

namespace {

constexpr std::string_view kDefaultRelayAddr = "127.0.0.1:7788";
constexpr auto kRelayShutdownLimit = std::chrono::seconds(3);

base::Result<> relayWithContext(const base::Context& ctx, const Args& args, std::ostream& out) {
  const std::string_view usage = HelpTopic("relay");
  ORV_TRY(top, parseCommandFlags("relay", args, nullptr, usage, out));
  if (top.handled) return {};
  if (top.rest.empty() || top.rest.front() != "serve") {
    return base::FailText("relay serve [--addr host:port | --listen host:port]");
  }
  const Args rest(top.rest.begin() + 1, top.rest.end());
  std::string addr_flag, listen_flag;
  auto f = parseCommandFlags(
      "relay serve", rest,
      [&](base::FlagSet& fs) {
        fs.String("addr", &addr_flag);
        fs.String("listen", &listen_flag);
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

base::Result<> CmdRelay(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  base::Context ctx = base::Context().WithCancel();
  SignalWatch signals(ctx);
  return relayWithContext(ctx, args, out);
}

}  // namespace orv::cli
