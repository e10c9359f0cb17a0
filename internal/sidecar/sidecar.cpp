// The interface server's start and close, and the lanes its requests run on.
#include "internal/sidecar/sidecar.h"

#include <exception>
#include <mutex>
#include <vector>

#include "internal/base/json.h"
#include "internal/sidecar/internal.h"

namespace orv::sidecar {

namespace {
constexpr std::size_t kUrgentWorkers = 2;
}  // namespace

net::awaitable<std::string> Sidecar::Impl::RunRequest(const base::Context& ctx, std::shared_ptr<WsSubs> subs,
                                                      orvproto::Request req) {
  // Each WebSocket connection is a caller of its own (its own terminal cursors).
  auth::Caller caller = auth::LocalCaller();
  if (subs) caller.ConnectionID = subs->connection_id;
  co_return co_await requests->impl()->Run(ctx, std::move(subs), std::move(caller), std::move(req));
}

namespace {

// The answers of one batch on their way from the worker to the strand.
struct BatchHandOff {
  std::mutex mu;
  std::vector<std::string> ready;  // not yet delivered, oldest first
  bool armed = true;               // the next answer posts a delivery
  bool active = true;              // the batch's caller still waits (strand only)
};

// The local endpoints: a client that takes none of its answers is ended by
// the write deadline while a write of the node waits (the client then sees
// the close); when every answer went into the socket buffers and nothing
// waits, the system gives the connection up after twice that without
// progress. The longer bound keeps the write deadline, which tells the
// client, first wherever both apply.
http::Limits LocalLimits() {
  http::Limits limits;
  limits.stall_timeout = 2 * kWriteTimeout;
  return limits;
}

}  // namespace

net::awaitable<std::size_t> Sidecar::Impl::RunBatch(const base::Context& ctx, std::vector<orvproto::Request> reqs,
                                                     std::size_t max_bytes,
                                                     std::function<void(std::vector<std::string>&)> deliver,
                                                     std::string* failure) {
  auto hand = std::make_shared<BatchHandOff>();
  const net::any_io_executor ex = co_await net::this_coro::executor;
  // Runs on the strand: hands over what is ready, unless the batch is over
  // (its caller then takes the rest itself).
  auto take = [hand, deliver] {
    std::vector<std::string> got;
    {
      std::lock_guard hold(hand->mu);
      got.swap(hand->ready);
      hand->armed = true;
    }
    if (hand->active && !got.empty()) deliver(got);
  };
  auto work = [env = std::shared_ptr<const DispatchEnv>(env), ctx, reqs = std::move(reqs), hand, max_bytes,
               weak_core = std::weak_ptr<http::IoCore>(core), ex, take]() -> std::size_t {
    const auth::Caller caller = auth::LocalCaller();
    std::size_t ran = 0, bytes = 0;
    for (const auto& r : reqs) {
      if (ran > 0 && bytes > max_bytes) break;
      std::string answer = DispatchRequest(*env, ctx, caller, nullptr, r);
      bytes += answer.size();
      ++ran;
      bool post = false;
      {
        std::lock_guard hold(hand->mu);
        hand->ready.push_back(std::move(answer));
        post = std::exchange(hand->armed, false);
      }
      // The last answer goes back with the batch's end.
      if (post && ran < reqs.size()) {
        if (auto c = weak_core.lock()) c->TryPost(ex, take);
      }
    }
    return ran;
  };
  std::size_t ran = 0;
  try {
    auto done = http::RunOnWorker<std::size_t>(*pool, core, std::move(work));
    ran = co_await std::move(done);
  } catch (const std::exception& e) {
    ran = 0;
    if (failure != nullptr) *failure = e.what();
  }
  hand->active = false;
  std::vector<std::string> rest;
  {
    std::lock_guard hold(hand->mu);
    rest.swap(hand->ready);
  }
  if (!rest.empty()) deliver(rest);
  co_return ran;
}

// ---------------------------------------------------------------------------
// Public

std::string HandshakeLine(std::string_view addr) {
  std::string out = R"({"addr":)";
  base::AppendJsonString(out, addr, base::JsonMode::kPlain);
  out += R"(,"protocols":["websocket","ndjson"],"type":"handshake"})";
  out += '\n';
  return out;
}

base::Result<std::unique_ptr<Sidecar>> Sidecar::Start(StartOptions opts) {
  if (opts.Token.size() != kTokenSize) return base::Fail(kTokenLength);
  auto impl = std::make_shared<Impl>();
  try {
    impl->core = std::make_shared<http::IoCore>(opts.IOThreads);
  } catch (const std::exception& e) {
    return base::FailText(std::string("sidecar: start I/O threads: ") + e.what());
  }
  impl->waker = MakeWriterWaker(impl->core);
  impl->slow = MakeSlowRequests(impl->core);
  impl->pool = std::make_shared<http::WorkerPool>(static_cast<std::size_t>(opts.Workers < 1 ? 1 : opts.Workers));
  // The urgent lane's threads start with the server: a stop must answer
  // when no thread can be started any more.
  impl->pool->ReserveUrgent(kUrgentWorkers);
  std::weak_ptr<Impl> weak = impl;
  // Connections run only while the loop runs, and the loop stops (in
  // Close) before the server state goes: a plain pointer is enough, and
  // keeps connections from owning the state that owns the loop.
  Impl* raw = impl.get();
  impl->local = std::make_unique<http::Server>(
      impl->core, LocalLimits(), [raw](http::Exchange& x) -> net::awaitable<void> { co_await raw->Route(x); });
  if (auto listened = impl->local->Listen("127.0.0.1:0"); !listened) {
    impl->core->Stop();
    return base::Fail(listened.error());
  }
  impl->token = std::move(opts.Token);
  impl->node_pub = std::move(opts.NodePub);
  impl->node_priv = std::move(opts.NodePriv);
  impl->ext_addr = opts.ExtAddr.empty() ? "127.0.0.1:0" : std::move(opts.ExtAddr);
  impl->handler = std::move(opts.Handler);
  impl->modes = std::move(opts.Modes);
  impl->events = std::move(opts.Events);
  impl->auth = std::move(opts.Auth);
  impl->tunnels = std::move(opts.Tunnels);
  impl->external = std::move(opts.External);
  impl->origins = std::make_shared<const OriginSet>(opts.AllowedOrigins);
  impl->env->handler = impl->handler;
  // The dispatcher reaches the mode through a weak reference: a request
  // that outlives the server finds it gone.
  impl->env->set_mode = [weak](std::string_view word) -> base::Result<> {
    auto self = weak.lock();
    if (!self) return base::Fail(kClosed);
    return self->SetMode(word);
  };
  impl->env->mode = [weak]() -> std::string {
    auto self = weak.lock();
    return self ? self->Mode() : std::string(orvproto::TransportLocalOnly);
  };
  auto ep = std::make_shared<Endpoint::Impl>();
  ep->core = impl->core;
  ep->loop = &impl->core->context();
  ep->pool = impl->pool;
  ep->env = impl->env;
  auto plain = std::make_shared<DispatchEnv>();
  plain->handler = impl->handler;
  plain->server_methods = false;
  ep->plain = plain;
  ep->events = impl->events;
  impl->requests = std::make_shared<Endpoint>(std::move(ep));
  // The mode applier answers relay callers through this server's endpoint,
  // on its loop and workers.
  if (impl->modes) impl->modes->UseEndpoint(impl->requests);
  impl->local->Serve();
  if (opts.Handshake) opts.Handshake(HandshakeLine(impl->local->Addr()));
  return std::unique_ptr<Sidecar>(new Sidecar(std::move(impl)));
}

Sidecar::~Sidecar() { Close(); }

base::Result<> Sidecar::SetMode(std::string_view mode) { return impl_->SetMode(mode); }

std::string Sidecar::Mode() const { return impl_->Mode(); }

std::shared_ptr<Endpoint> Sidecar::Requests() const { return impl_->requests; }

std::string Sidecar::localAddr() const { return impl_->local->Addr(); }

void Sidecar::Close() {
  {
    std::lock_guard serial(impl_->mode_mu);
    if (impl_->closed) return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
  impl_->root.Cancel();
  impl_->local->Shutdown(kCloseLimit);
  std::unique_ptr<ExternalListener> old;
  {
    std::lock_guard serial(impl_->mode_mu);
    impl_->closed = true;
    std::lock_guard hold(impl_->mu);
    old = std::move(impl_->ext);
  }
  if (old) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    old->Shutdown(std::max(left, std::chrono::milliseconds(0)));
  }
  // What the mode applier runs on the loop (the relay) ends before it.
  if (impl_->modes) impl_->modes->UseEndpoint(nullptr);
  impl_->core->Stop();
  impl_->pool->Stop(std::chrono::milliseconds(200));
}

}  // namespace orv::sidecar
