// The request endpoint: lanes, the awaitable run of the local endpoints, and
// the callers that queue their requests (the relay's devices).
#include "internal/sidecar/endpoint.h"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "internal/sidecar/internal.h"

namespace orv::sidecar {

Lane Endpoint::Impl::LaneOf(const orvproto::Request& req, bool subs) const {
  const std::string& m = req.Method;
  const Handler* handler = env ? env->handler.get() : nullptr;
  // Subscribing adds a sink and unsubscribing removes one: brief, never
  // blocking, answered at once. Setting the mode may wait.
  const bool subscription = subs && (m == "session.subscribe" || m == "session.unsubscribe");
  if (subscription) return Lane::kInline;
  if (m == "appserver.set_mode") return Lane::kPool;
  if (handler && handler->NonBlockingRequest(req)) return Lane::kInline;
  return handler && handler->Urgent(m) ? Lane::kUrgent : Lane::kPool;
}

net::awaitable<std::string> Endpoint::Impl::Run(const base::Context& ctx, std::shared_ptr<WsSubs> subs,
                                                auth::Caller caller, orvproto::Request req) {
  const bool with_subs = subs != nullptr;
  // Every request is answered, whatever throws beneath it: a worker that
  // cannot be started, a handler or an event source that throws.
  try {
    const Lane lane = LaneOf(req, with_subs);
    if (lane == Lane::kInline) co_return DispatchRequest(*env, ctx, caller, subs.get(), req);
    const auto pool_lane = lane == Lane::kUrgent ? http::WorkerPool::Lane::kUrgent : http::WorkerPool::Lane::kNormal;
    auto loop_core = core.lock();
    if (!loop_core) co_return ErrorAnswer(req.ID, kClosed);
    // The worker holds what dispatch needs, never the endpoint itself.
    auto work = [env = env, ctx, subs = std::move(subs), r = req, caller = std::move(caller)] {
      return DispatchRequest(*env, ctx, caller, subs.get(), r);
    };
    auto answer = http::RunOnWorker<std::string>(*pool, std::move(loop_core), std::move(work), pool_lane);
    co_return co_await std::move(answer);
  } catch (const std::exception& e) {
    // Named in the answer: "no worker thread: Resource temporarily
    // unavailable" tells the client what ran out.
    co_return FailedAnswer(req, with_subs, e.what());
  }
  co_return FailedAnswer(req, with_subs);
}

// ---------------------------------------------------------------------------
// Callers

struct EndpointCaller::Impl : std::enable_shared_from_this<EndpointCaller::Impl> {
  struct Item {
    auth::Caller caller;
    orvproto::Request req;
    Own own;
  };

  std::shared_ptr<Endpoint::Impl> ep;
  Options opts;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<WsSubs> subs;
  base::Context ctx = base::Context::Background().WithCancel();  // Close cancels it

  std::mutex mu;
  std::deque<Item> queue;  // waiting behind the one running
  bool running = false;    // a request runs (its runner takes the queue next)
  bool closed = false;

  void RunOne(Item& item) {
    base::Result<orvproto::Value> out = base::FailText("internal error");
    try {
      if (item.own) {
        out = item.own();
      } else {
        if (!opts.connection_id.empty()) item.caller.ConnectionID = opts.connection_id;
        const DispatchEnv& env = opts.server_methods ? *ep->env : *ep->plain;
        out = DispatchOutcome(env, ctx, item.caller, subs.get(), item.req);
      }
    } catch (const std::exception& e) {
      out = base::FailText(std::string("internal error: ") + e.what());
    } catch (...) {
    }
    {
      std::lock_guard hold(mu);
      if (closed) return;
    }
    if (opts.answer) opts.answer(item.req, std::move(out));
  }

  // Runs the queue until it is empty, on a worker.
  void Drain() {
    for (;;) {
      Item item;
      {
        std::lock_guard hold(mu);
        if (queue.empty() || closed) {
          running = false;
          return;
        }
        item = std::move(queue.front());
        queue.pop_front();
      }
      RunOne(item);
    }
  }

