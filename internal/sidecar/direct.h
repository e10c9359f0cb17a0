// The server's side of its Direct listener (private to the package): what
// the external handlers borrow from the interface server. No member keeps
// the I/O loop alive: connections of the loop hold this.
#pragma once

#include <memory>

#include "internal/base/cancel.h"
#include "internal/httpserver/server.h"
#include "internal/sidecar/dispatch.h"
#include "internal/sidecar/endpoint.h"
#include "internal/sidecar/sidecar.h"

namespace orv::sidecar {

struct DirectHost {
  std::weak_ptr<httpserver::IoCore> core;
  // The server's one worker pool; Handler::Urgent methods take its urgent lane.
  std::shared_ptr<httpserver::WorkerPool> pool;
  std::shared_ptr<Endpoint::Impl> requests;  // the server's request endpoint
  std::shared_ptr<const DispatchEnv> env;    // the endpoint's
  std::shared_ptr<EventSource> events;
  std::shared_ptr<auth::Store> auth;
  std::shared_ptr<tunnel::Manager> tunnels;
  base::Context root;  // cancelled when the server closes
  std::shared_ptr<const OriginSet> origins;  // the server's allowed browser origins
};

}  // namespace orv::sidecar
