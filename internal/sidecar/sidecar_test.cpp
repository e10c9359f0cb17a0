#include "internal/sidecar/sidecar.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/sidecar/dispatch.h"
#include "internal/httpserver/server.h"
#include "internal/tunnel/tunnel.h"

namespace orv::sidecar {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
namespace http = ::orv::httpserver;

const std::string kToken(32, '\x07');
const std::string kTokenB64 = base::Base64Std(kToken);
constexpr std::string_view kOrigin = "http://127.0.0.1:5173";

// ---------------------------------------------------------------------------
// Fakes

// The result of the fake "file" method: a 300 KiB file as file.read
// encodes it, the bytes varying so that a misplaced block shows.
std::string FileResult() {
  static const std::string encoded = [] {
    std::string bytes(300 << 10, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject().Key("data").String(base::Base64Std(bytes)).EndObject();
    return *w.Take();
  }();
  return encoded;
}

class FakeHandler : public Handler {
 public:
  base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                       const orvproto::Request& req) override {
    calls.fetch_add(1);
    if (req.Method == "ping") return std::map<std::string, bool>{{"pong", true}};
    if (req.Method == "whoami") return caller.DeviceID;
    if (req.Method == "slow") {
      std::this_thread::sleep_for(200ms);
      return std::string("slow done");
    }
    if (req.Method == "big") return std::string(16 << 10, 'b');
    // A result as the node's own writer encodes a file: large, spliced whole.
    if (req.Method == "file") return orvproto::EncodedJSON{FileResult()};
    // Whether the request was already cancelled when it started.
    if (req.Method == "cancelled_at_start") return ctx.Done();
    if (req.Method == "throw") throw std::runtime_error("boom");
    if (req.Method == "throw_other") throw 42;
    if (req.Method == "block") {
      {
        std::lock_guard hold(mu);
        blocked = true;
      }
      cv.notify_all();
      // Waits for cancellation (the client leaving, or Close).
      while (!ctx.Done()) ctx.WaitFor(50ms);
      cancelled.store(true);
      return base::FailText("cancelled");
    }
    return base::FailText("runtime: unknown method");
  }
  // ping runs on the I/O thread, everything else on a worker.
  bool NonBlocking(std::string_view method) const override { return method == "ping"; }
  bool WaitBlocked() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return blocked; });
  }
  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
};

// Sinks called under the lock that cancel takes, as the hub does: after
// cancel a sink is never called.
class FakeEvents : public EventSource {
 public:
  base::Result<EventSubscription> SubscribeEvents(std::string_view session_id, EventSink sink) override {
    if (throw_on_subscribe) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::lock_guard hold(mu);
    const std::string id = "sub_" + std::string(16 - std::to_string(next).size(), '0') + std::to_string(next);
    ++next;
    sinks[id] = {std::string(session_id), std::move(sink)};
    return EventSubscription{id, [this, id] {
                               std::lock_guard hold(mu);
                               if (sinks.erase(id) > 0) cancels.fetch_add(1);
                             }};
  }
  // One document for every subscriber, as the hub publishes it.
  std::shared_ptr<const std::string> Publish(std::string_view session, std::string doc) {
    auto shared = std::make_shared<const std::string>(std::move(doc));
    std::lock_guard hold(mu);
    for (auto& [id, sub] : sinks) {
      if (sub.first.empty() || sub.first == session) sub.second(shared);
    }
    return shared;
  }
  std::mutex mu;
  int next = 0;
  std::map<std::string, std::pair<std::string, EventSink>> sinks;
  std::atomic<int> cancels{0};
  std::atomic<bool> throw_on_subscribe{false};
};

class FakeModes : public ModeApplier {
 public:
  base::Result<> Apply(const base::Context&, std::string_view mode) override {
    applied.push_back(std::string(mode));
    if (mode == "relay" && refuse_relay) return base::FailText("mesh: relay refused");
    return {};
  }
  std::vector<std::string> applied;
  bool refuse_relay = false;
};

class FakeExternal : public ExternalListener {
 public:
  explicit FakeExternal(std::atomic<int>* shut) : shut_(shut) {}
  std::string Addr() const override { return "127.0.0.1:1"; }
  std::string Pin() const override { return "pin"; }
  std::string PinSig() const override { return "sig"; }
  void Shutdown(std::chrono::milliseconds) override { shut_->fetch_add(1); }

 private:
  std::atomic<int>* shut_;
};

// ---------------------------------------------------------------------------
// Clients

struct HttpResult {
  int status = 0;
  std::string body;
  bhttp::fields headers;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers GoodHeaders() { return {{"X-Orv-Local-Token", kTokenB64}, {"Origin", std::string(kOrigin)}}; }

HttpResult Do(uint16_t port, bhttp::verb method, std::string target, const Headers& headers,
              std::string body = {}) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req(method, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  beast::error_code ec;
  bhttp::write(sock, req, ec);  // a refused body may fail to go out in full
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 << 20);
  bhttp::read(sock, buf, parser, ec);
  HttpResult out;
  if (ec) return out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = parser.get().body();
  for (const auto& f : parser.get()) out.headers.insert(f.name_string(), f.value());
  return out;
}

std::vector<std::string> Lines(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    auto lf = body.find('\n');
    out.emplace_back(body.substr(0, lf));
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  return out;
}

boost::json::object Json(std::string_view s) {
  auto v = base::ParseJson(s);
  EXPECT_TRUE(v) << s;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

struct WsClient {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  websocket::response_type response;
  beast::error_code ec;

  // A receive buffer size (rcvbuf > 0) is set before connecting, so the
  // window never grows beyond it.
  WsClient(uint16_t port, const Headers& headers, std::string target = "/v1/ws", int rcvbuf = 0) {
    if (rcvbuf > 0) {
      ws.next_layer().open(tcp::v4());
      ws.next_layer().set_option(net::socket_base::receive_buffer_size(rcvbuf));
    }
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.handshake(response, "127.0.0.1", target, ec);
  }
  std::string Call(std::string_view msg) {
    ws.text(true);
    ws.write(net::buffer(msg));
    return Read();
  }
  std::string Read() {
    beast::flat_buffer buf;
    beast::error_code rec;
    ws.read(buf, rec);
    if (rec) return "read error: " + rec.message();
    return beast::buffers_to_string(buf.data());
  }
};

// ---------------------------------------------------------------------------
// Fixture

class SidecarTest : public ::testing::Test {
 protected:
  void Start(StartOptions opts = {}) {
    if (opts.Token.empty()) opts.Token = kToken;
    if (!opts.Handler) opts.Handler = handler;
    if (!opts.Events) opts.Events = events;
    opts.Handshake = [this](std::string_view line) { handshake += line; };
    auto s = Sidecar::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    const std::string addr = server->localAddr();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  void TearDown() override {
    if (server) server->Close();
  }

  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::unique_ptr<Sidecar> server;
  std::string handshake;
  uint16_t port = 0;
};

TEST_F(SidecarTest, StartWritesTheHandshakeLineAndRefusesBadTokens) {
  Start();
  EXPECT_EQ(handshake, "{\"addr\":\"" + server->localAddr() +
                           "\",\"protocols\":[\"websocket\",\"ndjson\"],\"type\":\"handshake\"}\n");
  EXPECT_TRUE(server->localAddr().starts_with("127.0.0.1:"));
  EXPECT_EQ(server->Mode(), "local_only");
  for (std::size_t n : {0, 31, 33}) {
    StartOptions o;
    o.Token = std::string(n, 'a');
    if (n == 0) o.Token = "x";
    auto s = Sidecar::Start(std::move(o));
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::IsExactly(s.error(), kTokenLength));
    EXPECT_EQ(s.error().message(), "sidecar: LOCAL_TOKEN must be 32 bytes");
  }
}

TEST_F(SidecarTest, NDJSONAnswersEveryLineInOrder) {
  Start();
  std::string body =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"whoami\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"session.subscribe\"}";  // no final LF
  auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "application/x-ndjson");
  EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], kOrigin);
  auto lines = Lines(r.body);
  ASSERT_EQ(lines.size(), 6u) << r.body;
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"orvproto: invalid json-rpc"}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":"b","result":"local"})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","result":{"pong":true}})");
  EXPECT_EQ(Json(lines[4])["error"].as_object()["code"].as_int64(), -32000);
  // Not intercepted on NDJSON: the handler does not know it.
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"runtime: unknown method"}})");

  auto empty = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["Content-Type"], "application/x-ndjson");
  EXPECT_EQ(empty.body, "");
}

