// orv serve: the node daemon. Parses the transport flags, creates or
// completes the node home, opens the runtime, decides the local token, starts
// the local interface server with the runtime as its handler, applies a
// transport mode, publishes runtime.json, and waits for SIGINT or SIGTERM.
// Shutdown undoes each step in reverse order.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/accounts/service.h"
#include "internal/agentrun/event_hub.h"
#include "internal/base/cancel.h"
#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/cli/hub.h"
#include "internal/cli/serve.h"
#include "internal/cli/serve_modes.h"
#include "internal/cli/signal_watch.h"
#include "internal/config/config.h"
#include "internal/config/servers.h"
#include "internal/runtime/runtime.h"
#include "internal/sidecar/sidecar.h"
#include "internal/transport/direct_tls.h"
#include "internal/tunnel/tunnel.h"
#include "pkg/orvproto/validate.h"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

// Clean-up steps, run in reverse order of registration.
class Cleanup {
 public:
  ~Cleanup() { Run(); }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      if (step) step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// The interface server's handler: every request it does not answer itself
// goes to the runtime's dispatcher unchanged.
class RuntimeHandler final : public sidecar::Handler {
 public:
  explicit RuntimeHandler(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}
  base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                       const orvproto::Request& req) override {
    return rt_->Handle(ctx, caller, req);
  }
  // Methods the table marks as answered from memory (and unknown names) run
  // on the I/O thread.
  bool NonBlocking(std::string_view method) const override { return runtime::NonBlockingMethod(method); }
  // A terminal read that writes nothing is answered from memory too.
  bool NonBlockingRequest(const orvproto::Request& req) const override {
    return runtime::NonBlockingRequest(req.Method, req.Params);
  }
  // Rows marked urgent (the emergency stops) never wait behind long requests.
  bool Urgent(std::string_view method) const override { return runtime::UrgentMethod(method); }

 private:
  std::shared_ptr<runtime::Runtime> rt_;
};

// The runtime's event hub as the interface server's event source: each
// subscription is a sink on the hub, no thread of its own.
class HubEvents final : public sidecar::EventSource {
 public:
  explicit HubEvents(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}
  base::Result<sidecar::EventSubscription> SubscribeEvents(std::string_view session_id,
                                                           sidecar::EventSink sink) override {
    agentrun::SinkSubscription s = rt_->SubscribeEvents(session_id, std::move(sink));
    return sidecar::EventSubscription{std::move(s.id), std::move(s.cancel)};
  }

 private:
  std::shared_ptr<runtime::Runtime> rt_;
};

// Hub telemetry: the account slots reported to the active profile's hub
// once a minute (hub.h, which also holds the send rule). Nothing starts for
// a node without account service, a direct-only node or profile, a local
// profile or one without hub; the stop function is the clean-up step serve
// registers either way.
std::function<void()> startHubTelemetry(const base::Context& /*ctx*/, runtime::Runtime& rt,
                                        std::ostream& /*err*/) {
  accounts::Service* accts = rt.Accts();
  if (accts == nullptr || rt.Layout().Config.Transport == orvproto::TransportDirectOnly) return [] {};
  auto profile = config::ActiveServerProfile(rt.Layout().Dir);
  if (!profile || profile->DirectOnly || profile->Mode == config::kModeLocalDirect) return [] {};
  const std::string_view hub = base::TrimSpace(profile->HubURL);
  if (hub.empty()) return [] {};
  HubTelemetryOptions opts;
  opts.hub_url = std::string(hub);
  opts.node_id = base::Hex(rt.Layout().Public);
  opts.home = rt.Layout().Dir;
  opts.slots = [accts, node_id = opts.node_id] { return accts->ExportSanitizedTelemetry(node_id, "orv-node"); };
  return StartHubTelemetryLoop(std::move(opts));
}

std::string RuntimeInfoJSON(std::string_view addr) {
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  w.BeginObject().Field("addr", addr).Field("pid", static_cast<int64_t>(::getpid())).EndObject();
  return w.str() + "\n";
}

}  // namespace

