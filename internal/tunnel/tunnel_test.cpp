/*
 * Runs tunnels end to end over loopback, with a WebSocket client on one side, a plain TCP service
 * on the other and the manager between them. In the fixture, Start builds the parts, Open has the
 * manager dial the service and publishes the tunnel's id in next_id_, and a client that connects
 * afterwards is attached to that tunnel by a handler on a server thread. Atomic counters bring the
 * outcome back to the test thread, which polls them. TearDown lets the manager go first and waits
 * for the sessions to end before the server stops. The TunnelManager tests call the manager
 * directly, without WebSockets.
 */
#include "internal/tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/tunnel/beast_stream.h"
#include "pkg/orvproto/errors.h"

namespace orv::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A TCP service on loopback: echoes what it reads (or only reads, or sends a
// greeting first), one thread per connection, blocking sockets.
class LocalService {
 public:
  // kStream: sends kStreamBytes of Pattern, ends its sending side, then
  // reads until the peer leaves.
  enum class Mode { kEcho, kSink, kStream };
  static constexpr std::size_t kStreamBytes = 8 << 20;
  // i * 13 alone repeats every 256 bytes, so i / 4093 adds one more step per 4093 bytes: at i =
  // 4093 the sum is 53209 + 1 = 53210, which is 218 as a byte. A 64 KiB block delivered in the
  // wrong place then differs from what is expected there, not just a block of odd length.
  static std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 4093);
    return s;
  }
  // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one it was.
  // The socket is already listening when the accept thread starts, so a client may connect as soon
  // as the constructor returns.
  explicit LocalService(Mode mode = Mode::kEcho, bool ipv6 = false) : mode_(mode) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 64);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. Ending the listening socket makes accept4 fail, and once the accept thread
  // is joined no connection or worker can be added. Shutting the connections down wakes workers
  // blocked in read, and their descriptors are closed only after the workers are gone.
  ~LocalService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Joined without mu_, because Serve takes it at its end to count the connection; holding it
    // here would deadlock.
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  // Closes every accepted connection from the service side.
  void DropConnections() {
    std::lock_guard<std::mutex> hold(mu_);
    // Shut down but not closed: a worker may still be reading from the descriptor, and a closed
    // number could be handed out again. The destructor closes it.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  // Waits until n connections have reached end of stream.
  bool WaitEnded(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_ >= n; });
  }
  int accepted() {
    std::lock_guard<std::mutex> hold(mu_);
    // Entries are not removed when a connection ends, so this counts ended connections too.
    return static_cast<int>(conns_.size());
  }

 private:
  void AcceptLoop() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Held over both insertions, so the destructor and DropConnections see a complete list. A
      // worker that ends at once waits for this lock before it counts itself.
      std::lock_guard<std::mutex> hold(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    if (mode_ == Mode::kStream) {
      const std::string data = Pattern(kStreamBytes);
      std::size_t off = 0;
      while (off < data.size()) {
        // send may take less than it was offered, so off advances by what was really taken;
        // 8388608 bytes in pieces of at most 100000 need at least 84 calls. MSG_NOSIGNAL turns a
        // vanished peer into an error return, where SIGPIPE would kill the test program.
        ssize_t w = ::send(c, data.data() + off, std::min<std::size_t>(data.size() - off, 100000),
                           MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      ::shutdown(c, SHUT_WR);
    }
    std::vector<char> buf(64 * 1024);
    while (true) {
      // In kStream mode this loop starts after the sending side has ended, so the connection is
      // half closed and counts as ended only when the peer leaves as well.
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      if (mode_ == Mode::kEcho) {
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = ::send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
    }
    std::lock_guard<std::mutex> hold(mu_);
    // Reached on end of stream and on a read error alike, so WaitEnded counts both.
    ++ended_;
    cv_.notify_all();
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  // conns_ and ended_ are guarded by mu_; workers_ is too for as long as the accept thread can add
  // to it.
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  int ended_ = 0;
};

// The attach side of the interface server: a WebSocket listener on loopback
// whose handler receives each upgraded stream.
class AttachServer {
 public:
  using Handler = std::function<void(PlainWebSocket)>;
  // With use_strand false the streams run on the bare context of one thread.
  explicit AttachServer(Handler h, bool use_strand = true)
      : handler_(std::move(h)), use_strand_(use_strand), acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    // With strands, two threads run the context, so handlers of different streams can run in
    // parallel while those of one stream do not. Without strands, a single thread is what keeps a
    // stream's handlers from overlapping. The first accept is queued before any thread starts.
    for (int i = 0; i < (use_strand_ ? 2 : 1); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~AttachServer() { Stop(); }
  // The exchange makes a second call, such as the destructor's after an explicit Stop, return at
  // once. It joins the context's threads, so it must not be called from a handler running on one
  // of them.
  void Stop() {
    if (stopped_.exchange(true)) return;
    asio::post(ioc_, [this] { acceptor_.close(); });
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  void Accept() {
    auto ex = use_strand_ ? asio::any_io_executor(asio::make_strand(ioc_))
                          : asio::any_io_executor(ioc_.get_executor());
    // The accepted socket takes ex as its executor, so each stream gets a strand of its own. The
    // next accept is armed without waiting for this upgrade to finish, and an error, such as the
    // acceptor being closed, ends the chain.
    acceptor_.async_accept(ex, [this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // Shared because the upgrade completes after this handler has returned; the inner lambda
      // keeps the stream alive until it moves it on to handler_.
      auto ws = std::make_shared<PlainWebSocket>(std::move(s));
      ws->async_accept([this, ws](boost::system::error_code aec) {
        if (!aec) handler_(std::move(*ws));
      });
      Accept();
    });
  }

  Handler handler_;
  bool use_strand_;
  // Declared before guard_ and acceptor_, which are built from it and have to be destroyed before
  // it.
  asio::io_context ioc_;
  // Keeps run() from returning when no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{ioc_.get_executor()};
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

// A WebSocket client with its own context; every call is bounded in time.
class Client {
 public:
  explicit Client(int port) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.handshake("127.0.0.1", "/v1/tunnel/x");
    // Sends each Write as a single frame, so a large message is not split up by the client.
    ws_.auto_fragment(false);
    ws_.read_message_max(8 << 20);
  }
  bool Write(std::string_view data, bool binary = true) {
    ws_.binary(binary);
    return Run([&](auto done) { ws_.async_write(asio::buffer(data), done); });
  }
  // One message, or nullopt on error or time-out.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 10s, bool* binary = nullptr) {
    beast::flat_buffer buf;
    if (!Run([&](auto done) { ws_.async_read(buf, done); }, timeout)) return std::nullopt;
    if (binary != nullptr) *binary = ws_.got_binary();
    return beast::buffers_to_string(buf.data());
  }
  // Reads messages until total bytes arrived; the sizes of the messages go to sizes.
  std::optional<std::string> ReadBytes(std::size_t total, std::vector<std::size_t>* sizes = nullptr) {
    std::string all;
    while (all.size() < total) {
      bool binary = false;
      auto m = Read(10s, &binary);
      if (!m || !binary) return std::nullopt;
      if (sizes != nullptr) sizes->push_back(m->size());
      all += *m;
    }
    return all;
  }
  // Closes the TCP socket with no WebSocket close handshake, as when a client disappears.
  void Drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  void CloseHandshake() {
    Run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); }, 2s);
  }

 private:
  template <class Start>
  bool Run(Start start, std::chrono::milliseconds timeout = 10s) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    // A context that has run out of work stays stopped, so without the restart the next run_for
    // would return at once.
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!result) {
      // The pending operation still refers to result here and to the caller's buffer. Closing the
      // socket cancels it, and the second run lets its handler finish before those go out of
      // scope.
      Drop();
      ioc_.restart();
      ioc_.run_for(2s);
      return false;
    }
    return !*result;
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
};