// Large answers leave from their own buffers, small ones gathered around
// them: every byte arrives, in order, as the response writer encodes it.
TEST_F(SidecarTest, LargeAnswersArriveWholeAndInOrder) {
  Start();
  const std::string file_answer = R"({"jsonrpc":"2.0","id":1,"result":)" + FileResult() + "}";
  const std::string pong = R"({"jsonrpc":"2.0","id":2,"result":{"pong":true}})";
  const std::string file_line = R"({"jsonrpc":"2.0","id":1,"method":"file"})";
  const std::string ping_line = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // On a worker and inline, alone and behind or ahead of small answers.
  const std::vector<std::vector<std::string>> orders = {
      {file_line}, {ping_line, file_line, ping_line}, {file_line, file_line, ping_line, file_line}};
  for (const auto& order : orders) {
    std::string body, want;
    for (const auto& line : order) {
      body += line + "\n";
      want += (line == file_line ? file_answer : pong) + "\n";
    }
    auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), body);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == want) << "NDJSON answers differ for " << order.size() << " lines";
  }
  WsClient c(port, GoodHeaders());
  ASSERT_FALSE(c.ec) << c.ec.message();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(c.Call(file_line) == file_answer);
    EXPECT_EQ(c.Call(ping_line), pong);
  }
}

// A body read a block at a time: lines of every length, split anywhere by
// the blocks, inline and worker methods mixed, each answered once, in order,
// byte for byte.
TEST_F(SidecarTest, NDJSONBodyOfManyBlocksIsAnsweredLineByLine) {
  Start();
  std::string body, want;
  std::size_t lines = 0;
  for (int i = 0; body.size() < (3u << 20); ++i) {
    const std::string id = R"(")" + std::string(static_cast<std::size_t>(i % 97), 'i') + std::to_string(i) + R"(")";
    const bool worker = i % 5 == 0;
    body += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + (worker ? "whoami" : "ping") + "\"}" +
            (i % 7 == 0 ? "\r\n" : "\n");
    want += R"({"jsonrpc":"2.0","id":)" + id + (worker ? R"(,"result":"local"})" : R"(,"result":{"pong":true}})") + "\n";
    ++lines;
  }
  auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Lines(r.body).size(), lines);
  EXPECT_TRUE(r.body == want) << "answers differ";
}

// The first answer arrives while the request body is still open.
TEST_F(SidecarTest, NDJSONIsFullDuplex) {
  Start();
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  std::string head = "POST /v1/ndjson HTTP/1.1\r\nHost: x\r\nX-Orv-Local-Token: " + kTokenB64 +
                     "\r\nOrigin: " + std::string(kOrigin) +
                     "\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
  net::write(sock, net::buffer(head));
  std::string in;
  net::read_until(sock, net::dynamic_buffer(in), "100 Continue\r\n\r\n");
  auto send_chunk = [&](std::string_view data) {
    std::ostringstream s;
    s << std::hex << data.size() << "\r\n" << data << "\r\n";
    net::write(sock, net::buffer(s.str()));
  };
  send_chunk("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  net::read_until(sock, net::dynamic_buffer(in), "\"id\":1,");
  EXPECT_NE(in.find("200 OK"), std::string::npos);
  send_chunk("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  net::read_until(sock, net::dynamic_buffer(in), "\"id\":2,");
  net::write(sock, net::buffer(std::string_view("0\r\n\r\n")));
  net::read_until(sock, net::dynamic_buffer(in), "\r\n0\r\n\r\n");
  // The connection stays usable for the next request.
  std::string next = "POST /v1/ndjson HTTP/1.1\r\nHost: x\r\nX-Orv-Local-Token: " + kTokenB64 +
                     "\r\nOrigin: " + std::string(kOrigin) + "\r\nContent-Length: 40\r\n\r\n" +
                     "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}";
  ASSERT_EQ(next.size() - next.find("\r\n\r\n") - 4, 40u);
  net::write(sock, net::buffer(next));
  net::read_until(sock, net::dynamic_buffer(in), "\"id\":3,");
}

// Lines bound for workers run one after the other on one worker, in order
// with the lines answered on the I/O thread around them; each answer leaves
// when it is ready, not when the lines after it are done.
TEST_F(SidecarTest, NDJSONWorkerLinesKeepOrderAndStreamEachAnswer) {
  Start();
  std::string body;
  std::vector<std::string> want;
  for (int i = 0; i < 700; ++i) {  // more lines than one worker trip takes
    const std::string id = std::to_string(i);
    if (i % 5 == 0) {
      body += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" "\n";
      want.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"pong":true}})");
    } else if (i % 7 == 3) {
      body += "{\"jsonrpc\":\n";
      want.push_back("");  // an error without id
    } else {
      body += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"whoami"})" "\r\n";
      want.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"local"})");
    }
  }
  auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), body);
  ASSERT_EQ(r.status, 200);
  auto lines = Lines(r.body);
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].empty()) {
      EXPECT_TRUE(lines[i].starts_with(R"({"jsonrpc":"2.0","error":{"code":-32000,)")) << i << ": " << lines[i];
    } else {
      EXPECT_EQ(lines[i], want[i]) << i;
    }
  }

  // A worker line's answer arrives while the next worker line still runs;
  // leaving cancels that one.
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  std::string head = "POST /v1/ndjson HTTP/1.1\r\nHost: x\r\nX-Orv-Local-Token: " + kTokenB64 +
                     "\r\nOrigin: " + std::string(kOrigin) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string two = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"whoami\"}\n"
                          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"block\"}\n";
  std::ostringstream chunk;
  chunk << std::hex << two.size() << "\r\n" << two << "\r\n";
  net::write(sock, net::buffer(head + chunk.str()));
  std::string in;
  net::read_until(sock, net::dynamic_buffer(in), "\"id\":1,");
  ASSERT_TRUE(handler->WaitBlocked());
  EXPECT_EQ(in.find("\"id\":2,"), std::string::npos);
  beast::error_code ec;
  sock.close(ec);
  for (int i = 0; i < 200 && !handler->cancelled.load(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(handler->cancelled.load());
}

TEST_F(SidecarTest, NDJSONLimits) {
  Start();
  std::string good = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  {
    // The line limit equals the body limit: a line that fills the body
    // without its line feed is too long.
    auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), std::string(kMaxMessage, 'x') + "\n" + good);
    ASSERT_EQ(r.status, 200) << r.body;
    auto lines = Lines(r.body);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"ndjson: line too long"}})");
  }
  {
    // Lines just under the line limit, but more than 4 MiB in all.
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(900000, 'p') + "\"}}\n";
    std::string body;
    while (body.size() <= kMaxNDJSONBody) body += line;
    auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), body);
    ASSERT_EQ(r.status, 200);
    auto lines = Lines(r.body);
    ASSERT_EQ(lines.size(), 5u) << r.body.substr(0, 500);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i], R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");
    EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"http: request body too large"}})");
  }
  {
    // Headers over 64 KiB.
    Headers h = GoodHeaders();
    h.emplace_back("X-Big1", std::string(40000, 'h'));
    h.emplace_back("X-Big2", std::string(40000, 'h'));
    auto r = Do(port, bhttp::verb::post, "/v1/ndjson", h, good);
    EXPECT_EQ(r.status, 431) << r.body;
  }
}

