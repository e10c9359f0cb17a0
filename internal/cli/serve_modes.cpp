#include "internal/cli/serve_modes.h"

#include <boost/url/parse.hpp>
#include <boost/asio/ip/address.hpp>

#include "internal/base/codec.h"
#include "internal/base/text.h"
#include "internal/cli/hub_config.h"
#include "internal/cli/serve.h"
#include "internal/runtime/runtime.h"
#include "internal/transport/relay_client.h"
#include "pkg/orvproto/validate.h"

namespace orv::cli {
namespace mesh = rigwell::mesh;

// One installed relay connection: the client, the responder answering
// through it and the link keeping it alive. Closed in the reverse order.
struct ServeModes::Relay {
  std::shared_ptr<transport::Client> client;
  std::shared_ptr<RelayResponder> responder;
  std::unique_ptr<transport::RelayLink> link;

  void Close() {
    if (link) link->Stop();  // closes the client as it ends
    if (client) client->Close();
    if (responder) responder->Stop();
  }
};

namespace {

// The runtime as the handler and event source of an endpoint the applier
// starts itself (no interface server runs).
class RuntimeRequests final : public sidecar::Handler, public sidecar::EventSource {
 public:
  explicit RuntimeRequests(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}
  base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                       const orvproto::Request& req) override {
    return rt_->Handle(ctx, caller, req);
  }
  bool NonBlocking(std::string_view method) const override { return runtime::NonBlockingMethod(method); }
  // A terminal read that writes nothing is answered from memory too.
  bool NonBlockingRequest(const orvproto::Request& req) const override {
    return runtime::NonBlockingRequest(req.Method, req.Params);
  }
  base::Result<sidecar::EventSubscription> SubscribeEvents(std::string_view session_id,
                                                           sidecar::EventSink sink) override {
    auto s = rt_->SubscribeEvents(session_id, std::move(sink));
    return sidecar::EventSubscription{std::move(s.id), std::move(s.cancel)};
  }

 private:
  std::shared_ptr<runtime::Runtime> rt_;
};

}  // namespace