// Polls every 5 ms and tries once more after the deadline, so a condition that came true during
// the last sleep still counts. cond runs on the test thread, which is why the counters it reads
// are atomic.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A manager, a local service and an attach endpoint that serves the tunnel
// named in `next_id` the way the interface server does.
class TunnelTest : public ::testing::Test {
 protected:
  // The server comes last because its handler uses the manager as soon as a client connects.
  void Start(std::chrono::milliseconds idle = kDefaultIdle,
             std::chrono::milliseconds attach = kDefaultAttachTimeout,
             LocalService::Mode mode = LocalService::Mode::kEcho, bool use_strand = true) {
    manager_ = std::make_unique<Manager>(kDefaultMaxTunnels, idle, attach);
    service_ = std::make_unique<LocalService>(mode);
    server_ = std::make_unique<AttachServer>([this](PlainWebSocket ws) {
      // The manager is looked at under the lock: a late client may arrive
      // while TearDown lets it go.
      base::Result<std::shared_ptr<Tunnel>> t = base::FailText("no manager");
      {
        std::lock_guard<std::mutex> hold(mu_);
        // Asks as a local caller, so a tunnel with any owner can be attached here. If the manager
        // is gone, t keeps its initial error and the client is refused.
        if (manager_) t = manager_->GetFor(next_id_, "local", true);
      }
      auto stream = WrapWebSocket(std::move(ws));
      if (!t || !(*t)->TryAttach()) {
        // Counted before the stream is closed, so a client that has seen its end can rely on the
        // new value.
        ++refused_;
        stream->Close();
        return;
      }
      // Counted before serving starts, so served_ cannot overtake it and TearDown's comparison of
      // the two holds.
      ++attached_;
      (*t)->ServeAttachedAsync(stream, [this] { ++served_; });
    }, use_strand);
  }
  void TearDown() override {
    // Tunnels close while the attach loop still runs, so a served session
    // sees its end there and lets go of its tunnel. The loop stops only once
    // every session has ended: a session whose end is still queued when it
    // stops is never freed (its stream holds the session's pending writes).
    std::unique_ptr<Manager> manager;
    {
      std::lock_guard<std::mutex> hold(mu_);
      manager = std::move(manager_);
    }
    // Destroyed after mu_ is released, so upgrade handlers that need the lock can go on running
    // while the tunnels close.
    manager.reset();
    EXPECT_TRUE(Eventually([&] { return served_ == attached_; })) << served_ << " of " << attached_ << " ended";
    server_.reset();
    service_.reset();
  }
  // Each call points next_id_ at the newest tunnel, so clients that connect later attach to that
  // one.
  std::shared_ptr<Tunnel> Open(std::string_view owner = kLocalOwner) {
    auto t = manager_->OpenFor(owner, service_->port());
    EXPECT_TRUE(t.has_value()) << t.error().message();
    std::lock_guard<std::mutex> hold(mu_);
    next_id_ = (*t)->ID();
    return *t;
  }