base::Result<unsigned long> RaiseOpenFileLimit() {
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::FailText(std::string("serve: open-files limit: ") + std::strerror(errno));
  }
  if (lim.rlim_cur == lim.rlim_max) return static_cast<unsigned long>(lim.rlim_cur);
  struct rlimit want = lim;
  want.rlim_cur = lim.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
  // macOS refuses an unlimited soft limit for descriptors.
  if (want.rlim_cur == RLIM_INFINITY) want.rlim_cur = OPEN_MAX;
#endif
  if (want.rlim_cur <= lim.rlim_cur) return static_cast<unsigned long>(lim.rlim_cur);
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
    return base::FailText(std::string("serve: open-files limit: ") + std::strerror(errno));
  }
  return static_cast<unsigned long>(want.rlim_cur);
}

base::Result<std::string> normalizeServeMode(std::string_view value) {
  const std::string v = base::AsciiLower(base::TrimSpace(value));
  if (v.empty()) return std::string();
  using namespace orvproto;
  if (v == TransportAuto || v == TransportDirect || v == TransportDirectOnly || v == TransportRelay ||
      v == TransportLocalOnly) {
    return v;
  }
  if (v == TransportRelayOnly) return std::string(TransportRelay);
  return base::FailText("serve: invalid transport mode " + base::Quote(value) +
                        " (expected auto|direct|relay|direct_only|relay_only|local_only)");
}