bool LoopbackRelayURL(std::string_view url) {
  auto u = boost::urls::parse_uri(base::TrimSpace(url));
  if (!u) return false;
  const std::string host = u->host_address();
  if (base::AsciiLower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

ServeModes::ServeModes(std::shared_ptr<runtime::Runtime> rt, mesh::TransportMode transport,
                       ServeModesOptions opts)
    : rt_(std::move(rt)), opts_(std::move(opts)), transport_(transport) {
  std::vector<mesh::Endpoint> eps;
  const auto& cfg = rt_->Layout().Config;
  if (auto a = base::TrimSpace(cfg.ListenAddr); !a.empty()) {
    eps.push_back({std::string(mesh::kClassLan), std::string(a)});
  }
  if (auto r = base::TrimSpace(cfg.RelayURL); !r.empty()) {
    eps.push_back({std::string(mesh::kClassRelay), std::string(r)});
  }
  // Direct endpoints count as reachable at once: the interface server owns
  // the listener. A relay endpoint is reached by dialling it.
  auto dial = [this, transport](const base::Context& ctx, const mesh::Endpoint& e) -> base::Result<> {
    if (e.Class != mesh::kClassRelay) return {};
    if (transport == orvproto::TransportDirectOnly) return base::Fail(mesh::kRelayRefused);
    if (engine_->Mode() == orvproto::TransportAuto && !LoopbackRelayURL(e.Addr) &&
        hubSessionToken(rt_->Layout().Dir).empty()) {
      return base::Fail(kRelayNeedsHubSession);
    }
    // A working connection to the same relay is kept: its link already
    // keeps it alive and reconnects it.
    {
      std::lock_guard hold(mu);
      if (relay_ && relay_->client->URL == base::TrimSpace(e.Addr) && relay_->client->Connected()) return {};
    }
    return DialRelay(ctx, e.Addr);
  };
  engine_ = std::make_unique<transport::Engine>(transport, transport, std::move(eps), std::move(dial));
}

ServeModes::~ServeModes() { CloseRelay(); }

void ServeModes::UseEndpoint(std::shared_ptr<sidecar::Endpoint> endpoint) {
  std::shared_ptr<Relay> gone;
  {
    std::lock_guard hold(mu);
    // The endpoint taken back: the relay running on its loop closes first.
    if (!endpoint) gone = std::move(relay_);
    endpoint_ = std::move(endpoint);
  }
  if (gone) gone->Close();
}

base::Result<std::shared_ptr<sidecar::Endpoint>> ServeModes::requestEndpoint() {
  std::lock_guard hold(mu);
  if (endpoint_) return endpoint_;
  auto requests = std::make_shared<RuntimeRequests>(rt_);
  sidecar::Endpoint::Options o;
  o.handler = requests;
  o.events = requests;
  ORV_TRY(started, sidecar::Endpoint::Start(std::move(o)));
  endpoint_ = started;
  return endpoint_;
}

base::Result<> ServeModes::Apply(const base::Context& ctx, std::string_view mode) {
  const bool direct_policy = engine_->Policy() == orvproto::TransportDirectOnly;
  auto& view = rt_->Transport();
  if (mode == orvproto::TransportAuto) {
    if (direct_policy) {
      CloseRelay();
      view.SetMode(std::string(orvproto::TransportDirectOnly));
      return {};
    }
    // "auto" is taken even when no transport comes up now.
    (void)engine_->Apply(ctx, orvproto::TransportAuto);
    view.SetMode(std::string(orvproto::TransportAuto));
    return {};
  }
  if (mode == orvproto::TransportRelay) {
    if (direct_policy) return base::Fail(mesh::kRelayRefused);
    auto r = engine_->Apply(ctx, orvproto::TransportRelay);
    if (!r && !base::Is(r.error(), mesh::kNoEndpoint)) return r;
    view.SetMode(std::string(orvproto::TransportRelay));
    return {};
  }
  if (mode == orvproto::TransportDirect) {
    CloseRelay();
    auto r = engine_->Apply(ctx, orvproto::TransportDirect);
    if (!r && !base::Is(r.error(), mesh::kNoEndpoint) && !base::Is(r.error(), mesh::kRelayRefused)) {
      return r;
    }
    view.SetMode(std::string(orvproto::TransportDirect));
    return {};
  }
  if (mode == orvproto::TransportLocalOnly) {
    CloseRelay();
    view.SetMode(std::string(orvproto::TransportLocalOnly));
    return {};
  }
  return base::Fail(base::Error(mesh::kUnknownTransportMode).Wrap(base::Quote(mode)));
}

std::shared_ptr<ServeModes::Relay> ServeModes::takeRelay() {
  std::lock_guard hold(mu);
  return std::move(relay_);
}

void ServeModes::CloseRelay() {
  if (auto r = takeRelay()) r->Close();
}

base::Result<> ServeModes::DialRelay(const base::Context& ctx, std::string_view addr) {
  if (engine_->Policy() == orvproto::TransportDirectOnly || transport_ == orvproto::TransportDirectOnly ||
      rt_->Layout().Config.Transport == orvproto::TransportDirectOnly) {
    return base::Fail(mesh::kRelayRefused);
  }
  const std::string url(base::TrimSpace(addr));
  if (url.empty()) return base::Fail(mesh::kNoEndpoint);
  const auto& layout = rt_->Layout();
  ORV_TRY(endpoint, requestEndpoint());
  // The client runs on the node's I/O loop, and the responder takes what it
  // delivers from the first message on.
  auto client = std::make_shared<transport::Client>(endpoint->Loop());
  client->URL = url;
  client->HubID = configuredHubID(layout.Dir);
  client->NodeID = base::Hex(layout.Public);
  client->Ticket = RelayTicket();
  // The client sends the token as a bearer only where it cannot be read on
  // the way: it refuses ws:// to anything but a loopback address.
  client->SessionToken = hubSessionToken(layout.Dir);
  client->Public = layout.Public;
  client->Private = layout.Private;
  client->TrustAnchorsPEM = opts_.trust_anchors_pem;
  client->OnDial = opts_.on_dial;
  auto responder = std::make_shared<RelayResponder>(rt_, client, endpoint, opts_.responder);
  if (auto c = client->Connect(ctx.WithTimeout(kRelayDialLimit), 1); !c) {
    responder->Stop();
    return c;
  }
  responder->Start();
  // Best effort: a refused bind does not undo the connection made above.
  (void)client->Bind(ctx.WithTimeout(kRelayBindLimit), client->NodeID);

  auto relay = std::make_shared<Relay>();
  relay->client = client;
  relay->responder = responder;
  transport::RelayLink::Options lo;
  lo.keep_alive = opts_.keep_alive;
  lo.backoff = opts_.backoff;
  std::weak_ptr<RelayResponder> weak = relay->responder;
  lo.on_connected = [weak] {
    if (auto r = weak.lock()) r->Reconnected();
  };
  relay->link = std::make_unique<transport::RelayLink>(*client, std::move(lo));

  std::shared_ptr<Relay> old;
  {
    std::lock_guard hold(mu);
    old = std::exchange(relay_, relay);
  }
  if (old) old->Close();
  return {};
}

bool ServeModes::RelayConnected() const {
  std::shared_ptr<Relay> r;
  {
    std::lock_guard hold(mu);
    r = relay_;
  }
  return r && r->client->Connected();
}

std::size_t ServeModes::RelaySessions() const {
  std::shared_ptr<Relay> r;
  {
    std::lock_guard hold(mu);
    r = relay_;
  }
  return r ? r->responder->Sessions() : 0;
}

uint64_t ServeModes::RelayPairingRefused() const {
  std::shared_ptr<Relay> r;
  {
    std::lock_guard hold(mu);
    r = relay_;
  }
  return r ? r->responder->PairingRefused() : 0;
}

base::Result<std::shared_ptr<ServeModes>> newServeModes(std::shared_ptr<runtime::Runtime> rt,
                                                        ServeModesOptions opts) {
  const std::string t = rt->Layout().Config.Transport;
  if (!mesh::ParseTransportMode(t)) {
    return base::Fail(base::Error(kUnknownTransportMode).Wrap(base::Quote(t)));
  }
  return std::make_shared<ServeModes>(std::move(rt), t, std::move(opts));
}

}  // namespace orv::cli