  std::unique_ptr<Manager> manager_;
  std::unique_ptr<LocalService> service_;
  std::unique_ptr<AttachServer> server_;
  std::mutex mu_;
  std::string next_id_;
  std::atomic<int> attached_{0};
  std::atomic<int> served_{0};
  std::atomic<int> refused_{0};
};

TEST_F(TunnelTest, ForwardsBothWaysAndClientCloseEndsIt) {
  Start();
  auto t = Open();
  // The callback refers to this local and TearDown runs after the body has returned, so the test
  // has to see the tunnel closed before it ends.
  std::atomic<int> closed{0};
  t->SetOnClose([&] { ++closed; });
  EXPECT_EQ(t->ID().size(), 32u);
  EXPECT_EQ(t->ID().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(manager_->Count(), 1);

  Client c(server_->port());
  ASSERT_TRUE(c.Write("hello"));
  EXPECT_EQ(c.ReadBytes(5), "hello");
  // A text message reaches the service as raw bytes and comes back binary.
  ASSERT_TRUE(c.Write("text frame", false));
  EXPECT_EQ(c.ReadBytes(10), "text frame");
  // 1 MiB exactly is accepted; the way back is cut into reads of at most kTCPReadBuffer.
  std::string big(kReadMessageMax, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7, so blocks that change places would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(c.Write(big));
  std::vector<std::size_t> sizes;
  EXPECT_EQ(c.ReadBytes(big.size(), &sizes), big);
  for (std::size_t s : sizes) EXPECT_LE(s, kTCPReadBuffer);

  c.CloseHandshake();
  EXPECT_TRUE(service_->WaitEnded(1));
  EXPECT_TRUE(Eventually([&] { return served_ == 1 && manager_->Count() == 0; }));
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(t->Closed());
  EXPECT_TRUE(base::IsExactly(manager_->Get(t->ID()).error(), kUnknownTunnel));
}

TEST_F(TunnelTest, StreamOnABareOneThreadContext) {
  Start(kDefaultIdle, kDefaultAttachTimeout, LocalService::Mode::kEcho, /*use_strand=*/false);
  Open();
  Client c(server_->port());
  std::string payload(100000, 'z');
  ASSERT_TRUE(c.Write(payload));
  EXPECT_EQ(c.ReadBytes(payload.size()), payload);
  // No close handshake is sent: losing the connection must end the session just as a clean close
  // does.
  c.Drop();
  EXPECT_TRUE(Eventually([&] { return served_ == 1 && manager_->Count() == 0; }));
}

TEST_F(TunnelTest, ServiceCloseEndsTheWebSocket) {
  Start();
  Open();
  Client c(server_->port());
  ASSERT_TRUE(c.Write("ping"));
  EXPECT_EQ(c.ReadBytes(4), "ping");
  service_->DropConnections();
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return served_ == 1 && manager_->Count() == 0; }));
}

