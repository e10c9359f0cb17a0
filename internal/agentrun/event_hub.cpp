#include "internal/agentrun/event_hub.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/random.h"

namespace orv::agentrun {
namespace {

constexpr std::string_view kAllSessions = "*";

std::string_view KeyFor(std::string_view session_id) {
  return session_id.empty() ? kAllSessions : session_id;
}

}  // namespace

// Sinks run under the read lock and are removed under the write lock, so a
// cancel that returns has waited out every call of its sink.
struct EventHub::Impl {
  using Inner = std::map<std::string, EventSink, std::less<>>;

  mutable std::shared_mutex mu;
  std::map<std::string, Inner, std::less<>> subs;
  bool closed = false;  // under mu

  void OfferLocked(std::string_view key, const Published& p) const {
    auto it = subs.find(key);
    if (it == subs.end()) return;
    for (const auto& [id, sink] : it->second) sink(p);
  }

  // The removed sink is destroyed after the lock is released: it may own
  // things whose release takes locks of their own.
  void Remove(const std::string& key, const std::string& id) {
    EventSink gone;
    {
      std::unique_lock lock(mu);
      auto it = subs.find(key);
      if (it == subs.end()) return;
      auto sub = it->second.find(id);
      if (sub == it->second.end()) return;
      gone = std::move(sub->second);
      it->second.erase(sub);
      if (it->second.empty()) subs.erase(it);
    }
  }

  void Shutdown() {
    std::map<std::string, Inner, std::less<>> gone;
    {
      std::unique_lock lock(mu);
      closed = true;
      gone.swap(subs);
    }
  }
};

std::string randSubID() { return "sub_" + base::Hex(base::RandomBytes(8)); }

base::Result<std::string> EncodeEventJSON(const nodestore::SessionEvent& ev) {
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  w.BeginObject();
  w.Field("seq", ev.Seq);
  w.Field("session_id", ev.SessionID);
  w.Field("kind", ev.Kind);
  w.Key("payload").Raw(ev.PayloadJSON.empty() ? std::string_view("{}") : ev.PayloadJSON);
  w.Field("created_at", ev.CreatedAt);
  w.EndObject();
  return w.Take();
}

EventHub::EventHub() : impl_(std::make_shared<Impl>()) {}

EventHub::~EventHub() { impl_->Shutdown(); }

std::shared_ptr<EventHub> NewEventHub() { return std::make_shared<EventHub>(); }

SinkSubscription EventHub::Subscribe(std::string_view session_id, EventSink sink) {
  SinkSubscription s;
  s.id = randSubID();
  if (!sink) {
    s.cancel = [] {};
    return s;
  }
  std::string key(KeyFor(session_id));
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed) {
      s.cancel = [] {};
      return s;
    }
    impl_->subs[key][s.id] = std::move(sink);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Impl> weak = impl_;
  s.cancel = [done, weak, key = std::move(key), id = s.id] {
    if (done->exchange(true)) return;
    if (auto impl = weak.lock()) impl->Remove(key, id);
  };
  return s;
}

namespace {

// Closes the queue when the sink goes: at cancel, or with the hub.
class QueueCloser {
 public:
  explicit QueueCloser(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}
  QueueCloser(const QueueCloser&) = delete;
  QueueCloser& operator=(const QueueCloser&) = delete;
  ~QueueCloser() { q_->Close(); }

 private:
  std::shared_ptr<EventQueue> q_;
};

}  // namespace

Subscription EventHub::Subscribe(std::string_view session_id) {
  auto q = std::make_shared<EventQueue>(kSubscriberQueueSize);
  auto closer = std::make_shared<QueueCloser>(q);
  // A full queue refuses the event: dropped.
  auto sub = Subscribe(session_id, [q, closer](const Published& p) { q->TryPush(p.event); });
  // From here on only the hub's copy of the sink keeps the queue open (a hub
  // being torn down keeps none: the queue is closed at once).
  closer.reset();
  return Subscription{std::move(sub.id), std::move(q), std::move(sub.cancel)};
}

void EventHub::Publish(const nodestore::SessionEvent& ev) {
  Publish(std::make_shared<const nodestore::SessionEvent>(ev));
}

void EventHub::Publish(EventPtr ev) {
  if (!ev) return;
  std::shared_lock lock(impl_->mu);
  if (impl_->subs.empty()) return;
  const bool own = ev->SessionID != kAllSessions && impl_->subs.contains(std::string_view(ev->SessionID));
  if (!own && !impl_->subs.contains(kAllSessions)) return;
  Published p{std::move(ev), nullptr};
  if (auto json = EncodeEventJSON(*p.event)) p.json = std::make_shared<const std::string>(std::move(*json));
  if (own) impl_->OfferLocked(p.event->SessionID, p);
  impl_->OfferLocked(kAllSessions, p);
}

std::size_t EventHub::SubscriberCount(std::string_view session_id) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->subs.find(KeyFor(session_id));
  return it == impl_->subs.end() ? 0 : it->second.size();
}

}  // namespace orv::agentrun
