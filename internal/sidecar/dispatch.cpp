#include "internal/sidecar/dispatch.h"

#include <exception>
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

void Outbox::Take(std::vector<Note>& out) {
  out.clear();
  std::lock_guard hold(mu_);
  out.swap(notes_);
  bytes_ = 0;
  armed_ = true;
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
  if (!events_) return base::Fail(ErrEventStreamingUnavailable);
  std::lock_guard hold(mu_);
  if (closed_) return base::Fail(ErrConnectionClosed);
  if (cancels_.size() >= kMaxSubscriptions) return base::Fail(ErrSubscriptionLimit);
  EventSink sink = [outbox = outbox_](std::shared_ptr<const std::string> doc) {
    if (doc) outbox->Offer(std::move(doc));
  };
  base::Result<EventSubscription> got = base::Fail(ErrEventStreamingUnavailable);
  try {
    got = events_->SubscribeEvents(session_id, std::move(sink));
  } catch (const std::exception&) {
    // Out of memory or the like under the source: no subscription, and the
    // request still gets its answer.
    return base::Fail(ErrEventStreamingUnavailable);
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

// One text parameter; absent when the params are not an object or the
// member is missing, null or not a text.
std::string TextParam(std::string_view params, std::string_view key) {
  if (params.empty()) return {};
  auto parsed = base::ParseJson(params);
  if (!parsed || !parsed->is_object()) return {};
  auto v = base::GetString(parsed->as_object(), key);
  if (!v || !*v) return {};
  return **v;
}

std::string Answer(const orvproto::Request& req, const base::Result<orvproto::Value>& outcome) {
  return rpc::Respond(req.ID, outcome);
}

std::string DispatchChecked(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                            WsSubs* subs, const orvproto::Request& req);

}  // namespace

std::string Dispatch(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                     WsSubs* subs, std::string_view bytes) {
  auto req = orvproto::DecodeRequest(bytes);
  if (!req) return rpc::Respond("", orvproto::Value(), &req.error());
  return DispatchRequest(env, ctx, caller, subs, *req);
}

std::string DispatchRequest(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                            WsSubs* subs, const orvproto::Request& req) {
  try {
    return DispatchChecked(env, ctx, caller, subs, req);
  } catch (const std::exception& e) {
    // Whatever fails beneath the dispatcher, the request is answered and
    // the connection lives on.
    if (subs != nullptr && req.Method == "session.subscribe") return Answer(req, base::Fail(ErrEventStreamingUnavailable));
    return Answer(req, base::FailText(std::string("internal error: ") + e.what()));
  } catch (...) {
    if (subs != nullptr && req.Method == "session.subscribe") return Answer(req, base::Fail(ErrEventStreamingUnavailable));
    return Answer(req, base::FailText("internal error"));
  }
}

namespace {

std::string DispatchChecked(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                            WsSubs* subs, const orvproto::Request& req) {
  if (subs != nullptr && req.Method == "session.subscribe") {
    // The event source does not know the caller: the right to read
    // sessions is checked here, before anything is subscribed.
    if (auto ok = caller.Allows(orvproto::PermWorkspaceRead); !ok) return Answer(req, base::Fail(ok.error()));
    auto id = subs->Subscribe(TextParam(req.Params, "session_id"));
    if (!id) return Answer(req, base::Fail(id.error()));
    return Answer(req, std::map<std::string, std::string>{{"subscription_id", *id}});
  }
  if (subs != nullptr && req.Method == "session.unsubscribe") {
    if (auto ok = caller.Allows(orvproto::PermWorkspaceRead); !ok) return Answer(req, base::Fail(ok.error()));
    if (auto id = TextParam(req.Params, "subscription_id"); !id.empty()) subs->Unsubscribe(id);
    if (auto sid = TextParam(req.Params, "session_id"); !sid.empty()) subs->UnsubscribeSession(sid);
    return Answer(req, std::map<std::string, bool>{{"ok", true}});
  }
  if (req.Method == "appserver.set_mode") {
    if (!caller.Local) return Answer(req, base::Fail(ErrLocalIPCRequired));
    auto set = env.set_mode(TextParam(req.Params, "mode"));
    if (!set) return Answer(req, base::Fail(set.error()));
    return Answer(req, std::map<std::string, std::string>{{"mode", env.mode()}});
  }
  if (!env.handler) return Answer(req, base::Fail(ErrUnknownMethod));
  // A throwing handler is a programming error; the client still gets an
  // answer (DispatchRequest catches it) and the connection lives on.
  return Answer(req, env.handler->Handle(ctx, caller, req));
}

}  // namespace

}  // namespace orv::sidecar