// The service's last bytes are still being sent when its end of stream is
// read: every byte arrives, in order, before the WebSocket ends.
TEST_F(TunnelTest, ServiceDataAllArrivesBeforeItsEnd) {
  Start(kDefaultIdle, kDefaultAttachTimeout, LocalService::Mode::kStream);
  Open();
  // The service begins to send when Open dials it, so data is already on its way before the client
  // attaches. The client itself sends nothing.
  Client c(server_->port());
  std::vector<std::size_t> sizes;
  auto got = c.ReadBytes(LocalService::kStreamBytes, &sizes);
  ASSERT_TRUE(got.has_value());
  // EXPECT_TRUE instead of EXPECT_EQ, so a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(*got == LocalService::Pattern(LocalService::kStreamBytes));
  for (std::size_t s : sizes) EXPECT_LE(s, kTCPReadBuffer);
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return served_ == 1 && manager_->Count() == 0; }));
}

TEST_F(TunnelTest, CloseForEndsAnAttachedTunnel) {
  Start();
  auto t = Open("devA");
  Client c(server_->port());
  ASSERT_TRUE(c.Write("x"));
  EXPECT_EQ(c.ReadBytes(1), "x");
  // The refused close has to leave the tunnel open; otherwise the owner's close on the next line
  // would fail.
  EXPECT_TRUE(base::IsExactly(manager_->CloseFor(t->ID(), "devB", false).error(), kForbidden));
  ASSERT_TRUE(manager_->CloseFor(t->ID(), "devA", false).has_value());
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(service_->WaitEnded(1));
  EXPECT_TRUE(Eventually([&] { return served_ == 1; }));
}

TEST_F(TunnelTest, SecondAttachIsRefusedAndFirstUntouched) {
  Start();
  auto t = Open();
  Client first(server_->port());
  ASSERT_TRUE(first.Write("one"));
  EXPECT_EQ(first.ReadBytes(3), "one");
  Client second(server_->port());
  // The upgrade itself succeeds, since the client's constructor completed its handshake; the
  // refusal comes afterwards, when the handler finds the tunnel taken and closes the stream.
  EXPECT_EQ(second.Read(), std::nullopt);
  EXPECT_EQ(refused_, 1);
  EXPECT_FALSE(t->TryAttach());
  ASSERT_TRUE(first.Write("two"));
  EXPECT_EQ(first.ReadBytes(3), "two");
}

TEST_F(TunnelTest, OversizedMessageBreaksTheTunnel) {
  Start();
  Open();
  Client c(server_->port());
  // The node may drop the connection before the whole message is sent.
  c.Write(std::string(2 << 20, 'a'));
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return served_ == 1 && manager_->Count() == 0; }));
}

