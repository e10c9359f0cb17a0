#include "internal/sidecar/dispatch.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/rpc/rpc.h"

namespace orv::sidecar {

// ---------------------------------------------------------------------------
// Outbox

void Outbox::Offer(std::shared_ptr<const std::string> doc) {
  bool wake = false;
  {
    std::lock_guard hold(mu_);
    if (closed_) return;
    if (notes_.size() >= kMaxPendingNotes || doc->size() > kMaxPendingBytes - bytes_) {
      ++dropped_;
      return;
    }
    bytes_ += doc->size();
    notes_.push_back(Note{std::move(doc)});
    wake = std::exchange(armed_, false);
  }
  if (wake && wake_) wake_();
}

void Outbox::Take(std::vector<Note>& out, std::size_t max_bytes) {
  out.clear();
  bool left = false;
  {
    std::lock_guard hold(mu_);
    if (bytes_ <= max_bytes) {
      out.swap(notes_);
      bytes_ = 0;
      if (notes_.capacity() > kKeptNotes) std::vector<Note>().swap(notes_);
    } else {
      std::size_t n = 0, taken = 0;
      while (n < notes_.size() && (n == 0 || taken + notes_[n].doc->size() <= max_bytes)) {
        taken += notes_[n++].doc->size();
      }
      const auto cut = notes_.begin() + static_cast<std::ptrdiff_t>(n);
      out.assign(std::make_move_iterator(notes_.begin()), std::make_move_iterator(cut));
      notes_.erase(notes_.begin(), cut);
      bytes_ -= taken;
    }
    // Notes left behind wait for the writer's next turn, asked for now;
    // arrivals meanwhile need no wake-up of their own.
    left = !notes_.empty();
    armed_ = !left;
  }
  if (left && wake_) wake_();
}

std::size_t Outbox::Held() const {
  std::lock_guard hold(mu_);
  return bytes_ + notes_.capacity() * sizeof(Note);
}

bool Outbox::Empty() const {
  std::lock_guard hold(mu_);
  return notes_.empty();
}

void Outbox::Close() {
  std::vector<Note> gone;
  std::lock_guard hold(mu_);
  closed_ = true;
  gone.swap(notes_);
  bytes_ = 0;
}

std::uint64_t Outbox::Dropped() const {
  std::lock_guard hold(mu_);
  return dropped_;
}

// ---------------------------------------------------------------------------
// Subscriptions

base::Result<std::string> WsSubs::Subscribe(std::string_view session_id) {
  if (!events_) return base::Fail(kEventStreamingUnavailable);
  std::lock_guard hold(mu_);
  if (closed_) return base::Fail(kConnectionClosed);
  if (cancels_.size() >= kMaxSubscriptions) return base::Fail(kSubscriptionLimit);
  EventSink sink = [outbox = outbox_](std::shared_ptr<const std::string> doc) {
    if (doc) outbox->Offer(std::move(doc));
  };
  base::Result<EventSubscription> got = base::Fail(kEventStreamingUnavailable);
  try {
    got = events_->SubscribeEvents(session_id, std::move(sink));
  } catch (const std::exception&) {
    // Out of memory or the like under the source: no subscription, and the
    // request still gets its answer.
    return base::Fail(kEventStreamingUnavailable);
  }
  if (!got) return base::Fail(got.error());
  EventSubscription sub = std::move(*got);
  cancels_.insert_or_assign(sub.id, sub.cancel ? std::move(sub.cancel) : [] {});
  by_session_[std::string(session_id)].insert(sub.id);
  return sub.id;
}

void WsSubs::Unsubscribe(std::string_view id) {
  std::function<void()> cancel;
  {
    std::lock_guard hold(mu_);
    auto it = cancels_.find(id);
    if (it != cancels_.end()) {
      cancel = std::move(it->second);
      cancels_.erase(it);
    }
    for (auto s = by_session_.begin(); s != by_session_.end();) {
      if (auto e = s->second.find(id); e != s->second.end()) s->second.erase(e);
      s = s->second.empty() ? by_session_.erase(s) : std::next(s);
    }
  }
  if (cancel) cancel();
}

void WsSubs::UnsubscribeSession(std::string_view session_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard hold(mu_);
    auto it = by_session_.find(session_id);
    if (it != by_session_.end()) ids.assign(it->second.begin(), it->second.end());
  }
  for (const auto& id : ids) Unsubscribe(id);
}

void WsSubs::CloseAll() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard hold(mu_);
    closed_ = true;
    for (auto& [id, c] : cancels_) cancels.push_back(std::move(c));
    cancels_.clear();
    by_session_.clear();
  }
  for (auto& c : cancels) {
    try {
      c();
    } catch (const std::exception&) {
      // A cancel that throws is a fault of the source; the others still run.
    }
  }
}

