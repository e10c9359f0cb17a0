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
#include <boost/asio/strand.hpp>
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

using Strand = asio::strand<asio::io_context::executor_type>;
using Plain = websocket::stream<beast::tcp_stream>;
using Tls = websocket::stream<ssl::stream<beast::tcp_stream>>;

// One connected WebSocket on a strand of the loop: its inbox, its write
// queue and its stop signal.
struct RelaySession {
  explicit RelaySession(asio::io_context& io) : strand(asio::make_strand(io)), space(strand), resolving(strand) {}
  Strand strand;
  std::unique_ptr<ssl::context> tls_ctx;  // outlives the stream
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Tls> tls;
  asio::steady_timer space;      // the reader waits here while the inbox is full (strand)
  asio::steady_timer resolving;  // the dial waits here for the name lookup (strand)

  std::mutex mu;
  std::condition_variable cv;  // callers of Recv and WaitDisconnected
  std::deque<Message> inbox;
  bool done = false;  // stop requested or the reader ended
  bool inbox_closed = false;
  bool reader_waiting = false;
  std::deque<std::string> outq;  // frames for the writer, oldest first
  bool writing = false;          // a writer runs (it takes outq next)
  std::vector<std::function<void()>> on_end;  // run once when the session ends
  std::function<void(Message)> on_message;    // set before the reader starts
  std::atomic<bool> stopping{false};

  tcp::socket& Socket() {
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*tls).socket();
  }
  // Strand only.
  void CloseSocket() {
    beast::error_code ec;
    if (plain || tls) {
      Socket().shutdown(tcp::socket::shutdown_both, ec);
      Socket().close(ec);
    }
    space.cancel();
    resolving.cancel();
  }
};

void Stop(const std::shared_ptr<RelaySession>& s) {
  if (!s || s->stopping.exchange(true)) return;
  {
    std::lock_guard lock(s->mu);
    s->done = true;
  }
  s->cv.notify_all();
  asio::post(s->strand, [s] { s->CloseSocket(); });
}

