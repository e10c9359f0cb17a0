// Request dispatch of the interface server (private to the package): decodes
// one request, answers the methods the server handles itself, hands the rest
// to the node's handler, and builds the response. Also the per-WebSocket set
// of event subscriptions that forwards session events as notifications.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/auth/caller.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/sidecar/sidecar.h"
#include "pkg/orvproto/rpc.h"

namespace orv::sidecar {

// The subscriptions of one WebSocket connection. Every message to the
// connection goes through write (which serialises and bounds it); the set
// never holds mu while cancelling or writing.
class WsSubs : public std::enable_shared_from_this<WsSubs> {
 public:
  // write sends one text message and reports whether it was written.
  WsSubs(std::function<bool(std::string)> write, std::shared_ptr<EventSource> events)
      : write_(std::move(write)), events_(std::move(events)) {}

  base::Result<std::string> Subscribe(std::string_view session_id);
  void Unsubscribe(std::string_view id);
  void UnsubscribeSession(std::string_view session_id);
  // Refuses new subscriptions, cancels all, and waits for every forwarding
  // task to end. Blocks: never call on an I/O thread.
  void CloseAll();
  bool WriteMessage(std::string msg) { return write_(std::move(msg)); }
  // Tells this connection apart from the others (set once, before use).
  std::string connection_id;
  std::size_t Live();

 private:
  void Forward(std::string id, std::shared_ptr<EventQueue> queue);

  std::function<bool(std::string)> write_;
  std::shared_ptr<EventSource> events_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::function<void()>, std::less<>> cancels_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> by_session_;

  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int running_ = 0;
};

// The notification for one event document; nullopt when the document is not
// one JSON value.
std::optional<std::string> EventNotification(std::string_view doc);

// What dispatch needs of the server.
struct DispatchEnv {
  std::shared_ptr<Handler> handler;
  // appserver.set_mode: SetMode, then the current word.
  std::function<base::Result<>(std::string_view)> set_mode;
  std::function<std::string()> mode;
};

// One NDJSON line (subs null) or WebSocket message (subs set): the encoded
// response.
std::string Dispatch(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                     WsSubs* subs, std::string_view bytes);
// The same for a request already decoded.
std::string DispatchRequest(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                            WsSubs* subs, const orvproto::Request& req);

}  // namespace orv::sidecar
