/*
 * Drives the probe, the relayed call, the page-request reader and the UTF-8 decoder, the first two
 * over real sockets on loopback. Most network tests walk a table of cases: each case starts a
 * fresh server with a scripted answer, makes one call, and compares the result's JSON with an
 * expected text after cutting out the measured latency. TestServer runs one thread per connection
 * and keeps what it read under a mutex, so a test can also check what was sent. TlsTestServer does
 * the same over TLS, one connection at a time. Name lookups are replaced through
 * ServerCallOptions, which lets a test decide the address and count the lookups.
 */
#include "desktop/core/server_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <cctype>
#include <regex>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/crypto_x509.h"
#include "internal/base/testing.h"
#include "internal/base/text.h"

// Request tables name only the fields a case sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;

// One request as a server thread read it. The head keeps the line end of its last header but not
// the blank line, because Header needs a line end after every value, the last one included.
struct Request {
  std::string head;  // request line and headers
  std::string body;
  // Read by the servers' own threads at once: a plain search, since
  // building a std::regex touches the shared locale's caches.
  std::string Header(std::string_view name) const {
    // Lowering a byte keeps the text's length, so an offset found in the lowered copy is valid in
    // the original head, and the value is returned in its original case.
    auto lower = [](std::string t) {
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    const std::string h = lower(head);
    // The leading line end ties the match to the start of a header line and keeps the request line
    // out of the search. A header sent without a space after its colon counts as absent, and of
    // two equal names the first one wins.
    const std::string key = "\r\n" + lower(std::string(name)) + ": ";
    const std::size_t at = h.find(key);
    if (at == std::string::npos) return "<none>";
    const std::size_t from = at + key.size();
    const std::size_t end = head.find("\r\n", from);
    if (end == std::string::npos) return "<none>";
    return head.substr(from, end - from);
  }
  std::string Line() const { return head.substr(0, head.find("\r\n")); }
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a client that
// has hung up into a false result instead of a SIGPIPE that would end the whole test process;
// endless handlers use that false to stop.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An HTTP/1.1 server on a loopback address that answers each connection with
// a handler given the raw socket, so a test can write any bytes, well-formed
// or hostile, at any pace. Records every request it read.
class TestServer {
 public:
  using Handler = std::function<void(int fd, const Request&, const std::atomic<bool>& stopping)>;

  // With port 0 the kernel picks a free port and getsockname reads it back below. A caller that
  // asks for a fixed port has to check bound(), because the bind can fail; no thread runs in that
  // case.
  explicit TestServer(Handler h, const char* ip = "127.0.0.1", uint16_t port = 0) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (bound_) accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. The accept thread is joined first, since it alone adds to conns_ and polls
  // fd_; only then may the socket be closed and the connection threads be joined. Those joins wait
  // for the handlers, so a handler has to return by itself or watch the stopping flag, and a
  // client must have sent its request or closed its end by then.
  ~TestServer() {
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(fd_);
    for (auto& t : conns_) t.join();
  }

  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  // Returns a copy, since connection threads may still be appending while the test looks at it.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits for this loop to notice stopping_.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted on accept, before anything is read, so a test that expects zero connections also
      // catches a client that connects and sends nothing.
      ++connections_;
      conns_.emplace_back([this, c] {
        Request req;
        if (ReadRequest(c, req)) {
          {
            // The request is stored before the handler writes any answer. A client call that got
            // its answer has therefore already been recorded, and the test can read requests()
            // right after the call without waiting.
            std::lock_guard lock(mu_);
            requests_.push_back(req);
          }
          handler_(c, req, stopping_);
        }
        ::close(c);
      });
    }
  }
  // Reads up to the blank line, then as much body as Content-Length announces. Returns false when
  // the client closes early, and such a request is neither recorded nor answered. Chunked request
  // bodies are not decoded: without a Content-Length the body is just what arrived together with
  // the head.
  bool ReadRequest(int c, Request& req) {
    std::string buf;
    char chunk[65536];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // Adding 2 keeps the last header's line end in the head; adding 4 on the next line skips the
    // whole blank line, so body bytes that came in the same read are kept.
    req.head = buf.substr(0, head_end + 2);
    req.body = buf.substr(head_end + 4);
    const std::string cl = req.Header("Content-Length");
    const std::size_t want = cl == "<none>" ? 0 : std::stoul(cl);
    while (req.body.size() < want) {
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      req.body.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread accept_thread_;
  std::vector<std::thread> conns_;
  // Guards requests_ only. The two atomics need no lock, and conns_ is touched by the accept
  // thread until that has been joined.
  std::mutex mu_;
  std::vector<Request> requests_;
};

// Content-Length is the true size of the body, so cases that need a false length write their bytes
// by hand. Text passed as extra has to be complete header lines, each with its line end, because
// the blank line follows it directly.
std::string Reply(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}
// Sends the body without announcing its size, so a size limit can only be noticed while the bytes
// arrive. Pieces hold up to 4096 bytes with their length in hex: 65537 bytes become sixteen pieces
// headed 1000 and one headed 1, then the closing 0 piece.
std::string Chunked(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t i = 0; i < body.size(); i += 4096) {
    const std::string_view piece = body.substr(i, 4096);
    char len[16];
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    out += len + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A server that answers every request with the same bytes.
TestServer::Handler Fixed(std::string bytes) {
  // The handler owns its copy of the bytes, so the caller's string may go away. An empty string
  // writes nothing, and the client sees the connection close without an answer.
  return [bytes = std::move(bytes)](int fd, const Request&, const std::atomic<bool>&) { WriteAll(fd, bytes); };
}

// Waits, in small steps, for the test to end or the client to go away.
void Stall(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // Readable can mean data or a closed peer. A read of 0 bytes is the close; a data byte is
    // thrown away and the wait goes on.
    if (::poll(&p, 1, 20) > 0) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT) == 0) return;
    }
  }
}