struct AdmissionCase {
  const char* name;
  Headers headers;
  int status;
  const char* body;
};

TEST_F(SidecarTest, AdmissionChecksTokenThenOrigin) {
  Start();
  const std::string origin(kOrigin);
  const std::string short_token = base::Base64Std(std::string(31, '\x07'));
  std::string unpadded = kTokenB64;
  while (unpadded.back() == '=') unpadded.pop_back();
  const std::string wrong = base::Base64Std(std::string(32, '\x08'));
  const std::vector<AdmissionCase> cases = {
      {"no token", {{"Origin", origin}}, 401, "unauthorized\n"},
      {"empty bearer", {{"Authorization", "Bearer "}, {"Origin", origin}}, 401, "unauthorized\n"},
      {"lower-case bearer", {{"Authorization", "bearer " + kTokenB64}, {"Origin", origin}}, 401, "unauthorized\n"},
      {"unpadded", {{"X-Orv-Local-Token", unpadded}, {"Origin", origin}}, 401, "unauthorized\n"},
      {"31 bytes", {{"X-Orv-Local-Token", short_token}, {"Origin", origin}}, 401, "unauthorized\n"},
      {"wrong header wins over good bearer",
       {{"X-Orv-Local-Token", wrong}, {"Authorization", "Bearer " + kTokenB64}, {"Origin", origin}}, 401,
       "unauthorized\n"},
      {"token checked before origin", {{"Origin", "https://evil.example"}}, 401, "unauthorized\n"},
      {"no origin", {{"X-Orv-Local-Token", kTokenB64}}, 403, "origin rejected\n"},
      {"foreign origin", {{"X-Orv-Local-Token", kTokenB64}, {"Origin", "https://evil.example"}}, 403,
       "origin rejected\n"},
      {"good header beats wrong bearer",
       {{"X-Orv-Local-Token", kTokenB64}, {"Authorization", "Bearer " + wrong}, {"Origin", origin}}, 200, ""},
      {"bearer", {{"Authorization", "Bearer " + kTokenB64}, {"Origin", origin}}, 200, ""},
      {"blanks around token", {{"X-Orv-Local-Token", "  " + kTokenB64 + "\t"}, {"Origin", origin}}, 200, ""},
      {"desktop origin", {{"X-Orv-Local-Token", kTokenB64}, {"Origin", "orv-app://localhost"}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(port, bhttp::verb::post, "/v1/ndjson", c.headers, "");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // A page of an allowed origin may read every answer, refusals included;
    // no other origin is ever named.
    std::string origin_sent;
    for (const auto& [k, v] : c.headers) {
      if (k == "Origin") origin_sent = v;
    }
    const bool allowed = origin_sent == origin || origin_sent == "orv-app://localhost";
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], allowed ? origin_sent : "") << c.name;
  }
  // Every endpoint is guarded; other paths are plain 404s.
  EXPECT_EQ(Do(port, bhttp::verb::get, "/v1/ws", {{"Origin", origin}}).status, 401);
  EXPECT_EQ(Do(port, bhttp::verb::get, "/v1/tunnel/abc", {{"Origin", origin}}).status, 401);
  auto nf = Do(port, bhttp::verb::get, "/v1/other", GoodHeaders());
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(Do(port, bhttp::verb::get, "/v1/tunnel/a/b", GoodHeaders()).status, 404);
  EXPECT_EQ(handler->calls.load(), 0);
}

TEST(OriginTest, Rules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},         {"http://127.0.0.1", true},
      {"http://localhost:1", true},       {"http://127.0.0.1:65535", true},
      {"HTTP://localhost:5173", true},    {"orv-app://localhost", true},
      {"http://orv.localhost", true},     {"https://orv.localhost", true},
      {"http://localhost/", false},       {"https://localhost", false},
      {"http://localhost:0", false},      {"http://localhost:65536", false},
      {"http://localhost:080", false},    {"http://localhost:", false},
      {"http://[::1]:80", false},         {"http://127.0.0.2", false},
      {"http://user@localhost", false},   {"http://localhost?x", false},
      {"http://localhost#x", false},      {"http://LOCALHOST", false},
      {"", false},                        {"null", false},
      {"http://localhost.evil.com", false}, {"http://127.0.0.1:80/x", false},
      {"https://example.com", false},
  };
  const OriginSet none;
  for (const auto& [origin, want] : cases) EXPECT_EQ(none.Allowed(origin), want) << origin;

  std::vector<std::string> extra = {"  https://hub.example.com  ", ""};
  const OriginSet hub(extra);
  EXPECT_TRUE(hub.Allowed("https://hub.example.com"));
  EXPECT_FALSE(hub.Allowed("https://hub.example.com/"));
  EXPECT_FALSE(hub.Allowed(""));
  for (const auto& [origin, want] : cases) EXPECT_EQ(hub.Allowed(origin), want) << origin;
  EXPECT_FALSE(OriginSet(std::vector<std::string>{}).Allowed("https://hub.example.com"));
}

// Each server admits its own extra origins only: two servers in one process
// never see each other's, on the endpoints or the CORS preflight.
TEST(OriginTest, EachServerHasItsOwnOrigins) {
  auto start = [](std::string origin) {
    StartOptions o;
    o.Token = kToken;
    o.Handler = std::make_shared<FakeHandler>();
    o.AllowedOrigins = {std::move(origin)};
    auto s = Sidecar::Start(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : std::unique_ptr<Sidecar>();
  };
  auto a = start("https://a.example.com");
  auto b = start("https://b.example.com");
  ASSERT_TRUE(a && b);
  auto port_of = [](const Sidecar& s) {
    const std::string addr = s.localAddr();
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  };
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  struct Case {
    const Sidecar* server;
    std::string origin;
    int want;  // status of a POST with the token; 204 or 401 for the preflight
  };
  const Case cases[] = {
      {a.get(), "https://a.example.com", 200}, {a.get(), "https://b.example.com", 403},
      {b.get(), "https://b.example.com", 200}, {b.get(), "https://a.example.com", 403},
  };
  for (const auto& c : cases) {
    const uint16_t port = port_of(*c.server);
    auto r = Do(port, bhttp::verb::post, "/v1/ndjson", {{"X-Orv-Local-Token", kTokenB64}, {"Origin", c.origin}},
                ping);
    EXPECT_EQ(r.status, c.want) << c.origin;
    auto pre = Do(port, bhttp::verb::options, "/v1/ndjson", {{"Origin", c.origin}});
    EXPECT_EQ(pre.status, c.want == 200 ? 204 : 401) << c.origin;
  }
  a->Close();
  b->Close();
}

TEST_F(SidecarTest, CORSPreflightNeedsNoTokenFromAllowedOrigins) {
  Start();
  auto r = Do(port, bhttp::verb::options, "/v1/ndjson",
              {{"Origin", "orv-app://localhost"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "orv-app://localhost");
  EXPECT_EQ(r.headers["Access-Control-Allow-Headers"], "Authorization, Content-Type, X-Orv-Local-Token");
  EXPECT_EQ(r.headers["Access-Control-Allow-Methods"], "POST");
  auto foreign = Do(port, bhttp::verb::options, "/v1/ndjson", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 401);
  // Other methods still need the token.
  EXPECT_EQ(Do(port, bhttp::verb::post, "/v1/ndjson", {{"Origin", "orv-app://localhost"}}).status, 401);
}

TEST_F(SidecarTest, WebSocketPingAndAdmission) {
  Start();
  {
    WsClient c(port, GoodHeaders());
    ASSERT_FALSE(c.ec) << c.ec.message();
    EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");
    EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":2,"method":"whoami"})"), R"({"jsonrpc":"2.0","id":2,"result":"local"})");
    EXPECT_EQ(c.Call("[1]"), R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"orvproto: invalid json-rpc"}})");
    c.ws.ping({});  // control frames are answered by the library
    EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{"pong":true}})");
  }
  {
    WsClient c(port, {{"Origin", std::string(kOrigin)}});
    EXPECT_TRUE(c.ec);
    EXPECT_EQ(c.response.result_int(), 401u);
  }
  {
    WsClient c(port, {{"X-Orv-Local-Token", kTokenB64}, {"Origin", "https://evil.example"}});
    EXPECT_TRUE(c.ec);
    EXPECT_EQ(c.response.result_int(), 403u);
  }
}

