// The node child supervisor: finds `orv` beside the shell's executable,
// starts `orv serve --desktop-sidecar` with a fresh local token in the child's
// environment only, reads and judges the one-line handshake, keeps the child
// and its loopback port, switches the node's transport mode over the local
// RPC client, notices the child's death, and stops it (SIGTERM, a grace
// period, then SIGKILL).
//
// Threads: the application holds one SidecarSupervisor behind its own lock;
// every method except endpoint() and published() expects that lock held by
// the caller. The supervisor publishes the running child's port and token,
// and whether a start is under way, to a board of its own (published());
// any thread may read it without the supervisor lock (the emergency stop
// does so).
// Each started child has one detached reader thread that owns the read ends
// of its output pipes; it shares only a reference-counted result slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace orv::desktop {

// The node's transport mode as the shell knows it.
enum class AppServerMode { kLocalOnly, kDirect, kRelay, kAuto };

// "local_only", "direct", "relay", "auto".
std::string_view wire_name(AppServerMode mode);
// Trims white space, lower-cases A-Z and maps the four names and the aliases
// "direct_only" and "relay_only".
base::Result<AppServerMode> from_wire(std::string_view text);

// How the web interface reaches the node. Every key is written; absent
// values as null.
struct SidecarConnectionInfo {
  bool running = false;
  std::optional<std::string> addr;
  std::optional<uint16_t> port;
  std::optional<std::string> ws_url;
  std::optional<std::string> ndjson_url;
  std::optional<std::string> token;
  std::vector<std::string> protocols;
  AppServerMode mode = AppServerMode::kLocalOnly;
  std::optional<int> pid;
  std::optional<std::string> binary_path;
  std::optional<std::string> last_error;

  // Compact JSON, keys in the order above.
  std::string ToJson() const;
};

// The judged handshake line.
struct Handshake {
  std::vector<std::string> protocols;
  uint16_t port = 0;
};

inline constexpr std::size_t kMaxHandshakeBytes = 8192;
inline constexpr std::chrono::milliseconds kHandshakeTimeout{5000};

// Judges the node's handshake line strictly: one JSON object whose keys are
// all optional (`type`, `addr`, `host`, `port`, `token`, `protocols`); a
// duplicate key, a wrong type or trailing text is malformed; null counts as
// absent; any non-null `token` is refused.
base::Result<Handshake> parse_handshake_line(std::string_view line);

// The node executable beside exe_path: "orv-aarch64-apple-darwin", "orv",
// then "binaries/orv-aarch64-apple-darwin"; the first regular file wins and is
// made canonical (a failure to do so ends the search).
std::optional<std::string> resolve_sidecar_binary_beside(const std::string& exe_path);
// The same beside the running program (/proc/self/exe).
std::optional<std::string> resolve_sidecar_binary();

// One-shot result of a child's handshake reader.
class HandshakeChannel;
// Starts a reader thread, owned by the returned channel, that takes ownership
// of out_fd (the child's standard output) and err_fd (its standard error, or
// -1). Letting go of the channel stops the reader and joins it. It reads at most
// limit+1 bytes up to the first line feed and sends the line or an error
// text; after a good line it drains both streams to their end. Standard error
// is read and dropped, except its last line, which is added to the error when
// the child ends without a handshake (the node says there why it refused).
// After a good line it keeps the last line of standard error, and when both
// streams have ended (the child died, or is dying) calls on_closed with that
// line ("" when there was none) from its own thread, unless the channel was
// let go first.
// Fails when the thread cannot be created (both descriptors are closed then).
base::Result<std::shared_ptr<HandshakeChannel>> read_handshake_bounded(
    int out_fd, int err_fd, std::size_t limit, std::function<void(const std::string&)> on_closed = {});
// Waits up to limit for the reader's result; nullopt when none came in time
// (the channel is then abandoned and a late result is dropped).
std::optional<base::Result<std::string>> WaitHandshake(const std::shared_ptr<HandshakeChannel>& channel,
                                                       std::chrono::milliseconds limit);

