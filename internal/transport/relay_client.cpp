#include "internal/transport/relay_client.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/crypto_box.h"
#include "internal/base/crypto_tls.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"

namespace orv::transport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using relaywire::Message;

std::chrono::nanoseconds Backoff(int index) {
  int exp = std::clamp(index, 0, 5);
  std::chrono::nanoseconds d = std::chrono::seconds(1) * (1 << exp);
  if (d > std::chrono::seconds(30)) d = std::chrono::seconds(30);
  return d + d / 32;
}

namespace {

using Plain = websocket::stream<beast::tcp_stream>;
using Tls = websocket::stream<ssl::stream<beast::tcp_stream>>;

// One connected WebSocket: its inbox and its stop signal.
struct RelaySession {
  explicit RelaySession(asio::io_context& io) : ioc(io), space(io) {}
  asio::io_context& ioc;
  std::unique_ptr<ssl::context> tls_ctx;  // outlives the stream
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Tls> tls;
  asio::steady_timer space;  // the reader waits here while the inbox is full

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> inbox;
  bool done = false;  // stop requested or the reader ended
  bool inbox_closed = false;
  bool reader_waiting = false;
  std::atomic<bool> stopping{false};

  tcp::socket& Socket() {
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*tls).socket();
  }
  // Runs on the I/O thread.
  void CloseSocket() {
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
    space.cancel();
  }
};

void Stop(const std::shared_ptr<RelaySession>& s) {
  if (!s || s->stopping.exchange(true)) return;
  {
    std::lock_guard lock(s->mu);
    s->done = true;
  }
  s->cv.notify_all();
  asio::post(s->ioc, [s] { s->CloseSocket(); });
}

// Closes the session's socket when the deadline passes first; the operation
// under way then fails. Lives on the I/O thread.
class DeadlineGuard {
 public:
  DeadlineGuard(const std::shared_ptr<RelaySession>& s, Clock::time_point at)
      : timer_(s->ioc), fired_(std::make_shared<bool>(false)) {
    timer_.expires_at(at);
    timer_.async_wait([s, fired = fired_](beast::error_code ec) {
      if (ec) return;
      *fired = true;
      s->CloseSocket();
    });
  }
  ~DeadlineGuard() { timer_.cancel(); }
  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

Clock::time_point Earlier(Clock::time_point t, const base::Context& ctx) {
  auto d = ctx.Deadline();
  return d && *d < t ? *d : t;
}

base::Error NetError(std::string_view what, const beast::error_code& ec, bool timed_out) {
  if (timed_out) return base::Error(kRelayDial).Wrap(std::string(what) + ": timed out");
  return base::Error(kRelayDial).Wrap(std::string(what) + ": " + ec.message());
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;  // path and query
  bool ip_literal = false;
};

base::Result<Target> ParseTarget(std::string_view url, std::string_view ticket) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail(kRelayDial, "parse url: " + parsed.error().message());
  boost::urls::url u = *parsed;
  if (!ticket.empty()) u.params().set("ticket", ticket);
  Target t;
  std::string scheme = base::AsciiLower(u.scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return base::Fail(kRelayDial, "url scheme must be ws or wss");
  }
  t.host = u.host_address();
  if (t.host.empty()) return base::Fail(kRelayDial, "url has no host");
  t.ip_literal = u.host_type() == boost::urls::host_type::ipv4 ||
                 u.host_type() == boost::urls::host_type::ipv6;
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// Resolves on a helper thread the caller may abandon at the deadline: a name
// lookup cannot be cancelled.
base::Result<std::vector<tcp::endpoint>> Resolve(const Target& t, Clock::time_point deadline) {
  if (t.ip_literal) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(t.host, ec);
    if (ec) return base::Fail(kRelayDial, "address: " + ec.message());
    return std::vector<tcp::endpoint>{
        tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(t.port)))};
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    beast::error_code ec;
    std::vector<tcp::endpoint> eps;
  };
  auto sh = std::make_shared<Shared>();
  // The system resolver cannot be cancelled: it runs on a thread of its own
  // that may outlive the deadline.
  auto resolver = base::StartThread("relay resolver", [sh, host = t.host, port = t.port] {
    asio::io_context io;
    tcp::resolver r(io);
    beast::error_code ec;
    auto res = r.resolve(host, port, ec);
    std::lock_guard lock(sh->mu);
    sh->ec = ec;
    for (const auto& e : res) sh->eps.push_back(e.endpoint());
    sh->ready = true;
    sh->cv.notify_all();
  });
  if (!resolver) return base::Fail(kRelayDial, "resolve: " + resolver.error().message());
  resolver->detach();
  std::unique_lock lock(sh->mu);
  if (!sh->cv.wait_until(lock, deadline, [&] { return sh->ready; })) {
    return base::Fail(kRelayDial, "resolve: timed out");
  }
  if (sh->ec) return base::Fail(kRelayDial, "resolve: " + sh->ec.message());
  if (sh->eps.empty()) return base::Fail(kRelayDial, "resolve: no address");
  return sh->eps;
}

