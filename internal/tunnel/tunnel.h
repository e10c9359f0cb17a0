// Port tunnels: one TCP connection to a port on the node's loopback address,
// forwarded over one attached WebSocket. A client opens a tunnel (the node
// connects at once), then attaches exactly one WebSocket to it within the
// attach time-out; bytes are copied both ways until either side ends.
//
// The WebSocket is seen only through MessageStream (message_stream.h); the
// Beast adapter is in beast_stream.h. This header pulls in no Asio or Beast.
//
// The attach endpoint (/v1/tunnel/{id}) calls, in this order: GetFor with the
// caller's identity (refuse on kForbidden or any other error); TryAttach
// (refuse as already attached on false, touching nothing); upgrade to a
// WebSocket (on failure, Close the tunnel); then
//   t->ServeAttachedAsync(WrapWebSocket(std::move(ws)), on_done);
// which returns at once and copies on the stream's executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::tunnel {

inline const base::Sentinel kUnknownTunnel{"tunnel: unknown tunnel"};
inline const base::Sentinel kForbidden{"tunnel: forbidden"};
inline const base::Sentinel kTooManyTunnels{"tunnel: too many tunnels"};
// Identity of dial failures; their text is the dial's own ("dial tcp
// 127.0.0.1:3000: connect: connection refused").
inline const base::Sentinel kDial{"tunnel: dial"};

// Owner of tunnels opened by local callers. Remote devices never reach them.
inline constexpr std::string_view kLocalOwner = "local";

inline constexpr int kDefaultMaxTunnels = 32;
inline constexpr std::chrono::seconds kDefaultIdle{120};
inline constexpr std::chrono::seconds kDefaultAttachTimeout{30};
inline constexpr std::chrono::seconds kDialTimeout{3};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::size_t kReadMessageMax = 1 << 20;  // largest incoming message
// One TCP read = one message, so messages follow the service's writes. Peers
// and the relay (64 KiB frames) rely on messages of at most 32 KiB. The
// TCP-to-WebSocket copy keeps two such buffers: one being read into while the
// other is sent.
inline constexpr std::size_t kTCPReadBuffer = 32 * 1024;

class MessageStream;  // message_stream.h
class Manager;
struct ManagerCore;
struct ServeSession;

// Connects to an address ("127.0.0.1:3000", "[::1]:3000") and returns the
// connected socket descriptor (close-on-exec), owned by the caller.
using DialFunc = std::function<base::Result<int>(std::string_view address)>;

// The default dialer: TCP with kDialTimeout; when 127.0.0.1 refuses, the
// same port on ::1 is tried (services that listen on IPv6 loopback only).
[[nodiscard]] base::Result<int> DialLoopback(std::string_view address);

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string& ID() const { return id_; }
  int Port() const { return port_; }
  // Device id of the remote opener, or kLocalOwner.
  const std::string& Owner() const { return owner_; }

  // Stores the close callback, called once after the tunnel has closed and
  // left its manager, outside every lock. On an already closed tunnel it is
  // called at once.
  void SetOnClose(std::function<void()> on_close);

  // Claims the tunnel for one attachment: true for exactly one caller ever
  // (and never once the attach timer has fired); stops the attach timer.
  bool TryAttach();

  // Copies between the TCP connection and ws until either ends, an idle or
  // write time-out passes, or the tunnel is closed; then drops both
  // connections and closes the tunnel. Callers call TryAttach first and serve
  // only on true. done runs once when the copying has ended (on the stream's
  // executor, or wherever the stream's handlers are destroyed).
  void ServeAttachedAsync(std::shared_ptr<MessageStream> ws, std::function<void()> done = {});
  // The same, blocking its caller for the tunnel's whole life. Never call it
  // from a thread that runs the stream's executor.
  void ServeAttachedWS(std::shared_ptr<MessageStream> ws);
  // TryAttach, then ServeAttachedWS, or close ws when already attached.
  void ServeWS(std::shared_ptr<MessageStream> ws);

  // Closes once: stops the attach timer, drops the TCP connection and any
  // attached WebSocket, leaves the manager, runs the close callback. Always
  // succeeds; later calls do nothing.
  base::Result<> Close();
  bool Closed() const { return closed_.load(); }

 private:
  friend class Manager;
  friend struct ManagerCore;
  friend struct ServeSession;
  Tunnel(std::string id, int port, std::string owner, int fd, std::shared_ptr<ManagerCore> core);

  void StopAttachTimer();

  const std::string id_;
  const int port_;
  const std::string owner_;
  std::shared_ptr<ManagerCore> core_;

  std::atomic<bool> attached_{false};
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;

  // Guards the connection fields below. A serving session gets its own
  // duplicate of the descriptor; this one is only shut down and closed here,
  // so a shutdown from any thread never meets a reused descriptor number.
  std::mutex conn_mu_;
  int fd_;
  std::shared_ptr<MessageStream> ws_;
  bool serving_ = false;  // one attachment ever

  std::mutex timer_mu_;  // guards timer_id_ only
  uint64_t timer_id_ = 0;

  // Guarded by the manager's lock.
  std::function<void()> on_close_;
  bool left_manager_ = false;
};

class Manager {
 public:
  // At most max tunnels; idle is the longest silence of an attached tunnel
  // (in both directions together; <= 0 means no limit); attach_timeout <= 0
  // means no attach timer.
  Manager(int max = kDefaultMaxTunnels, std::chrono::milliseconds idle = kDefaultIdle,
          std::chrono::milliseconds attach_timeout = kDefaultAttachTimeout);
  // Closes every tunnel and stops the attach-timer thread.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens a tunnel to 127.0.0.1:port for owner (a remote device id, or
  // kLocalOwner; empty counts as kLocalOwner). Errors: the port check
  // (orvproto::kPortBlocked), kTooManyTunnels, or the dial error.
  [[nodiscard]] base::Result<std::shared_ptr<Tunnel>> OpenFor(std::string_view owner, int64_t port);
  [[nodiscard]] base::Result<std::shared_ptr<Tunnel>> Open(int64_t port);

  [[nodiscard]] base::Result<std::shared_ptr<Tunnel>> Get(std::string_view id);
  // Get, refused with kForbidden when a non-local caller is not the owner
  // (tunnels of local callers belong to no remote device).
  [[nodiscard]] base::Result<std::shared_ptr<Tunnel>> GetFor(std::string_view id, std::string_view caller,
                                               bool local);
  [[nodiscard]] base::Result<> Close(std::string_view id);
  [[nodiscard]] base::Result<> CloseFor(std::string_view id, std::string_view caller, bool local);
  // Closes every tunnel (the table is copied first; no lock held while closing).
  void CloseAll();
  int Count();

  // For tunnels opened afterwards.
  void SetDial(DialFunc dial);
  void SetAttachTimeout(std::chrono::milliseconds attach_timeout);
  // Ports that may not be forwarded besides the fixed blocked ports (the
  // node's own listeners); refused like them with orvproto::kPortBlocked.
  void SetReservedPorts(std::set<int> ports);

 private:
  std::shared_ptr<ManagerCore> core_;
};

// A manager as the runtime makes it: NewManager(32, 120 s, 30 s).
std::unique_ptr<Manager> NewManager(int max, std::chrono::milliseconds idle,
                                    std::chrono::milliseconds attach_timeout);

}  // namespace orv::tunnel
