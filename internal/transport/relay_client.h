// Relay client: connects the node to a WebSocket relay (wss:// with chain and
// host-name verification and SNI; ws:// only to loopback), registers the node
// identity, and carries opaque end-to-end envelopes and hellos. Delivered
// envelopes go to OnMessage when it is set, else to one consumer through a
// bounded inbox of 32.
//
// Threads: every socket operation is a coroutine on an I/O loop: the node's
// shared loop (Client(loop)), or a loop thread of the client's own
// ("relay-io", Client()) for devices and tools. Each relay session runs on a
// strand of that loop. Send never waits: it queues the frame for the
// session's one writer. Connect, Bind, Recv and WaitDisconnected block their
// caller and are never called on the loop's threads; the node's own path
// (OnMessage, Send, RelayLink) blocks no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/relaywire/relaywire.h"
#include "rigwell/mesh/mesh.h"

namespace boost::asio {
class io_context;
}

namespace orv::transport {

inline const base::Sentinel kRelayClosed{"transport: relay closed"};
inline const base::Sentinel kRelayNotConnected{"transport: relay not connected"};
inline const base::Sentinel kBadRelayChallenge{"transport: bad relay challenge"};
inline const base::Sentinel kNodeIDMismatch{"transport: node id is not the hex public key"};
inline const base::Sentinel kInsecureRelay{
    "transport: ws:// relay allowed only on a loopback address"};
inline const base::Sentinel kRelayDial{"transport: relay dial"};
inline const base::Sentinel kFrameTooLarge{"transport: frame over the relay limit"};

inline constexpr std::size_t kInboxCapacity = 32;
inline constexpr std::size_t kReadLimit = 2097152;
inline constexpr std::chrono::seconds kHandshakeTimeout{3};
inline constexpr std::chrono::seconds kRequestTimeout{5};

// The wait after failed attempt index (0 for the first): one second doubled
// per index, the exponent capped at 5 and the result at 30 s, plus 1/32 of
// it. No jitter: 1.03125, 2.0625, 4.125, 8.25, 16.5, then 30.9375 s.
std::chrono::nanoseconds Backoff(int index);

class Client {
 public:
  // A client with a loop thread of its own.
  Client();
  // A client on a loop its owner runs (and keeps running while the client
  // lives); it starts no thread.
  explicit Client(boost::asio::io_context& loop);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string URL;           // ws:// or wss:// relay endpoint
  std::string HubID;         // blank: none
  std::string NodeID;        // empty: the lowercase hex of Public
  std::string Ticket;        // admission ticket; blank: none
  std::string SessionToken;  // hub session token, sent as a bearer; blank: none
  std::string Public;        // Ed25519, 32 bytes
  std::string Private;       // Ed25519, 64 bytes

  // Trust anchors for wss:// in PEM; empty means the system CA store.
  std::string TrustAnchorsPEM;
  // Called with every address ("ip:port") just before the TCP connect.
  std::function<void(const std::string&)> OnDial;
  // Receives every delivered message, in order, on the session's strand,
  // instead of the inbox; must return without blocking. Set before Connect.
  std::function<void(relaywire::Message)> OnMessage;

  using SleepFunc = std::function<void(std::chrono::nanoseconds)>;
  [[nodiscard]] base::Result<> Connect(const base::Context& ctx, int attempts, SleepFunc sleep = {});
  [[nodiscard]] base::Result<> Bind(const base::Context& ctx, std::string_view session_id);
  // Queues one mesh.envelope request for the session's writer and returns
  // at once; does not wait for the write nor the relay's reply. A frame over
  // the relay's limit is refused with kFrameTooLarge, unsent. A write that
  // fails later ends the session.
  [[nodiscard]] base::Result<> Send(const relaywire::Message& m);
  [[nodiscard]] base::Result<> SendEnvelope(std::string_view session_id, const rigwell::mesh::Envelope& env);
  [[nodiscard]] base::Result<relaywire::Message> Recv(const base::Context& ctx);
  // Always succeeds; the reader fails waiting calls and closes the inbox.
  void Close();
  // Whether a relay session is running (its socket has not failed).
  bool Connected() const;
  // Waits until the current session ends (true; also with no session), the
  // timeout passes or ctx ends (false).
  bool WaitDisconnected(const base::Context& ctx, std::chrono::nanoseconds timeout);

  struct Impl;

 private:
  friend class RelayLink;
  struct Owned;
  // The dial settings read from the fields above (an opaque handle).
  base::Result<std::shared_ptr<void>> Spec();
  std::unique_ptr<Owned> owned_;  // the loop of a client made without one
  std::shared_ptr<Impl> impl_;
};

// Keeps one relay connection alive: dials with Backoff between failed
// attempts, binds the node id, re-binds every keep-alive interval (the relay
// drops idle nodes after 60 s) and reconnects when the session ends or a
// keep-alive fails. A coroutine on the client's loop, with timers for its
// waits; no thread of its own. State is readable at any time.
class RelayLink {
 public:
  struct Options {
    std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);
    std::chrono::nanoseconds dial_limit = std::chrono::milliseconds(1500);
    std::chrono::nanoseconds bind_limit = std::chrono::seconds(1);
    // Waits between attempts; default Backoff.
    std::function<std::chrono::nanoseconds(int)> backoff;
    // Called on the loop after each successful bind (a new session is
    // ready to read); must not block.
    std::function<void()> on_connected;
  };
  RelayLink(Client& client, Options opts);
  ~RelayLink();  // Stop
  // Ends the coroutine and waits until it has let go of the client, then
  // closes the client's session. Never call on the loop's threads.
  void Stop();
  bool Connected() const;
  int Connects() const;   // successful connect+bind cycles
  int Failures() const;   // failed attempts, keep-alives included

  struct State;

 private:
  Client& client_;
  Options opts_;
  std::shared_ptr<State> state_;
};

}  // namespace orv::transport
