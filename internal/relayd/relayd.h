// The relay server: a blind WebSocket relay. Parties holding an Ed25519 key
// (nodes and paired devices alike) register over /v1/relay, prove
// possession of their key, and then exchange opaque sealed envelopes through
// shared relay sessions ("rooms"). The relay never sees plaintext; its only
// trust decisions are the key proof, an optional allow-list, an optional
// admission ticket signed by a hub key, and the origin check of browsers.
//
// It speaks plain ws://: in front of a public address put a TLS terminator.
//
// Threads: Start, Shutdown and the readers below may be called from any
// thread except the server's own I/O threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace orv::relayd {

// Registration failures, sent to the client in the error frame.
inline const base::Sentinel kBadRegister{"relay: bad register"};
inline const base::Sentinel kBadPubkey{"relay: bad pubkey"};
inline const base::Sentinel kNodeIDNotKey{"relay: node id is not the public key"};
inline const base::Sentinel kNodeNotAllowed{"relay: node not allowed"};
inline const base::Sentinel kTicketExpired{"relay: admission ticket expired"};
inline const base::Sentinel kTicketRequired{"relay: admission ticket required"};
inline const base::Sentinel kTicketRejected{"relay: admission ticket rejected"};
inline const base::Sentinel kBadAuthFrame{"relay: bad auth frame"};
inline const base::Sentinel kBadSignature{"relay: bad signature"};
inline const base::Sentinel kAuthRejected{"relay: auth rejected"};
inline const base::Sentinel kShuttingDown{"relay: shutting down"};
inline const base::Sentinel kAlreadyRegistered{"relay: node already registered"};
inline const base::Sentinel kNodeLimit{"relay: node limit"};
inline const base::Sentinel kBusy{"relay: busy"};
inline const base::Sentinel kClosed{"relay: closed"};
// A registration read that saw no frame in time.
inline const base::Sentinel kReadTimeout{"relay: read: i/o timeout"};
// Answers to legacy frames of registered peers.
inline const base::Sentinel kBadForward{"relay: bad forward"};
inline const base::Sentinel kRateLimit{"relay: rate limit"};
inline const base::Sentinel kPeerOffline{"relay: peer offline"};
inline const base::Sentinel kPeerBusy{"relay: peer busy"};
inline const base::Sentinel kSessionLocked{"relay: session locked"};

// Frames each peer's send queue holds; producers never wait on it.
inline constexpr std::size_t kSendQueue = 8;
// Forwarded frames kept when capture is on.
inline constexpr std::size_t kCaptureFrames = 64;
// Registrations in progress at once, by default.
inline constexpr int kRegistrationSlots = 32;

// Counters since Start, for load drivers and diagnostics.
struct Stats {
  uint64_t registered = 0;     // successful registrations
  uint64_t forwarded = 0;      // frames queued for a receiver
  uint64_t skipped = 0;        // receivers skipped: queue full or stopped
  uint64_t rate_limited = 0;   // envelopes and forwards refused by a bucket
  uint64_t answers_lost = 0;   // answers to a sender whose own queue was full
  uint64_t idle_dropped = 0;   // peers dropped for sending nothing
  uint64_t write_timeouts = 0; // peers stopped by the write deadline
};

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  Server();
  ~Server();  // shuts down at once when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings, set before Start; zero or negative takes the default.
  std::string Addr;                       // "127.0.0.1:0"; after Start: the bound address
  int64_t MaxFrame = 0;                   // 65536: largest message read
  int Burst = 0;                          // 32: each peer's bucket size, one token per second
  std::chrono::nanoseconds Idle{0};       // 60 s without a data frame drops a peer
  std::chrono::nanoseconds WriteTimeout{0};  // 10 s per queued write
  int MaxNodes = 0;                       // 256 registered peers
  bool EnableCapture = false;             // keep the last 64 forwarded frames
  std::map<std::string, bool> AllowedNodes;   // non-empty: only these ids (value true)
  std::vector<std::string> AllowedOrigins;    // exact browser origins; empty refuses any
  std::string HubPubKey;                  // 32 bytes: registration needs an admission ticket

  // A peer bound to its own node id (a node serving its paired devices)
  // answers every device of its room through one bucket; it gets this
  // larger one: NodeBurst tokens (256), one per NodeEvery (10 ms).
  int NodeBurst = 0;
  std::chrono::nanoseconds NodeEvery{0};
  // Registrations in progress at once (32); past it an upgrade is answered
  // 503 "relay busy".
  int MaxRegistrations = 0;
  // Registrations in progress from one remote address (8), so a few slow
  // clients cannot hold all the slots.
  int MaxRegistrationsPerAddress = 0;
  // Behind a reverse proxy (a TLS terminator) every connection comes from
  // the proxy's address: with this set, the remote address is the last
  // entry of the X-Forwarded-For header, which that proxy appends. Only for
  // a relay reachable through the proxy alone: a client that reaches it
  // directly can name any address.
  bool TrustForwardedFor = false;
  // Limit of the whole registration, from the upgrade to the proof of the
  // key (5 s): a slow client holds its slot no longer than this.
  std::chrono::nanoseconds RegisterTimeout{0};
  // I/O threads (2).
  int IoThreads = 0;
  // Monotonic clock of the token buckets; Unix seconds of ticket expiry.
  std::function<Clock::time_point()> Now;
  std::function<int64_t()> UnixNow;

  // Binds Addr and serves on the server's own threads. A listen failure is
  // returned. Called once.
  [[nodiscard]] base::Result<> Start();
  // Refuses new peers, stops every peer and ends every connection, waiting
  // until ctx ends for them; then stops the threads. kDeadlineExceeded when
  // some connection had not ended in time (it is closed regardless).
  [[nodiscard]] base::Result<> Shutdown(const base::Context& ctx);
  // "ws://" + Addr + "/v1/relay".
  std::string URL() const;

  std::size_t Peers() const;
  // Upgraded connections not yet registered, each holding a registration
  // slot until it registers, fails or its connection ends.
  std::size_t Registering() const;
  std::size_t Rooms() const;
  // Captured frames, oldest first (empty unless EnableCapture).
  std::vector<std::string> Captured() const;
  Stats GetStats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// 1 to 128 bytes and, read as UTF-8, no character below U+0020 and no
// U+007F; bytes that are not valid UTF-8 are allowed.
bool ValidID(std::string_view id);

}  // namespace orv::relayd