TEST_F(SidecarTest, WebSocketTokenAsSubprotocol) {
  Start();
  const std::string url_token = base::Base64URL(kToken);
  {
    WsClient c(port, {{"Origin", "orv-app://localhost"},
                      {"Sec-WebSocket-Protocol", "orv.v1, orv-token." + url_token}});
    ASSERT_FALSE(c.ec) << c.ec.message();
    EXPECT_EQ(c.response[bhttp::field::sec_websocket_protocol], "orv.v1");
    EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");
  }
  const std::vector<std::string> refused = {
      "orv.v1, orv-token." + base::Base64URL(std::string(32, 'x')),  // wrong token
      "orv-token." + url_token,                                      // orv.v1 not offered
      "orv.v1, orv-token." + kTokenB64,                              // standard alphabet
  };
  for (const auto& offer : refused) {
    WsClient c(port, {{"Origin", "orv-app://localhost"}, {"Sec-WebSocket-Protocol", offer}});
    EXPECT_TRUE(c.ec) << offer;
    EXPECT_EQ(c.response.result_int(), 401u) << offer;
  }
  // Not on the NDJSON endpoint.
  EXPECT_EQ(Do(port, bhttp::verb::post, "/v1/ndjson",
               {{"Origin", "orv-app://localhost"}, {"Sec-WebSocket-Protocol", "orv.v1, orv-token." + url_token}})
                .status,
            401);
}

TEST_F(SidecarTest, WebSocketMessageOverLimitCloses) {
  Start();
  WsClient c(port, GoodHeaders());
  ASSERT_FALSE(c.ec);
  c.ws.binary(true);
  beast::error_code ec;
  c.ws.write(net::buffer(std::string(kMaxMessage + 1, ' ')), ec);
  EXPECT_TRUE(c.Read().starts_with("read error"));
}

TEST_F(SidecarTest, SubscriptionsForwardEventsAndAreBounded) {
  Start();
  WsClient c(port, GoodHeaders());
  ASSERT_FALSE(c.ec);
  auto sub = Json(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"session.subscribe","params":{"session_id":"ses_1"}})"));
  const std::string id(sub["result"].as_object()["subscription_id"].as_string());
  EXPECT_TRUE(id.starts_with("sub_"));
  const std::string doc = R"({"seq":4,"session_id":"ses_1","kind":"text_delta","payload":{"text":"<hi>"},"created_at":1})";
  events->Publish("ses_1", doc);
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","method":"session.event","params":)" + doc + "}");
  events->Publish("ses_2", doc);  // another session: not forwarded

  // 63 more fit, the 65th does not.
  for (int i = 0; i < 63; ++i) {
    auto r = Json(c.Call(R"({"jsonrpc":"2.0","id":2,"method":"session.subscribe"})"));
    ASSERT_TRUE(r.contains("result")) << i;
  }
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":3,"method":"session.subscribe"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"sidecar: subscription limit exceeded"}})");
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":4,"method":"session.unsubscribe","params":{"subscription_id":"sub_nope"}})"),
            R"({"jsonrpc":"2.0","id":4,"result":{"ok":true}})");
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":5,"method":"session.unsubscribe","params":{"subscription_id":")" + id +
                   R"(","session_id":"ses_1"}})"),
            R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})");
  auto again = Json(c.Call(R"({"jsonrpc":"2.0","id":6,"method":"session.subscribe"})"));
  EXPECT_TRUE(again.contains("result"));
  EXPECT_GE(events->cancels.load(), 1);
}

