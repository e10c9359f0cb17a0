// The local interface server: how the desktop shell, its web interface and
// the command line reach a running node. It listens on 127.0.0.1 at a port
// the system picks, announces the address in one handshake line, admits
// requests that carry the local token from an allowed browser origin, and
// serves JSON-RPC over a WebSocket (/v1/ws) and over newline-delimited JSON
// (/v1/ndjson), plus WebSocket attachment of port tunnels
// (/v1/tunnel/{id}). It also owns the transport mode word and the external
// Direct listener for paired devices.
//
// No Asio or Beast here: the server lives behind Sidecar's private state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/caller.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "pkg/orvproto/encode.h"
#include "pkg/orvproto/rpc.h"
#include "pkg/orvproto/validate.h"

namespace orv::auth {
class Store;  // the pairing store
}
namespace orv::tunnel {
class Manager;
}

namespace orv::sidecar {

inline const base::Sentinel kTokenLength{"sidecar: LOCAL_TOKEN must be 32 bytes"};
// Wrapped with the word: sidecar: unknown mode "RELAY".
inline const base::Sentinel kUnknownMode{"sidecar: unknown mode"};
inline const base::Sentinel kLocalIPCRequired{"sidecar: local ipc required"};
inline const base::Sentinel kEventStreamingUnavailable{"sidecar: event streaming unavailable"};
inline const base::Sentinel kConnectionClosed{"sidecar: connection closed"};
inline const base::Sentinel kClosed{"sidecar: server closed"};
inline const base::Sentinel kSubscriptionLimit{"sidecar: subscription limit exceeded"};
// Direct and auto modes need the external listener, which needs the node's
// TLS identity and a listener implementation.
inline const base::Sentinel kNoTLSIdentity{"sidecar: direct listener requires the node's TLS identity"};
inline const base::Sentinel kDirectUnavailable{"sidecar: direct listener not available yet"};
// Answer to every method when the server has no handler: the identity the
// runtime gives for a method it does not know.
inline const base::Sentinel& kUnknownMethod = orvproto::kUnknownMethod;

inline constexpr std::size_t kTokenSize = 32;
inline constexpr std::size_t kMaxSubscriptions = 64;            // per WebSocket
// Event notifications waiting for one WebSocket's writer, all its
// subscriptions together: room for bursts while the I/O thread is busy. A
// client whose socket is backed up fills it; what does not fit is dropped
// and counted for the connection.
inline constexpr std::size_t kMaxPendingNotes = 8192;
inline constexpr std::size_t kMaxPendingBytes = 1 << 20;        // of event documents
// Event documents framed into one socket write of a WebSocket connection.
inline constexpr std::size_t kMaxWriteBatch = 64 << 10;
// WebSocket message, NDJSON line: room for the largest file.write (2 MiB as
// Base64 in its JSON request).
inline constexpr std::size_t kMaxMessage = 4 << 20;
inline constexpr std::size_t kMaxNDJSONBody = 4 << 20;          // one NDJSON request body
inline constexpr std::chrono::seconds kWriteTimeout{10};        // one WebSocket message, one NDJSON write
// What one NDJSON connection holds for a client beyond the answer being
// written: answers not yet written, and request lines read but not yet
// run. Past it the connection stops reading and answering until the client
// reads; one answer or line larger than this still passes alone.
inline constexpr std::size_t kMaxNDJSONBacklog = 64 << 10;
inline constexpr std::chrono::seconds kCloseLimit{2};           // Close and listener shutdown

// Receives every request the server does not answer itself. Called from any
// number of worker threads at once; may block (for minutes). ctx ends when
// the client goes away or the server closes.
class Handler {
 public:
  virtual ~Handler() = default;
  [[nodiscard]] virtual base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                               const orvproto::Request& req) = 0;
  // True for a method whose Handle never blocks and returns at once (ping,
  // status reads from memory): the server then calls it on its I/O thread
  // and saves the trip to a worker. Default: every method may block.
  virtual bool NonBlocking(std::string_view method) const {
    (void)method;
    return false;
  }
  // The same judged on the whole request, for a method that blocks only
  // with some params (a terminal read that writes nothing does not).
  // Default: NonBlocking of its method.
  virtual bool NonBlockingRequest(const orvproto::Request& req) const { return NonBlocking(req.Method); }
  // True for a method that must never wait behind a full worker pool (the
  // emergency stop): the server runs it on a worker of its own.
  virtual bool Urgent(std::string_view method) const {
    (void)method;
    return false;
  }
};

class Endpoint;

// Applies a transport mode word; called first by SetMode.
class ModeApplier {
 public:
  virtual ~ModeApplier() = default;
  [[nodiscard]] virtual base::Result<> Apply(const base::Context& ctx, std::string_view mode) = 0;
  // Lends the server's request endpoint (and with it the node's I/O loop
  // and workers) to the transports the applier opens; called by Start
  // before anything is served, and with null by Close before the loop
  // stops: what runs on it must end then.
  virtual void UseEndpoint(std::shared_ptr<Endpoint> endpoint) { (void)endpoint; }
};

// Receives the encoded event documents of one subscription
// ({"seq":…,"session_id":…,"kind":…,"payload":…,"created_at":…}), each one
// JSON value shared by every subscriber that gets it. Called on the
// publisher's thread: it must return at once and never block.
using EventSink = std::function<void(std::shared_ptr<const std::string> doc)>;