TEST_F(TunnelTest, AttachTimerClosesAnUnattachedTunnelOnce) {
  Start(kDefaultIdle, 100ms);
  auto t = Open();
  std::atomic<int> closed{0};
  t->SetOnClose([&] { ++closed; });
  EXPECT_TRUE(Eventually([&] { return manager_->Count() == 0; }));
  // The test still holds t, so this shows that a closed tunnel leaves the manager even while
  // someone keeps a reference to it.
  EXPECT_TRUE(base::IsExactly(manager_->GetFor(t->ID(), "local", true).error(), kUnknownTunnel));
  EXPECT_FALSE(t->TryAttach());
  EXPECT_TRUE(service_->WaitEnded(1));
  // A second close is harmless: the timer has already run the callback, and the count stays at
  // one.
  t->Close();
  EXPECT_EQ(closed, 1);
  // A callback set after the close runs at once.
  std::atomic<int> late{0};
  t->SetOnClose([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST_F(TunnelTest, AttachedTunnelOutlivesTheAttachTimer) {
  // Time enough for the attach itself on a loaded machine under a sanitizer.
  Start(kDefaultIdle, 1s);
  Open();
  Client c(server_->port());
  ASSERT_TRUE(c.Write("a"));
  // The echo proves the attach took place before the sleep, which then outlasts the 1 s timer by
  // 200 ms.
  EXPECT_EQ(c.ReadBytes(1), "a");
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(c.Write("b"));
  EXPECT_EQ(c.ReadBytes(1), "b");
  EXPECT_EQ(manager_->Count(), 1);
}

TEST_F(TunnelTest, CloseRacingTheTimerRunsTheCallbackOnce) {
  Start(kDefaultIdle, 20ms);
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  // Held by pointer because an atomic cannot be moved when the vector grows, and because the
  // callbacks keep the address.
  std::vector<std::unique_ptr<std::atomic<int>>> counts;
  for (int i = 0; i < 20; ++i) {
    tunnels.push_back(Open());
    counts.push_back(std::make_unique<std::atomic<int>>(0));
    // If the timer has already closed this tunnel, the callback runs at once, so the count still
    // ends at one.
    tunnels.back()->SetOnClose([c = counts.back().get()] { ++*c; });
  }
  std::vector<std::thread> closers;
  for (int k = 0; k < 3; ++k) {
    closers.emplace_back([&] {
      // The closers wake 2 ms before a 20 ms timer would fire, so their calls fall among the
      // timers. Each tunnel faces up to four closes, three from here and one from its timer, and
      // only one may run the callback.
      std::this_thread::sleep_for(18ms);
      for (auto& t : tunnels) t->Close();
    });
  }
  for (auto& th : closers) th.join();
  EXPECT_TRUE(Eventually([&] { return manager_->Count() == 0; }));
  for (auto& c : counts) EXPECT_EQ(*c, 1);
}

TEST_F(TunnelTest, IdleIsOneTimerForBothDirections) {
  // Eight writes 100 ms apart cover 800 ms, twice the idle time. A separate timer for the silent
  // direction would have closed the tunnel at about 400 ms.
  Start(400ms, kDefaultAttachTimeout, LocalService::Mode::kSink);
  Open();
  Client c(server_->port());
  // The service never answers, but the client keeps sending: still alive.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(c.Write("tick")) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(manager_->Count(), 1);
  // Silence both ways ends it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Read(5s), std::nullopt);
  // The last write was about 100 ms before start, so some 300 ms of the 400 ms idle time were
  // left; 250 ms allows for timing error.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(Eventually([&] { return manager_->Count() == 0 && served_ == 1; }));
}

TEST_F(TunnelTest, ManagerShutdownEndsAttachedTunnels) {
  Start();
  Open();
  Client c(server_->port());
  ASSERT_TRUE(c.Write("x"));
  EXPECT_EQ(c.ReadBytes(1), "x");
  // The echo shows that the attach handler is done with manager_, so it can be reset here without
  // mu_. TearDown then finds no manager and only waits for the session.
  manager_.reset();
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return served_ == 1; }));
}

