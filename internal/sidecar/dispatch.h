// Request dispatch of the interface server (private to the package): decodes
// one request, answers the methods the server handles itself, hands the rest
// to the node's handler, and builds the response; whatever throws beneath it
// becomes an error answer. Also the per-WebSocket set of event subscriptions
// and the outbox their notifications wait in for the connection's writer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/caller.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/sidecar/sidecar.h"
#include "pkg/orvproto/rpc.h"

namespace orv::sidecar {

// Event notifications waiting for one WebSocket's writer. The sinks of the
// connection's subscriptions add to it on publishing threads without
// waiting; the writer takes everything waiting in one go. One bound for the
// connection (kMaxPendingNotes notes, kMaxPendingBytes of documents): what
// does not fit is dropped and counted for the connection.
// Room for notes an outbox (and its connection's writer) keeps once a burst
// has passed: a few thousand bytes, however large the burst was.
inline constexpr std::size_t kKeptNotes = 256;

class Outbox {
 public:
  struct Note {
    std::shared_ptr<const std::string> doc;
  };

  // wake runs, outside the lock, when a note arrives while the writer is
  // not known to be awake (the first note after each Take that emptied the
  // outbox).
  explicit Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}

  void Offer(std::shared_ptr<const std::string> doc);
  // Moves the waiting notes into out (cleared first), oldest first: all of
  // them, or as many as fit in max_bytes of documents (at least one); when
  // some are left, wake runs again (outside the lock). An outbox emptied
  // keeps room for at most kKeptNotes notes: the room a burst took goes
  // with it.
  void Take(std::vector<Note>& out, std::size_t max_bytes = SIZE_MAX);
  // Documents waiting and the room held for notes, in bytes: what the
  // outbox costs its connection beyond the documents, which are shared.
  std::size_t Held() const;
  bool Empty() const;
  // Refuses further notes and drops those waiting.
  void Close();
  std::uint64_t Dropped() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::vector<Note> notes_;
  std::size_t bytes_ = 0;  // of the documents in notes_
  bool armed_ = true;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

// The subscriptions of one WebSocket connection. Their events go to the
// connection's outbox; nothing here starts a thread or waits for one. The
// set never holds mu while cancelling.
class WsSubs : public std::enable_shared_from_this<WsSubs> {
 public:
  WsSubs(std::shared_ptr<Outbox> outbox, std::shared_ptr<EventSource> events)
      : outbox_(std::move(outbox)), events_(std::move(events)) {}

  // Fails with kEventStreamingUnavailable when the source is absent,
  // fails or throws.
  [[nodiscard]] base::Result<std::string> Subscribe(std::string_view session_id);
  void Unsubscribe(std::string_view id);
  void UnsubscribeSession(std::string_view session_id);
  // Refuses new subscriptions and cancels all. When it returns no sink of
  // the set runs any more.
  void CloseAll();
  // Tells this connection apart from the others (set once, before use).
  std::string connection_id;
  std::size_t Live();

 private:
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<EventSource> events_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::function<void()>, std::less<>> cancels_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> by_session_;
};

// The notification for one event document (one JSON value, as the event
// source delivers it) is kNotePrefix + document + kNoteSuffix.
inline constexpr std::string_view kNotePrefix = R"({"jsonrpc":"2.0","method":"session.event","params":)";
inline constexpr std::string_view kNoteSuffix = "}";

// What dispatch needs of the server.
struct DispatchEnv {
  std::shared_ptr<Handler> handler;
  // appserver.set_mode: SetMode, then the current word.
  std::function<base::Result<>(std::string_view)> set_mode;
  std::function<std::string()> mode;
  // appserver.set_mode is the server's own (false: the handler's, like any
  // other method).
  bool server_methods = true;
};

// The error answer to a request with a sentinel's identity.
std::string ErrorAnswer(std::string_view id, const base::Sentinel& s);
// The answer to a request whose dispatch failed beneath the dispatcher
// (with_subs: it came over a WebSocket with subscriptions); detail, when
// given, follows "internal error: ".
std::string FailedAnswer(const orvproto::Request& req, bool with_subs,
                         std::optional<std::string_view> detail = std::nullopt);

// The outcome of one request: the methods the server answers itself, the
// handler for the rest; whatever throws beneath becomes an error outcome.
base::Result<orvproto::Value> DispatchOutcome(const DispatchEnv& env, const base::Context& ctx,
                                              const auth::Caller& caller, WsSubs* subs, const orvproto::Request& req);

// One NDJSON line (subs null) or WebSocket message (subs set): the encoded
// response.
std::string Dispatch(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                     WsSubs* subs, std::string_view bytes);
// The same for a request already decoded.
std::string DispatchRequest(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                            WsSubs* subs, const orvproto::Request& req);

}  // namespace orv::sidecar