struct EventSubscription {
  std::string id;  // "sub_" + 16 lowercase hex digits
  // Works once; later calls do nothing. Once it returns the sink is neither
  // running nor called again.
  std::function<void()> cancel;
};

// Source of session events. The caller's right to read them
// (workspace.read) is checked by the server before it subscribes.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // session_id empty: all sessions.
  [[nodiscard]] virtual base::Result<EventSubscription> SubscribeEvents(std::string_view session_id, EventSink sink) = 0;
};

// The external Direct listener for paired devices while the mode is direct
// or auto. Shutdown ends the listener and every connection it accepted,
// upgraded WebSockets and attached tunnels included, within the limit.
class ExternalListener {
 public:
  virtual ~ExternalListener() = default;
  virtual std::string Addr() const = 0;
  virtual std::string Pin() const = 0;     // certificate pin (TLS)
  virtual std::string PinSig() const = 0;  // the node's signature over the pin
  virtual void Shutdown(std::chrono::milliseconds limit) = 0;
};

// What the server lends its Direct listener (dispatch, pairing store,
// tunnels, worker pools); private to this package.
struct DirectHost;

struct ExternalOptions {
  std::string addr;  // listen address
  std::string node_pub;
  std::string node_priv;
  std::shared_ptr<DirectHost> host;  // set by the server for DirectOpener
};

// Opens the external listener. Installed by the Direct listener's package.
using ExternalOpener = std::function<base::Result<std::unique_ptr<ExternalListener>>(const ExternalOptions&)>;

// The Direct listener's TLS identity: certificate and ECDSA key (DER), the
// certificate pin and the node's signature of it (transport makes these).
struct DirectIdentity {
  std::string cert_der;
  std::string key_der;
  std::string pin;
  std::string pin_sig;
};
using DirectIdentityMaker =
    std::function<base::Result<DirectIdentity>(std::string_view node_pub, std::string_view node_priv)>;

// The Direct listener of this package, for StartOptions::External: TLS with
// a fresh identity from make_identity on every opening, the pin headers on
// every answer, and the three paths of the local interface admitted by
// device signatures (pairing store) instead of the local token, plus
// "pair.redeem" before authentication on /v1/ndjson.
ExternalOpener DirectOpener(DirectIdentityMaker make_identity);

// The browser origins one server admits: the desktop shell's and the hosted
// interfaces' fixed origins, http origins of 127.0.0.1 and localhost, and
// the extra origins given (entries trimmed, empty ones skipped). Each server
// has its own; two servers in one process never see each other's.
class OriginSet {
 public:
  OriginSet() = default;
  explicit OriginSet(std::span<const std::string> extra);
  // Whether a browser origin may use the server (exact text; empty: no).
  bool Allowed(std::string_view origin) const;

 private:
  std::set<std::string, std::less<>> extra_;
};

// Settings of Start.
struct StartOptions {
  std::string Token;    // the local token, exactly 32 bytes
  std::string ExtAddr;  // external listen address; empty: "127.0.0.1:0"
  // Extra browser origins this server admits besides the fixed and
  // loopback ones, on both listeners (the hub's origin).
  std::vector<std::string> AllowedOrigins;
  // The collaborators are shared: a request still running on a worker when
  // Close gives up waiting keeps what it uses alive. A member of a larger
  // object can be passed with shared_ptr's aliasing constructor.
  std::shared_ptr<sidecar::Handler> Handler;
  std::shared_ptr<ModeApplier> Modes;
  std::shared_ptr<EventSource> Events;
  std::shared_ptr<auth::Store> Auth;
  std::shared_ptr<tunnel::Manager> Tunnels;
  std::string NodePub;   // Ed25519 public key, 32 bytes
  std::string NodePriv;  // Ed25519 private key, 64 bytes
  // Receives the handshake line once; absent: no line.
  std::function<void(std::string_view)> Handshake;

  // Opens the Direct listener for direct and auto; absent: those modes fail
  // with kDirectUnavailable.
  ExternalOpener External;
  // Threads of the I/O loop and the most worker threads running handlers.
  int IOThreads = 2;
  int Workers = 64;
};

class Sidecar {
 public:
  // Refuses a token that is not 32 bytes; binds 127.0.0.1:0 (its error is
  // returned); serves; writes the handshake line.
  [[nodiscard]] static base::Result<std::unique_ptr<Sidecar>> Start(StartOptions opts);
  // Close.
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // Accepts exactly local_only, direct, relay and auto. Runs the mode
  // applier first; its refusal changes nothing.
  [[nodiscard]] base::Result<> SetMode(std::string_view mode);
  std::string Mode() const;
  // The request endpoint of the server's callers.
  std::shared_ptr<Endpoint> Requests() const;
  // "127.0.0.1:<port>" of the local listener.
  std::string localAddr() const;
  std::string Addr() const { return localAddr(); }
  // Stops both listeners, ends every connection (WebSockets and attached
  // tunnels included) and cancels running requests; returns within about
  // two seconds, never fails. Requests still inside the handler then finish
  // on their own. Later calls do nothing.
  void Close();

  struct Impl;

 private:
  explicit Sidecar(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The handshake line for a listener address, line feed included.
std::string HandshakeLine(std::string_view addr);

}  // namespace orv::sidecar