// A client that reads promptly gets every event of a fast burst, in order;
// one that never reads loses events and is closed by the write deadline,
// and neither slows the publisher.
TEST_F(SidecarTest, PromptReaderGetsEveryEventAndAStalledOneIsDropped) {
  Start();
  constexpr int kEvents = 10000;
  WsClient prompt(port, GoodHeaders());
  ASSERT_FALSE(prompt.ec);
  // The stalled client's small receive buffer backs its socket up early.
  WsClient stalled(port, GoodHeaders(), "/v1/ws", 4096);
  ASSERT_FALSE(stalled.ec);
  for (auto* c : {&prompt, &stalled}) {
    auto r = Json(c->Call(R"({"jsonrpc":"2.0","id":1,"method":"session.subscribe"})"));
    ASSERT_TRUE(r.contains("result"));
  }
  std::atomic<int> got{0};
  bool ordered = true;
  std::thread reader([&] {
    for (int want = 1; want <= kEvents; ++want) {
      const std::string msg = prompt.Read();
      if (msg.starts_with("read error")) break;
      const std::string expect = R"({"jsonrpc":"2.0","method":"session.event","params":{"seq":)" +
                                 std::to_string(want) + R"(,"pad":")" + std::string(1000, 'x') + R"("}})";
      if (msg != expect) ordered = false;
      got.fetch_add(1);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= kEvents; ++i) {
    events->Publish("ses_1", R"({"seq":)" + std::to_string(i) + R"(,"pad":")" + std::string(1000, 'x') + R"("})");
    // Paced at about the rate a run stores events (a few thousand a
    // second).
    if (i % 5 == 0) std::this_thread::sleep_for(1ms);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  // A reader still missing events after a while never gets them: its read is
  // ended so the test fails instead of hanging.
  for (int i = 0; i < 400 && got.load() < kEvents; ++i) std::this_thread::sleep_for(50ms);
  if (got.load() < kEvents) {
    beast::error_code ec;
    prompt.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  reader.join();
  EXPECT_EQ(got.load(), kEvents);
  EXPECT_TRUE(ordered);
  EXPECT_LT(took, 10s);  // the pauses and little else; a publisher held up by a client would take far longer

  // The stalled client finds a gap, then the end of the connection once the
  // write deadline has passed.
  int stalled_got = 0;
  std::string last;
  const auto t1 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWriteTimeout + 2s);
  for (;;) {
    last = stalled.Read();
    if (last.starts_with("read error")) break;
    ++stalled_got;
  }
  EXPECT_LT(stalled_got, kEvents);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, kWriteTimeout + 20s);
  // The prompt client is still served.
  EXPECT_EQ(prompt.Call(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{"pong":true}})");
}

// The bound is the connection's, for all its subscriptions: a burst that
// fits is delivered whole and in order however late the writer runs, and
// the rest of a larger one is dropped and counted, never blocking the
// publisher.
TEST(OutboxTest, OneBoundPerConnection) {
  std::atomic<int> wakes{0};
  Outbox box([&] { wakes.fetch_add(1); });
  auto small = std::make_shared<const std::string>(100, 'e');
  for (std::size_t i = 0; i < kMaxPendingNotes; ++i) box.Offer(small);
  EXPECT_EQ(wakes.load(), 1);  // the first note wakes the writer, the rest find it awake
  box.Offer(small);
  EXPECT_EQ(box.Dropped(), 1u);
  std::vector<Outbox::Note> got;
  box.Take(got);
  EXPECT_EQ(got.size(), kMaxPendingNotes);
  EXPECT_TRUE(box.Empty());
  // Bytes bound it too: large documents fill it sooner.
  auto big = std::make_shared<const std::string>(kMaxPendingBytes / 4, 'b');
  for (int i = 0; i < 5; ++i) box.Offer(big);
  EXPECT_EQ(box.Dropped(), 2u);
  box.Take(got);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(wakes.load(), 2);
  box.Close();
  box.Offer(small);
  EXPECT_TRUE(box.Empty());
}

// A writer takes a bounded slice per turn, oldest first; what is left asks
// for the writer's next turn at once (the arrivals meanwhile do not), and
// an outbox emptied wakes on its next note again.
TEST(OutboxTest, BoundedTakesLeaveTheRestInOrderAndAskForTheNextTurn) {
  std::atomic<int> wakes{0};
  Outbox box([&] { wakes.fetch_add(1); });
  for (int i = 0; i < 5; ++i) box.Offer(std::make_shared<const std::string>(30 << 10, static_cast<char>('a' + i)));
  EXPECT_EQ(wakes.load(), 1);
  std::vector<Outbox::Note> got;
  std::string order;
  box.Take(got, 64 << 10);
  for (const auto& n : got) order += n.doc->front();
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(wakes.load(), 2);  // the rest asks for the next turn
  box.Offer(std::make_shared<const std::string>(10, 'f'));
  EXPECT_EQ(wakes.load(), 2);  // already asked for
  // One document larger than the bound still goes, alone.
  box.Take(got, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].doc->front(), 'c');
  EXPECT_EQ(wakes.load(), 3);
  box.Take(got, 64 << 10);
  order.clear();
  for (const auto& n : got) order += n.doc->front();
  EXPECT_EQ(order, "def");
  EXPECT_TRUE(box.Empty());
  EXPECT_EQ(wakes.load(), 3);  // nothing left: no turn asked for
  box.Offer(std::make_shared<const std::string>(10, 'g'));
  EXPECT_EQ(wakes.load(), 4);
}

// A burst's room goes with it: the outbox and the writer hand one list back
// and forth, and neither keeps a list sized for thousands of notes once the
// burst is written.
TEST(OutboxTest, RoomOfABurstIsNotKept) {
  Outbox box(nullptr);
  auto doc = std::make_shared<const std::string>(10, 'e');
  std::vector<Outbox::Note> got;
  for (int burst = 0; burst < 2; ++burst) {
    for (std::size_t i = 0; i < kMaxPendingNotes; ++i) box.Offer(doc);
    EXPECT_GE(box.Held(), kMaxPendingNotes * sizeof(Outbox::Note)) << burst;
    box.Take(got);
    ASSERT_EQ(got.size(), kMaxPendingNotes) << burst;
    // The writer's list of this turn comes back to the outbox on the next.
    EXPECT_LE(box.Held(), kKeptNotes * sizeof(Outbox::Note)) << burst;
  }
}

// Every subscriber of a connection set gets the one document published, not
// a copy of it; a subscriber that leaves lets go of what waited for it.
TEST(OutboxTest, SubscribersShareEachDocumentAndLetGoWhenTheyLeave) {
  constexpr int kConnections = 16;
  auto events = std::make_shared<FakeEvents>();
  std::vector<std::shared_ptr<Outbox>> boxes;
  std::vector<std::shared_ptr<WsSubs>> subs;
  for (int i = 0; i < kConnections; ++i) {
    boxes.push_back(std::make_shared<Outbox>(nullptr));
    subs.push_back(std::make_shared<WsSubs>(boxes.back(), events));
    ASSERT_TRUE(subs.back()->Subscribe(""));
  }
  const std::string doc(4096, 'd');
  std::weak_ptr<const std::string> seen;
  {
    std::lock_guard hold(events->mu);
    ASSERT_EQ(events->sinks.size(), static_cast<std::size_t>(kConnections));
  }
  auto shared = events->Publish("ses_1", doc);
  seen = shared;
  shared.reset();
  EXPECT_EQ(seen.use_count(), kConnections);  // one document, held by every outbox
  std::vector<Outbox::Note> got;
  boxes[0]->Take(got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].doc, seen.lock());
  got.clear();
  // The others leave with the document still waiting: it goes with them.
  for (int i = 1; i < kConnections; ++i) {
    subs[static_cast<std::size_t>(i)]->CloseAll();
    boxes[static_cast<std::size_t>(i)]->Close();
    EXPECT_EQ(boxes[static_cast<std::size_t>(i)]->Held(), 0u);
  }
  EXPECT_TRUE(seen.expired());
  subs[0]->CloseAll();
}

TEST_F(SidecarTest, BurstWithinTheBoundReachesAPromptReaderWhole) {
  Start();
  WsClient c(port, GoodHeaders());
  ASSERT_FALSE(c.ec);
  for (int i = 0; i < 2; ++i) {
    auto r = Json(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"session.subscribe"})"));
    ASSERT_TRUE(r.contains("result"));
  }
  constexpr int kEvents = 4000;  // two notes each: just under the bound
  static_assert(2 * kEvents < kMaxPendingNotes);
  for (int i = 1; i <= kEvents; ++i) events->Publish("ses_1", R"({"seq":)" + std::to_string(i) + "}");
  int seq = 0, n = 0;
  bool ordered = true;
  while (n < 2 * kEvents) {
    const std::string msg = c.Read();
    if (msg.starts_with("read error")) break;
    const auto at = msg.find(R"("seq":)");
    const int got = at == std::string::npos ? -1 : std::atoi(msg.c_str() + at + 6);
    // The two subscriptions' notes of one event come together.
    if (n % 2 == 0) {
      ordered = ordered && got == seq + 1;
      seq = got;
    } else {
      ordered = ordered && got == seq;
    }
    ++n;
  }
  EXPECT_EQ(n, 2 * kEvents);
  EXPECT_TRUE(ordered);
}

// Whatever throws beneath a request, the request is answered and the
// connection and the server live on.
TEST_F(SidecarTest, FailuresBeneathRequestsAreAnswered) {
  Start();
  WsClient c(port, GoodHeaders());
  ASSERT_FALSE(c.ec);
  events->throw_on_subscribe = true;
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"session.subscribe"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"sidecar: event streaming unavailable"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"throw"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"internal error: boom"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"throw_other"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"internal error"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", R"({"jsonrpc":"2.0","id":4,"result":{"pong":true}})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.Call(tc.request), tc.answer) << tc.request;
  events->throw_on_subscribe = false;
  EXPECT_TRUE(Json(c.Call(R"({"jsonrpc":"2.0","id":5,"method":"session.subscribe"})")).contains("result"));
  auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"throw\"}\n");
  EXPECT_EQ(r.body, "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32000,\"message\":\"internal error: boom\"}}\n");
}

