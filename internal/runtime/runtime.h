// The node runtime: the one dispatcher of every JSON-RPC request and the
// long-lived resources its methods act on (node home layout, account service,
// node store, agent engine with its event hub, tunnel manager, terminal
// table, pairing store). One Runtime per node process; `orv serve` opens it
// for the daemon's whole life.
//
// Handle looks the method up in the one method table (method_table.h) and
// applies, in this order: the local-only rule of its row, the permission of
// its row, then its handler. Errors sent to callers that are not local pass
// the secret redactor first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentrun/engine.h"
#include "internal/agentrun/event_hub.h"
#include "internal/auth/caller.h"
#include "internal/auth/live.h"
#include "internal/auth/store.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/discover/methods.h"
#include "internal/runtime/method_table.h"
#include "internal/runtime/terminals.h"
#include "internal/workspace/methods.h"
#include "pkg/orvproto/encode.h"
#include "pkg/orvproto/rpc.h"

namespace orv::accounts {
class Service;
}
namespace orv::nodestore {
class Store;
}
namespace orv::tunnel {
class Manager;
}

namespace orv::runtime {

struct SessionDeps;

inline const base::Sentinel& kUnknownMethod = orvproto::kUnknownMethod;
inline const base::Sentinel kLocalIPCRequired{"runtime: local ipc required"};
// A method whose service is not part of this build; wrapped with the method
// name: "runtime: not available yet: session.create".
inline const base::Sentinel kNotAvailable{"runtime: not available yet"};
// bot.share shares nothing; it says so instead of claiming success.
inline const base::Sentinel kBotShareUnsupported{"runtime: bot.share is not supported"};
inline const base::Sentinel kClosed{"runtime: closed"};
// The method table is broken (a row without a handler, a name twice): a
// programming error found when the runtime opens.
inline const base::Sentinel kMethodTable{"runtime: bad method table"};
// Parameters that are not one JSON object.
inline const base::Sentinel kInvalidParams{"runtime: invalid params"};

// The permission a method needs, or nullopt when it needs none (from the
// method table; 51 methods need one).
std::optional<std::string_view> MethodPermission(std::string_view method);
// Every method name the node answers (ping, status, the pairing methods and
// the 51 methods of the permission table). appserver.set_mode,
// session.subscribe and session.unsubscribe are answered by the interface
// server and are not in it.
const std::vector<std::string_view>& KnownMethods();
// The seven methods refused to callers that are not local (from the method
// table).
bool LocalOnlyMethod(std::string_view method);
// Whether a request for method is answered at once, from memory (rows marked
// non_blocking, and names the table does not know): a server may call the
// handler on its I/O thread instead of a worker.
bool NonBlockingMethod(std::string_view method);
// The same for one request: also a pty.data that writes nothing (params
// without a non-empty "data" text), which reads the terminal's ring in
// memory; one that writes may wait for the command to take its input.
bool NonBlockingRequest(std::string_view method, std::string_view params);

// The transport view shown by status. Mode is written by the transport-mode
// applier and read by status from any thread.
class TransportView {
 public:
  std::string Mode() const;
  void SetMode(std::string mode);