// Runs fn once the session has ended: at once when it has.
void OnEnd(const std::shared_ptr<RelaySession>& s, std::function<void()> fn) {
  {
    std::lock_guard lock(s->mu);
    if (!s->inbox_closed) {
      s->on_end.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// Closes the session's socket when the deadline passes first; the operation
// under way then fails. Lives on the session's strand.
class DeadlineGuard {
 public:
  DeadlineGuard(const std::shared_ptr<RelaySession>& s, Clock::time_point at)
      : timer_(s->strand), fired_(std::make_shared<bool>(false)) {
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

// Resolves with the loop's resolver. A name lookup cannot be interrupted:
// at the deadline (or when the session closes) the dial stops waiting and
// leaves the lookup to end on its own; its answer is then dropped.
asio::awaitable<base::Result<std::vector<tcp::endpoint>>> Resolve(std::shared_ptr<RelaySession> s, Target t,
                                                                   Clock::time_point deadline) {
  if (t.ip_literal) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(t.host, ec);
    if (ec) co_return base::Fail(kRelayDial, "address: " + ec.message());
    co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(t.port)))};
  }
  struct Answer {
    bool ready = false;
    beast::error_code ec;
    std::vector<tcp::endpoint> eps;
  };
  auto answer = std::make_shared<Answer>();
  auto resolver = std::make_shared<tcp::resolver>(s->strand);
  resolver->async_resolve(t.host, t.port,
                          [s, answer, resolver](beast::error_code ec, tcp::resolver::results_type res) {
                            if (answer->ready) return;
                            answer->ready = true;
                            answer->ec = ec;
                            for (const auto& e : res) answer->eps.push_back(e.endpoint());
                            s->resolving.cancel();
                          });
  while (!answer->ready && !s->stopping && Clock::now() < deadline) {
    s->resolving.expires_at(deadline);
    co_await s->resolving.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!answer->ready) {
    answer->ready = true;  // a late answer is dropped
    resolver->cancel();
    co_return base::Fail(kRelayDial, s->stopping ? "resolve: canceled" : "resolve: timed out");
  }
  if (answer->ec) co_return base::Fail(kRelayDial, "resolve: " + answer->ec.message());
  if (answer->eps.empty()) co_return base::Fail(kRelayDial, "resolve: no address");
  co_return answer->eps;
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

// The session's one writer: sends the queued frames in order, each within
// the request deadline. A failed write ends the session.
asio::awaitable<void> WriteLoop(std::shared_ptr<RelaySession> s) {
  for (;;) {
    std::string frame;
    {
      std::lock_guard lock(s->mu);
      if (s->outq.empty() || s->done) {
        s->outq.clear();
        s->writing = false;
        co_return;
      }
      frame = std::move(s->outq.front());
      s->outq.pop_front();
    }
    DeadlineGuard guard(s, Clock::now() + kRequestTimeout);
    auto [ec, n] = co_await Write(*s, frame);
    (void)n;
    if (ec) {
      // A write that failed or timed out mid-frame leaves the stream unusable.
      s->CloseSocket();
      std::lock_guard lock(s->mu);
      s->outq.clear();
      s->writing = false;
      co_return;
    }
  }
}

// Queues one frame for the writer, starting it when none runs.
base::Result<> Queue(const std::shared_ptr<RelaySession>& s, std::string frame) {
  bool start = false;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return base::Fail(kRelayClosed);
    s->outq.push_back(std::move(frame));
    start = !std::exchange(s->writing, true);
  }
  if (start) asio::co_spawn(s->strand, WriteLoop(s), asio::detached);
  return {};
}

// What a dial needs of the client's settings, read once by the caller.
struct DialSpec {
  std::string url;
  std::string ticket;
  std::string hub_id;
  std::string bearer;
  std::string node_id;
  std::string pub;
  std::string priv;
  std::string trust_pem;
  std::function<void(const std::string&)> on_dial;
  std::function<void(Message)> on_message;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(asio::io_context& loop) : ioc(loop) {}
  asio::io_context& ioc;

  std::mutex mu;  // guards sess
  std::shared_ptr<RelaySession> sess;

  // Replies awaited, by request id; each is called once, on the session's
  // strand, with the relay's error or none.
  using Waiter = std::function<void(std::optional<base::Error>)>;
  std::mutex pendingMu;
  std::map<std::string, Waiter> pending;
  std::atomic<uint64_t> nextID{0};

  std::shared_ptr<RelaySession> Current() {
    std::lock_guard lock(mu);
    return sess;
  }

  void FailPending() {
    std::map<std::string, Waiter> all;
    {
      std::lock_guard lock(pendingMu);
      all.swap(pending);
    }
    for (auto& [id, w] : all) w(base::Error(kRelayClosed));
  }

  void DispatchReply(relaywire::ReplyFrame& r) {
    Waiter w;
    {
      std::lock_guard lock(pendingMu);
      auto it = pending.find(r.Key);
      if (it == pending.end()) return;
      w = std::move(it->second);
      pending.erase(it);
    }
    std::optional<base::Error> err;
    if (r.Response.Error) err = orvproto::AsError(&*r.Response.Error);
    w(std::move(err));
  }

  // Sends a mesh.bind on s; done runs once with its outcome (the relay's
  // error, or kRelayClosed when the session ends first). Returns the key to
  // give up waiting with (Forget).
  base::Result<std::string> StartBind(const std::shared_ptr<RelaySession>& s, std::string_view session_id,
                                      Waiter done) {
    uint64_t id = ++nextID;
    base::JsonWriter w(base::JsonMode::kPlain);
    orvproto::WriteJson(w, orvproto::RelayMeshBindParams{std::string(session_id)});
    auto req = relaywire::EncodeRequest(id, relaywire::kMethodMeshBind, w.str());
    if (!req) return base::Fail(req.error());
    std::string key = std::to_string(id);
    {
      std::lock_guard lock(pendingMu);
      pending[key] = std::move(done);
    }
    if (auto r = Queue(s, std::move(*req)); !r) {
      Forget(key);
      return base::Fail(r.error());
    }
    return key;
  }

  void Forget(const std::string& key) {
    std::lock_guard lock(pendingMu);
    pending.erase(key);
  }

  // Hands one delivered message on; false when the session stopped while
  // the inbox was full.
  asio::awaitable<bool> Deliver(std::shared_ptr<RelaySession> s, Message m) {
    if (s->on_message) {
      try {
        s->on_message(std::move(m));
      } catch (...) {
        // One message that its consumer cannot take never ends the session.
      }
      co_return true;
    }
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->done) co_return false;
        if (s->inbox.size() < kInboxCapacity) {
          s->inbox.push_back(std::move(m));
          s->reader_waiting = false;
          s->cv.notify_all();
          co_return true;
        }
        s->reader_waiting = true;
      }
      s->space.expires_at(Clock::time_point::max());
      co_await s->space.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> ReadLoop(std::shared_ptr<RelaySession> s) {
    auto self = shared_from_this();  // the client may go while the loop ends
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await Read(*s, buf);
      (void)n;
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
      if (!co_await Deliver(s, std::move(d->Msg))) break;
    }
    {
      std::lock_guard lock(s->mu);
      s->done = true;
    }
    FailPending();
    std::vector<std::function<void()>> ends;
    {
      std::lock_guard lock(s->mu);
      s->inbox_closed = true;
      ends.swap(s->on_end);
    }
    s->cv.notify_all();
    s->stopping = true;
    s->CloseSocket();
    for (auto& fn : ends) fn();
  }

  // Registration request and reply on a session the reader does not own yet:
  // the next message is taken as the reply.
  asio::awaitable<base::Result<std::string>> Rpc(std::shared_ptr<RelaySession> s, Clock::time_point limit,
                                                 std::string_view method, std::string params) {
    auto req = relaywire::EncodeRequest(++nextID, method, params);
    if (!req) co_return base::Fail(req.error());
    DeadlineGuard guard(s, std::min(Clock::now() + kRequestTimeout, limit));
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

  asio::awaitable<base::Result<>> Register(std::shared_ptr<RelaySession> s, Clock::time_point limit, Target t,
                                           std::vector<tcp::endpoint> eps, DialSpec spec) {
    auto hs_deadline = std::min(Clock::now() + kHandshakeTimeout, limit);
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    base::Result<> hs;
    if (s->plain) {
      hs = co_await Handshake(s, *s->plain, t, eps, spec.bearer, hs_deadline);
    } else {
      hs = co_await Handshake(s, *s->tls, t, eps, spec.bearer, hs_deadline);
    }
    if (!hs) co_return hs;
    if (auto r = co_await Rpc(s, limit, relaywire::kMethodSessionHello, "{}"); !r) {
      co_return base::Fail(r.error());
    }
    relaywire::RegisterParams rp{spec.node_id, base::Base64Std(spec.pub), spec.hub_id, spec.ticket};
    auto reg = co_await Rpc(s, limit, relaywire::kMethodNodeRegister, relaywire::ParamsJson(rp));
    if (!reg) co_return base::Fail(reg.error());
    auto result = relaywire::DecodeRegisterResult(*reg);
    std::optional<std::string> challenge;
    if (result && !result->Challenge.empty()) {
      auto bytes = base::DecodeBase64Std(result->Challenge);
      if (bytes && bytes->size() == relaywire::kChallengeSize) challenge = std::move(*bytes);
    }
    if (!challenge) co_return base::Fail(kBadRelayChallenge);
    auto sig = base::Ed25519Sign(spec.priv, *challenge);
    base::Cleanse(spec.priv);
    if (!sig) co_return base::Fail(sig.error());
    base::JsonWriter w(base::JsonMode::kPlain);
    orvproto::WriteJson(w, orvproto::RelayNodeAuthParams{base::Base64Std(*sig)});
    if (auto r = co_await Rpc(s, limit, relaywire::kMethodNodeAuth, w.str()); !r) {
      co_return base::Fail(r.error());
    }
    co_return base::Result<>{};
  }

  // One connection attempt on s (not yet the client's session): resolve,
  // connect, handshake, register. On success s becomes the client's session
  // and its reader starts. Runs on s's strand; ctx's deadline bounds it and
  // closing s ends it.
  asio::awaitable<base::Result<>> Dial(std::shared_ptr<RelaySession> s, Clock::time_point limit, DialSpec spec) {
    auto self = shared_from_this();
    auto t = ParseTarget(spec.url, spec.ticket);
    if (!t) co_return base::Fail(t.error());
    auto eps = co_await Resolve(s, *t, std::min(Clock::now() + kHandshakeTimeout, limit));
    if (!eps) co_return base::Fail(eps.error());
    if (!t->tls) {
      for (const auto& e : *eps) {
        if (!IsLoopback(e)) co_return base::Fail(kInsecureRelay);
      }
    }
    if (spec.on_dial) {
      for (const auto& e : *eps) spec.on_dial(e.address().to_string() + ":" + std::to_string(e.port()));
    }
    if (t->tls) {
      s->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      beast::error_code ec;
      if (spec.trust_pem.empty()) {
        s->tls_ctx->set_default_verify_paths(ec);
      } else {
        s->tls_ctx->add_certificate_authority(asio::buffer(spec.trust_pem), ec);
      }
      if (ec) co_return base::Fail(kRelayDial, "trust anchors: " + ec.message());
      s->tls = std::make_unique<Tls>(s->strand, *s->tls_ctx);
    } else {
      s->plain = std::make_unique<Plain>(s->strand);
    }
    if (s->stopping) co_return base::Fail(kRelayDial, "connect: canceled");
    auto on_message = spec.on_message;
    auto r = co_await Register(s, limit, *t, std::move(*eps), std::move(spec));
    if (!r || s->stopping) {
      s->stopping = true;
      s->CloseSocket();
      if (r) co_return base::Fail(kRelayDial, "connect: canceled");
      co_return r;
    }
    s->on_message = std::move(on_message);
    {
      std::lock_guard lock(mu);
      sess = s;
    }
    asio::co_spawn(s->strand, ReadLoop(s), asio::detached);
    co_return base::Result<>{};
  }

  // A session for the next attempt, the current one stopped first.
  std::shared_ptr<RelaySession> Fresh() {
    std::shared_ptr<RelaySession> old;
    {
      std::lock_guard lock(mu);
      old.swap(sess);
    }
    Stop(old);
    return std::make_shared<RelaySession>(ioc);
  }
};