// A pool that cannot start a thread refuses the task instead of throwing,
// and the coroutine waiting on it is resumed with an error, never abandoned.
TEST(WorkerPoolTest, NoThreadToStartStillResumesTheWaiter) {
  auto core = std::make_shared<http::IoCore>(1);
  http::WorkerPool pool(4, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_FALSE(pool.Post([] {}));
  std::promise<std::string> outcome;
  net::co_spawn(
      core->context(),
      [&]() -> net::awaitable<void> {
        try {
          auto work = [] { return std::string("ran"); };
          auto r = http::RunOnWorker<std::string>(pool, core, std::move(work));
          outcome.set_value(co_await std::move(r));
        } catch (const std::system_error& e) {
          outcome.set_value(std::string("error: ") + e.what());
        }
      },
      [](std::exception_ptr) {});
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get().starts_with("error: no worker thread"));

  // A task that throws resumes its waiter with the exception.
  http::WorkerPool real(2);
  std::promise<std::string> thrown;
  net::co_spawn(
      core->context(),
      [&]() -> net::awaitable<void> {
        try {
          auto work = []() -> std::string { throw std::runtime_error("task failed"); };
          auto r = http::RunOnWorker<std::string>(real, core, std::move(work));
          thrown.set_value(co_await std::move(r));
        } catch (const std::runtime_error& e) {
          thrown.set_value(e.what());
        }
      },
      [](std::exception_ptr) {});
  auto g = thrown.get_future();
  ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(g.get(), "task failed");
  real.Stop(1s);
  core->Stop();
}

// One pool, three lanes: an urgent task runs on the threads reserved for it
// while every normal worker is busy (and when no thread can be started any
// more); tasks of one key run in posting order, one at a time, while other
// keys run beside them.
TEST(WorkerPoolTest, UrgentLaneAndPerKeyOrder) {
  std::atomic<bool> refuse{false};
  http::WorkerPool pool(2, [&](std::function<void()> fn) -> std::thread {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  });
  ASSERT_EQ(pool.ReserveUrgent(1), 1u);
  refuse = true;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // No normal thread can start: the urgent thread never takes normal work.
  EXPECT_FALSE(pool.Post([gate] { gate.wait(); }));
  refuse = false;
  ASSERT_EQ(pool.Prestart(2), 2u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Post([gate] { gate.wait(); }));
  refuse = true;
  std::promise<void> urgent_ran;
  ASSERT_TRUE(pool.Post([&] { urgent_ran.set_value(); }, http::WorkerPool::Lane::kUrgent));
  EXPECT_EQ(urgent_ran.get_future().wait_for(10s), std::future_status::ready);

  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::map<std::string, int> running;
  bool overlap = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    const std::string key = i % 2 == 0 ? "dev_a" : "dev_b";
    ASSERT_TRUE(pool.PostOrdered(key, [&, key, i] {
      {
        std::lock_guard lk(mu);
        if (++running[key] > 1) overlap = true;
        seen[key].push_back(i);
      }
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lk(mu);
        --running[key];
      }
      done.fetch_add(1);
    }));
  }
  release.set_value();  // the two blocked workers take the keys now
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (done.load() < 40 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(done.load(), 40);
  std::lock_guard lk(mu);
  EXPECT_FALSE(overlap);
  for (const auto& [key, order] : seen) {
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << key;
    EXPECT_EQ(order.size(), 20u) << key;
  }
  pool.Stop(1s);
}

// A request followed at once by a Close frame or a half-close of the
// socket is still answered, before the connection ends.
TEST_F(SidecarTest, RequestFollowedByCloseIsAnswered) {
  Start();
  struct Case {
    std::string method;
    bool close_frame;  // else: half-close
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"ping", true, R"({"jsonrpc":"2.0","id":7,"result":{"pong":true}})"},
      {"slow", true, R"({"jsonrpc":"2.0","id":7,"result":"slow done"})"},
      {"ping", false, R"({"jsonrpc":"2.0","id":7,"result":{"pong":true}})"},
      {"slow", false, R"({"jsonrpc":"2.0","id":7,"result":"slow done"})"},
  };
  for (const auto& tc : cases) {
    WsClient c(port, GoodHeaders());
    ASSERT_FALSE(c.ec);
    const std::string req = R"({"jsonrpc":"2.0","id":7,"method":")" + tc.method + R"("})";
    // The request frame and what follows it leave in one write.
    std::string bytes;
    auto frame = [&](uint8_t op, std::string_view payload) {
      const uint8_t mask[4] = {1, 2, 3, 4};
      bytes += static_cast<char>(0x80 | op);
      bytes += static_cast<char>(0x80 | payload.size());  // every payload here is under 126 bytes
      bytes.append(reinterpret_cast<const char*>(mask), 4);
      for (std::size_t i = 0; i < payload.size(); ++i) bytes += static_cast<char>(payload[i] ^ mask[i % 4]);
    };
    frame(0x1, req);
    if (tc.close_frame) frame(0x8, std::string("\x03\xe8", 2));  // 1000, normal closure
    auto& sock = c.ws.next_layer();
    net::write(sock, net::buffer(bytes));
    if (!tc.close_frame) sock.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(c.Read(), tc.answer) << tc.method << (tc.close_frame ? " + Close" : " + half-close");
  }
}

// A client that sends its first message in the same packet as the upgrade
// request gets it answered: bytes read past the request's head are kept, on
// the event socket and on a tunnel attach alike.
TEST_F(SidecarTest, MessageInTheUpgradePacketIsAnswered) {
  // A loopback echo service to tunnel to.
  net::io_context echo_ctx;
  tcp::acceptor acc(echo_ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::thread echo([&] {
    tcp::socket s(echo_ctx);
    beast::error_code ec;
    acc.accept(s, ec);
    if (ec) return;
    char buf[1024];
    for (;;) {
      auto n = s.read_some(net::buffer(buf), ec);
      if (ec) break;
      net::write(s, net::buffer(buf, n), ec);
      if (ec) break;
    }
  });
  auto manager = std::shared_ptr<tunnel::Manager>(tunnel::NewManager(4, 30s, 30s));
  manager->SetDial([](std::string_view address) { return tunnel::DialLoopback(address); });
  StartOptions o;
  o.Tunnels = manager;
  Start(std::move(o));
  auto t = manager->Open(acc.local_endpoint().port());
  ASSERT_TRUE(t) << t.error().message();

  struct Case {
    std::string target;
    uint8_t opcode;
    std::string message;
    std::string want;  // in what the node sends back
  };
  const std::vector<Case> cases = {
      {"/v1/ws", 0x1, R"({"jsonrpc":"2.0","id":9,"method":"ping"})", R"({"jsonrpc":"2.0","id":9,"result":{"pong":true}})"},
      {"/v1/tunnel/" + (*t)->ID(), 0x2, "hello through the tunnel", "hello through the tunnel"},
  };
  for (const auto& tc : cases) {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::string bytes = "GET " + tc.target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [k, v] : GoodHeaders()) bytes += k + ": " + v + "\r\n";
    bytes += "\r\n";
    const uint8_t mask[4] = {9, 8, 7, 6};
    bytes += static_cast<char>(0x80 | tc.opcode);
    bytes += static_cast<char>(0x80 | tc.message.size());  // under 126 bytes
    bytes.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < tc.message.size(); ++i) bytes += static_cast<char>(tc.message[i] ^ mask[i % 4]);
    net::write(sock, net::buffer(bytes));

    std::string got;
    ::timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (got.find(tc.want) == std::string::npos) {
      const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << tc.target << ": " << got;
    EXPECT_NE(got.find(tc.want), std::string::npos) << tc.target << ": " << got;
  }
  server->Close();
  acc.close();
  echo.join();
}