boost::json::object Parse(const std::string& json) { return boost::json::parse(json).as_object(); }

// The result without its measured latency, which the checks below compare on
// their own.
std::string WithoutLatency(std::string json) {
  // The comma before the key is removed with it, which leaves valid JSON because latency_ms is not
  // the first key.
  return std::regex_replace(json, std::regex(R"(,"latency_ms":\d+)"), "");
}

std::string Base(const TestServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// A body of exactly n bytes that is one valid JSON object.
std::string JsonOfSize(std::size_t n) { return R"({"version":"v9","pad":")" + std::string(n - 25, 'x') + "\"}"; }

TEST(ProbeServerInfo, DocumentsAndTheirResults) {
  struct Case {
    std::string body;
    std::string want;  // the result without url, status and latency
  };
  // The rows pin these rules: a deployment_mode that is not null wins over mode, and missing or
  // null values fall back to selfhost and v2.3.1. An array is read by position, so
  // ["m","d","v",true] gives mode d, version v and direct_only true, while seven values are
  // refused. A repeated unknown key is ignored, but a repeated known key is refused even when one
  // of its values is null.
  const Case cases[] = {
      {"{}", R"({"ok":true,"mode":"selfhost","version":"v2.3.1"})"},
      {R"({"mode":"cloud","deployment_mode":"hybrid","version":"v3"})", R"({"ok":true,"mode":"hybrid","version":"v3"})"},
      {R"({"mode":"cloud"})", R"({"ok":true,"mode":"cloud","version":"v2.3.1"})"},
      {R"({"mode":null,"deployment_mode":null})", R"({"ok":true,"mode":"selfhost","version":"v2.3.1"})"},
      {R"({"direct_only":false,"selfhost_tier":"pro","gateway_pool_enabled":true,"extra":[1,{"a":2}]})",
       R"({"ok":true,"mode":"selfhost","version":"v2.3.1","direct_only":false,"selfhost_tier":"pro","gateway_pool_enabled":true})"},
      {R"({"direct_only":null})", R"({"ok":true,"mode":"selfhost","version":"v2.3.1"})"},
      {R"(["m","d","v",true])", R"({"ok":true,"mode":"d","version":"v","direct_only":true})"},
      {"  {}\n ", R"({"ok":true,"mode":"selfhost","version":"v2.3.1"})"},
      {R"({"extra":1,"extra":2})", R"({"ok":true,"mode":"selfhost","version":"v2.3.1"})"},
      {R"({"version":1})", "invalid"},
      {R"({"mode":"a","mode":"b"})", "invalid"},
      {R"({"mode":"a","mode":null})", "invalid"},
      {R"({"direct_only":"true"})", "invalid"},
      {R"(["a","b","c",true,"e",false,null])", "invalid"},
      {R"({} x)", "invalid"},
      {R"({}{})", "invalid"},
      {"", "invalid"},
      {"null", "invalid"},
      {"\"text\"", "invalid"},
  };
  for (const Case& c : cases) {
    TestServer server(Fixed(Reply(200, c.body)));
    ASSERT_TRUE(server.bound());
    // The slash added here must be gone from the reported url, which is compared with the plain
    // base.
    const auto r = probe_server_info(Base(server) + "/");
    auto o = Parse(r.ToJson());
    EXPECT_EQ(o.at("url").as_string(), Base(server)) << c.body;
    EXPECT_EQ(o.at("status").as_int64(), 200) << c.body;
    // An exchange over loopback can take less than a millisecond, yet the result must still report
    // at least 1.
    EXPECT_GE(o.at("latency_ms").as_int64(), 1) << c.body;
    const std::string want = c.want == "invalid"
        ? R"({"ok":false,"error_code":"invalid_response","error":"Server did not return valid /api/v1/server/info JSON"})"
        : c.want;
    // The three fields checked above are cut out along with their leading commas, so what remains
    // must match the expected text exactly, key order included.
    const std::string rest =
        std::regex_replace(r.ToJson(), std::regex(R"(,"url":"[^"]*"|,"status":\d+|,"latency_ms":\d+)"), "");
    EXPECT_EQ(rest, want) << c.body;
    ASSERT_EQ(server.requests().size(), 1u);
    const Request req = server.requests()[0];
    EXPECT_EQ(req.Line(), "GET /api/v1/server/info HTTP/1.1");
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_EQ(req.Header("User-Agent"), "OrvDesktop/2.3.1");
  }
}

TEST(ProbeServerInfo, StatusAndSizeRefusals) {
  TestServer elsewhere(Fixed(Reply(200, "{}")));
  struct Case {
    std::string reply;
    std::string want;  // without latency; {base} stands for the base URL
  };
  // A real, listening server stands behind the redirect, so a client that followed it would
  // succeed and show up in the connection count at the end.
  const std::string target = Base(elsewhere) + "/api/v1/server/info";
  // The size limit is tested on both sides: 65536 bytes pass and 65537 fail, each once with an
  // announced length and once chunked. The status comes before the size, so a 500 with a 1 MiB
  // body is reported as http_error. An interim 100 answer is skipped and the status of the final
  // one is used.
  const Case cases[] = {
      {Reply(301, "", "Location: " + target + "\r\n"),
       R"({"ok":false,"url":"{base}","status":301,"error_code":"http_error","error":"HTTP 301"})"},
      {Reply(404, R"({"error":"no"})"), R"({"ok":false,"url":"{base}","status":404,"error_code":"http_error","error":"HTTP 404"})"},
      {Reply(500, std::string(1 << 20, 'x')),
       R"({"ok":false,"url":"{base}","status":500,"error_code":"http_error","error":"HTTP 500"})"},
      {Reply(200, JsonOfSize(65536)), R"({"ok":true,"url":"{base}","status":200,"mode":"selfhost","version":"v9"})"},
      {Chunked(200, JsonOfSize(65536)), R"({"ok":true,"url":"{base}","status":200,"mode":"selfhost","version":"v9"})"},
      {Reply(200, JsonOfSize(65537)),
       R"({"ok":false,"url":"{base}","status":200,"error_code":"invalid_response","error":"Server info response exceeds 64 KiB safety limit"})"},
      {Chunked(200, JsonOfSize(65537)),
       R"({"ok":false,"url":"{base}","status":200,"error_code":"invalid_response","error":"Server info response exceeds 64 KiB safety limit"})"},
      {"HTTP/1.1 100 Continue\r\n\r\n" + Reply(200, "{}"),
       R"({"ok":true,"url":"{base}","status":200,"mode":"selfhost","version":"v2.3.1"})"},
  };
  for (const Case& c : cases) {
    TestServer server(Fixed(c.reply));
    const auto r = probe_server_info("  " + Base(server) + "  ");
    // The port is known only once the server is up, so the base URL is filled into the expected
    // text here, inside the loop.
    const std::string want = std::regex_replace(c.want, std::regex(R"(\{base\})"), Base(server));
    EXPECT_EQ(WithoutLatency(r.ToJson()), want);
    EXPECT_TRUE(r.latency_ms.has_value());
  }
  EXPECT_EQ(elsewhere.connections(), 0u);  // the redirect target was never contacted
}

TEST(ProbeServerInfo, HostileServersGetACleanError) {
  struct Case {
    TestServer::Handler handler;
    std::string prefix;
  };
  // Whether a status appears shows how far the exchange got. A bad chunk length, or a body that
  // stops at 2 of 10 promised bytes, comes after a complete head and keeps status 200; endless
  // headers, garbage or an empty answer leave no status.
  const Case cases[] = {
      {[](int fd, const Request&, const std::atomic<bool>& stopping) {
         WriteAll(fd, "HTTP/1.1 200 OK\r\n");
         // Ends when the client hangs up and WriteAll fails, or when the test stops the server. A
         // line is 114 to 116 bytes while i is below 1000, so fewer than 600 lines pass 64 KiB.
         for (int i = 0; !stopping && WriteAll(fd, "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n");) ++i;
       },
       R"({"ok":false,"url":"{base}","error_code":"network_error","error":"Connection failed: response headers exceed 64 KiB"})"},
      {Fixed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
       R"({"ok":false,"url":"{base}","status":200,"error_code":"network_error","error":"Failed reading server info body: )"},
      {Fixed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"),
       R"({"ok":false,"url":"{base}","status":200,"error_code":"network_error","error":"Failed reading server info body: )"},
      {Fixed("garbage\r\n\r\n"), R"({"ok":false,"url":"{base}","error_code":"network_error","error":"Connection failed: )"},
      {Fixed(""), R"({"ok":false,"url":"{base}","error_code":"network_error","error":"Connection failed: )"},
  };
  for (const Case& c : cases) {
    TestServer server(c.handler);
    const auto r = probe_server_info(Base(server));
    const std::string want = std::regex_replace(c.prefix, std::regex(R"(\{base\})"), Base(server));
    // Only the start is compared, because some expected texts stop where the detailed reason
    // begins. The latency has to be cut out first, since its key comes before error_code and would
    // break the match.
    EXPECT_EQ(WithoutLatency(r.ToJson()).substr(0, want.size()), want) << r.ToJson();
  }
}

TEST(ProbeServerInfo, RefusalsBeforeAnyExchange) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {" ftp://x ", R"({"ok":false,"url":" ftp://x ","error_code":"invalid_scheme","error":"Server URL scheme 'ftp' is not allowed"})"},
      {"http://example.com", R"({"ok":false,"url":"http://example.com","error_code":"http_not_allowed","error":"Remote servers require https://; http:// is only allowed for loopback, RFC1918, or .local"})"},
  };
  // Compared whole, so these refusals must carry no latency. The url is echoed exactly as typed,
  // outer spaces included, because it was not accepted.
  for (const Case& c : cases) EXPECT_EQ(probe_server_info(c.url).ToJson(), c.want);
  ServerCallOptions opts;
  opts.resolve.resolver = [](const std::string&, uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::vector<IpAddress>{IpAddress{.v4 = 0xA9FEA9FE}};
  };
  EXPECT_EQ(WithoutLatency(probe_server_info("https://hub.example.com/x/", opts).ToJson()),
            R"({"ok":false,"url":"https://hub.example.com/x","error_code":"imds_ip_denied","error":"blocked link-local, multicast, or cloud IMDS IP: 169.254.169.254"})");
}

// The name is looked up once; the request goes to that answer even though
// the name answers elsewhere afterwards, and no proxy from the environment
// is used.
TEST(ServerCalls, PinnedAddressWinsOverLaterAnswersAndProxies) {
  TestServer good(Fixed(Reply(200, R"({"mode":"pinned"})")), "127.0.0.2");
  ASSERT_TRUE(good.bound());
  std::unique_ptr<TestServer> rebound;
  // The second server needs the very port the kernel gave the first one, on another loopback
  // address. That port may be busy there for a moment, so the bind is tried up to 50 times.
  for (int i = 0; i < 50 && !(rebound && rebound->bound()); ++i) {
    rebound = std::make_unique<TestServer>(Fixed(Reply(200, R"({"mode":"rebound"})")), "127.0.0.1", good.port());
  }
  ASSERT_TRUE(rebound->bound());
  TestServer proxy(Fixed(Reply(200, R"({"mode":"proxy"})")));
  const std::string proxy_url = Base(proxy);
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);

  // Shared by pointer so that each copy of the resolver counts in the same place and the test can
  // reset and read it.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  ServerCallOptions opts;
  opts.resolve.resolver = [lookups](const std::string&, uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    const uint32_t addr = ++*lookups == 1 ? 0x7F000002 : 0x7F000001;
    return std::vector<IpAddress>{IpAddress{.v4 = addr}};
  };
  const std::string url = "http://hub.localhost:" + std::to_string(good.port());
  const auto probe = probe_server_info(url, opts);
  HubProxyRequest req{.base_url = url, .path = "/api/v1/x"};
  *lookups = 0;
  const auto proxied = proxy_hub_request(req, opts);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");

  // The proxy variables are cleared before the first check, because a failing ASSERT leaves the
  // test at once and would let them leak into later tests.
  EXPECT_EQ(probe.mode.value_or(""), "pinned") << probe.ToJson();
  EXPECT_EQ(proxied.body.value_or(""), R"({"mode":"pinned"})") << proxied.ToJson();
  // Counts the lookups of the relayed call alone, since the counter was reset after the probe.
  EXPECT_EQ(*lookups, 1);
  ASSERT_EQ(good.requests().size(), 2u);
  // The Host header carries the name from the URL, although the connection went to a bare address.
  EXPECT_EQ(good.requests()[0].Header("Host"), "hub.localhost:" + std::to_string(good.port()));
  EXPECT_EQ(rebound->connections(), 0u);
  EXPECT_EQ(proxy.connections(), 0u);
}

// A server that never answers and one that stalls in the body both end at the
// total bound; both run at once to keep the test short.
TEST(ServerCalls, SlowServersEndAtTheTimeLimit) {
  TestServer silent([](int fd, const Request&, const std::atomic<bool>& stopping) { Stall(fd, stopping); });
  TestServer trickle([](int fd, const Request&, const std::atomic<bool>& stopping) {
    // A full head and 1 of 100 promised bytes: the client knows the status and is waiting for the
    // body when its time runs out, unlike with the silent server.
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
    Stall(fd, stopping);
  });
  // The futures are declared after the servers they refer to, so they are destroyed first, and
  // destroying a future from std::async waits for its call. The servers therefore outlive both
  // calls even if the test leaves early.
  auto probe = std::async(std::launch::async, [&] { return probe_server_info(Base(silent)); });
  auto proxied = std::async(std::launch::async, [&] {
    return proxy_hub_request(HubProxyRequest{.base_url = Base(trickle), .path = "/api/v1/slow"});
  });
  const auto p = probe.get();
  EXPECT_EQ(p.error_code.value_or(""), "network_error");
  EXPECT_TRUE(p.error.value_or("").starts_with("Connection failed: ")) << p.ToJson();
  EXPECT_FALSE(p.status.has_value());
  // The lower bound proves that the full 5 s were granted, and the upper one leaves 2 s of slack
  // for a busy machine. The 8 s limit below is checked the same way.
  EXPECT_GE(p.latency_ms.value_or(0), 5000u);
  EXPECT_LT(p.latency_ms.value_or(0), 7000u);
  const auto h = proxied.get();
  EXPECT_EQ(h.error_code.value_or(""), "network_error");
  EXPECT_TRUE(h.error.value_or("").starts_with("Failed reading Hub response body: ")) << h.ToJson();
  EXPECT_EQ(h.status.value_or(0), 200);
  EXPECT_GE(h.latency_ms.value_or(0), 8000u);
  EXPECT_LT(h.latency_ms.value_or(0), 10000u);
}

TEST(ProxyHubRequest, RequestsAsSent) {
  struct Case {
    HubProxyRequest req;
    std::string line;          // request line received
    std::string content_type;  // "<none>" when absent
    std::string body;
    std::string auth, csrf;
  };
  // Exactly 256 KiB, the largest request body that is still accepted.
  const std::string big(262144, 'b');
  // Content-Type depends on whether a body is set, not on its size: an empty body sends it, an
  // absent one does not. Path, method and bearer token are trimmed and the method is put in upper
  // case, so " post " goes out as POST and "  tok  " as Bearer tok.
  const Case cases[] = {
      {{.path = "/api/v1/items?limit=5"}, "GET /hub/api/v1/items?limit=5 HTTP/1.1", "<none>", "", "<none>", "<none>"},
      {{.path = " /api/v1/items ", .method = " post ", .body = R"({"a":1})", .bearer_token = "  tok  ", .csrf_token = "c1"},
       "POST /hub/api/v1/items HTTP/1.1", "application/json", R"({"a":1})", "Bearer tok", "c1"},
      {{.path = "/api/v1/items", .method = "POST"}, "POST /hub/api/v1/items HTTP/1.1", "<none>", "", "<none>", "<none>"},
      {{.path = "/api/v1/items", .method = "POST", .body = ""}, "POST /hub/api/v1/items HTTP/1.1", "application/json", "",
       "<none>", "<none>"},
      {{.path = "/api/v1/items/1", .method = "patch", .body = big}, "PATCH /hub/api/v1/items/1 HTTP/1.1",
       "application/json", big, "<none>", "<none>"},
      {{.path = "/api/v1/items/1", .method = "DELETE"}, "DELETE /hub/api/v1/items/1 HTTP/1.1", "<none>", "", "<none>",
       "<none>"},
  };
  for (const Case& c : cases) {
    TestServer server(Fixed(Reply(200, "ok")));
    HubProxyRequest req = c.req;
    // The trailing slash must not double up: /hub/ and /api/v1/items have to give
    // /hub/api/v1/items.
    req.base_url = Base(server) + "/hub/";
    const auto r = proxy_hub_request(req);
    EXPECT_TRUE(r.ok) << r.ToJson();
    EXPECT_EQ(r.url, Base(server) + "/hub" + std::string(base::TrimSpace(c.req.path)));
    ASSERT_EQ(server.requests().size(), 1u) << c.line;
    const Request got = server.requests()[0];
    EXPECT_EQ(got.Line(), c.line);
    EXPECT_EQ(got.Header("Content-Type"), c.content_type) << c.line;
    EXPECT_EQ(got.body, c.body) << c.line;
    EXPECT_EQ(got.Header("Authorization"), c.auth) << c.line;
    EXPECT_EQ(got.Header("X-Orv-CSRF"), c.csrf) << c.line;
    EXPECT_EQ(got.Header("Accept"), "application/json");
    // With Expect: 100-continue a client holds its body back until the server agrees. TestServer
    // sends no such go-ahead, so the large body would be delayed.
    EXPECT_EQ(got.Header("Expect"), "<none>");
  }
}

TEST(ProxyHubRequest, ResultsAndRefusals) {
  struct Case {
    std::string reply;
    HubProxyRequest req;  // base_url filled in below unless set
    std::string want;     // without latency; {base} is the server's base URL
    bool latency;
    int lookups;  // a literal address (the test server's) is never looked up
  };
  // One byte over the 256 KiB request limit, while max_body is exactly the 512 KiB answer limit;
  // rows that append one more r go past it.
  const std::string over(262145, 'b');
  const std::string max_body(524288, 'r');
  // The lookups and latency columns pin the order of checks. Bad paths, methods and body sizes are
  // refused before any lookup, with only the base as url. Bad tokens are refused after a
  // successful lookup, with the full url. When the lookup itself fails, that error wins over the
  // bad token in the same request. A 404 keeps its body, a 302 drops it. Literals are split before
  // b and c because those letters would otherwise extend the hex escape.
  const Case cases[] = {
      {Reply(204, ""), {.path = "/api/v1/x"}, R"({"ok":true,"url":"{base}/api/v1/x","status":204,"body":""})", true, 0},
      {Reply(404, R"({"error":"nope"})"), {.path = "/api/v1/x"},
       R"({"ok":false,"url":"{base}/api/v1/x","status":404,"body":"{\"error\":\"nope\"}","error_code":"http_error","error":"HTTP 404"})",
       true, 0},
      {Reply(302, "moved", "Location: http://127.0.0.1:1/\r\n"), {.path = "/api/v1/x"},
       R"({"ok":false,"url":"{base}/api/v1/x","status":302,"error_code":"redirect_blocked","error":"Hub proxy refused redirect HTTP 302"})",
       true, 0},
      {Reply(200, "a\xC0\xAF" "b\xF0\x9F\x98" "c"), {.path = "/api/v1/x"},
       "{\"ok\":true,\"url\":\"{base}/api/v1/x\",\"status\":200,\"body\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\"}", true, 0},
      {Reply(200, max_body), {.path = "/api/v1/x"},
       R"({"ok":true,"url":"{base}/api/v1/x","status":200,"body":")" + max_body + "\"}", true, 0},
      {Reply(200, max_body + "r"), {.path = "/api/v1/x"},
       R"({"ok":false,"url":"{base}/api/v1/x","status":200,"error_code":"invalid_response","error":"Hub response exceeds 512 KiB safety limit"})",
       true, 0},
      {Chunked(200, max_body + "r"), {.path = "/api/v1/x"},
       R"({"ok":false,"url":"{base}/api/v1/x","status":200,"error_code":"invalid_response","error":"Hub response exceeds 512 KiB safety limit"})",
       true, 0},
      {"", {.base_url = " http://hub.localhost/a/ ", .path = "/api/v2/x"},
       R"({"ok":false,"url":"http://hub.localhost/a","error_code":"invalid_path","error":"Hub API path must begin with /api/v1/"})",
       false, 0},
      {"", {.base_url = " http://x ", .path = "/api/v1/x"},
       R"({"ok":false,"url":" http://x ","error_code":"http_not_allowed","error":"Remote servers require https://; http:// is only allowed for loopback, RFC1918, or .local"})",
       false, 0},
      {"", {.base_url = "http://hub.localhost", .path = "/api/v1/x", .method = "put"},
       R"({"ok":false,"url":"http://hub.localhost","error_code":"invalid_method","error":"HTTP method 'PUT' is not allowed on Hub proxy"})",
       false, 0},
      {"", {.base_url = "http://hub.localhost", .path = "/api/v1/x", .method = " \u3000"},
       R"({"ok":false,"url":"http://hub.localhost","error_code":"invalid_method","error":"HTTP method '' is not allowed on Hub proxy"})",
       false, 0},
      {"", {.base_url = "http://hub.localhost", .path = "/api/v1/x", .method = "POST", .body = over},
       R"({"ok":false,"url":"http://hub.localhost","error_code":"payload_too_large","error":"Hub proxy request body exceeds 256 KiB limit"})",
       false, 0},
      // Token checks come after the lookup, and carry no latency.
      {"", {.base_url = "http://hub.localhost", .path = "/api/v1/x", .bearer_token = "a\tb"},
       R"({"ok":false,"url":"http://hub.localhost/api/v1/x","error_code":"invalid_header","error":"Header value contains control characters or non-ASCII bytes"})",
       false, 1},
      {"", {.base_url = "http://hub.localhost", .path = "/api/v1/x", .csrf_token = "  "},
       R"({"ok":false,"url":"http://hub.localhost/api/v1/x","error_code":"invalid_header","error":"Header value is empty or exceeds 2048 bytes"})",
       false, 1},
      {"", {.base_url = "http://nx.localhost", .path = "/api/v1/x", .bearer_token = "a\tb"},
       R"({"ok":false,"url":"http://nx.localhost","error_code":"network_error","error":"DNS resolution failed: not found"})",
       true, 1},
  };
  for (const Case& c : cases) {
    TestServer server(Fixed(c.reply));
    HubProxyRequest req = c.req;
    // Rows without their own base_url talk to this case's server by its literal address; the
    // others are refused before they would connect.
    if (req.base_url.empty()) req.base_url = Base(server);
    int lookups = 0;
    ServerCallOptions opts;
    opts.resolve.resolver = [&lookups](const std::string& host,
                                       uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
      ++lookups;
      if (host == "nx.localhost") return std::unexpected(std::string("not found"));
      return std::vector<IpAddress>{IpAddress{.v4 = 0x7F000001}};
    };
    const auto r = proxy_hub_request(req, opts);
    const std::string want = std::regex_replace(c.want, std::regex(R"(\{base\})"), Base(server));
    EXPECT_EQ(WithoutLatency(r.ToJson()), want);
    // The text shown on failure is cut to 200 characters, as an expected result here can be longer
    // than 512 KiB.
    EXPECT_EQ(r.latency_ms.has_value(), c.latency) << want.substr(0, 200);
    EXPECT_EQ(lookups, c.lookups) << want.substr(0, 200);
  }
}

