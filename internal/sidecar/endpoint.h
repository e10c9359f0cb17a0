// The node's request endpoint, the same for every transport: it decodes
// nothing and frames nothing, but runs decoded requests through the node's
// dispatcher on the right lane (at once for methods that never block, on the
// shared worker pool, or on the urgent lane), answers session.subscribe and
// session.unsubscribe with subscriptions whose events wait in one bounded
// outbox per caller, and holds the per-caller limits. The local WebSocket
// and NDJSON endpoints, the Direct listener and the relay responder are its
// callers; each only turns its own wire format into requests and answers.
//
// No Asio or Beast here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/caller.h"
#include "internal/base/error.h"
#include "internal/sidecar/sidecar.h"
#include "pkg/orvproto/rpc.h"

namespace boost::asio {
class io_context;
}

namespace orv::sidecar {

inline const base::Sentinel kTooManyWaiting{"sidecar: too many requests waiting"};
// Requests one caller may have waiting behind the one running.
inline constexpr std::size_t kMaxWaitingRequests = 64;

// One caller of the endpoint that sends requests without waiting for their
// answers (a device behind the relay): its requests run one at a time in
// arrival order, its subscriptions (at most kMaxSubscriptions) fill its
// outbox (kMaxPendingNotes notes, kMaxPendingBytes), and Close ends all of
// it. Any thread may call it.
class EndpointCaller {
 public:
  struct Options {
    // Tells this caller's terminals apart from other connections of the same
    // device; empty: none.
    std::string connection_id;
    // appserver.set_mode answered by the interface server (true), or handed
    // to the handler like any other method.
    bool server_methods = true;
    // Receives the outcome of each request, in arrival order, on the thread
    // that ran it (a worker, or the caller of Submit for a method answered
    // at once); must not block.
    std::function<void(const orvproto::Request&, base::Result<orvproto::Value>)> answer;
    // Runs on a publishing thread when events start waiting (the first after
    // each TakeEvents); must not block.
    std::function<void()> events_waiting;
  };
  // A request the caller's transport answers itself, run in its turn.
  using Own = std::function<base::Result<orvproto::Value>()>;

  // Queues a request (own, when set, runs instead of the dispatcher).
  // Fails with kTooManyWaiting when kMaxWaitingRequests already wait, with
  // kConnectionClosed after Close; nothing is queued then.
  [[nodiscard]] base::Result<> Submit(auth::Caller caller, orvproto::Request req, Own own = {});
  // Moves the event documents waiting into out (cleared first), oldest first.
  void TakeEvents(std::vector<std::shared_ptr<const std::string>>& out);
  // Events dropped because the outbox was full.
  std::uint64_t EventsDropped() const;
  // Cancels the running request, drops the waiting ones and ends every
  // subscription; no answer follows for a request that had not finished.
  void Close();

  struct Impl;
  explicit EndpointCaller(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

class Endpoint {
 public:
  struct Options {
    std::shared_ptr<Handler> handler;
    std::shared_ptr<EventSource> events;
    int io_threads = 1;
    int workers = 16;
  };
  // An endpoint with a loop and workers of its own, for a caller that runs
  // without the interface server. The interface server's endpoint is
  // Sidecar::Requests.
  [[nodiscard]] static base::Result<std::shared_ptr<Endpoint>> Start(Options opts);
  // An endpoint started here stops its workers and loop.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The I/O loop the endpoint runs on; callers run their sockets on it too.
  boost::asio::io_context& Loop();
  std::shared_ptr<EndpointCaller> Open(EndpointCaller::Options opts);

  struct Impl;
  explicit Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::sidecar
