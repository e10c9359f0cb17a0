#include "internal/cli/relay_responder.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/redact/redact.h"
#include "internal/relaywire/relaywire.h"
#include "internal/runtime/runtime.h"
#include "internal/sidecar/endpoint.h"
#include "internal/transport/relay_client.h"
#include "pkg/orvproto/rpc.h"
#include "pkg/orvproto/validate.h"
#include "rigwell/mesh/mesh.h"

namespace orv::cli {
namespace mesh = rigwell::mesh;
namespace asio = boost::asio;

namespace {

// A pairing-only slot serves nothing but pair.redeem.
inline const base::Sentinel kPairingOnly{"relay: pair this device first (pair.redeem)"};
// pair.redeem over a pairing-only slot must name the key that made the
// handshake.
inline const base::Sentinel kRedeemKeyMismatch{
    "relay: the redeeming key is not the key of this session"};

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
  struct Slot {
    std::string to;        // where its answers go
    std::string live_key;  // "relay:" + the slot key
    uint64_t seq = 0;      // creation order
    std::chrono::steady_clock::time_point created{};

    // The relay session's strand only (where messages arrive).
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
    // The endpoint's caller of the party in the slot: its requests in
    // order, its subscriptions and their outbox. A new party gets a new one.
    std::shared_ptr<sidecar::EndpointCaller> caller;

    // Under Impl::out_mu: per subscribed session with dropped events, the
    // seq just before the first one dropped, until the device has been told.
    std::map<std::string, int64_t, std::less<>> gaps;
  };
  // One message waiting for the relay's budget.
  struct Outgoing {
    std::shared_ptr<Slot> slot;
    std::string text;
    std::optional<std::string> answer_id;  // set for an answer
    std::string event_session;             // set for an event
    int64_t event_seq = 0;
  };
  using Key = std::pair<std::string, std::string>;  // (To, From)
  using Strand = asio::strand<asio::io_context::executor_type>;

  Impl(std::shared_ptr<sidecar::Endpoint> ep, asio::io_context& loop)
      : endpoint(std::move(ep)), pacer(asio::make_strand(loop)), refill_timer(pacer) {}

  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<transport::Client> client;
  // Its owner (the interface server, or the mode applier) keeps it and its
  // loop; the responder may be let go on one of that loop's threads.
  std::weak_ptr<sidecar::Endpoint> endpoint;
  RelayResponderOptions opts;
  mesh::Identity id;
  std::atomic<bool> started{false};

  // The slot map; messages arrive on one strand, the mutex lets Sessions()
  // look and a reconnect clear it.
  mutable std::mutex slots_mu;
  std::map<Key, std::shared_ptr<Slot>> slots;
  uint64_t next_seq = 0;
  std::atomic<uint64_t> pairing_refused{0};

  // The pacer: answers and events waiting for the relay's budget, sent by
  // Pace on its strand of the node's loop; its timer waits for the budget.
  Strand pacer;
  asio::steady_timer refill_timer;  // pacer strand only
  std::mutex out_mu;
  std::deque<Outgoing> answers;
  std::deque<Outgoing> events;
  std::deque<std::shared_ptr<Slot>> gap_slots;  // slots with a gap to report
  bool out_stop = false;
  bool pace_posted = false;  // a Pace is on its way to the strand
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

  // A caller of the endpoint for the slot's party: its answers and events
  // go to the pacer.
  std::shared_ptr<sidecar::EndpointCaller> OpenCaller(const std::shared_ptr<Slot>& s) {
    std::weak_ptr<Slot> weak = s;
    std::weak_ptr<Impl> self = weak_from_this();
    sidecar::EndpointCaller::Options o;
    // The runtime answers appserver.set_mode to a device, as every method
    // it does not grant.
    o.server_methods = false;
    o.answer = [weak, self](const orvproto::Request& req, base::Result<orvproto::Value> out) {
      auto slot = weak.lock();
      auto impl = self.lock();
      if (!slot || !impl) return;
      impl->SendSealed(slot, Reply(req.ID, out), std::string_view(req.ID));
    };
    o.events_waiting = [weak, self] {
      auto impl = self.lock();
      if (!impl) return;
      asio::post(impl->pacer, [weak, impl] {
        if (auto slot = weak.lock()) impl->TakeEvents(slot);
      });
    };
    auto ep = endpoint.lock();
    if (!ep) return nullptr;
    return ep->Open(std::move(o));
  }

