#include "internal/cli/relay_responder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/auth/store.h"
#include "internal/base/thread.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/httpserver/server.h"
#include "internal/redact/redact.h"
#include "internal/relaywire/relaywire.h"
#include "internal/runtime/runtime.h"
#include "internal/transport/relay_client.h"
#include "pkg/orvproto/rpc.h"
#include "pkg/orvproto/validate.h"
#include "rigwell/mesh/mesh.h"

namespace orv::cli {
namespace mesh = rigwell::mesh;

namespace {

// A pairing-only slot serves nothing but pair.redeem.
inline const base::Sentinel kPairingOnly{"relay: pair this device first (pair.redeem)"};
// pair.redeem over a pairing-only slot must name the key that made the
// handshake.
inline const base::Sentinel kRedeemKeyMismatch{
    "relay: the redeeming key is not the key of this session"};
inline const base::Sentinel kTooManyWaiting{"relay: too many requests waiting"};
inline const base::Sentinel kTooManySubscriptions{"relay: too many subscriptions"};

constexpr int64_t kCodeServerError = -32000;
constexpr int64_t kCodeInvalidRequest = -32600;
constexpr int64_t kCodeInternalError = -32603;

// A session event as the device reads it: the same notification the local
// interface writes on its WebSockets.
constexpr std::string_view kNotePrefix = R"({"jsonrpc":"2.0","method":"session.event","params":)";
constexpr std::string_view kNoteSuffix = "}";

std::string DecodeB64(std::string_view s) { return base::DecodeBase64Any(s).value_or(std::string()); }

// The hello a message carries: its hello field, or its ciphertext when the
// role or nonce says it is a hello. Only a hello with a 32-byte signing key
// counts.
std::optional<mesh::Hello> relayHello(const relaywire::Message& m) {
  std::string text(base::TrimSpace(m.Hello));
  if (text.empty()) {
    auto is_role = [](std::string_view r) { return r == "offer" || r == "accept"; };
    if (!is_role(m.Role) && !is_role(m.Nonce)) return std::nullopt;
    text = DecodeB64(m.CT);
    if (text.empty()) return std::nullopt;
  }
  auto h = mesh::DecodeHello(text);
  if (!h || h->SignPub.size() != 32) return std::nullopt;
  return std::move(*h);
}

// The answer to one request, built here (not by the local response builder):
// id as received or null, result or a -32000 error whose text has passed
// the redactor.
std::string ErrorReply(std::string_view id, int64_t code, std::string_view message) {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("jsonrpc", "2.0").Key("id");
  if (id.empty()) {
    w.Null();
  } else {
    w.Raw(id);
  }
  w.Key("error").BeginObject().Field("code", code).Field("message", redact::Apply(nullptr, message));
  w.EndObject().EndObject();
  return w.str();
}

std::string Reply(std::string_view id, const base::Result<orvproto::Value>& out) {
  if (!out) return ErrorReply(id, kCodeServerError, out.error().message());
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("jsonrpc", "2.0").Key("id");
  if (id.empty()) {
    w.Null();
  } else {
    w.Raw(id);
  }
  w.Key("result");
  out->Write(w);
  w.EndObject();
  auto text = w.Take();
  if (text) return std::move(*text);
  // A result JSON cannot express: the device still gets its answer.
  return ErrorReply(id, kCodeInternalError, text.error().message());
}

// Whether the mesh.envelope frame carrying plaintext_size bytes sealed to
// `to` stays within the relay's frame limit (the id counted at its widest).
bool FrameFits(std::string_view to, std::size_t plaintext_size) {
  const std::size_t sealed = plaintext_size + 16;
  relaywire::EnvelopeParams p;
  p.SessionID = std::string(to);
  p.Nonce = std::string(16, 'A');
  p.Ciphertext = std::string((sealed * 4 + 2) / 3, 'A');
  auto req = relaywire::EncodeRequest(UINT64_MAX, relaywire::kMethodMeshEnvelope, relaywire::ParamsJson(p));
  return req && req->size() <= relaywire::kRelayFrameLimit;
}

// The id of an object that is not a valid request, as JSON text; empty when
// there is none (or it is null).
std::string RequestID(std::string_view text) {
  auto v = base::ParseJson(text);
  if (!v || !v->is_object()) return {};
  const auto* id = v->as_object().if_contains("id");
  if (id == nullptr || id->is_null() || !(id->is_string() || id->is_number())) return {};
  return boost::json::serialize(*id);
}

// The session and "seq" of a session event document: the gap a dropped
// event leaves is reported under the session it belongs to, which a
// subscription to every session does not name. Empty and 0 when missing.
struct EventPlace {
  std::string session_id;
  int64_t seq = 0;
};
EventPlace EventPlaceOf(std::string_view doc) {
  EventPlace out;
  auto v = base::ParseJson(doc);
  if (!v || !v->is_object()) return out;
  const auto& o = v->as_object();
  if (const auto* seq = o.if_contains("seq"); seq != nullptr && seq->is_int64()) out.seq = seq->as_int64();
  if (const auto* sid = o.if_contains("session_id"); sid != nullptr && sid->is_string()) {
    out.session_id = std::string(sid->as_string());
  }
  return out;
}

std::string TextParam(std::string_view params, std::string_view key) {
  auto p = base::ParseParamsObject(params);
  if (!p) return {};
  auto v = base::GetString(*p, key);
  if (!v || !*v) return {};
  return **v;
}

}  // namespace

struct RelayResponder::Impl : std::enable_shared_from_this<RelayResponder::Impl> {
  struct Task {
    bool event = false;
    std::function<void()> run;
  };
  struct Sub {
    std::string session_id;
    std::function<void()> cancel;
  };
  struct Slot {
    std::string to;        // where its answers go
    std::string live_key;  // "relay:" + the slot key
    uint64_t seq = 0;      // creation order
    std::chrono::steady_clock::time_point created{};

