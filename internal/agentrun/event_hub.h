// The event hub fans stored session events out, in memory, to live
// subscribers of one session or of all sessions. Publishing never blocks: a
// subscriber whose queue of 128 is full loses the event (the node store keeps
// the log). Events of one session reach a subscriber in publishing order.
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
// Encoded JSON messages of a JSON subscription.
using JsonQueue = BoundedQueue<std::string>;

struct Subscription {
  std::string id;                      // "sub_" + 16 lowercase hex digits
  std::shared_ptr<EventQueue> events;  // closed by cancel (or when the hub goes)
  // Callable any number of times, from any thread, also after the hub is
  // gone; only the first call has an effect.
  std::function<void()> cancel;
};

struct JsonSubscription {
  std::string id;
  // One message per event: {"seq":…,"session_id":…,"kind":…,"payload":{…},
  // "created_at":…}. Closed once the subscription has ended.
  std::shared_ptr<JsonQueue> messages;
  // As Subscription::cancel; returns after the forwarding task has ended.
  std::function<void()> cancel;
};

class EventHub {
 public:
  EventHub();
  // Closes every subscriber's queue and joins the forwarding tasks.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Subscribes to one session, or to all sessions when session_id is exactly
  // empty (no trimming).
  Subscription Subscribe(std::string_view session_id);
  // Subscribe plus one forwarding task that encodes every event into a
  // second queue of 128 (events that fail to encode are skipped).
  JsonSubscription SubscribeJSON(std::string_view session_id);
  // Offers the event to the session's subscribers, then to those of all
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
base::Result<std::string> EncodeEventJSON(const nodestore::SessionEvent& ev);

// "sub_" followed by the lowercase hex of 8 bytes from the secure random source.
std::string randSubID();

}  // namespace orv::agentrun