TEST(ProxyHubRequest, ReaderOfThePageRequest) {
  struct Case {
    std::string json, want;  // want: method|body|bearer|csrf, or the error text
  };
  // Null counts as absent for body and tokens but is an error for method, which has a default
  // instead. A key given twice is refused even if the first value was null. The method comes out
  // as written, so post stays in lower case here; proxy_hub_request is what changes it.
  const Case cases[] = {
      {R"({"base_url":"u","path":"p"})", "GET|-|-|-"},
      {R"({"base_url":"u","path":"p","method":"post","body":null,"bearer_token":"t","extra":1,"extra":2})",
       "post|-|t|-"},
      {R"(["u","p"])", "GET|-|-|-"},
      {R"(["u","p","DELETE","b","t","c"])", "DELETE|b|t|c"},
      {R"(["u","p",null])", "invalid type for field `method`: expected a string"},
      {R"({"base_url":"u","path":"p","method":null})", "invalid type for field `method`: expected a string"},
      {R"({"path":"p"})", "missing field `base_url`"},
      {R"({"base_url":"u"})", "missing field `path`"},
      {R"({"base_url":"u","path":"p","path":"q"})", "duplicate field `path`"},
      {R"({"base_url":"u","path":"p","body":null,"body":"x"})", "duplicate field `body`"},
      {R"({"base_url":"u","path":1})", "invalid type for field `path`: expected a string"},
      {R"(["u"])", "invalid length 1, expected 2 to 6 elements"},
      {R"(["u","p","GET",null,null,null,null])", "invalid length 7, expected 2 to 6 elements"},
  };
  for (const Case& c : cases) {
    auto r = read_hub_proxy_request(c.json);
    // A dash marks an absent value, so it can be told apart from an empty string.
    const auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    const std::string got =
        r ? r->method + "|" + opt(r->body) + "|" + opt(r->bearer_token) + "|" + opt(r->csrf_token) : r.error().message();
    EXPECT_EQ(got, c.want) << c.json;
  }
}