    // Pump thread only.
    bool pending = false;
    std::string pending_peer;
    mesh::EphemeralKey pending_eph;
    mesh::Hello pending_accept;

    // Shared, under mu.
    std::mutex mu;
    std::shared_ptr<mesh::Session> sess;
    std::string peer;                 // signing key of the session's peer
    std::optional<auth::Device> dev;  // none: pairing-only
    bool dropped = false;
    base::Context ctx = base::Context::Background();  // cancelled when dropped
    std::deque<Task> queue;
    std::size_t events_queued = 0;
    bool running = false;
    std::map<std::string, Sub, std::less<>> subs;

    // Under Impl::out_mu: per subscribed session with dropped events, the
    // seq just before the first one dropped, until the device has been told.
    std::map<std::string, int64_t, std::less<>> gaps;
  };
  // One message waiting for the relay's budget.
  struct Outgoing {
    std::shared_ptr<Slot> slot;
    std::shared_ptr<mesh::Session> sess;
    std::string text;
    std::optional<std::string> answer_id;  // set for an answer
    std::string event_session;             // set for an event
    int64_t event_seq = 0;
  };
  using Key = std::pair<std::string, std::string>;  // (To, From)

  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<transport::Client> client;
  RelayResponderOptions opts;
  mesh::Identity id;
  std::shared_ptr<httpserver::WorkerPool> pool;

  base::Context stop = base::Context::Background();
  std::thread pump;

  std::mutex gen_mu;
  std::condition_variable gen_cv;
  uint64_t gen = 0;

  // The slot map belongs to the pump; the mutex lets Sessions() look.
  mutable std::mutex slots_mu;
  std::map<Key, std::shared_ptr<Slot>> slots;
  uint64_t next_seq = 0;
  std::atomic<uint64_t> pairing_refused{0};

  // The sender: answers and events waiting for the relay's budget.
  std::thread sender;
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<Outgoing> answers;
  std::deque<Outgoing> events;
  std::deque<std::shared_ptr<Slot>> gap_slots;  // slots with a gap to report
  bool out_stop = false;
  double tokens = 0;  // may go below zero: a hello sent at once is owed
  std::chrono::steady_clock::time_point refilled{};
  std::atomic<uint64_t> events_dropped{0};

  auth::Store* Store() const { return rt ? rt->Auth().get() : nullptr; }

  // The paired, non-revoked device with this key.
  std::optional<auth::Device> pairedDevice(std::string_view pub) const {
    auth::Store* store = Store();
    if (store == nullptr || pub.size() != 32) return std::nullopt;
    std::optional<auth::Device> found;
    for (auto& d : store->List()) {
      if (d.Revoked || d.PublicKey.size() != 32) continue;
      if (base::ConstantTimeEqual(d.PublicKey, pub)) found = std::move(d);
    }
    return found;
  }

  // ---------------------------------------------------------------- slots