std::size_t WsSubs::Live() {
  std::lock_guard hold(mu_);
  return cancels_.size();
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// The params of a method the server answers itself, parsed once. Lenient,
// as clients have always been answered: params that are not an object, and a
// member that is missing, null or not a text, read as empty.
class ParamTexts {
 public:
  explicit ParamTexts(std::string_view params) {
    if (params.empty()) return;
    if (auto parsed = base::ParseJson(params); parsed && parsed->is_object()) obj_ = std::move(parsed->as_object());
  }
  std::string Text(std::string_view key) const {
    if (!obj_) return {};
    auto v = base::GetString(*obj_, key);
    if (!v || !*v) return {};
    return **v;
  }

 private:
  std::optional<boost::json::object> obj_;
};

// One struct per method, read by name.
struct SubscribeParams {
  std::string session_id;  // empty: every session
  static SubscribeParams Read(std::string_view params) { return {ParamTexts(params).Text("session_id")}; }
};

struct UnsubscribeParams {
  std::string subscription_id;
  std::string session_id;  // every subscription of the session
  static UnsubscribeParams Read(std::string_view params) {
    const ParamTexts p(params);
    return {p.Text("subscription_id"), p.Text("session_id")};
  }
};

struct SetModeParams {
  std::string mode;
  static SetModeParams Read(std::string_view params) { return {ParamTexts(params).Text("mode")}; }
};

std::string Answer(const orvproto::Request& req, const base::Result<orvproto::Value>& outcome) {
  return rpc::Respond(req.ID, outcome);
}

base::Result<orvproto::Value> DispatchChecked(const DispatchEnv& env, const base::Context& ctx,
                                              const auth::Caller& caller, WsSubs* subs, const orvproto::Request& req);

}  // namespace

std::string ErrorAnswer(std::string_view id, const base::Sentinel& s) {
  return rpc::Respond(id, base::Result<orvproto::Value>(base::Fail(s)));
}

namespace {

// The outcome of a request whose dispatch failed beneath the dispatcher.
base::Result<orvproto::Value> Failed(const orvproto::Request& req, bool with_subs,
                                     std::optional<std::string_view> detail = std::nullopt) {
  if (with_subs && req.Method == "session.subscribe") return base::Fail(kEventStreamingUnavailable);
  std::string text = "internal error";
  if (detail) {
    text += ": ";
    text += *detail;
  }
  return base::FailText(std::move(text));
}

}  // namespace

std::string FailedAnswer(const orvproto::Request& req, bool with_subs, std::optional<std::string_view> detail) {
  return Answer(req, Failed(req, with_subs, detail));
}

std::string Dispatch(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                     WsSubs* subs, std::string_view bytes) {
  auto req = orvproto::DecodeRequest(bytes);
  if (!req) return rpc::Respond("", orvproto::Value(), &req.error());
  return DispatchRequest(env, ctx, caller, subs, *req);
}

base::Result<orvproto::Value> DispatchOutcome(const DispatchEnv& env, const base::Context& ctx,
                                              const auth::Caller& caller, WsSubs* subs, const orvproto::Request& req) {
  try {
    return DispatchChecked(env, ctx, caller, subs, req);
  } catch (const std::exception& e) {
    // Whatever fails beneath the dispatcher, the request is answered and
    // the connection lives on.
    return Failed(req, subs != nullptr, e.what());
  } catch (...) {
    return Failed(req, subs != nullptr);
  }
}

std::string DispatchRequest(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                            WsSubs* subs, const orvproto::Request& req) {
  return Answer(req, DispatchOutcome(env, ctx, caller, subs, req));
}

namespace {

base::Result<orvproto::Value> DispatchChecked(const DispatchEnv& env, const base::Context& ctx,
                                              const auth::Caller& caller, WsSubs* subs, const orvproto::Request& req) {
  if (subs != nullptr && req.Method == "session.subscribe") {
    // The event source does not know the caller: the right to read
    // sessions is checked here, before anything is subscribed.
    if (auto ok = caller.Allows(orvproto::PermWorkspaceRead); !ok) return base::Fail(ok.error());
    const auto params = SubscribeParams::Read(req.Params);
    auto id = subs->Subscribe(params.session_id);
    if (!id) return base::Fail(id.error());
    return orvproto::Value(std::map<std::string, std::string>{{"subscription_id", *id}});
  }
  if (subs != nullptr && req.Method == "session.unsubscribe") {
    if (auto ok = caller.Allows(orvproto::PermWorkspaceRead); !ok) return base::Fail(ok.error());
    const auto params = UnsubscribeParams::Read(req.Params);
    if (!params.subscription_id.empty()) subs->Unsubscribe(params.subscription_id);
    if (!params.session_id.empty()) subs->UnsubscribeSession(params.session_id);
    return orvproto::Value(std::map<std::string, bool>{{"ok", true}});
  }
  if (req.Method == "appserver.set_mode" && env.server_methods) {
    if (!caller.Local) return base::Fail(kLocalIPCRequired);
    auto set = env.set_mode(SetModeParams::Read(req.Params).mode);
    if (!set) return base::Fail(set.error());
    return orvproto::Value(std::map<std::string, std::string>{{"mode", env.mode()}});
  }
  if (!env.handler) return base::Fail(kUnknownMethod);
  // A throwing handler is a programming error; the client still gets an
  // answer (DispatchOutcome catches it) and the connection lives on.
  return env.handler->Handle(ctx, caller, req);
}

}  // namespace

}  // namespace orv::sidecar
