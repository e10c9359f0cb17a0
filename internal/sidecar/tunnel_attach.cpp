// Tunnel attach on the local interface: a WebSocket handed to the local
// owner's tunnel, which serves it until either side ends.
#include "internal/sidecar/internal.h"
#include "internal/tunnel/beast_stream.h"

namespace orv::sidecar {

// Turns the tunnel's completion callback into something a coroutine can await: it hands over the
// socket, then suspends until the callback has set the flag and woken the signal. The flag is
// tested in a loop, so a finish that comes before the first wait is still seen.
net::awaitable<void> ServeAttached(const std::shared_ptr<tunnel::Tunnel>& tun,
                                   std::shared_ptr<tunnel::MessageStream> ws, const net::any_io_executor& ex,
                                   std::weak_ptr<http::IoCore> core) {
  // Held by shared_ptr because the callback and the posted task each keep a copy, independent of
  // this coroutine's frame.
  struct Done {
    explicit Done(const net::any_io_executor& e) : sig(e) {}
    bool done = false;
    http::Signal sig;
  };
  auto done = std::make_shared<Done>(ex);
  tun->ServeAttachedAsync(std::move(ws), [done, ex, core = std::move(core)] {
    auto c = core.lock();
    if (!c) return;
    // The flag is set through a post to ex, the executor the waiting coroutine uses, not directly
    // in the tunnel's callback.
    c->TryPost(ex, [done] {
      done->done = true;
      done->sig.Notify();
    });
  });
  while (!done->done) co_await done->sig.Wait();
}

net::awaitable<void> Sidecar::Impl::ServeTunnel(http::Exchange& x, std::string id, bool select_protocol) {
  const unsigned version = x.parser.get().version();
  if (!tunnels) {
    co_await http::WriteText(x.stream, version, bhttp::status::not_found, "tunnels unavailable", false);
    x.keep_alive = false;
    co_return;
  }
  auto t = tunnels->GetFor(id, auth::kLocalDeviceID, true);
  if (!t) {
    co_await http::WriteText(x.stream, version, bhttp::status::not_found, "tunnel not found", false);
    x.keep_alive = false;
    co_return;
  }
  std::shared_ptr<tunnel::Tunnel> tun = *t;
  // Claims the tunnel before the upgrade, so a refusal can still be a plain HTTP 409.
  if (!tun->TryAttach()) {
    co_await http::WriteText(x.stream, version, bhttp::status::conflict, "tunnel already attached", false);
    x.keep_alive = false;
    co_return;
  }
  const auto ex = x.stream.get_executor();
  // Bytes sent with the upgrade request are the tunnel's first frames.
  tunnel::PlainWebSocket ws = http::TakeWebSocket(x);
  x.conn.on_shutdown = [&ws] { CloseSocket(ws); };
  if (!co_await http::Accept(ws, x, SubprotocolDecorator(select_protocol))) {
    CloseSocket(ws);
    (void)tun->Close();
    x.conn.on_shutdown = nullptr;
    co_return;
  }
  // Replaces the hook that refers to the local ws, which the next line moves away; from here a
  // shutdown ends the session by closing the tunnel.
  x.conn.on_shutdown = [tun] { (void)tun->Close(); };
  co_await ServeAttached(tun, tunnel::WrapWebSocket(std::move(ws)), ex, core);
  x.conn.on_shutdown = nullptr;
}

}  // namespace orv::sidecar