  void Drop(const std::shared_ptr<Slot>& s) {
    std::shared_ptr<mesh::Session> sess;
    std::map<std::string, Sub, std::less<>> subs;
    std::optional<auth::Device> dev;
    {
      std::lock_guard hold(s->mu);
      if (s->dropped) return;
      s->dropped = true;
      sess = std::move(s->sess);
      subs.swap(s->subs);
      dev = s->dev;
      s->queue.clear();
      s->events_queued = 0;
    }
    s->ctx.Cancel();
    mesh::Close(sess);
    for (auto& [sid, sub] : subs) {
      if (sub.cancel) sub.cancel();
    }
    if (dev && Store() != nullptr) Store()->LiveSet().Unregister(dev->ID, s->live_key);
  }

  void DropAll() {
    std::map<Key, std::shared_ptr<Slot>> all;
    {
      std::lock_guard hold(slots_mu);
      all.swap(slots);
    }
    for (auto& [k, s] : all) Drop(s);
  }

  void Erase(const Key& k) {
    std::lock_guard hold(slots_mu);
    slots.erase(k);
  }

  std::shared_ptr<Slot> Find(const Key& k) {
    std::lock_guard hold(slots_mu);
    auto it = slots.find(k);
    return it == slots.end() ? nullptr : it->second;
  }

  // A fresh slot for k. An unknown key needs a free pairing slot: one past
  // its life makes room (the oldest first); a young one is never dropped for
  // a newcomer, who gets nothing (null).
  std::shared_ptr<Slot> Create(const Key& k, bool unknown_key) {
    const auto now = std::chrono::steady_clock::now();
    if (unknown_key) {
      std::vector<std::tuple<uint64_t, Key, bool>> waiting;  // seq, key, past its life
      {
        std::lock_guard hold(slots_mu);
        for (auto& [key, s] : slots) {
          std::lock_guard sh(s->mu);
          if (!s->dev && !s->dropped) waiting.emplace_back(s->seq, key, now - s->created >= opts.pairing_slot_life);
        }
      }
      std::sort(waiting.begin(), waiting.end());
      std::size_t excess =
          waiting.size() >= opts.max_pairing_slots ? waiting.size() + 1 - opts.max_pairing_slots : 0;
      for (const auto& [seq, key, old] : waiting) {
        if (excess == 0) break;
        if (!old) continue;
        if (auto s = Find(key)) Drop(s);
        Erase(key);
        --excess;
      }
      if (excess > 0) {
        pairing_refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
      }
    }
    auto s = std::make_shared<Slot>();
    s->to = k.first;
    s->live_key = "relay:" + k.first + (k.second.empty() ? "" : "|" + k.second);
    s->seq = ++next_seq;
    s->created = now;
    std::lock_guard hold(slots_mu);
    slots[k] = s;
    return s;
  }

  void Install(const std::shared_ptr<Slot>& s, std::shared_ptr<mesh::Session> sess, std::string peer,
               std::optional<auth::Device> dev) {
    std::shared_ptr<mesh::Session> old;
    std::optional<auth::Device> old_dev;
    std::map<std::string, Sub, std::less<>> old_subs;
    base::Context old_ctx;
    bool renew = false;
    {
      std::lock_guard hold(s->mu);
      old = std::move(s->sess);
      old_dev = s->dev;
      // Another party in the slot: what the previous one started ends.
      renew = !old_dev || !dev || old_dev->ID != dev->ID;
      if (renew) {
        old_subs.swap(s->subs);
        old_ctx = s->ctx;
        s->ctx = base::Context::Background();
      }
      s->sess = sess;
      s->peer = std::move(peer);
      s->dev = dev;
    }
    s->pending = false;
    s->pending_peer.clear();
    s->pending_eph = mesh::EphemeralKey();
    s->pending_accept = mesh::Hello{};
    mesh::Close(old);
    if (renew) {
      old_ctx.Cancel();
      for (auto& [sid, sub] : old_subs) {
        if (sub.cancel) sub.cancel();
      }
    }
    auth::Store* store = Store();
    if (store == nullptr) return;
    if (old_dev) store->LiveSet().Unregister(old_dev->ID, s->live_key);
    if (dev) Register(s, dev->ID);
  }

