#include "internal/agentrun/event_hub.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/random.h"

namespace orv::agentrun {
namespace {

constexpr std::string_view kAllSessions = "*";

std::string_view KeyFor(std::string_view session_id) {
  return session_id.empty() ? kAllSessions : session_id;
}

struct Forwarder {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

void Join(const std::shared_ptr<Forwarder>& f) {
  if (!f->thread.joinable()) return;
  if (f->thread.get_id() == std::this_thread::get_id()) {
    f->thread.detach();
  } else {
    f->thread.join();
  }
}

}  // namespace

// Lock order: mu, then a queue's own lock (inside TryPush/Close). fwd_mu is
// never held together with mu.
struct EventHub::Impl {
  using Inner = std::map<std::string, std::shared_ptr<EventQueue>, std::less<>>;

  mutable std::shared_mutex mu;
  std::map<std::string, Inner, std::less<>> subs;

  std::mutex fwd_mu;
  std::map<std::string, std::shared_ptr<Forwarder>> forwarders;

  void OfferLocked(std::string_view key, const EventPtr& ev) const {
    auto it = subs.find(key);
    if (it == subs.end()) return;
    for (const auto& [id, q] : it->second) q->TryPush(ev);  // full: dropped
  }

  void Remove(const std::string& key, const std::string& id) {
    std::unique_lock lock(mu);
    auto it = subs.find(key);
    if (it == subs.end()) return;
    auto sub = it->second.find(id);
    if (sub == it->second.end()) return;
    sub->second->Close();  // under the write lock: nothing is offered after this
    it->second.erase(sub);
    if (it->second.empty()) subs.erase(it);
  }

  std::shared_ptr<Forwarder> TakeForwarder(const std::string& id) {
    std::lock_guard lock(fwd_mu);
    auto it = forwarders.find(id);
    if (it == forwarders.end()) return nullptr;
    auto f = std::move(it->second);
    forwarders.erase(it);
    return f;
  }

  void Shutdown() {
    {
      std::unique_lock lock(mu);
      for (auto& [key, inner] : subs) {
        for (auto& [id, q] : inner) q->Close();
      }
      subs.clear();
    }
    std::map<std::string, std::shared_ptr<Forwarder>> fwds;
    {
      std::lock_guard lock(fwd_mu);
      fwds.swap(forwarders);
    }
    for (auto& [id, f] : fwds) Join(f);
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

Subscription EventHub::Subscribe(std::string_view session_id) {
  Subscription s;
  s.id = randSubID();
  s.events = std::make_shared<EventQueue>(kSubscriberQueueSize);
  std::string key(KeyFor(session_id));
  {
    std::unique_lock lock(impl_->mu);
    impl_->subs[key][s.id] = s.events;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Impl> weak = impl_;
  s.cancel = [done, weak, key = std::move(key), id = s.id] {
    if (done->exchange(true)) return;
    if (auto impl = weak.lock()) impl->Remove(key, id);
  };
  return s;
}

JsonSubscription EventHub::SubscribeJSON(std::string_view session_id) {
  Subscription sub = Subscribe(session_id);
  JsonSubscription js;
  js.id = sub.id;
  js.messages = std::make_shared<JsonQueue>(kSubscriberQueueSize);

  auto fwd = std::make_shared<Forwarder>();
  {
    // Registered before the task starts, so the hub's shutdown joins it.
    std::lock_guard lock(impl_->fwd_mu);
    impl_->forwarders[js.id] = fwd;
  }
  try {
    fwd->thread = std::thread([events = sub.events, out = js.messages, stop = fwd->stop] {
      while (!stop->load()) {
        std::optional<EventPtr> ev = events->Pop();
        if (!ev || stop->load()) break;
        auto msg = EncodeEventJSON(**ev);
        if (!msg) continue;
        out->TryPush(std::move(*msg));  // full: dropped
      }
      out->Close();  // only the forwarder closes the JSON queue
    });
  } catch (const std::system_error&) {
    // No thread to forward with: the subscription ends at once, and its
    // reader sees a closed queue rather than one that never fills.
    impl_->TakeForwarder(js.id);
    sub.cancel();
    js.messages->Close();
    js.cancel = [] {};
    return js;
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Impl> weak = impl_;
  js.cancel = [done, weak, fwd, sub_cancel = std::move(sub.cancel), id = js.id] {
    if (done->exchange(true)) return;
    fwd->stop->store(true);
    sub_cancel();  // closes the event queue, waking the forwarder
    if (auto impl = weak.lock()) {
      if (auto f = impl->TakeForwarder(id)) Join(f);
    }
  };
  return js;
}

void EventHub::Publish(const nodestore::SessionEvent& ev) {
  Publish(std::make_shared<const nodestore::SessionEvent>(ev));
}

void EventHub::Publish(EventPtr ev) {
  if (!ev) return;
  std::shared_lock lock(impl_->mu);
  if (impl_->subs.empty()) return;
  if (ev->SessionID != kAllSessions) impl_->OfferLocked(ev->SessionID, ev);
  impl_->OfferLocked(kAllSessions, ev);
}

std::size_t EventHub::SubscriberCount(std::string_view session_id) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->subs.find(KeyFor(session_id));
  return it == impl_->subs.end() ? 0 : it->second.size();
}

}  // namespace orv::agentrun
