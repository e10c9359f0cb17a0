#include "internal/sidecar/dispatch.h"

#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/rpc/rpc.h"
#include "pkg/orvproto/validate.h"

namespace orv::sidecar {

// ---------------------------------------------------------------------------
// Subscriptions

base::Result<std::string> WsSubs::Subscribe(std::string_view session_id) {
  if (!events_) return base::Fail(ErrEventStreamingUnavailable);
  EventSubscription sub;
  {
    std::lock_guard hold(mu_);
    if (closed_) return base::Fail(ErrConnectionClosed);
    if (cancels_.size() >= kMaxSubscriptions) return base::Fail(ErrSubscriptionLimit);
    auto got = events_->SubscribeEvents(session_id);
    if (!got) return base::Fail(got.error());
    sub = std::move(*got);
    if (!sub.queue) {
      if (sub.cancel) sub.cancel();
      return base::Fail(ErrEventStreamingUnavailable);
    }
    cancels_.insert_or_assign(sub.id, sub.cancel ? sub.cancel : [] {});
    by_session_[std::string(session_id)].insert(sub.id);
    std::lock_guard count(wg_mu_);
    ++running_;
  }
  std::thread([self = shared_from_this(), id = sub.id, queue = sub.queue]() mutable {
    self->Forward(std::move(id), std::move(queue));
  }).detach();
  return sub.id;
}

void WsSubs::Forward(std::string id, std::shared_ptr<EventQueue> queue) {
  for (;;) {
    auto doc = queue->Pop();
    if (!doc) break;
    auto note = EventNotification(*doc);
    if (!note) continue;
    if (!WriteMessage(std::move(*note))) break;
  }
  queue.reset();
  Unsubscribe(id);
  std::lock_guard count(wg_mu_);
  --running_;
  wg_cv_.notify_all();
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
  for (auto& c : cancels) c();
  std::unique_lock lock(wg_mu_);
  wg_cv_.wait(lock, [&] { return running_ == 0; });
}

std::size_t WsSubs::Live() {
  std::lock_guard hold(mu_);
  return cancels_.size();
}

std::optional<std::string> EventNotification(std::string_view doc) {
  if (!orvproto::ValidJSON(doc)) return std::nullopt;
  std::string out;
  out.reserve(doc.size() + 56);
  out += R"({"jsonrpc":"2.0","method":"session.event","params":)";
  out += doc;
  out += '}';
  return out;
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

}  // namespace

std::string Dispatch(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
                     WsSubs* subs, std::string_view bytes) {
  auto req = orvproto::DecodeRequest(bytes);
  if (!req) return rpc::Respond("", orvproto::Value(), &req.error());
  return DispatchRequest(env, ctx, caller, subs, *req);
}

std::string DispatchRequest(const DispatchEnv& env, const base::Context& ctx, const auth::Caller& caller,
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
  base::Result<orvproto::Value> out = base::Fail(ErrUnknownMethod);
  try {
    out = env.handler->Handle(ctx, caller, req);
  } catch (const std::exception& e) {
    // A throwing handler is a programming error; the client still gets an
    // answer and the connection lives on.
    out = base::FailText(std::string("internal error: ") + e.what());
  }
  return Answer(req, out);
}

}  // namespace orv::sidecar