  void Register(const std::shared_ptr<Slot>& s, const std::string& device_id) {
    std::weak_ptr<Slot> weak = s;
    std::weak_ptr<Impl> self = weak_from_this();
    Store()->LiveSet().Register(device_id, s->live_key, [weak, self] {
      auto slot = weak.lock();
      auto impl = self.lock();
      if (slot && impl) impl->Drop(slot);
    });
  }

  // ------------------------------------------------------------ handshakes

  bool SendHello(const std::string& to, std::string_view role, const mesh::Hello& h) {
    {
      // A hello goes at once (the pump does not wait) and is paid for by
      // what the sender sends next.
      std::lock_guard hold(out_mu);
      RefillLocked();
      tokens -= 1;
    }
    relaywire::Message m;
    m.To = to;
    m.Role = std::string(role);
    m.Hello = mesh::EncodeHello(h);
    return client->Send(m).has_value();
  }

  void acceptRelayHello(const Key& k, const mesh::Hello& hello) {
    std::optional<auth::Device> dev = pairedDevice(hello.SignPub);
    // An unknown key may still complete a handshake into a pairing-only
    // slot, while there is an offer it could redeem.
    if (!dev && Store() == nullptr) return;
    std::shared_ptr<Slot> s = Find(k);
    if (s) {
      bool dropped;
      {
        std::lock_guard hold(s->mu);
        dropped = s->dropped;
      }
      if (dropped) {
        Erase(k);
        s = nullptr;
      }
    }
    if (s && s->pending && base::ConstantTimeEqual(s->pending_peer, hello.SignPub)) {
      auto sess = id.Complete(hello.SignPub, s->pending_eph, hello);
      if (sess) {
        if (!SendHello(s->to, "accept", s->pending_accept)) {
          mesh::Close(*sess);
          return;
        }
        Install(s, std::move(*sess), hello.SignPub, dev);
        return;
      }
      // Not the accept of our offer: taken as a new offer below.
    }
    // The slot comes first: a stranger refused one is sent nothing.
    const bool fresh = !s;
    if (!s) {
      if (!dev && !Store()->PairingOpen()) {
        pairing_refused.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      s = Create(k, !dev);
      if (!s) return;
    }
    auto offer = id.Offer(hello.SignPub);
    if (!offer) {
      if (fresh) Erase(k);
      return;
    }
    auto accept = id.Accept(hello.SignPub, offer->key, hello);
    if (!accept || !SendHello(k.first, "offer", offer->hello)) {
      if (fresh) Erase(k);
      return;
    }
    s->pending = true;
    s->pending_peer = hello.SignPub;
    s->pending_eph = std::move(offer->key);
    s->pending_accept = std::move(*accept);
  }

  // -------------------------------------------------------------- requests

  // ---------------------------------------------------------------- pacing

  void RefillLocked() {
    const auto now = std::chrono::steady_clock::now();
    const double burst = static_cast<double>(opts.send_burst);
    if (refilled == std::chrono::steady_clock::time_point{}) {
      tokens = burst;
    } else if (opts.send_every.count() > 0) {
      const double periods =
          std::chrono::duration<double>(now - refilled) / std::chrono::duration<double>(opts.send_every);
      tokens = std::min(burst, tokens + periods);
    }
    refilled = now;
  }

  // Queues an answer (answer_id set) or a session event for the sender.
  void SendSealed(const std::shared_ptr<Slot>& s, const std::shared_ptr<mesh::Session>& sess,
                  const std::string& text, std::optional<std::string_view> answer_id,
                  std::string_view event_session = {}, int64_t event_seq = 0) {
    {
      std::lock_guard hold(out_mu);
      if (out_stop) return;
      if (answer_id) {
        answers.push_back(Outgoing{s, sess, text, std::string(*answer_id), {}, 0});
      } else if (auto g = s->gaps.find(event_session); g != s->gaps.end() && event_seq > g->second) {
        // Past a gap the device has not been told of yet: it reads this one
        // too when it catches up.
        events_dropped.fetch_add(1, std::memory_order_relaxed);
      } else if (events.size() >= opts.max_events_waiting) {
        GapLocked(s, event_session, event_seq - 1);
      } else {
        events.push_back(Outgoing{s, sess, text, std::nullopt, std::string(event_session), event_seq});
      }
    }
    out_cv.notify_one();
  }

  // Drops an event; after is the seq just before it.
  void GapLocked(const std::shared_ptr<Slot>& s, std::string_view session_id, int64_t after) {
    events_dropped.fetch_add(1, std::memory_order_relaxed);
    auto it = s->gaps.find(session_id);
    if (it != s->gaps.end()) {
      it->second = std::min(it->second, after);
      return;
    }
    const bool first = s->gaps.empty();
    s->gaps.emplace(std::string(session_id), after);
    if (first) gap_slots.push_back(s);
  }

  // An event that never reached the sender (the slot's queue was full).
  void Gap(const std::shared_ptr<Slot>& s, std::string_view session_id, int64_t seq) {
    {
      std::lock_guard hold(out_mu);
      if (out_stop) return;
      GapLocked(s, session_id, seq - 1);
    }
    out_cv.notify_one();
  }

  // The gap notes of one slot, for the sessions whose events were dropped.
  std::vector<std::string> TakeGapsLocked(const std::shared_ptr<Slot>& s) {
    std::vector<std::string> notes;
    for (const auto& [sid, after] : s->gaps) {
      base::JsonWriter w(base::JsonMode::kPlain);
      w.BeginObject().Field("jsonrpc", "2.0").Field("method", "session.events_dropped");
      w.Key("params").BeginObject().Field("session_id", sid);
      w.Key("after_seq").Int(after);
      w.EndObject().EndObject();
      notes.push_back(w.str());
    }
    s->gaps.clear();
    return notes;
  }

  // The sender thread: one message per token; answers first, then the notes
  // of gaps, then events.
  void Send() {
    std::unique_lock hold(out_mu);
    for (;;) {
      out_cv.wait(hold, [&] { return out_stop || !answers.empty() || !events.empty() || !gap_slots.empty(); });
      if (out_stop) return;
      RefillLocked();
      if (tokens < 1) {
        const auto wait = std::chrono::duration<double>(opts.send_every) * (1 - tokens);
        out_cv.wait_for(hold, std::chrono::duration_cast<std::chrono::microseconds>(wait) + std::chrono::microseconds(1),
                        [&] { return out_stop; });
        continue;
      }
      tokens -= 1;
      Outgoing o;
      std::vector<std::string> gap_notes;
      std::shared_ptr<Slot> gap_slot;
      if (!answers.empty()) {
        o = std::move(answers.front());
        answers.pop_front();
      } else if (!gap_slots.empty()) {
        gap_slot = std::move(gap_slots.front());
        gap_slots.pop_front();
        gap_notes = TakeGapsLocked(gap_slot);
      } else {
        o = std::move(events.front());
        events.pop_front();
        if (!FrameFits(o.slot->to, o.text.size())) {
          // An event the relay would not carry is a gap like any other: the
          // device reads it with session.events.
          tokens += 1;
          GapLocked(o.slot, o.event_session, o.event_seq - 1);
          continue;
        }
      }
      hold.unlock();
      if (gap_slot) {
        std::shared_ptr<mesh::Session> sess;
        {
          std::lock_guard sh(gap_slot->mu);
          if (!gap_slot->dropped) sess = gap_slot->sess;
        }
        // Each note is a message of its own; the first was paid for above.
        for (std::size_t i = 0; sess && i < gap_notes.size(); ++i) {
          if (i > 0) {
            std::lock_guard again(out_mu);
            tokens -= 1;
          }
          SendNow(gap_slot, sess, gap_notes[i], std::nullopt);
        }
      } else {
        bool live;
        {
          std::lock_guard sh(o.slot->mu);
          live = !o.slot->dropped;
        }
        if (live) {
          std::optional<std::string_view> id;
          if (o.answer_id) id = *o.answer_id;
          SendNow(o.slot, o.sess, o.text, id);
        }
      }
      hold.lock();
    }
  }

  void StopSender() {
    {
      std::lock_guard hold(out_mu);
      out_stop = true;
      answers.clear();
      events.clear();
      gap_slots.clear();
    }
    out_cv.notify_all();
    if (sender.joinable()) sender.join();
  }

  // Seals text with sess and sends it to the slot's address; an answer the
  // relay would not carry is replaced by an error with the same id. Sender
  // thread only.
  void SendNow(const std::shared_ptr<Slot>& s, const std::shared_ptr<mesh::Session>& sess,
               const std::string& text, std::optional<std::string_view> answer_id) {
    const std::string* out = &text;
    std::string too_large;
    if (!FrameFits(s->to, text.size())) {
      if (!answer_id) return;  // events were checked by the sender, a gap note is small
      too_large = ErrorReply(*answer_id, kCodeServerError, kReplyTooLarge);
      // An id too long to send back is left out rather than the answer.
      if (!FrameFits(s->to, too_large.size())) too_large = ErrorReply("", kCodeServerError, kReplyTooLarge);
      out = &too_large;
    }
    auto env = mesh::Seal(sess, *out);
    if (!env) return;
    auto sent = client->SendEnvelope(s->to, *env);
    if (!sent && base::Is(sent.error(), transport::kFrameTooLarge) && answer_id && out == &text) {
      too_large = ErrorReply(*answer_id, kCodeServerError, kReplyTooLarge);
      // Last try: nothing smaller can be sent to report a failure.
      if (auto again = mesh::Seal(sess, too_large)) (void)client->SendEnvelope(s->to, *again);
    }
  }

  // Queues a task of the slot and makes sure a worker drains the queue.
  bool Enqueue(const std::shared_ptr<Slot>& s, Task t) {
    bool start = false;
    {
      std::lock_guard hold(s->mu);
      if (s->dropped) return false;
      const std::size_t requests = s->queue.size() - s->events_queued;
      if (t.event ? s->events_queued >= opts.max_queued : requests >= opts.max_queued) return false;
      if (t.event) ++s->events_queued;
      s->queue.push_back(std::move(t));
      if (!s->running) {
        s->running = true;
        start = true;
      }
    }
    if (start) {
      auto self = shared_from_this();
      if (!pool->Post([self, s] { self->Drain(s); })) {
        std::lock_guard hold(s->mu);
        s->running = false;
        s->queue.clear();
        s->events_queued = 0;
        return false;
      }
    }
    return true;
  }

  void Drain(const std::shared_ptr<Slot>& s) {
    for (;;) {
      Task t;
      {
        std::lock_guard hold(s->mu);
        if (s->queue.empty() || s->dropped) {
          s->running = false;
          return;
        }
        t = std::move(s->queue.front());
        s->queue.pop_front();
        if (t.event) --s->events_queued;
      }
      try {
        t.run();
      } catch (...) {
        // A request that throws has already been answered where it could;
        // the slot serves on.
      }
    }
  }

  base::Result<orvproto::Value> Subscribe(const std::shared_ptr<Slot>& s, const auth::Caller& caller,
                                          const orvproto::Request& req) {
    ORV_RETURN_IF_ERROR(caller.Allows(orvproto::PermWorkspaceRead));
    {
      std::lock_guard hold(s->mu);
      if (s->subs.size() >= opts.max_subscriptions) return base::Fail(kTooManySubscriptions);
    }
    const std::string session_id = TextParam(req.Params, "session_id");
    std::weak_ptr<Slot> weak = s;
    std::weak_ptr<Impl> self = weak_from_this();
    auto sub = rt->SubscribeEvents(session_id, [weak, self, session_id](std::shared_ptr<const std::string> doc) {
      auto slot = weak.lock();
      auto impl = self.lock();
      if (!slot || !impl || !doc) return;
      EventPlace at = EventPlaceOf(*doc);
      if (!session_id.empty() || at.session_id.empty()) at.session_id = session_id;
      const bool queued = impl->Enqueue(slot, Task{true, [impl, slot, doc, at] {
                                 std::shared_ptr<mesh::Session> sess;
                                 {
                                   std::lock_guard hold(slot->mu);
                                   sess = slot->sess;
                                 }
                                 std::string note;
                                 note.reserve(kNotePrefix.size() + doc->size() + kNoteSuffix.size());
                                 note.append(kNotePrefix).append(*doc).append(kNoteSuffix);
                                 impl->SendSealed(slot, sess, note, std::nullopt, at.session_id, at.seq);
                               }});
      if (!queued) impl->Gap(slot, at.session_id, at.seq);
    });
    bool keep;
    {
      std::lock_guard hold(s->mu);
      keep = !s->dropped;
      if (keep) s->subs[sub.id] = Sub{session_id, sub.cancel};
    }
    if (!keep) {
      if (sub.cancel) sub.cancel();
      return base::Fail(transport::kRelayClosed);
    }
    return orvproto::Value(std::map<std::string, std::string>{{"subscription_id", sub.id}});
  }

  base::Result<orvproto::Value> Unsubscribe(const std::shared_ptr<Slot>& s, const auth::Caller& caller,
                                            const orvproto::Request& req) {
    ORV_RETURN_IF_ERROR(caller.Allows(orvproto::PermWorkspaceRead));
    const std::string sub_id = TextParam(req.Params, "subscription_id");
    const std::string session_id = TextParam(req.Params, "session_id");
    std::vector<std::function<void()>> cancels;
    {
      std::lock_guard hold(s->mu);
      for (auto it = s->subs.begin(); it != s->subs.end();) {
        const bool hit = (!sub_id.empty() && it->first == sub_id) ||
                         (!session_id.empty() && it->second.session_id == session_id);
        if (hit) {
          cancels.push_back(std::move(it->second.cancel));
          it = s->subs.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : cancels) {
      if (c) c();
    }
    return orvproto::Value(std::map<std::string, bool>{{"ok", true}});
  }

  base::Result<orvproto::Value> Redeem(const std::shared_ptr<Slot>& s, const std::string& peer,
                                       const orvproto::Request& req) {
    auth::Store* store = Store();
    if (store == nullptr) return base::Fail(auth::kUnknownDevice);
    auto key = base::DecodeBase64Any(TextParam(req.Params, "public_key"));
    if (!key || key->size() != 32 || !base::ConstantTimeEqual(*key, peer)) {
      return base::Fail(kRedeemKeyMismatch);
    }
    ORV_TRY(dev, auth::RedeemRequest(*store, req.Params));
    bool keep;
    {
      std::lock_guard hold(s->mu);
      keep = !s->dropped;
      if (keep) s->dev = dev;
    }
    // From now on the slot serves the new device.
    if (keep) Register(s, dev.ID);
    return orvproto::Value(dev);
  }

  void Run(const std::shared_ptr<Slot>& s, const std::shared_ptr<mesh::Session>& sess,
           const orvproto::Request& req) {
    std::optional<auth::Device> dev;
    std::string peer;
    base::Context ctx;
    {
      std::lock_guard hold(s->mu);
      if (s->dropped) return;
      dev = s->dev;
      peer = s->peer;
      ctx = s->ctx;
    }
    base::Result<orvproto::Value> out = base::Fail(kPairingOnly);
    try {
      if (!dev) {
        if (req.Method == "pair.redeem") out = Redeem(s, peer, req);
      } else {
        auth::Caller caller{dev->ID, dev->Permissions, false};
        if (req.Method == "session.subscribe") {
          out = Subscribe(s, caller, req);
        } else if (req.Method == "session.unsubscribe") {
          out = Unsubscribe(s, caller, req);
        } else {
          out = rt->Handle(ctx, caller, req);
        }
      }
    } catch (const std::exception& e) {
      out = base::FailText(std::string("internal error: ") + e.what());
    } catch (...) {
      out = base::FailText("internal error");
    }
    SendSealed(s, sess, Reply(req.ID, out), std::string_view(req.ID));
  }

  // ------------------------------------------------------------------ pump

  void HandleMessage(const relaywire::Message& m) {
    Key k{std::string(base::TrimSpace(m.To)), std::string(base::TrimSpace(m.From))};
    if (k.first.empty()) return;
    if (auto hello = relayHello(m)) {
      acceptRelayHello(k, *hello);
      return;
    }
    if (m.CT.empty() || !m.Hello.empty()) return;
    std::shared_ptr<Slot> s = Find(k);
    if (!s) return;
    std::shared_ptr<mesh::Session> sess;
    std::optional<auth::Device> dev;
    bool dropped;
    {
      std::lock_guard hold(s->mu);
      sess = s->sess;
      dev = s->dev;
      dropped = s->dropped;
    }
    if (dropped) {
      Erase(k);
      return;
    }
    if (!sess) return;
    if (dev) {
      // Every envelope re-checks its device: a revoked one loses the slot.
      auto now = pairedDevice(dev->PublicKey);
      if (!now) {
        Drop(s);
        Erase(k);
        return;
      }
      std::lock_guard hold(s->mu);
      if (s->dev) s->dev->Permissions = now->Permissions;
    }
    mesh::Envelope env{DecodeB64(m.Nonce), DecodeB64(m.CT)};
    if (env.Nonce.size() != 12 || env.Ciphertext.empty()) return;
    auto plain = mesh::Open(sess, env);
    if (!plain) return;
    auto req = orvproto::DecodeRequest(*plain);
    if (!req) {
      // Not a request: answered when it names an id, else dropped.
      if (std::string id = RequestID(*plain); !id.empty()) {
        SendSealed(s, sess, ErrorReply(id, kCodeInvalidRequest, "invalid request"), std::string_view(id));
      }
      return;
    }
    if (req->Method.empty()) {
      if (!req->ID.empty()) {
        SendSealed(s, sess, ErrorReply(req->ID, kCodeInvalidRequest, "invalid request"), std::string_view(req->ID));
      }
      return;
    }
    auto self = shared_from_this();
    Task t{false, [self, s, sess, r = std::move(*req)] { self->Run(s, sess, r); }};
    if (!Enqueue(s, std::move(t))) {
      SendSealed(s, sess, ErrorReply(req->ID, kCodeServerError, kTooManyWaiting.text()), std::string_view(req->ID));
    }
  }

  void Pump() {
    uint64_t seen;
    {
      std::lock_guard hold(gen_mu);
      seen = gen;
    }
    while (!stop.Done()) {
      auto m = client->Recv(stop);
      if (m) {
        try {
          HandleMessage(*m);
        } catch (...) {
          // One bad message never ends the pump.
        }
        continue;
      }
      if (stop.Done()) break;
      // The relay session ended: its device sessions go with it. A new one
      // (the link reconnects) starts from fresh handshakes.
      DropAll();
      const int cb = stop.OnCancel([this] {
        std::lock_guard g(gen_mu);
        gen_cv.notify_all();
      });
      {
        std::unique_lock hold(gen_mu);
        gen_cv.wait(hold, [&] { return gen != seen || stop.Done(); });
        seen = gen;
      }
      stop.RemoveOnCancel(cb);
    }
    DropAll();
  }
};

RelayResponder::RelayResponder(std::shared_ptr<runtime::Runtime> rt,
                               std::shared_ptr<transport::Client> client, RelayResponderOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->rt = std::move(rt);
  impl_->client = std::move(client);
  impl_->opts = opts;
  if (impl_->opts.workers < 1) impl_->opts.workers = 1;
  if (impl_->opts.max_pairing_slots < 1) impl_->opts.max_pairing_slots = 1;
  if (impl_->opts.max_queued < 1) impl_->opts.max_queued = 1;
  if (impl_->rt) impl_->id = mesh::Identity{impl_->rt->Layout().Private, impl_->rt->Layout().Public};
  impl_->pool = std::make_shared<httpserver::WorkerPool>(impl_->opts.workers);
}

RelayResponder::~RelayResponder() { Stop(); }

void RelayResponder::Start() {
  if (!impl_->rt || !impl_->client || impl_->pump.joinable()) return;
  auto impl = impl_;
  // Without threads the relay's requests go unanswered until the next
  // Start; the node itself serves on.
  if (!impl_->sender.joinable()) {
    if (auto started = base::StartThread("relay sender", [impl] {
          pthread_setname_np(pthread_self(), "relay-send");
          impl->Send();
        })) {
      impl_->sender = std::move(*started);
    }
  }
  if (auto started = base::StartThread("relay pump", [impl] {
        pthread_setname_np(pthread_self(), "relay-pump");
        impl->Pump();
      })) {
    impl_->pump = std::move(*started);
  }
}

void RelayResponder::Reconnected() {
  // Sessions of the connection that ended go now: the pump may not have
  // seen that end yet (a quick reconnect hands it the new connection's
  // messages first), and a device must handshake anew either way.
  impl_->DropAll();
  {
    std::lock_guard hold(impl_->gen_mu);
    ++impl_->gen;
  }
  impl_->gen_cv.notify_all();
}

void RelayResponder::Stop() {
  impl_->stop.Cancel();
  if (impl_->pump.joinable()) impl_->pump.join();
  impl_->DropAll();
  if (impl_->pool) impl_->pool->Stop(std::chrono::seconds(2));
  impl_->StopSender();
}

uint64_t RelayResponder::EventsDropped() const { return impl_->events_dropped.load(); }

uint64_t RelayResponder::PairingRefused() const { return impl_->pairing_refused.load(); }

std::size_t RelayResponder::Sessions() const {
  std::lock_guard hold(impl_->slots_mu);
  std::size_t n = 0;
  for (auto& [k, s] : impl_->slots) {
    std::lock_guard sh(s->mu);
    if (s->sess && !s->dropped) ++n;
  }
  return n;
}

}  // namespace orv::cli