bool IsLoopback(const tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

template <typename Ws>
asio::awaitable<std::tuple<beast::error_code, std::size_t>> ReadOn(Ws& ws, beast::flat_buffer& b) {
  return ws.async_read(b, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::tuple<beast::error_code, std::size_t>> Read(RelaySession& s,
                                                                 beast::flat_buffer& b) {
  if (s.plain) return ReadOn(*s.plain, b);
  return ReadOn(*s.tls, b);
}

asio::awaitable<std::tuple<beast::error_code, std::size_t>> Write(RelaySession& s,
                                                                  std::string_view text) {
  if (s.plain) return s.plain->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  return s.tls->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

struct Client::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io_thread;

  std::mutex mu;  // guards sess
  std::shared_ptr<RelaySession> sess;
  std::mutex writeMu;

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::string raw;
    std::optional<base::Error> err;
  };
  std::mutex pendingMu;
  std::map<std::string, std::shared_ptr<Slot>> pending;
  std::atomic<uint64_t> nextID{0};

  // Without a thread for the loop (the system had none to give) every
  // connect fails with the reason, and nothing else runs.
  Impl() {
    auto started = base::StartThread("relay client", [this] {
      pthread_setname_np(pthread_self(), "relay-io");
      ioc.run();
    });
    if (started) {
      io_thread = std::move(*started);
    } else {
      no_thread = started.error();
    }
  }
  ~Impl() {
    work.reset();
    ioc.stop();
    if (io_thread.joinable()) io_thread.join();
  }
  std::optional<base::Error> no_thread;

  std::shared_ptr<RelaySession> Current() {
    std::lock_guard lock(mu);
    return sess;
  }

  static void Hand(const std::shared_ptr<Slot>& slot, std::string raw,
                   std::optional<base::Error> err) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->ready) return;
      slot->ready = true;
      slot->raw = std::move(raw);
      slot->err = std::move(err);
    }
    slot->cv.notify_all();
  }

  void FailPending() {
    std::map<std::string, std::shared_ptr<Slot>> all;
    {
      std::lock_guard lock(pendingMu);
      all.swap(pending);
    }
    for (auto& [id, slot] : all) Hand(slot, "", base::Error(kRelayClosed));
  }

  void DispatchReply(relaywire::ReplyFrame& r) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(pendingMu);
      auto it = pending.find(r.Key);
      if (it == pending.end()) return;
      slot = it->second;
      pending.erase(it);
    }
    std::optional<base::Error> err;
    if (r.Response.Error) err = orvproto::AsError(&*r.Response.Error);
    Hand(slot, std::move(r.Response.Result), std::move(err));
  }

  asio::awaitable<void> ReadLoop(std::shared_ptr<RelaySession> s) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await Read(*s, buf);
      if (ec) break;
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      relaywire::Frame f = relaywire::ClassifyFrame(text);
      if (auto* r = std::get_if<relaywire::ReplyFrame>(&f)) {
        DispatchReply(*r);
        continue;
      }
      auto* d = std::get_if<relaywire::DeliveredFrame>(&f);
      if (d == nullptr) continue;
      bool stopped = false;
      for (;;) {
        {
          std::lock_guard lock(s->mu);
          if (s->done) {
            stopped = true;
            break;
          }
          if (s->inbox.size() < kInboxCapacity) {
            s->inbox.push_back(std::move(d->Msg));
            s->reader_waiting = false;
            s->cv.notify_all();
            break;
          }
          s->reader_waiting = true;
        }
        s->space.expires_at(Clock::time_point::max());
        co_await s->space.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (stopped) break;
    }
    {
      std::lock_guard lock(s->mu);
      s->done = true;
    }
    FailPending();
    {
      std::lock_guard lock(s->mu);
      s->inbox_closed = true;
    }
    s->cv.notify_all();
    s->stopping = true;
    s->CloseSocket();
  }

  // Registration request and reply on a session the reader does not own yet:
  // the next message is taken as the reply.
  asio::awaitable<base::Result<std::string>> Rpc(std::shared_ptr<RelaySession> s,
                                                 const base::Context& ctx,
                                                 std::string_view method, std::string params) {
    auto req = relaywire::EncodeRequest(++nextID, method, params);
    if (!req) co_return base::Fail(req.error());
    DeadlineGuard guard(s, Earlier(Clock::now() + kRequestTimeout, ctx));
    auto [wec, wn] = co_await Write(*s, *req);
    if (wec) co_return base::Fail(NetError(method, wec, guard.fired()));
    beast::flat_buffer buf;
    auto [rec, rn] = co_await Read(*s, buf);
    if (rec) co_return base::Fail(NetError(method, rec, guard.fired()));
    auto resp = orvproto::DecodeResponse(beast::buffers_to_string(buf.data()));
    if (!resp) co_return base::Fail(resp.error());
    if (resp->Error) co_return base::Fail(orvproto::AsError(&*resp->Error));
    co_return resp->Result;
  }

  template <typename Ws>
  asio::awaitable<base::Result<>> Handshake(std::shared_ptr<RelaySession> s, Ws& ws,
                                            const Target& t, std::vector<tcp::endpoint> eps,
                                            std::string bearer, Clock::time_point deadline) {
    DeadlineGuard guard(s, deadline);
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(
        eps, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return base::Fail(NetError("connect", cec, guard.fired()));
    {
      // Answers and events are small frames written back to back: without
      // this each one after the first waits for the relay's delayed ACK.
      beast::error_code opt_ec;
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), opt_ec);
    }
    if constexpr (std::is_same_v<Ws, Tls>) {
      if (auto checked = base::TlsClientExpectHost(ws.next_layer().native_handle(), t.host, t.ip_literal);
          !checked) {
        co_return base::Fail(kRelayDial, checked.error().message());
      }
      auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
      if (tec) co_return base::Fail(NetError("tls handshake", tec, guard.fired()));
    }
    ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      if (!bearer.empty()) req.set(beast::http::field::authorization, "Bearer " + bearer);
    }));
    std::string host_header = ep.address().is_v6() && t.ip_literal ? "[" + t.host + "]" : t.host;
    bool default_port = (t.tls && t.port == "443") || (!t.tls && t.port == "80");
    if (!default_port) host_header += ":" + t.port;
    auto [hec] = co_await ws.async_handshake(host_header, t.path, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return base::Fail(NetError("websocket handshake", hec, guard.fired()));
    ws.read_message_max(kReadLimit);
    ws.text(true);
    co_return base::Result<>{};
  }

  asio::awaitable<base::Result<>> Dial(std::shared_ptr<RelaySession> s, const base::Context& ctx,
                                       Target t, std::vector<tcp::endpoint> eps, std::string bearer,
                                       std::string node_id, std::string pub, std::string priv,
                                       std::string hub_id, std::string ticket) {
    auto hs_deadline = Earlier(Clock::now() + kHandshakeTimeout, ctx);
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    base::Result<> hs;
    if (s->plain) {
      hs = co_await Handshake(s, *s->plain, t, eps, bearer, hs_deadline);
    } else {
      hs = co_await Handshake(s, *s->tls, t, eps, bearer, hs_deadline);
    }
    if (!hs) co_return hs;
    if (auto r = co_await Rpc(s, ctx, relaywire::kMethodSessionHello, "{}"); !r) {
      co_return base::Fail(r.error());
    }
    relaywire::RegisterParams rp{node_id, base::Base64Std(pub), hub_id, ticket};
    auto reg = co_await Rpc(s, ctx, relaywire::kMethodNodeRegister, relaywire::ParamsJson(rp));
    if (!reg) co_return base::Fail(reg.error());
    auto result = relaywire::DecodeRegisterResult(*reg);
    std::optional<std::string> challenge;
    if (result && !result->Challenge.empty()) {
      auto bytes = base::DecodeBase64Std(result->Challenge);
      if (bytes && bytes->size() == relaywire::kChallengeSize) challenge = std::move(*bytes);
    }
    if (!challenge) co_return base::Fail(kBadRelayChallenge);
    auto sig = base::Ed25519Sign(priv, *challenge);
    base::Cleanse(priv);
    if (!sig) co_return base::Fail(sig.error());
    base::JsonWriter w(base::JsonMode::kPlain);
    orvproto::WriteJson(w, orvproto::RelayNodeAuthParams{base::Base64Std(*sig)});
    if (auto r = co_await Rpc(s, ctx, relaywire::kMethodNodeAuth, w.str()); !r) {
      co_return base::Fail(r.error());
    }
    co_return base::Result<>{};
  }

  template <typename T>
  T RunOnIo(const std::shared_ptr<RelaySession>& s, const base::Context& ctx,
            asio::awaitable<T> op) {
    int cb = ctx.OnCancel([s] { asio::post(s->ioc, [s] { s->CloseSocket(); }); });
    auto fut = asio::co_spawn(ioc, std::move(op), asio::use_future);
    T out = fut.get();
    ctx.RemoveOnCancel(cb);
    return out;
  }

  base::Result<> WriteText(const std::shared_ptr<RelaySession>& s, std::string text) {
    std::lock_guard lock(writeMu);
    {
      std::lock_guard sl(s->mu);
      if (s->done) return base::Fail(kRelayClosed);
    }
    auto op = [](std::shared_ptr<RelaySession> s, std::string text) -> asio::awaitable<base::Result<>> {
      DeadlineGuard guard(s, Clock::now() + kRequestTimeout);
      auto [ec, n] = co_await Write(*s, text);
      if (ec) {
        // A write that failed or timed out mid-frame leaves the stream unusable.
        s->CloseSocket();
        co_return base::Fail(NetError("write", ec, guard.fired()));
      }
      co_return base::Result<>{};
    };
    return asio::co_spawn(ioc, op(s, std::move(text)), asio::use_future).get();
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() {
  Close();
  impl_.reset();
}

base::Result<> Client::Connect(const base::Context& ctx, int attempts, SleepFunc sleep) {
  if (attempts < 1) attempts = 1;
  if (impl_->no_thread) return base::Fail(kRelayDial, impl_->no_thread->message());
  base::Result<> last;
  for (int i = 0; i < attempts; ++i) {
    if (auto e = ctx.Err(); !e) return e;
    std::string hex = base::Hex(Public);
    if (NodeID.empty()) NodeID = hex;
    if (NodeID != hex) return base::Fail(kNodeIDMismatch);
    {
      std::shared_ptr<RelaySession> old;
      {
        std::lock_guard lock(impl_->mu);
        old.swap(impl_->sess);
      }
      Stop(old);
    }
    last = [&]() -> base::Result<> {
      auto t = ParseTarget(URL, base::TrimSpace(Ticket));
      if (!t) return base::Fail(t.error());
      auto eps = Resolve(*t, Earlier(Clock::now() + kHandshakeTimeout, ctx));
      if (!eps) return base::Fail(eps.error());
      if (!t->tls) {
        for (const auto& e : *eps) {
          if (!IsLoopback(e)) return base::Fail(kInsecureRelay);
        }
      }
      if (OnDial) {
        for (const auto& e : *eps) {
          OnDial(e.address().to_string() + ":" + std::to_string(e.port()));
        }
      }
      auto s = std::make_shared<RelaySession>(impl_->ioc);
      if (t->tls) {
        s->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        beast::error_code ec;
        if (TrustAnchorsPEM.empty()) {
          s->tls_ctx->set_default_verify_paths(ec);
        } else {
          s->tls_ctx->add_certificate_authority(asio::buffer(TrustAnchorsPEM), ec);
        }
        if (ec) return base::Fail(kRelayDial, "trust anchors: " + ec.message());
        s->tls = std::make_unique<Tls>(impl_->ioc, *s->tls_ctx);
      } else {
        s->plain = std::make_unique<Plain>(impl_->ioc);
      }
      std::string bearer(base::TrimSpace(SessionToken));
      auto r = impl_->RunOnIo(s, ctx,
                              impl_->Dial(s, ctx, *t, *eps, bearer, NodeID, Public, Private,
                                          std::string(base::TrimSpace(HubID)),
                                          std::string(base::TrimSpace(Ticket))));
      if (!r) {
        s->stopping = true;
        asio::post(impl_->ioc, [s] { s->CloseSocket(); });
        if (auto e = ctx.Err(); !e) return e;
        return r;
      }
      {
        std::lock_guard lock(impl_->mu);
        impl_->sess = s;
      }
      asio::co_spawn(impl_->ioc, impl_->ReadLoop(s), asio::detached);
      return {};
    }();
    if (last) return last;
    if (i + 1 < attempts && sleep) sleep(Backoff(i));
  }
  return last;
}

base::Result<> Client::Bind(const base::Context& ctx, std::string_view session_id) {
  auto s = impl_->Current();
  if (!s) return base::Fail(kRelayNotConnected);
  uint64_t id = ++impl_->nextID;
  base::JsonWriter w(base::JsonMode::kPlain);
  orvproto::WriteJson(w, orvproto::RelayMeshBindParams{std::string(session_id)});
  auto req = relaywire::EncodeRequest(id, relaywire::kMethodMeshBind, w.str());
  if (!req) return base::Fail(req.error());
  std::string key = std::to_string(id);
  auto slot = std::make_shared<Impl::Slot>();
  {
    std::lock_guard lock(impl_->pendingMu);
    impl_->pending[key] = slot;
  }
  auto unregister = [&] {
    std::lock_guard lock(impl_->pendingMu);
    impl_->pending.erase(key);
  };
  if (auto r = impl_->WriteText(s, std::move(*req)); !r) {
    unregister();
    return r;
  }
  int cb = ctx.OnCancel([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->ready || ctx.Done(); });
  bool ready = slot->ready;
  auto err = slot->err;
  lock.unlock();
  ctx.RemoveOnCancel(cb);
  unregister();
  if (!ready) return ctx.Err();
  if (err) return base::Fail(*err);
  return {};
}

base::Result<> Client::Send(const Message& m) {
  auto s = impl_->Current();
  if (!s) return base::Fail(kRelayNotConnected);
  uint64_t id = ++impl_->nextID;
  relaywire::EnvelopeParams p;
  p.SessionID = m.To;
  p.Nonce = m.Nonce;
  p.Ciphertext = m.CT;
  if (!m.Hello.empty()) {
    p.Hello = m.Hello;
    p.Role = m.Role;
    if (p.Ciphertext.empty()) {
      p.Ciphertext = base::Base64URL(base::Sha256(m.Hello));
      p.Nonce = m.Role;
    }
  }
  auto req = relaywire::EncodeRequest(id, relaywire::kMethodMeshEnvelope, relaywire::ParamsJson(p));
  if (!req) return base::Fail(req.error());
  // The relay drops a node that sends a frame over its limit; refuse here so
  // the caller can answer with something smaller instead.
  if (req->size() > relaywire::kRelayFrameLimit) return base::Fail(kFrameTooLarge);
  return impl_->WriteText(s, std::move(*req));
}

base::Result<> Client::SendEnvelope(std::string_view session_id,
                                    const rigwell::mesh::Envelope& env) {
  Message m;
  m.To = session_id;
  m.Nonce = base::Base64URL(env.Nonce);
  m.CT = base::Base64URL(env.Ciphertext);
  return Send(m);
}

base::Result<Message> Client::Recv(const base::Context& ctx) {
  auto s = impl_->Current();
  if (!s) return base::Fail(kRelayNotConnected);
  int cb = ctx.OnCancel([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return !s->inbox.empty() || s->done || ctx.Done(); });
  base::Result<Message> out;
  if (!s->inbox.empty()) {
    out = std::move(s->inbox.front());
    s->inbox.pop_front();
    if (s->reader_waiting) asio::post(s->ioc, [s] { s->space.cancel(); });
  } else if (s->done) {
    out = base::Fail(kRelayClosed);
  } else {
    out = base::Fail(ctx.Err().error());
  }
  lock.unlock();
  ctx.RemoveOnCancel(cb);
  return out;
}

void Client::Close() {
  std::shared_ptr<RelaySession> s;
  {
    std::lock_guard lock(impl_->mu);
    s.swap(impl_->sess);
  }
  Stop(s);
}

bool Client::Connected() const {
  auto s = impl_->Current();
  if (!s) return false;
  std::lock_guard lock(s->mu);
  return !s->done;
}

bool Client::WaitDisconnected(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  auto s = impl_->Current();
  if (!s) return true;
  int cb = ctx.OnCancel([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  bool done = s->cv.wait_for(lock, timeout, [&] { return s->done || ctx.Done(); }) && s->done;
  lock.unlock();
  ctx.RemoveOnCancel(cb);
  return done;
}

struct RelayLink::State {
  std::thread thread;
  std::atomic<bool> connected{false};
  std::atomic<int> connects{0};
  std::atomic<int> failures{0};
};

RelayLink::RelayLink(Client& client, Options opts)
    : client_(client), opts_(std::move(opts)), state_(std::make_unique<State>()) {
  if (!opts_.backoff) opts_.backoff = Backoff;
  // Without a thread the link stays down and counts the failure.
  auto started = base::StartThread("relay link", [this] {
    pthread_setname_np(pthread_self(), "relay-link");
    Run();
  });
  if (started) {
    state_->thread = std::move(*started);
  } else {
    state_->failures = 1;
  }
}

RelayLink::~RelayLink() { Stop(); }

void RelayLink::Stop() {
  stop_.Cancel();
  if (state_->thread.joinable()) state_->thread.join();
  state_->connected = false;
}

bool RelayLink::Connected() const { return state_->connected && client_.Connected(); }
int RelayLink::Connects() const { return state_->connects; }
int RelayLink::Failures() const { return state_->failures; }

void RelayLink::Run() {
  int failed = 0;
  while (!stop_.Done()) {
    if (!client_.Connected()) {
      state_->connected = false;
      auto r = client_.Connect(stop_.WithTimeout(opts_.dial_limit), 1);
      if (r) {
        // The relay answers a bind of the node id; its failure is not fatal
        // here: the next keep-alive finds out.
        (void)client_.Bind(stop_.WithTimeout(opts_.bind_limit), client_.NodeID);
        failed = 0;
        ++state_->connects;
        state_->connected = true;
        if (opts_.on_connected) opts_.on_connected();
        continue;
      }
      ++state_->failures;
      stop_.WaitFor(opts_.backoff(failed++));
      continue;
    }
    if (client_.WaitDisconnected(stop_, opts_.keep_alive)) continue;
    if (stop_.Done()) break;
    auto b = client_.Bind(stop_.WithTimeout(kRequestTimeout), client_.NodeID);
    if (!b && !stop_.Done()) {
      ++state_->failures;
      client_.Close();  // an unanswered keep-alive means the relay is gone
    }
  }
  client_.Close();
}

}  // namespace orv::transport