TEST(DecodeUtf8Lossy, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  // F0 9F 98 is a valid start cut short, so it counts as one bad sequence. C0 can't start any
  // character, and A0 may not follow ED (a surrogate) nor 90 follow F4 (above U+10FFFF), so in
  // those rows each byte is replaced on its own: ED A0 80 gives three. Literals are split before A
  // because it is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98" "A", r + "A"},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xE2\x82" "A", r + "A"},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\xFF", r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUtf8Lossy(c.in), c.want);
}

}  // namespace
}  // namespace orv::desktop

namespace orv::desktop {
namespace {

// TLS on 127.0.0.1 with a self-signed certificate for one DNS name. Each
// connection gets the handshake and, when it succeeds, one fixed answer; the
// server name the client sent and the request head are recorded.
class TlsTestServer {
 public:
  explicit TlsTestServer(const std::string& dns_name) {
    base::SelfSignedSpec spec;
    spec.common_name = dns_name;
    spec.dns_name = dns_name;
    spec.ip = "192.0.2.1";
    auto cert = base::NewSelfSignedP256(spec);
    // Leaves port_ at 0 and starts no thread, which is how a test can tell that the setup failed;
    // the destructor copes with the members left unset.
    if (!cert) return;
    // The d2i functions move the pointer they are given past what they read, so they get a local
    // copy rather than the buffer's own pointer.
    const auto* c = reinterpret_cast<const unsigned char*>(cert->cert_der.data());
    X509* x = d2i_X509(nullptr, &c, static_cast<long>(cert->cert_der.size()));
    const auto* k = reinterpret_cast<const unsigned char*>(cert->key_der.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(cert->key_der.size()));
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, key);
    ca_file_ = dir_ / "ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    // A self-signed certificate is its own issuer, so the same certificate serves as the CA file
    // that makes a client trust this server. The file is closed before any client can read it.
    PEM_write_X509(f, x);
    std::fclose(f);
    // The context holds its own references to the certificate and key, so these can be released
    // here.
    X509_free(x);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread uses both the socket and the TLS context, so it is joined before either is
  // released.
  ~TlsTestServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Connections are served one after another on this single thread, so a client that goes
      // silent may block it for 5 s per read at most, rather than holding up the destructor for
      // good.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // Fails when the client breaks off the handshake, for example over a certificate it does not
      // accept; the connection is then closed without an answer.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (!head.empty()) {  // a client that refused the certificate sent nothing
          std::lock_guard lock(mu_);
          // Stored before the answer is written, so seen() is complete once the client's call has
          // returned. The server name is copied because it belongs to ssl, which is freed below.
          seen_.push_back(std::string(sni ? sni : "<none>") + " " + head.substr(0, head.find("\r\n\r\n")));
        }
        const std::string reply = Reply(200, R"({"mode":"tls"})");
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  base::testing::TempDir dir_{"orv-tls-test"};
  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// https to a name pinned to a loopback address: the certificate is verified
// against the name (trusted only through the test's CA file), and the name,
// not the address, goes out as the TLS server name and the Host header.
TEST(ServerCalls, TlsIsVerifiedAgainstTheNameOverThePinnedAddress) {
  TlsTestServer server("hub.example.test");
  ASSERT_NE(server.port(), 0);
  ServerCallOptions opts;
  opts.resolve.resolver = [](const std::string&, uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    // Every name leads to the test server, so the cases differ only in the name asked for and in
    // the trust given.
    return std::vector<IpAddress>{IpAddress{.v4 = 0x7F000001}};
  };
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    bool trust;
    std::string want;  // "ok" or the start of the error
  };
  // The second row trusts only the system's store, which does not know this certificate. The third
  // trusts the certificate but asks for a name it was not issued for. Both must fail, which shows
  // that trust and name are checked separately.
  const Case cases[] = {
      {"hub.example.test", true, "ok"},
      {"hub.example.test", false, "Connection failed: SSL certificate problem"},
      {"other.example.test", true, "Connection failed: SSL: no alternative certificate subject name matches"},
  };
  for (const Case& c : cases) {
    opts.ca_file = c.trust ? server.ca_file() : "";
    const auto r = probe_server_info("https://" + c.host + ":" + port, opts);
    if (c.want == "ok") {
      EXPECT_TRUE(r.ok) << r.ToJson();
      EXPECT_EQ(r.mode.value_or(""), "tls");
    } else {
      EXPECT_EQ(r.error_code.value_or(""), "network_error") << r.ToJson();
      EXPECT_TRUE(r.error.value_or("").starts_with(c.want)) << r.ToJson();
    }
  }
  const auto seen = server.seen();
  // One entry for three calls: the two refused ones must end before any part of the HTTP request,
  // and with it a token, leaves the client.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("hub.example.test GET /api/v1/server/info HTTP/1.1\r\n")) << seen[0];
  // Searched without a line end after the port, because the stored head is cut just before its
  // last one and Host could be the last header.
  EXPECT_NE(seen[0].find("\r\nHost: hub.example.test:" + port), std::string::npos) << seen[0];
}

}  // namespace
}  // namespace orv::desktop