base::Result<std::string> decodeToken(std::string_view text) {
  auto raw = base::DecodeBase64Std(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return base::Fail(kBadLocalToken);
  return std::move(*raw);
}

base::Result<std::string> localToken(const fs::path& home) {
  const fs::path path = home / kLocalTokenFile;
  auto data = base::ReadFile(path);
  if (data && data->size() == 32) return std::move(*data);
  std::string token = base::RandomBytes(32);
  ORV_RETURN_IF_ERROR(config::Write0600(path, token));
  return token;
}

std::string HubOrigin(std::string_view hub_url) {
  std::string_view h = base::TrimSpace(hub_url);
  if (h.empty()) return "";
  auto u = boost::urls::parse_uri(h);
  if (!u) return "";
  const auto scheme = u->scheme();
  const auto host = u->encoded_host_and_port();
  if (scheme.empty() || u->encoded_host().empty()) return "";
  return base::AsciiLower(std::string_view(scheme.data(), scheme.size())) + "://" +
         std::string(host.data(), host.size());
}

base::Result<> serveWithContext(const base::Context& ctx, const Args& args, std::ostream& out,
                                std::ostream& err,
                                const std::function<void(std::string_view)>& ready) {
  // 1. Flags.
  bool desktop = false;
  std::string mode_flag, transport_flag, addr_flag, listen_flag;
  auto parsed = parseCommandFlags(
      "serve", args,
      [&](base::FlagSet& f) {
        f.Bool("desktop-sidecar", &desktop);
        f.String("mode", &mode_flag);
        f.String("transport", &transport_flag);
        f.String("addr", &addr_flag);
        f.String("listen", &listen_flag);
      },
      HelpTopic("serve"), out);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->handled) return {};
  if (auto r = NoArguments("serve", parsed->rest); !r) return r;

  // 2. Modes.
  ORV_TRY(mode_a, normalizeServeMode(mode_flag));
  ORV_TRY(mode_b, normalizeServeMode(transport_flag));
  if (!mode_a.empty() && !mode_b.empty() && mode_a != mode_b) {
    return base::FailText("serve: conflicting --mode " + base::Quote(mode_flag) + " and --transport " +
                          base::Quote(transport_flag));
  }
  const std::string mode = !mode_a.empty() ? mode_a : mode_b;

  // 3. Addresses.
  const std::string addr_a(base::TrimSpace(addr_flag));
  const std::string addr_b(base::TrimSpace(listen_flag));
  if (!addr_a.empty() && !addr_b.empty() && addr_a != addr_b) {
    return base::FailText("serve: conflicting --addr " + base::Quote(addr_flag) + " and --listen " +
                          base::Quote(listen_flag));
  }
  const std::string listen = !addr_a.empty() ? addr_a : addr_b;

  // 4. As many descriptors as the system grants this process: a server
  // that stays at the inherited soft limit is easy to starve.
  if (auto r = RaiseOpenFileLimit(); !r) {
    err << "serve: warning: " << r.error().message() << "\n";
    err.flush();
  }

  // Deadlines of requests fire from a thread started now, not when the
  // first one is set: under a thread limit later, they still fire.
  if (!base::StartDeadlineWatcher()) {
    err << "serve: warning: no thread for the deadline watcher\n";
    err.flush();
  }

  // The node home, held by this process alone while it serves.
  ORV_TRY(home_dir, config::Dir());
  const fs::path home = home_dir;
  // The folder (and its missing parents) is created 0700 before its lock
  // can be taken; Init below narrows an existing wider folder.
  ORV_RETURN_IF_ERROR(base::MakeAll(home, 0700));
  auto lock = base::FileLock::TryAcquire(home / kServeLockFile);
  if (!lock) {
    if (base::Is(lock.error(), base::kLocked)) {
      return base::Fail(base::Error(kServeRunning).Wrap(home.string()));
    }
    return base::Fail(lock.error());
  }
  ORV_RETURN_IF_ERROR(config::Init(home, {}));

  // Every process a run or a terminal starts is tracked; what a previous
  // node of this home left running (killed before it could stop its work)
  // ends before anything else starts. The tracked work still running when
  // this node stops ends with it.
  {
    base::TrackingOptions track;
    track.state_file = (home / kProcsFile).string();
    auto tracked = base::SetUpProcessTracking(track);
    if (!tracked) {
      err << "serve: warning: process tracking: " << tracked.error().message() << "\n";
      err.flush();
    } else if (tracked->ended_leftovers > 0) {
      err << "serve: ended " << tracked->ended_leftovers << " processes a previous node left running\n";
      err.flush();
    }
  }
  Cleanup cleanup;
  cleanup.Add([] { base::EndProcessTracking(); });

  // 5. The runtime, closed last.
  // This process holds the serve lock: runs left "running" by an earlier
  // node are its to end.
  runtime::OpenOptions open_opts;
  open_opts.serving = true;
  ORV_TRY(opened, runtime::Runtime::Open(home.string(), std::move(open_opts)));
  std::shared_ptr<runtime::Runtime> rt = opened;
  cleanup.Add([rt] { (void)rt->Close(); });

  // 6. A relay mode under a direct-only configuration.
  config::File& cfg = rt->MutableLayout().Config;
  if (cfg.Transport == orvproto::TransportDirectOnly && mode == orvproto::TransportRelay) {
    return base::Fail(kRelayRefused);
  }

  // 7. In-memory configuration only; config.json is not touched.
  if (mode == orvproto::TransportDirectOnly) cfg.Transport = orvproto::TransportDirectOnly;
  if (!listen.empty()) cfg.ListenAddr = listen;
  const std::string ext_addr = !listen.empty() ? listen : std::string(base::TrimSpace(cfg.ListenAddr));

  // 8. The local token.
  std::string token;
  if (desktop) {
    const char* env = std::getenv("LOCAL_TOKEN");
    auto t = decodeToken(env ? env : "");
    if (!t) return base::Fail(t.error());
    token = std::move(*t);
  } else {
    ORV_TRY(t, localToken(home));
    token = std::move(t);
  }

  // 9. The transport-mode controller.
  ORV_TRY(modes, newServeModes(rt));
  std::shared_ptr<ServeModes> applier = modes;
  cleanup.Add([applier] { applier->CloseRelay(); });

  // 10. The hub's browser origin from the active server profile, admitted
  // by this node's interface server.
  std::vector<std::string> origins;
  if (auto p = config::ActiveServerProfile(home)) {
    std::string o = HubOrigin(p->HubURL);
    if (!o.empty()) origins.push_back(std::move(o));
  }

  // 11. The local interface server, which writes the handshake line.
  auto out_mu = std::make_shared<std::mutex>();
  sidecar::StartOptions so;
  so.Token = std::move(token);
  so.ExtAddr = ext_addr;
  so.AllowedOrigins = std::move(origins);
  so.Handler = std::make_shared<RuntimeHandler>(rt);
  so.Modes = applier;
  so.Events = std::make_shared<HubEvents>(rt);
  so.Auth = rt->Auth();
  so.Tunnels = rt->Tunn();
  so.NodePub = rt->Layout().Public;
  so.NodePriv = rt->Layout().Private;
  so.External = sidecar::DirectOpener(
      [](std::string_view pub, std::string_view priv) -> base::Result<sidecar::DirectIdentity> {
        ORV_TRY(tls, transport::NewDirectTLSConfig(pub, priv));
        return sidecar::DirectIdentity{std::move(tls.cert_der), std::move(tls.key_der), std::move(tls.pin),
                                       std::move(tls.pin_sig)};
      });
  so.Handshake = [&out, out_mu](std::string_view line) {
    std::lock_guard hold(*out_mu);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  };
  ORV_TRY(started, sidecar::Sidecar::Start(std::move(so)));
  std::shared_ptr<sidecar::Sidecar> server = std::move(started);
  cleanup.Add([server] { server->Close(); });
  // The relay runs on the server's loop: it closes first.
  cleanup.Add([applier] { applier->CloseRelay(); });
  // The handshake line is the command's output: a reader that is already
  // gone is the command's one-line error, before anything else starts.
  {
    std::lock_guard hold(*out_mu);
    if (!out) return base::Fail(kWriteOutput);
  }
  const std::string local_addr = server->localAddr();
  // The node's own listener is never a tunnel target.
  if (auto colon = local_addr.rfind(':'); colon != std::string::npos) {
    rt->Tunn()->SetReservedPorts({std::atoi(local_addr.c_str() + colon + 1)});
  }

  // 12. The transport mode at start.
  if (!desktop && (!mode.empty() || !ext_addr.empty())) {
    std::string apply = mode;
    if (apply == orvproto::TransportDirectOnly) apply = orvproto::TransportDirect;
    if (apply.empty()) {
      apply = cfg.Transport == orvproto::TransportDirectOnly ? orvproto::TransportDirect : orvproto::TransportAuto;
    }
    ORV_RETURN_IF_ERROR(server->SetMode(apply));
  }

  // 13. runtime.json for the command line's daemon client. A failed write
  // leaves the daemon running but unreachable for the command line: say so.
  const fs::path runtime_file = home / kRuntimeFile;
  if (auto w = config::Write0600(runtime_file, RuntimeInfoJSON(local_addr)); !w) {
    err << "serve: warning: cannot write " << runtime_file.string() << ": " << w.error().message()
        << "\n";
    err.flush();
  }
  cleanup.Add([runtime_file] {
    std::error_code ec;
    fs::remove(runtime_file, ec);
  });

  // 14. The address on standard error.
  err << "orv serve " << local_addr << "\n";
  err.flush();

  // 15. Hub telemetry.
  cleanup.Add(startHubTelemetry(ctx, *rt, err));

  if (ready) ready(local_addr);
  // 16. Serve until cancelled.
  while (!ctx.WaitFor(std::chrono::hours(24))) {
  }
  cleanup.Run();
  return {};
}

base::Result<> CmdServe(const Args& args, std::ostream& out, std::ostream& err) {
  base::HandleSigpipe();
  base::Context ctx = base::Context::Background();
  // As the children's subreaper the node reaps the orphans it adopts.
  SignalWatch watch(ctx, [] { base::ReapOrphans(); });
  return serveWithContext(ctx, args, out, err);
}

}  // namespace orv::cli
