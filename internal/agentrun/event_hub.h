// The event hub fans stored session events out, in memory, to live
// subscribers of one session or of all sessions. A subscriber is a sink: a
// function the publishing thread calls with the event and its JSON form,
// encoded once per event for every subscriber. Sinks never block and never
// wake a thread of their own; a subscriber that keeps its own queue drops
// what does not fit (the node store keeps the log). Events of one session
// reach a subscriber in publishing order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agentrun/bounded_queue.h"
#include "internal/base/error.h"
#include "internal/nodestore/nodestore.h"

namespace orv::agentrun {

inline constexpr std::size_t kSubscriberQueueSize = 128;

// Events are shared read-only between the subscribers that get them.
using EventPtr = std::shared_ptr<const nodestore::SessionEvent>;
using EventQueue = BoundedQueue<EventPtr>;

// One published event as its sinks see it.
struct Published {
  EventPtr event;
  // EncodeEventJSON of the event, made once for all sinks; null when the
  // event cannot be encoded.
  std::shared_ptr<const std::string> json;
};

// Called on the publishing thread with the hub's read lock held: must return
// at once, must not block, and must not subscribe or cancel on this hub.
using EventSink = std::function<void(const Published&)>;

struct SinkSubscription {
  std::string id;  // "sub_" + 16 lowercase hex digits
  // Callable any number of times, from any thread (never from inside a
  // sink), also after the hub is gone; only the first call has an effect.
  // Once it returns, the sink is not running and is never called again.
  std::function<void()> cancel;
};

// A subscription whose sink fills a queue of 128 for a reader of its own.
struct Subscription {
  std::string id;
  std::shared_ptr<EventQueue> events;  // closed by cancel (or when the hub goes)
  std::function<void()> cancel;        // as SinkSubscription::cancel
};

class EventHub {
 public:
  EventHub();
  // Ends every subscription (queues are closed; sinks are never called
  // again).
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Subscribes a sink to one session, or to all sessions when session_id is
  // exactly empty (no trimming). A null sink subscribes nothing.
  SinkSubscription Subscribe(std::string_view session_id, EventSink sink);
  // Subscribes a queue of 128 events; a full queue loses new events.
  Subscription Subscribe(std::string_view session_id);
  // Hands the event to the session's subscribers, then to those of all
  // sessions, without waiting.
  void Publish(const nodestore::SessionEvent& ev);
  void Publish(EventPtr ev);

  // Number of subscribers under a session id ("" for all sessions); 0 when
  // the key is gone.
  std::size_t SubscriberCount(std::string_view session_id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<EventHub> NewEventHub();

// The JSON form of an event for subscribers; the stored payload is embedded
// as is (an empty one as {}). Strings use the HTML-safe escaping.
[[nodiscard]] base::Result<std::string> EncodeEventJSON(const nodestore::SessionEvent& ev);

// "sub_" followed by the lowercase hex of 8 bytes from the secure random source.
std::string randSubID();

}  // namespace orv::agentrun