  void Drop(const std::shared_ptr<Slot>& s) {
    std::shared_ptr<mesh::Session> sess;
    std::shared_ptr<sidecar::EndpointCaller> caller;
    std::optional<auth::Device> dev;
    {
      std::lock_guard hold(s->mu);
      if (s->dropped) return;
      s->dropped = true;
      sess = std::move(s->sess);
      caller = std::move(s->caller);
      dev = s->dev;
    }
    if (caller) caller->Close();
    mesh::Close(sess);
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
    std::shared_ptr<sidecar::EndpointCaller> old_caller;
    {
      std::lock_guard hold(s->mu);
      old = std::move(s->sess);
      old_dev = s->dev;
      // Another party in the slot: what the previous one started ends.
      const bool renew = !old_dev || !dev || old_dev->ID != dev->ID || !s->caller;
      if (renew) {
        old_caller = std::move(s->caller);
        s->caller = OpenCaller(s);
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
    if (old_caller) old_caller->Close();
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

  // Queues an answer (answer_id set) or a session event for the pacer.
  void SendSealed(const std::shared_ptr<Slot>& s, std::string text, std::optional<std::string_view> answer_id,
                  std::string_view event_session = {}, int64_t event_seq = 0) {
    {
      std::lock_guard hold(out_mu);
      if (out_stop) return;
      if (answer_id) {
        answers.push_back(Outgoing{s, std::move(text), std::string(*answer_id), {}, 0});
      } else if (auto g = s->gaps.find(event_session); g != s->gaps.end() && event_seq > g->second) {
        // Past a gap the device has not been told of yet: it reads this one
        // too when it catches up.
        events_dropped.fetch_add(1, std::memory_order_relaxed);
      } else if (events.size() >= opts.max_events_waiting) {
        GapLocked(s, event_session, event_seq - 1);
      } else {
        events.push_back(Outgoing{s, std::move(text), std::nullopt, std::string(event_session), event_seq});
      }
    }
    Kick();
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

  // Moves the slot's waiting events from its outbox into the pacer's queue
  // (pacer strand).
  void TakeEvents(const std::shared_ptr<Slot>& s) {
    std::shared_ptr<sidecar::EndpointCaller> caller;
    {
      std::lock_guard hold(s->mu);
      if (s->dropped) return;
      caller = s->caller;
    }
    if (!caller) return;
    std::vector<std::shared_ptr<const std::string>> docs;
    caller->TakeEvents(docs);
    for (auto& doc : docs) {
      const EventPlace at = EventPlaceOf(*doc);
      std::string note;
      note.reserve(kNotePrefix.size() + doc->size() + kNoteSuffix.size());
      note.append(kNotePrefix).append(*doc).append(kNoteSuffix);
      SendSealed(s, std::move(note), std::nullopt, at.session_id, at.seq);
    }
  }

  // Makes sure a Pace runs soon on the pacer's strand.
  void Kick() {
    {
      std::lock_guard hold(out_mu);
      if (out_stop || std::exchange(pace_posted, true)) return;
    }
    asio::post(pacer, [self = shared_from_this()] { self->Pace(); });
  }

  // Sends one message per token, answers first, then the notes of gaps,
  // then events; with no token left it waits for the next on its timer.
  // Pacer strand only.
  void Pace() {
    std::unique_lock hold(out_mu);
    pace_posted = false;
    for (;;) {
      if (out_stop) return;
      if (answers.empty() && events.empty() && gap_slots.empty()) return;
      RefillLocked();
      if (tokens < 1) {
        const auto wait = std::chrono::duration<double>(opts.send_every) * (1 - tokens);
        refill_timer.expires_after(std::chrono::duration_cast<std::chrono::microseconds>(wait) +
                                   std::chrono::microseconds(1));
        refill_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
          if (!ec) self->Pace();
        });
        return;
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
      }
      hold.unlock();
      if (gap_slot) {
        // Each note is a message of its own; the first was paid for above.
        for (std::size_t i = 0; i < gap_notes.size(); ++i) {
          if (i > 0) {
            std::lock_guard again(out_mu);
            tokens -= 1;
          }
          (void)SendNow(gap_slot, gap_notes[i], std::nullopt);
        }
        hold.lock();
        continue;
      }
      std::optional<std::string_view> answer_id;
      if (o.answer_id) answer_id = *o.answer_id;
      const bool sent = SendNow(o.slot, o.text, answer_id);
      hold.lock();
      if (!sent && !o.answer_id) {
        // An event the relay would not carry is a gap like any other: the
        // device reads it with session.events.
        tokens += 1;
        GapLocked(o.slot, o.event_session, o.event_seq - 1);
      }
    }
  }

  void StopPacer() {
    std::lock_guard hold(out_mu);
    out_stop = true;
    answers.clear();
    events.clear();
    gap_slots.clear();
    asio::post(pacer, [self = shared_from_this()] { self->refill_timer.cancel(); });
  }

  // Seals text with the slot's session and hands it to the client's writer.
  // The client refuses a frame over the relay's limit; an answer is then
  // replaced by an error with the same id (or, when the id itself is too
  // long, none). False when an event was refused for its size.
  bool SendNow(const std::shared_ptr<Slot>& s, const std::string& text, std::optional<std::string_view> answer_id) {
    std::shared_ptr<mesh::Session> sess;
    {
      std::lock_guard hold(s->mu);
      if (s->dropped) return true;
      sess = s->sess;
    }
    if (!sess) return true;
    auto send = [&](const std::string& plain) -> base::Result<> {
      auto env = mesh::Seal(sess, plain);
      if (!env) return base::Fail(env.error());
      return client->SendEnvelope(s->to, *env);
    };
    auto sent = send(text);
    if (sent || !base::Is(sent.error(), transport::kFrameTooLarge)) return true;
    if (!answer_id) return false;
    if (send(ErrorReply(*answer_id, kCodeServerError, kReplyTooLarge))) return true;
    // Last try: nothing smaller can be sent to report a failure.
    (void)send(ErrorReply("", kCodeServerError, kReplyTooLarge));
    return true;
  }

  // -------------------------------------------------------------- requests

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

  // Hands a request of the slot's party to the endpoint: a paired device's
  // with the permissions it holds now; a pairing-only slot's answered here.
  void Submit(const std::shared_ptr<Slot>& s, orvproto::Request req) {
    std::shared_ptr<sidecar::EndpointCaller> caller;
    std::optional<auth::Device> dev;
    std::string peer;
    {
      std::lock_guard hold(s->mu);
      if (s->dropped) return;
      caller = s->caller;
      dev = s->dev;
      peer = s->peer;
    }
    if (!caller) return;
    const std::string id = req.ID;
    base::Result<> queued;
    if (!dev) {
      std::weak_ptr<Impl> self = weak_from_this();
      sidecar::EndpointCaller::Own own;
      if (req.Method == "pair.redeem") {
        own = [self, s, peer, r = req]() -> base::Result<orvproto::Value> {
          auto impl = self.lock();
          if (!impl) return base::Fail(transport::kRelayClosed);
          return impl->Redeem(s, peer, r);
        };
      } else {
        own = []() -> base::Result<orvproto::Value> { return base::Fail(kPairingOnly); };
      }
      queued = caller->Submit(auth::Caller{}, std::move(req), std::move(own));
    } else {
      queued = caller->Submit(auth::Caller{dev->ID, dev->Permissions, false}, std::move(req));
    }
    if (!queued && !base::Is(queued.error(), sidecar::kConnectionClosed)) {
      SendSealed(s, ErrorReply(id, kCodeServerError, queued.error().message()), std::string_view(id));
    }
  }

  // ------------------------------------------------------------- messages

  // One message the relay delivered, on the relay session's strand.
  void HandleMessage(const relaywire::Message& m) {
    if (!started) return;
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
        SendSealed(s, ErrorReply(id, kCodeInvalidRequest, "invalid request"), std::string_view(id));
      }
      return;
    }
    if (req->Method.empty()) {
      if (!req->ID.empty()) {
        SendSealed(s, ErrorReply(req->ID, kCodeInvalidRequest, "invalid request"), std::string_view(req->ID));
      }
      return;
    }
    Submit(s, std::move(*req));
  }
};

RelayResponder::RelayResponder(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<transport::Client> client,
                               std::shared_ptr<sidecar::Endpoint> endpoint, RelayResponderOptions opts)
    : impl_(std::make_shared<Impl>(endpoint, endpoint->Loop())) {
  impl_->rt = std::move(rt);
  impl_->client = std::move(client);
  impl_->opts = opts;
  if (impl_->opts.max_pairing_slots < 1) impl_->opts.max_pairing_slots = 1;
  if (impl_->rt) impl_->id = mesh::Identity{impl_->rt->Layout().Private, impl_->rt->Layout().Public};
  if (impl_->client) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->client->OnMessage = [weak](relaywire::Message m) {
      auto impl = weak.lock();
      if (!impl) return;
      try {
        impl->HandleMessage(m);
      } catch (...) {
        // One bad message never ends the relay session.
      }
    };
  }
}

RelayResponder::~RelayResponder() { Stop(); }

void RelayResponder::Start() {
  if (!impl_->rt || !impl_->client) return;
  impl_->started = true;
}

void RelayResponder::Reconnected() {
  // Sessions of the connection that ended go now: the relay session that
  // carried them is gone, and a device must handshake anew either way.
  impl_->DropAll();
}

void RelayResponder::Stop() {
  impl_->started = false;
  impl_->DropAll();
  impl_->StopPacer();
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