// Whether the kernel lists an established IPv4 TCP connection from
// local_port to remote_port (both on this machine).
bool LoopbackEstablished(unsigned short local_port, unsigned short remote_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto port_of = [](const std::string& addr) {
      const auto colon = addr.find(':');
      return colon == std::string::npos ? 0UL : std::stoul(addr.substr(colon + 1), nullptr, 16);
    };
    if (port_of(local) == local_port && port_of(remote) == remote_port && state == "01") return true;
  }
  return false;
}

// An NDJSON client that sends requests but never reads its answers: the
// node stops taking its lines once a bounded backlog waits, and ends the
// connection once its answers have made no progress for the write deadline,
// whether a write of the node waits (more answers than the socket buffers
// hold) or every answer went into the socket buffers and nothing waits.
// An NDJSON client that sent its request and ended its side of the
// connection is gone by the time the request comes to run: the request
// starts cancelled (nothing is begun for an answer nobody reads), and the
// answer still goes out. A client that stays gets its request uncancelled.
TEST_F(SidecarTest, NDJSONRequestOfAClientThatAlreadyWentStartsCancelled) {
  Start();
  for (const bool half_close : {true, false}) {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"cancelled_at_start"})" "\n";
    std::string bytes = "POST /v1/ndjson HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-ndjson\r\n";
    for (const auto& [k, v] : GoodHeaders()) bytes += k + ": " + v + "\r\n";
    bytes += "Connection: close\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
    net::write(sock, net::buffer(bytes));
    if (half_close) sock.shutdown(tcp::socket::shutdown_send);
    std::string got;
    beast::error_code ec;
    net::read(sock, net::dynamic_buffer(got), ec);  // until the node closes
    const std::string want = half_close ? R"({"jsonrpc":"2.0","id":1,"result":true})"
                                        : R"({"jsonrpc":"2.0","id":1,"result":false})";
    EXPECT_NE(got.find(want), std::string::npos) << (half_close ? "half-closed: " : "staying: ") << got;
  }
}

TEST_F(SidecarTest, NDJSONClientThatNeverReadsIsBoundedAndEnded) {
  Start();
  struct Case {
    const char* name;
    std::size_t body_bytes;
  };
  const Case cases[] = {
      {"a body far beyond the backlog", 2 << 20},
      {"a body whose answers fit the socket buffers", 4 << 10},
  };
  for (const auto& tc : cases) {
    const int calls_before = handler->calls.load();
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.open(tcp::v4());
    sock.set_option(net::socket_base::receive_buffer_size(4096));
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    const int fd = sock.native_handle();
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"big"})" "\n";
    std::string body;
    while (body.size() + line.size() <= tc.body_bytes) body += line;
    const std::size_t lines = body.size() / line.size();
    std::string bytes = "POST /v1/ndjson HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-ndjson\r\n";
    for (const auto& [k, v] : GoodHeaders()) bytes += k + ": " + v + "\r\n";
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Sends what the node takes; once it has taken nothing for a while it
    // has stopped reading this client.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 2000) <= 0 || (pfd.revents & (POLLERR | POLLHUP)) != 0) break;
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    // The client reads nothing from here on. The node's end of the
    // connection leaves the established state when the node closes it or
    // its kernel gives it up (which the client is not told of).
    const unsigned short client_port = sock.local_endpoint().port();
    const auto t0 = std::chrono::steady_clock::now();
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - t0 < 2 * kWriteTimeout + 20s) {
      std::this_thread::sleep_for(200ms);
      ended = !LoopbackEstablished(port, client_port);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(ended) << tc.name << ": still connected after "
                       << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    // Far fewer answers were made than asked for: only what the socket
    // buffers and the backlog hold.
    if (lines > 1000) {
      EXPECT_LT(handler->calls.load() - calls_before, static_cast<int>(lines) / 4) << lines << " lines sent";
    }
  }
  // The node serves others meanwhile and after.
  auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":2,"result":{"pong":true}})" "\n");
}

TEST(DispatchTest, SubscribeNeedsWorkspaceRead) {
  auto events = std::make_shared<FakeEvents>();
  auto subs = std::make_shared<WsSubs>(std::make_shared<Outbox>(nullptr), events);
  DispatchEnv env;
  auth::Caller device{"dev", {"pty"}, false};
  auto out = Dispatch(env, base::Context::Background(), device, subs.get(),
                      R"({"jsonrpc":"2.0","id":9,"method":"session.subscribe"})");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"orvproto: permission denied: missing workspace.read"}})");
  EXPECT_EQ(events->next, 0);
  out = Dispatch(env, base::Context::Background(), device, subs.get(),
                 R"({"jsonrpc":"2.0","id":9,"method":"appserver.set_mode","params":{"mode":"relay"}})");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"sidecar: local ipc required"}})");
  // No handler: the runtime's unknown-method answer, never a silent success.
  out = Dispatch(env, base::Context::Background(), auth::LocalCaller(), nullptr,
                 R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: unknown method"}})");
  // Without an event source.
  auto bare = std::make_shared<WsSubs>(std::make_shared<Outbox>(nullptr), nullptr);
  out = Dispatch(env, base::Context::Background(), auth::LocalCaller(), bare.get(),
                 R"({"jsonrpc":"2.0","id":1,"method":"session.subscribe"})");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"sidecar: event streaming unavailable"}})");
  subs->CloseAll();
  bare->CloseAll();
}

TEST_F(SidecarTest, SetModeAndAppserverSetMode) {
  auto modes = std::make_shared<FakeModes>();
  modes->refuse_relay = true;
  std::atomic<int> opened{0}, shut{0};
  StartOptions o;
  o.Modes = modes;
  o.NodePub = std::string(32, 'p');
  o.NodePriv = std::string(64, 'q');
  o.External = [&](const ExternalOptions& eo) -> base::Result<std::unique_ptr<ExternalListener>> {
    EXPECT_EQ(eo.addr, "127.0.0.1:0");
    opened.fetch_add(1);
    return std::make_unique<FakeExternal>(&shut);
  };
  Start(std::move(o));

  auto bad = server->SetMode("RELAY");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kUnknownMode));
  EXPECT_EQ(bad.error().message(), "sidecar: unknown mode \"RELAY\"");
  EXPECT_TRUE(modes->applied.empty());

  EXPECT_FALSE(server->SetMode("relay"));
  EXPECT_EQ(server->Mode(), "local_only");
  ASSERT_TRUE(server->SetMode("direct"));
  ASSERT_TRUE(server->SetMode("direct"));
  ASSERT_TRUE(server->SetMode("auto"));
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(server->Mode(), "auto");
  ASSERT_TRUE(server->SetMode("local_only"));
  EXPECT_EQ(shut.load(), 1);
  EXPECT_EQ(server->Mode(), "local_only");

  auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"appserver.set_mode\",\"params\":{\"mode\":\"relay\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"appserver.set_mode\"}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"appserver.set_mode\",\"params\":{\"mode\":\"direct\"}}\n");
  auto lines = Lines(r.body);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"mesh: relay refused"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"sidecar: unknown mode \"\""}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"result":{"mode":"direct"}})");
  server->Close();
  EXPECT_EQ(shut.load(), 2);
  auto after = server->SetMode("relay");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::IsExactly(after.error(), kClosed));
}

TEST_F(SidecarTest, DirectNeedsIdentityAndListener) {
  auto modes = std::make_shared<FakeModes>();
  StartOptions o;
  o.Modes = modes;
  Start(std::move(o));
  auto r = server->SetMode("direct");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsExactly(r.error(), kNoTLSIdentity));
  EXPECT_TRUE(modes->applied.empty());  // nothing was switched anywhere
  EXPECT_EQ(server->Mode(), "local_only");
  server->Close();
  server.reset();

  StartOptions o2;
  o2.NodePub = std::string(32, 'p');
  o2.NodePriv = std::string(64, 'q');
  Start(std::move(o2));
  r = server->SetMode("auto");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsExactly(r.error(), kDirectUnavailable));
  EXPECT_TRUE(server->SetMode("relay"));
  EXPECT_EQ(server->Mode(), "relay");
}