struct SupervisorOptions {
  // The child's environment before LOCAL_TOKEN is set in it; empty means the
  // shell's own environment at each start. The shell's environment is never
  // changed.
  std::optional<base::Environment> env;
  // 32 random bytes for the local token; a failure aborts the start.
  std::function<base::Result<std::string>()> token_bytes;
  // Finds the node executable; defaults to resolve_sidecar_binary.
  std::function<std::optional<std::string>()> resolve_binary;
  // How long stop waits after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_grace{3000};
  // How long start waits for the node's handshake line.
  std::chrono::milliseconds handshake_timeout{kHandshakeTimeout};
  // Read and write limit of the mode-change call: the node's relay and auto
  // switches take longer than the 2 s of other calls.
  std::chrono::milliseconds set_mode_io_timeout{10000};
  // Called from the reader thread when a running child's output has ended,
  // which means it died or is dying. The owner should then take its lock and
  // call reap_if_exited, so the death is recorded (and the child reaped) at
  // once rather than at the next question. Must not take the owner's lock
  // itself: hand the work to another thread.
  std::function<void()> on_output_closed;
};

// The node home the child will use: ORV_HOME of env (trimmed) when set,
// else HOME + "/.orv"; nullopt when neither is set.
std::optional<std::string> node_home_for(const base::Environment& env);
// A node left running on home by an earlier shell: the pid in the home's
// runtime.json when that process is alive and runs the program at binary.
std::optional<int> find_leftover_node(const std::string& home, const std::string& binary);

// Port and token of a running node child.
struct SidecarEndpoint {
  uint16_t port = 0;
  std::string token;
};

// What the supervisor publishes for readers that must not wait on its lock:
// the running child's endpoint, and whether a start (or restart) is under
// way. Any thread may call any method.
class PublishedEndpoint {
 public:
  struct View {
    std::optional<SidecarEndpoint> endpoint;
    bool starting = false;
  };
  View get() const;
  // Waits while a start is under way and no endpoint is published (a
  // restart publishes its new node's endpoint before it restores the mode),
  // at most until deadline, and returns what is published then.
  View wait_settled(std::chrono::steady_clock::time_point deadline) const;

  void set_endpoint(std::optional<SidecarEndpoint> endpoint);
  // Starts nest (a restart runs a start); the mark drops with the last.
  void begin_start();
  void end_start();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<SidecarEndpoint> endpoint_;
  int starting_ = 0;
};

class SidecarSupervisor {
 public:
  explicit SidecarSupervisor(SupervisorOptions opts = {});
  // Stops the child.
  ~SidecarSupervisor();
  SidecarSupervisor(const SidecarSupervisor&) = delete;
  SidecarSupervisor& operator=(const SidecarSupervisor&) = delete;

  // stop, then start the node found by resolve_binary with the 5 s limit.
  base::Result<SidecarConnectionInfo> start();
  base::Result<SidecarConnectionInfo> start_with_binary_timeout(const std::string& path,
                                                                std::chrono::milliseconds limit);
  // SIGTERM, up to stop_grace for the node's own shutdown, then SIGKILL; reaps
  // the child; mode becomes local_only. Never fails; safe to repeat.
  void stop();
  // start, then restores the mode held before it (when not local_only). A
  // node of the same program left running on this home by an earlier shell
  // (which start only reports) is stopped first: the user asked for it.
  base::Result<SidecarConnectionInfo> restart();
  // Asks the running node to switch (a refusal changes nothing); while stopped
  // the mode is only remembered for restart.
  base::Result<AppServerMode> set_mode(AppServerMode mode);
  // Collects a dead child and records its death, with the child's last line
  // of standard error as the reason. Waits at most wait_for for a child whose
  // output has already ended (it is then on its way out); never otherwise.
  void reap_if_exited(std::chrono::milliseconds wait_for = std::chrono::milliseconds(0));
  SidecarConnectionInfo connection_info();

  AppServerMode mode() const { return mode_; }
  const std::optional<std::string>& last_error() const { return last_error_; }

  // Port and token of the running child, from the published board.
  using Endpoint = SidecarEndpoint;
  std::optional<Endpoint> endpoint() const;
  // The board itself; it outlives the supervisor for whoever holds it.
  std::shared_ptr<PublishedEndpoint> published() const { return published_; }

 private:
  struct Running {
    std::string token;
    std::vector<std::string> protocols;
    std::string binary_path;
    std::unique_ptr<base::Process> child;
    uint16_t port = 0;
    std::shared_ptr<HandshakeChannel> output;
  };

  [[nodiscard]] base::Result<SidecarConnectionInfo> FailStart(std::string text, std::unique_ptr<base::Process> child);
  void Publish();

  SupervisorOptions opts_;
  std::optional<Running> running_;
  std::optional<std::string> last_error_;
  AppServerMode mode_ = AppServerMode::kLocalOnly;

  std::shared_ptr<PublishedEndpoint> published_ = std::make_shared<PublishedEndpoint>();
};

}  // namespace orv::desktop