TEST(TunnelManager, OpenRefusals) {
  Manager m(3, kDefaultIdle, kDefaultAttachTimeout);
  LocalService svc;
  // 0, -1 and 65536 are no usable port numbers, while the others are valid but blocked. Both kinds
  // give the same error, and its message repeats the number as passed, with no narrowing.
  for (int64_t port : {0, 22, 3306, 5432, 6379, 27017, 65536, -1}) {
    auto t = m.Open(port);
    ASSERT_FALSE(t.has_value()) << port;
    EXPECT_TRUE(base::Is(t.error(), orvproto::kPortBlocked));
    EXPECT_EQ(t.error().message(), "orvproto: port blocked: " + std::to_string(port));
  }
  m.SetReservedPorts({svc.port()});
  auto reserved = m.Open(svc.port());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().message(), "orvproto: port blocked: " + std::to_string(svc.port()));
  // Replaces the earlier list, so the service's port can be opened again below.
  m.SetReservedPorts({});

  // Nothing listening: the dial error, fast, and nothing registered.
  int free_port = 0;
  {
    // Takes a free port from the kernel and gives it up at the end of the block, so nothing
    // listens there.
    LocalService gone;
    free_port = gone.port();
  }
  auto start = std::chrono::steady_clock::now();
  auto refused = m.Open(free_port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(base::Is(refused.error(), kDial));
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(free_port) + ": connect: connection refused");
  EXPECT_EQ(m.Count(), 0);

  std::vector<std::shared_ptr<Tunnel>> open;
  for (int i = 0; i < 3; ++i) open.push_back(*m.Open(svc.port()));
  auto fourth = m.Open(svc.port());
  ASSERT_FALSE(fourth.has_value());
  EXPECT_TRUE(base::IsExactly(fourth.error(), kTooManyTunnels));
  // Closing one tunnel frees its place under the limit of 3 at once, so the next open succeeds
  // without a wait.
  open[0]->Close();
  EXPECT_TRUE(m.Open(svc.port()).has_value());
}

TEST(TunnelManager, LimitReachedWhileDialingClosesTheNewConnection) {
  Manager m(1, kDefaultIdle, kDefaultAttachTimeout);
  LocalService svc;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  m.SetDial([&](std::string_view address) {
    // Holds back only the first dial. The second one passes and takes the single place while the
    // first is still dialing.
    if (calls++ == 0) released.wait();
    return DialLoopback(address);
  });
  auto slow = std::async(std::launch::async, [&] { return m.Open(svc.port()); });
  // Makes sure the other thread is the one held back. If the open below dialed first, this thread
  // would wait for a release that only it can give.
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  auto fast = m.Open(svc.port());
  ASSERT_TRUE(fast.has_value());
  release.set_value();
  auto late = slow.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::IsExactly(late.error(), kTooManyTunnels));
  EXPECT_EQ(m.Count(), 1);
  EXPECT_TRUE(svc.WaitEnded(1));  // the losing connection was closed
}

TEST(TunnelManager, Ownership) {
  Manager m;
  LocalService svc;
  auto remote = *m.OpenFor("devA", svc.port());
  auto local = *m.Open(svc.port());
  EXPECT_EQ(local->Owner(), "local");
  EXPECT_EQ(m.OpenFor("", svc.port()).value()->Owner(), "local");

  EXPECT_TRUE(m.GetFor(remote->ID(), "devA", false).has_value());
  EXPECT_TRUE(m.GetFor(remote->ID(), "local", true).has_value());
  EXPECT_TRUE(base::IsExactly(m.GetFor(remote->ID(), "devB", false).error(), kForbidden));
  EXPECT_TRUE(base::IsExactly(m.GetFor(remote->ID(), "DEVA", false).error(), kForbidden));
  // Tunnels of local callers belong to no remote device.
  EXPECT_TRUE(base::IsExactly(m.GetFor(local->ID(), "devA", false).error(), kForbidden));
  // Being local is decided by the flag, not the name: a remote caller that calls itself "local" is
  // refused.
  EXPECT_TRUE(base::IsExactly(m.GetFor(local->ID(), "local", false).error(), kForbidden));
  EXPECT_TRUE(m.GetFor(local->ID(), "anyone", true).has_value());
  EXPECT_TRUE(base::IsExactly(m.GetFor("0123", "devA", false).error(), kUnknownTunnel));
  EXPECT_TRUE(base::IsExactly(m.CloseFor(local->ID(), "devA", false).error(), kForbidden));
  EXPECT_FALSE(local->Closed());
}

TEST(TunnelManager, DialFallsBackToIPv6Loopback) {
  LocalService v6(LocalService::Mode::kEcho, /*ipv6=*/true);
  // The address names IPv4, but the service listens only on the IPv6 loopback, so the peer's
  // address family shows which attempt connected.
  auto fd = DialLoopback("127.0.0.1:" + std::to_string(v6.port()));
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  // Close-on-exec keeps the connection from leaking into child processes.
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.ss_family, AF_INET6);
  ::close(*fd);
}

}  // namespace
}  // namespace orv::tunnel