  // Hands the queue to a worker of the front request's lane. A pool that
  // has no thread to give answers every waiting request with the reason.
  void StartDrain(Lane lane) {
    auto self = shared_from_this();
    const auto pool_lane = lane == Lane::kUrgent ? http::WorkerPool::Lane::kUrgent : http::WorkerPool::Lane::kNormal;
    if (ep->pool->Post([self] { self->Drain(); }, pool_lane)) return;
    std::deque<Item> failed;
    {
      std::lock_guard hold(mu);
      failed.swap(queue);
      running = false;
      if (closed) return;
    }
    for (auto& item : failed) {
      if (opts.answer) opts.answer(item.req, base::FailText("internal error: no worker thread"));
    }
  }
};

base::Result<> EndpointCaller::Submit(auth::Caller caller, orvproto::Request req, Own own) {
  auto& s = *impl_;
  const Lane lane = own ? Lane::kPool : s.ep->LaneOf(req, true);
  Impl::Item item{std::move(caller), std::move(req), std::move(own)};
  {
    std::lock_guard hold(s.mu);
    if (s.closed) return base::Fail(kConnectionClosed);
    if (s.running) {
      if (s.queue.size() >= kMaxWaitingRequests) return base::Fail(kTooManyWaiting);
      s.queue.push_back(std::move(item));
      return {};
    }
    s.running = true;
    if (lane != Lane::kInline) s.queue.push_back(std::move(item));
  }
  if (lane != Lane::kInline) {
    s.StartDrain(lane);
    return {};
  }
  // Answered here and now; whatever came meanwhile goes to a worker.
  s.RunOne(item);
  bool more;
  {
    std::lock_guard hold(s.mu);
    more = !s.queue.empty() && !s.closed;
    if (!more) s.running = false;
  }
  if (more) s.StartDrain(Lane::kPool);
  return {};
}

void EndpointCaller::TakeEvents(std::vector<std::shared_ptr<const std::string>>& out) {
  out.clear();
  std::vector<Outbox::Note> notes;
  impl_->outbox->Take(notes);
  out.reserve(notes.size());
  for (auto& n : notes) out.push_back(std::move(n.doc));
}

std::uint64_t EndpointCaller::EventsDropped() const { return impl_->outbox->Dropped(); }

void EndpointCaller::Close() {
  {
    std::lock_guard hold(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->queue.clear();
  }
  impl_->ctx.Cancel();
  impl_->subs->CloseAll();
  impl_->outbox->Close();
}

// ---------------------------------------------------------------------------
// Endpoint

base::Result<std::shared_ptr<Endpoint>> Endpoint::Start(Options opts) {
  auto impl = std::make_shared<Impl>();
  try {
    impl->own_core = std::make_shared<http::IoCore>(opts.io_threads < 1 ? 1 : opts.io_threads);
    impl->core = impl->own_core;
    impl->loop = &impl->own_core->context();
  } catch (const std::exception& e) {
    return base::FailText(std::string("sidecar: start I/O threads: ") + e.what());
  }
  impl->pool = std::make_shared<http::WorkerPool>(static_cast<std::size_t>(opts.workers < 1 ? 1 : opts.workers));
  impl->pool->ReserveUrgent(2);
  auto env = std::make_shared<DispatchEnv>();
  env->handler = std::move(opts.handler);
  impl->env = env;
  auto plain = std::make_shared<DispatchEnv>(*env);
  plain->server_methods = false;
  impl->plain = plain;
  impl->events = std::move(opts.events);
  impl->owned = true;
  return std::make_shared<Endpoint>(std::move(impl));
}

Endpoint::~Endpoint() {
  if (!impl_ || !impl_->owned) return;
  // The loop stops here, on the owner's thread; callers that outlive it
  // find it gone. It is destroyed only once the workers have ended: a task
  // finishing on a worker may let go of the last hold on an object bound to
  // the loop (a relay responder's strand and timer), whose destruction still
  // needs the loop's services.
  auto core = std::exchange(impl_->own_core, nullptr);
  if (core) core->Stop();
  impl_->pool->Stop(std::chrono::milliseconds(200));
}

boost::asio::io_context& Endpoint::Loop() { return *impl_->loop; }

std::shared_ptr<EndpointCaller> Endpoint::Open(EndpointCaller::Options opts) {
  auto c = std::make_shared<EndpointCaller::Impl>();
  c->ep = impl_;
  std::function<void()> wake = opts.events_waiting;
  c->opts = std::move(opts);
  c->outbox = std::make_shared<Outbox>(std::move(wake));
  c->subs = std::make_shared<WsSubs>(c->outbox, impl_->events);
  c->subs->connection_id = c->opts.connection_id;
  return std::make_shared<EndpointCaller>(std::move(c));
}

}  // namespace orv::sidecar