// The watch of a long request is started for each such request of a
// connection, not only its first: after long and short requests that were
// answered, a request still running when the client leaves is cancelled.
TEST_F(SidecarTest, EveryLongRequestOfAConnectionIsWatched) {
  Start();
  WsClient c(port, GoodHeaders());
  ASSERT_FALSE(c.ec);
  for (const char* method : {"slow", "whoami", "slow"}) {
    const std::string answer = c.Call(R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"("})");
    EXPECT_NE(answer.find(R"("result")"), std::string::npos) << method << ": " << answer;
  }
  c.ws.write(net::buffer(std::string_view(R"({"jsonrpc":"2.0","id":2,"method":"block"})")));
  ASSERT_TRUE(handler->WaitBlocked());
  beast::error_code ec;
  c.ws.next_layer().close(ec);
  for (int i = 0; i < 200 && !handler->cancelled.load(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(handler->cancelled.load());
}

// A client that leaves cancels its running request; Close with open
// WebSockets, live subscriptions and a blocked handler returns promptly.
TEST_F(SidecarTest, LeavingCancelsAndCloseEndsEverything) {
  Start();
  {
    WsClient c(port, GoodHeaders());
    ASSERT_FALSE(c.ec);
    c.ws.write(net::buffer(std::string_view(R"({"jsonrpc":"2.0","id":1,"method":"block"})")));
    ASSERT_TRUE(handler->WaitBlocked());
    beast::error_code ec;
    c.ws.next_layer().close(ec);
  }
  for (int i = 0; i < 200 && !handler->cancelled.load(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(handler->cancelled.load());

  handler->cancelled = false;
  handler->blocked = false;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<WsClient>(port, GoodHeaders()));
    ASSERT_FALSE(clients.back()->ec);
    clients.back()->Call(R"({"jsonrpc":"2.0","id":1,"method":"session.subscribe"})");
  }
  clients[0]->ws.write(net::buffer(std::string_view(R"({"jsonrpc":"2.0","id":1,"method":"block"})")));
  ASSERT_TRUE(handler->WaitBlocked());
  // Events keep flowing while we close.
  std::atomic<bool> stop{false};
  std::thread pub([&] {
    while (!stop) {
      events->Publish("s", R"({"seq":1})");
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  server->Close();
  const auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  pub.join();
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(handler->cancelled.load());
  EXPECT_EQ(events->cancels.load(), 4);
  for (auto& c : clients) {
    std::string last;
    do {
      last = c->Read();
    } while (!last.starts_with("read error"));
  }
  server.reset();
}

TEST_F(SidecarTest, TunnelAttach) {
  // A loopback echo service to tunnel to.
  net::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::thread echo([&] {
    tcp::socket s(ioc);
    beast::error_code ec;
    acc.accept(s, ec);
    if (ec) return;
    char buf[1024];
    for (;;) {
      auto n = s.read_some(net::buffer(buf), ec);
      if (ec) break;
      net::write(s, net::buffer(buf, n), ec);
      if (ec) break;
    }
  });
  auto manager = std::shared_ptr<tunnel::Manager>(tunnel::NewManager(4, 30s, 30s));
  manager->SetDial([](std::string_view address) { return tunnel::DialLoopback(address); });
  StartOptions o;
  o.Tunnels = manager;
  Start(std::move(o));
  auto t = manager->Open(acc.local_endpoint().port());
  ASSERT_TRUE(t) << t.error().message();
  const std::string path = "/v1/tunnel/" + (*t)->ID();
  {
    WsClient c(port, GoodHeaders(), path);
    ASSERT_FALSE(c.ec) << c.ec.message();
    c.ws.binary(true);
    c.ws.write(net::buffer(std::string_view("hello")));
    EXPECT_EQ(c.Read(), "hello");
    WsClient second(port, GoodHeaders(), path);
    EXPECT_EQ(second.response.result_int(), 409u);
    EXPECT_EQ(Do(port, bhttp::verb::get, "/v1/tunnel/nope", GoodHeaders()).body, "tunnel not found\n");
  }
  server->Close();
  acc.close();
  echo.join();
  server.reset();
  StartOptions none;
  Start(std::move(none));
  auto r = Do(port, bhttp::verb::get, "/v1/tunnel/x", GoodHeaders());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "tunnels unavailable\n");
}

// Every socket descriptor of the process is close-on-exec, the listener's
// and the accepted connections' included.
TEST_F(SidecarTest, SocketsAreCloseOnExec) {
#if defined(__SANITIZE_THREAD__)
  // Looking at every descriptor of the process races, for the race detector,
  // with connections the server closes meanwhile; the flag is checked in the
  // other builds.
  GTEST_SKIP() << "descriptor scan under the race detector";
#endif
  Start();
  WsClient c(port, GoodHeaders());
  ASSERT_FALSE(c.ec);
  c.Call(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  int sockets = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (auto* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // The test's own client socket is Asio's (not close-on-exec).
    if (fd == c.ws.next_layer().native_handle()) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  ::closedir(d);
  EXPECT_GE(sockets, 2);
}

}  // namespace
}  // namespace orv::sidecar

namespace orv::sidecar {
namespace {

// An urgent method is answered while every ordinary worker is busy, and each
// WebSocket connection is a caller of its own.
class UrgentHandler : public FakeHandler {
 public:
  base::Result<orvproto::Value> Handle(const base::Context& ctx, const auth::Caller& caller,
                                       const orvproto::Request& req) override {
    if (req.Method == "stop") return std::string("stopped");
    if (req.Method == "conn") return caller.ConnectionID;
    return FakeHandler::Handle(ctx, caller, req);
  }
  bool Urgent(std::string_view method) const override { return method == "stop"; }
};

TEST_F(SidecarTest, UrgentMethodsSkipTheBusyPoolAndConnectionsHaveIDs) {
  auto urgent = std::make_shared<UrgentHandler>();
  handler = urgent;
  StartOptions o;
  o.Workers = 1;
  Start(std::move(o));
  WsClient busy(port, GoodHeaders());
  ASSERT_FALSE(busy.ec) << busy.ec.message();
  busy.ws.text(true);
  busy.ws.write(net::buffer(std::string(R"({"jsonrpc":"2.0","id":1,"method":"block"})")));
  ASSERT_TRUE(urgent->WaitBlocked());

  WsClient other(port, GoodHeaders());
  ASSERT_FALSE(other.ec) << other.ec.message();
  EXPECT_EQ(other.Call(R"({"jsonrpc":"2.0","id":2,"method":"stop"})"), R"({"jsonrpc":"2.0","id":2,"result":"stopped"})");

  busy.ws.next_layer().close();  // the blocked request is cancelled
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!urgent->cancelled.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const std::string a = other.Call(R"({"jsonrpc":"2.0","id":3,"method":"conn"})");
  WsClient third(port, GoodHeaders());
  const std::string b = third.Call(R"({"jsonrpc":"2.0","id":3,"method":"conn"})");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find(R"("result":"")"), std::string::npos) << a;
  auto r = Do(port, bhttp::verb::post, "/v1/ndjson", GoodHeaders(), R"({"jsonrpc":"2.0","id":4,"method":"conn"})");
  EXPECT_EQ(r.body, "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":\"\"}\n");
}

}  // namespace
}  // namespace orv::sidecar