namespace {

// The loop thread of a client made without one.
struct OwnLoop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::optional<base::Error> no_thread;
  OwnLoop() {
    auto started = base::StartThread("relay client", [this] {
      pthread_setname_np(pthread_self(), "relay-io");
      ioc.run();
    });
    if (started) {
      thread = std::move(*started);
    } else {
      no_thread = started.error();
    }
  }
  ~OwnLoop() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

struct Client::Owned {
  OwnLoop loop;
};

Client::Client() : owned_(std::make_unique<Owned>()), impl_(std::make_shared<Impl>(owned_->loop.ioc)) {}

Client::Client(asio::io_context& loop) : impl_(std::make_shared<Impl>(loop)) {}

Client::~Client() {
  Close();
  // With a loop of its own, the loop ends here; what still runs on it holds
  // the client's state, released as the loop goes.
  impl_.reset();
  owned_.reset();
}

base::Result<std::shared_ptr<void>> Client::Spec() {
  std::string hex = base::Hex(Public);
  if (NodeID.empty()) NodeID = hex;
  if (NodeID != hex) return base::Fail(kNodeIDMismatch);
  auto spec = std::make_shared<DialSpec>();
  spec->url = URL;
  spec->ticket = std::string(base::TrimSpace(Ticket));
  spec->hub_id = std::string(base::TrimSpace(HubID));
  spec->bearer = std::string(base::TrimSpace(SessionToken));
  spec->node_id = NodeID;
  spec->pub = Public;
  spec->priv = Private;
  spec->trust_pem = TrustAnchorsPEM;
  spec->on_dial = OnDial;
  spec->on_message = OnMessage;
  return std::shared_ptr<void>(spec);
}

base::Result<> Client::Connect(const base::Context& ctx, int attempts, SleepFunc sleep) {
  if (attempts < 1) attempts = 1;
  if (owned_ && owned_->loop.no_thread) return base::Fail(kRelayDial, owned_->loop.no_thread->message());
  base::Result<> last;
  for (int i = 0; i < attempts; ++i) {
    if (auto e = ctx.Err(); !e) return e;
    auto spec = Spec();
    if (!spec) return base::Fail(spec.error());
    auto s = impl_->Fresh();
    const int cb = ctx.OnCancel([s] {
      s->stopping = true;
      asio::post(s->strand, [s] { s->CloseSocket(); });
    });
    auto op = impl_->Dial(s, Earlier(Clock::time_point::max(), ctx), *std::static_pointer_cast<DialSpec>(*spec));
    // The caller waits here for the attempt: dialling is never on the path
    // of a request.
    last = asio::co_spawn(s->strand, std::move(op), asio::use_future).get();
    ctx.RemoveOnCancel(cb);
    if (!last) {
      if (auto e = ctx.Err(); !e) return e;
    }
    if (last) return last;
    if (i + 1 < attempts && sleep) sleep(Backoff(i));
  }
  return last;
}

base::Result<> Client::Bind(const base::Context& ctx, std::string_view session_id) {
  auto s = impl_->Current();
  if (!s) return base::Fail(kRelayNotConnected);
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::optional<base::Error> err;
  };
  auto wait = std::make_shared<Wait>();
  auto key = impl_->StartBind(s, session_id, [wait](std::optional<base::Error> err) {
    {
      std::lock_guard lock(wait->mu);
      wait->ready = true;
      wait->err = std::move(err);
    }
    wait->cv.notify_all();
  });
  if (!key) return base::Fail(key.error());
  int cb = ctx.OnCancel([wait] {
    std::lock_guard lock(wait->mu);
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->ready || ctx.Done(); });
  bool ready = wait->ready;
  auto err = wait->err;
  lock.unlock();
  ctx.RemoveOnCancel(cb);
  impl_->Forget(*key);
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
  return Queue(s, std::move(*req));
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
    if (s->reader_waiting) asio::post(s->strand, [s] { s->space.cancel(); });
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

// ---------------------------------------------------------------------------
// RelayLink: one coroutine on a strand of the client's loop. Its waits are
// one timer; whatever it waits for (a session's end, a bind's answer, Stop)
// posts to the strand and cancels the timer, and the coroutine looks again.

struct RelayLink::State {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  Strand strand;
  asio::steady_timer timer;  // strand only
  std::atomic<bool> connected{false};
  std::atomic<int> connects{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stopping{false};
  // The session being dialled, closed by Stop (strand only).
  std::shared_ptr<RelaySession> dialling;

  // Strand only: what the coroutine waits for.
  bool ended = false;  // the watched session ended
  bool bind_done = false;
  std::optional<base::Error> bind_err;
  std::shared_ptr<RelaySession> watched;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  // Waits until pred holds, Stop, or the deadline.
  template <class Pred>
  asio::awaitable<void> WaitUntil(Clock::time_point deadline, Pred pred) {
    while (!pred() && !stopping && Clock::now() < deadline) {
      timer.expires_at(deadline);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

namespace {

// A bind of the node id on the current session, within limit; false when it
// failed or went unanswered.
asio::awaitable<bool> LinkBind(std::shared_ptr<RelayLink::State> st, std::shared_ptr<Client::Impl> impl,
                               std::string node_id, std::chrono::nanoseconds limit) {
  auto s = impl->Current();
  if (!s) co_return false;
  st->bind_done = false;
  st->bind_err.reset();
  std::weak_ptr<RelayLink::State> weak = st;
  auto key = impl->StartBind(s, node_id, [weak](std::optional<base::Error> err) {
    auto w = weak.lock();
    if (!w) return;
    asio::post(w->strand, [w, err = std::move(err)]() mutable {
      w->bind_done = true;
      w->bind_err = std::move(err);
      w->timer.cancel();
    });
  });
  if (!key) co_return false;
  co_await st->WaitUntil(Clock::now() + limit, [&] { return st->bind_done; });
  impl->Forget(*key);
  co_return st->bind_done && !st->bind_err;
}

asio::awaitable<void> RunLink(std::shared_ptr<RelayLink::State> st, std::shared_ptr<Client::Impl> impl,
                              std::shared_ptr<DialSpec> spec, RelayLink::Options opts) {
  int failed = 0;
  while (!st->stopping) {
    auto current = impl->Current();
    bool live = false;
    if (current) {
      std::lock_guard lock(current->mu);
      live = !current->done;
    }
    if (!live) {
      st->connected = false;
      auto s = impl->Fresh();
      st->dialling = s;
      // The attempt runs on the new session's strand; the link waits here.
      auto r = co_await asio::co_spawn(s->strand, impl->Dial(s, Clock::now() + opts.dial_limit, *spec),
                                       asio::use_awaitable);
      st->dialling.reset();
      if (st->stopping) break;
      if (r) {
        // The relay answers a bind of the node id; its failure is not fatal
        // here: the next keep-alive finds out.
        (void)co_await LinkBind(st, impl, spec->node_id, opts.bind_limit);
        failed = 0;
        ++st->connects;
        st->connected = true;
        if (opts.on_connected) {
          try {
            opts.on_connected();
          } catch (...) {
          }
        }
        continue;
      }
      ++st->failures;
      co_await st->WaitUntil(Clock::now() + opts.backoff(failed++), [] { return false; });
      continue;
    }
    if (st->watched != current) {
      st->watched = current;
      st->ended = false;
      std::weak_ptr<RelayLink::State> weak = st;
      std::weak_ptr<RelaySession> watched = current;
      OnEnd(current, [weak, watched] {
        auto w = weak.lock();
        if (!w) return;
        asio::post(w->strand, [w, watched] {
          if (w->watched == watched.lock() || watched.expired()) w->ended = true;
          w->timer.cancel();
        });
      });
    }
    co_await st->WaitUntil(Clock::now() + opts.keep_alive, [&] { return st->ended; });
    if (st->stopping) break;
    if (st->ended) continue;
    const bool bound = co_await LinkBind(st, impl, spec->node_id, kRequestTimeout);
    if (!bound && !st->stopping) {
      ++st->failures;
      // An unanswered keep-alive means the relay is gone.
      std::shared_ptr<RelaySession> gone;
      {
        std::lock_guard lock(impl->mu);
        if (impl->sess == current) gone.swap(impl->sess);
      }
      Stop(gone);
    }
  }
  st->connected = false;
}

}  // namespace

RelayLink::RelayLink(Client& client, Options opts)
    : client_(client), opts_(std::move(opts)), state_(std::make_shared<State>(client.impl_->ioc)) {
  if (!opts_.backoff) opts_.backoff = Backoff;
  auto spec = client_.Spec();
  if (!spec) {
    state_->failures = 1;
    std::lock_guard lock(state_->mu);
    state_->finished = true;
    return;
  }
  auto st = state_;
  asio::co_spawn(st->strand, RunLink(st, client_.impl_, std::static_pointer_cast<DialSpec>(*spec), opts_),
                 [st](std::exception_ptr) {
                   {
                     std::lock_guard lock(st->mu);
                     st->finished = true;
                   }
                   st->cv.notify_all();
                 });
}

RelayLink::~RelayLink() { Stop(); }

void RelayLink::Stop() {
  auto st = state_;
  st->stopping = true;
  asio::post(st->strand, [st] {
    if (auto d = st->dialling) {
      d->stopping = true;
      asio::post(d->strand, [d] { d->CloseSocket(); });
    }
    st->timer.cancel();
  });
  {
    // A loop that no longer runs never ends the coroutine: the wait is
    // bounded, and the coroutine holds only shared state.
    std::unique_lock lock(st->mu);
    st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->finished; });
  }
  st->connected = false;
  client_.Close();
}

bool RelayLink::Connected() const { return state_->connected && client_.Connected(); }
int RelayLink::Connects() const { return state_->connects; }
int RelayLink::Failures() const { return state_->failures; }

}  // namespace orv::transport
