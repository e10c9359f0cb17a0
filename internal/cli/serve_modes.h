// The transport-mode applier of serve: turns the interface server's mode
// words (local_only, direct, relay, auto) into the transport engine's mode,
// connects or disconnects the relay client, and records the mode in the
// runtime's transport view. A configured direct_only transport is a sticky
// policy: no relay is ever dialled under it.
//
// While a relay client is installed, a link keeps it alive (a mesh.bind of
// the node id at least every 30 s) and reconnects it with back-off when the
// relay drops it; the responder answers the paired devices behind it.
//
// Apply is called under the interface server's mode lock; the relay swap
// takes mu, and clients are closed after it is released.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/cli/relay_responder.h"
#include "internal/sidecar/endpoint.h"
#include "internal/sidecar/sidecar.h"
#include "internal/transport/engine.h"

namespace orv::runtime {
class Runtime;
}

namespace orv::cli {

// auto reaches a relay beyond this machine only for a node logged in to a
// hub; an explicit relay mode dials as configured.
inline const base::Sentinel kRelayNeedsHubSession{
    "serve: auto mode dials a remote relay only with a hub session"};

inline constexpr std::chrono::milliseconds kRelayDialLimit{1500};
inline constexpr std::chrono::seconds kRelayBindLimit{1};

struct ServeModesOptions {
  // Trust anchors (PEM) for wss:// relays; empty: the system store.
  std::string trust_anchors_pem;
  // Called with every address a relay client is about to connect to.
  std::function<void(const std::string&)> on_dial;
  RelayResponderOptions responder;
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);
  // Waits between reconnect attempts; empty: transport::Backoff.
  std::function<std::chrono::nanoseconds(int)> backoff;
};

class ServeModes final : public sidecar::ModeApplier {
 public:
  ServeModes(std::shared_ptr<runtime::Runtime> rt, rigwell::mesh::TransportMode transport,
             ServeModesOptions opts);
  ~ServeModes() override;

  [[nodiscard]] base::Result<> Apply(const base::Context& ctx, std::string_view mode) override;
  // The interface server's endpoint: relay clients run on its loop and the
  // devices behind them are its callers. Without one (no interface server)
  // the first dial starts an endpoint of the applier's own.
  void UseEndpoint(std::shared_ptr<sidecar::Endpoint> endpoint) override;
  // Takes the current relay client out and closes it; nothing when none.
  void CloseRelay();
  // Connects a relay client to addr (one attempt within 1.5 s), binds the
  // node id, installs it and starts its responder. The current client keeps
  // serving until the new one is connected.
  [[nodiscard]] base::Result<> DialRelay(const base::Context& ctx, std::string_view addr);

  const transport::Engine& engine() const { return *engine_; }
  // Whether a relay client is installed and its relay session is up.
  bool RelayConnected() const;
  // Established device sessions behind the relay client (tests).
  std::size_t RelaySessions() const;
  // Strangers' hellos the current responder left unanswered (tests).
  uint64_t RelayPairingRefused() const;

  struct Relay;

 private:
  std::shared_ptr<Relay> takeRelay();
  base::Result<std::shared_ptr<sidecar::Endpoint>> requestEndpoint();

  std::shared_ptr<runtime::Runtime> rt_;
  const ServeModesOptions opts_;
  const std::string transport_;  // the configured transport at start
  std::unique_ptr<transport::Engine> engine_;
  mutable std::mutex mu;  // guards relay_ and endpoint_
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<sidecar::Endpoint> endpoint_;
};

// Parses the configured transport and builds the applier: endpoints are a
// lan endpoint for listen_addr and a relay endpoint for relay_url, each when
// set.
base::Result<std::shared_ptr<ServeModes>> newServeModes(std::shared_ptr<runtime::Runtime> rt,
                                                        ServeModesOptions opts = {});

// Whether a relay URL names this machine (a loopback address or localhost).
bool LoopbackRelayURL(std::string_view url);

}  // namespace orv::cli