 private:
  mutable std::mutex mu_;
  std::string mode_;
};

struct OpenOptions {
  // Opens the pairing store; empty: the store of the node home (devices.json
  // and pairings.json) with the node's key pair.
  std::function<base::Result<std::shared_ptr<auth::Store>>(const config::Layout&)> pairing;
  // This process serves the node home (holds its serve lock): sessions left
  // running by an earlier process are ended as interrupted. Any other
  // process leaves them alone, since a node beside it may be running them.
  bool serving = false;
  // Only reads the node home, for a look at a home another process serves:
  // no home is made, the account service opens read-only, the node store is
  // not opened and every request is refused (Status still answers).
  bool read_only = false;
};

class Runtime {
 public:
  // Opens every resource of the node home in order: layout (Load, else Init
  // with no workspaces), pairing store, account service, node store, agent
  // engine, tunnel manager (32 tunnels, 120 s idle, 30 s attach). The first
  // failure is returned and what was opened before it is closed again.
  [[nodiscard]] static base::Result<std::shared_ptr<Runtime>> Open(const std::string& home,
                                                     OpenOptions opts = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Closes in order: agent runs, terminals, tunnels, node store (its error is
  // the result). Handle refuses requests from then on. Later calls do
  // nothing.
  [[nodiscard]] base::Result<> Close();

  // One request of a caller: the result value (encoded by the response
  // builder) or the error whose text becomes the answer.
  [[nodiscard]] base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                       const orvproto::Request& req);

  // Events of one session, or of all sessions when session_id is empty, as
  // encoded documents, each shared by every subscriber. sink runs on the
  // publishing thread and must return at once (agentrun::EventSink). The
  // caller checks the subscriber's right to read them.
  agentrun::SinkSubscription SubscribeEvents(std::string_view session_id,
                                             std::function<void(std::shared_ptr<const std::string>)> sink);

  // The node home, configuration and key pair. The configuration may be
  // changed in memory only before any request is served (serve's flags).
  const config::Layout& Layout() const { return layout_; }
  config::Layout& MutableLayout() { return layout_; }
  // The transport mode as the status reports it (not the agent engine).
  TransportView& Transport() { return transport_; }
  accounts::Service* Accts() const { return accts_.get(); }
  nodestore::Store* Store() const { return store_.get(); }
  // Shared so the interface server's tunnel endpoint keeps it alive.
  const std::shared_ptr<tunnel::Manager>& Tunn() const { return tunn_; }
  // The agent engine (runs of agent tools) and its event hub.
  agentrun::Engine* Agent() const { return agent_.get(); }
  std::shared_ptr<agentrun::EventHub> Hub() const;
  auth::Live& LiveSet();
  // The pairing store (devices, offers, signed-request checks); shared with
  // the interface server.
  const std::shared_ptr<auth::Store>& Auth() const { return pairing_; }
  // Path of annotations.json in the node home.
  const std::string& AnnotationsFile() const { return ann_; }

  // What the session methods act on, borrowed for one request (the store,
  // the agent engine, the account service and the workspace roots), e.g. for
  // runtime::EnsureProjectID.
  SessionDeps SessionDepsOf() const;

  // The open terminals (pty.* methods).
  TerminalTable& Terminals() { return *terms_; }

  // Sets the account service's routing strategy and pinned slot, then keeps
  // them in the configuration: in memory and in config.json (locked
  // read-modify-write). A failed save leaves both changed in memory.
  [[nodiscard]] base::Result<> SetRoute(std::string_view strategy, std::string_view pinned);

  // Cancels every agent run and closes every terminal (all at once), writes
  // the audit record under the node's own scope, and answers the counts.
  // Never fails and is never cut short by the caller leaving; tunnels stay.
  orvproto::Value EmergencyStop();
  // status for local callers: the node's whole state; for paired devices:
  // the transport mode alone.
  orvproto::Value Status();
  orvproto::Value RemoteStatus();

 private:
  Runtime() = default;

  // The rows of the method table; built once, by MethodTable.
  static std::vector<MethodRow> BuildMethodTable();
  friend std::span<const MethodRow> MethodTable();

  [[nodiscard]] base::Result<orvproto::Value> Dispatch(const base::Context& ctx, const auth::Caller& caller,
                                         const orvproto::Request& req);
  [[nodiscard]] base::Result<orvproto::Value> TunnelOpen(const base::Context& ctx, const auth::Caller& caller,
                                                         std::string_view params);
  [[nodiscard]] base::Result<orvproto::Value> TunnelClose(const auth::Caller& caller, std::string_view params);
  [[nodiscard]] base::Result<orvproto::Value> PortsDiscover(const base::Context& ctx);
  // A workspace or discovery row's handler with the environment it needs.
  [[nodiscard]] base::Result<orvproto::Value> Workspace(const base::Context& ctx, const auth::Caller& caller,
                                                        workspace::MethodHandler handler,
                                                        std::string_view params);
  [[nodiscard]] base::Result<orvproto::Value> Discover(const base::Context& ctx,
                                                       discover::MethodHandler handler,
                                                       std::string_view params);
  // hitl.respond: reads the params; agentrun::Engine::AnswerHITL does the rest.
  [[nodiscard]] base::Result<orvproto::Value> HitlRespond(const base::Context& ctx, std::string_view params);
  [[nodiscard]] base::Result<std::string> WorkspaceRootDir() const;

  config::Layout layout_;
  std::shared_ptr<auth::Store> pairing_;
  TransportView transport_;
  std::unique_ptr<accounts::Service> accts_;
  std::shared_ptr<tunnel::Manager> tunn_;
  std::unique_ptr<nodestore::Store> store_;
  std::unique_ptr<agentrun::Engine> agent_;
  std::string ann_;
  // Guards writes of the route fields of layout_.Config (SetRoute).
  std::mutex config_mu_;

  std::unique_ptr<TerminalTable> terms_;

  // Set by Close: requests from then on are refused. Resources stay alive
  // (closed) until the last holder of the runtime lets go, so a request
  // already running meets closed resources, never destroyed ones.
  std::atomic<bool> closed_{false};
  bool read_only_ = false;  // set by Open, read-only after
  std::once_flag close_once_;
  base::Result<> close_result_;
};

}  // namespace orv::runtime
