/*
 * Exercises the hub settings, the telemetry request builder, the loopback check and the reporting
 * loop. Most loop tests run against a small HTTP server inside the process: its thread records
 * each request under a mutex, and the test thread polls the count until the expected traffic has
 * come. Where the hub must look remote, a fake sender takes the place of the network. Tests that
 * read the session clear its variable first, so a value from the developer's shell cannot change
 * the outcome.
 */
#include "internal/cli/hub.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace orv::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ScopedEnv;

const std::string kNode(64, 'a');

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A hub on 127.0.0.1 that records every request and answers 200, 500 or
// nothing at all (holding the connection until released).
class FakeHub {
 public:
  enum Mode { kOK, kFail, kHang };
  struct Seen {
    std::string method, target, content_type, authorization, body;
  };

  // Port 0 lets the system pick a free port, and the acceptor already listens when this returns,
  // so a client may connect before Run reaches accept. The thread starts in the body because Run
  // uses members declared after thread_, which are not yet built while the initialiser list runs.
  FakeHub() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: stop_ is set first, the notify ends a held connection, and the throwaway
  // connect wakes a blocking accept. Without that connect, Run would sit in accept and join would
  // not return.
  ~FakeHub() {
    {
      std::lock_guard hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    beast::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void SetMode(Mode m) {
    std::lock_guard hold(mu_);
    mode_ = m;
  }
  std::vector<Seen> Requests() {
    std::lock_guard hold(mu_);
    return seen_;
  }
  std::size_t Count() {
    std::lock_guard hold(mu_);
    return seen_.size();
  }

 private:
  // Serves one connection at a time and one request per connection; the socket closes as each pass
  // ends. While a request is held, later clients wait in the listen queue and are not yet counted.
  void Run() {
    for (;;) {
      tcp::socket sock(ioc_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      std::unique_lock lock(mu_);
      // Checked right after accept and before ec, so the destructor's wake-up connection ends the
      // thread instead of being read as a request.
      if (stop_) return;
      if (ec) continue;
      lock.unlock();
      beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(sock, buf, req, ec);
      if (ec) continue;
      lock.lock();
      // Recorded before the mode is looked at, so Count() also rises for requests that are failed
      // or never answered.
      seen_.push_back({std::string(req.method_string()), std::string(req.target()),
                       std::string(req[bhttp::field::content_type]), std::string(req[bhttp::field::authorization]),
                       req.body()});
      const Mode mode = mode_;
      if (mode == kHang) {
        // Holds the connection until the client gives up (or the hub ends).
        while (!stop_ && mode_ == kHang) {
          // The wait releases mu_, so the test can still call Count() or SetMode(). It is timed
          // because neither a client closing its socket nor SetMode() notifies cv_.
          cv_.wait_for(lock, 20ms);
          char c;
          // A result of 0 means the client has closed its side; an open but silent connection
          // gives -1 and the hold goes on. MSG_DONTWAIT keeps this from blocking with mu_ held.
          if (::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
        }
        continue;
      }
      lock.unlock();
      bhttp::response<bhttp::string_body> res{mode == kOK ? bhttp::status::ok : bhttp::status::internal_server_error,
                                             11};
      res.body() = "{}";
      res.prepare_payload();
      bhttp::write(sock, res, ec);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Mode mode_ = kOK;
  std::vector<Seen> seen_;
};

accounts::AccountSlotTelemetry Slot(std::string id) {
  accounts::AccountSlotTelemetry t;
  t.ID = std::move(id);
  t.Provider = "claude";
  t.Status = "ok";
  return t;
}

TEST(HubTest, CredentialReadersPreferTheEnvironmentThenTheFile) {
  base::testing::TempDir home;
  ScopedEnv no_id("ORV_HUB_ID", std::nullopt);
  ScopedEnv no_session("ORV_HUB_SESSION", std::nullopt);
  EXPECT_EQ(configuredHubID(home.path()), "");
  EXPECT_EQ(hubSessionToken(""), "");
  WriteText(home / "hub.id", "  hub-7\n");
  WriteText(home / "hub.session", "\ttok-file \n");
  EXPECT_EQ(configuredHubID(home.path()), "hub-7");
  EXPECT_EQ(hubSessionToken(home.path()), "tok-file");
  {
    // Blanks in the variable must not hide the token in the file.
    ScopedEnv blank("ORV_HUB_SESSION", "   ");
    EXPECT_EQ(hubSessionToken(home.path()), "tok-file");
  }
  ScopedEnv env_id("ORV_HUB_ID", " env-hub ");
  ScopedEnv env_session("ORV_HUB_SESSION", " tok-env\n");
  EXPECT_EQ(configuredHubID(home.path()), "env-hub");
  EXPECT_EQ(hubSessionToken(home.path()), "tok-env");
}

// The first case pins that trailing slashes of the hub and blanks around the token are dropped,
// and that no slots give [] in the body. The second pins that a blank token adds no Authorization
// header at all.
TEST(HubTest, TelemetryRequestShape) {
  struct Case {
    std::string hub, token;
    std::vector<accounts::AccountSlotTelemetry> slots;
    std::string url;
    std::vector<std::string> headers;
    std::string body_prefix;
  };
  const std::string path = "/api/v1/nodes/" + kNode + "/accounts/telemetry";
  const std::vector<Case> cases = {
      {"https://hub.example///", " tok \n", {}, "https://hub.example" + path,
       {"Content-Type: application/json", "Authorization: Bearer tok"}, R"({"slots":[]})"},
      {"http://127.0.0.1:9", "  ", {Slot("s1"), Slot("s2")}, "http://127.0.0.1:9" + path,
       {"Content-Type: application/json"}, R"({"slots":[{"id":"s1",)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.hub);
    auto req = BuildHubTelemetryRequest(tc.hub, kNode, tc.token, tc.slots);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->url, tc.url);
    EXPECT_EQ(req->headers, tc.headers);
    // Just the start is compared, so the test does not fix the fields that follow a slot's id.
    EXPECT_TRUE(req->body.starts_with(tc.body_prefix)) << req->body;
  }
  EXPECT_FALSE(BuildHubTelemetryRequest("not a url", kNode, "", {}));
}

TEST(HubTest, LoopbackHubs) {
  // Any 127.x.x.x address counts, and the name matches in any case and with a trailing dot.
  for (const char* u : {"http://127.0.0.1:8080", "http://127.9.9.9", "http://[::1]:9/", "http://localhost:3000",
                        "https://LOCALHOST./x"}) {
    EXPECT_TRUE(IsLoopbackHub(u)) << u;
  }
  // localhost.example guards against a mere prefix match on the name.
  for (const char* u : {"https://hub.example", "http://10.0.0.1", "http://[::2]", "http://localhost.example",
                        "", "::"}) {
    EXPECT_FALSE(IsLoopbackHub(u)) << u;
  }
}

TEST(HubTest, LoopReportsAtOnceThenEveryIntervalWhateverTheHubAnswers) {
  base::testing::TempDir home;
  ScopedEnv no_session("ORV_HUB_SESSION", std::nullopt);
  FakeHub hub;
  hub.SetMode(FakeHub::kFail);
  std::atomic<int> asked{0};
  HubTelemetryOptions o;
  o.hub_url = hub.URL() + "/";
  o.node_id = kNode;
  o.home = home.path();
  o.slots = [&] {
    ++asked;
    return std::vector<accounts::AccountSlotTelemetry>{Slot("s1")};
  };
  o.interval = 200ms;
  auto stop = StartHubTelemetryLoop(o);
  // Three requests mean the loop went on after at least two answers of 500.
  EXPECT_TRUE(Eventually([&] { return hub.Count() >= 3; }));
  stop();
  stop();  // a second call does nothing
  const auto reqs = hub.Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/nodes/" + kNode + "/accounts/telemetry");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].authorization, "");  // a loopback hub needs no session
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"slots":[{"id":"s1",)")) << reqs[0].body;
  const std::size_t after = hub.Count();
  // Two intervals of 200ms: a loop still alive would have reported again.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(hub.Count(), after);

  // The first report does not wait for the interval; a token in hub.session
  // becomes the bearer.
  WriteText(home / "hub.session", "sess-1\n");
  FakeHub second;
  o.hub_url = second.URL();
  // With an hour between reports, one arriving within 5s can only be the immediate first.
  o.interval = std::chrono::hours(1);
  auto stop2 = StartHubTelemetryLoop(o);
  EXPECT_TRUE(Eventually([&] { return second.Count() == 1; }, 5s));
  EXPECT_EQ(second.Requests().at(0).authorization, "Bearer sess-1");
  stop2();
}

TEST(HubTest, HangingHubIsCutAtTheLimitAndStopAbortsPromptly) {
  base::testing::TempDir home;
  ScopedEnv no_session("ORV_HUB_SESSION", std::nullopt);
  FakeHub hub;
  hub.SetMode(FakeHub::kHang);
  HubTelemetryOptions o;
  o.hub_url = hub.URL();
  o.node_id = kNode;
  o.home = home.path();
  o.interval = 100ms;
  o.limit = 300ms;
  {
    // Each report gives up at the limit; the next one still comes.
    auto stop = StartHubTelemetryLoop(o);
    // The hub serves connections one by one and stays in kHang, so a second request is counted
    // only after the client has closed the first.
    EXPECT_TRUE(Eventually([&] { return hub.Count() >= 2; }));
    stop();
  }
  // With the full limit, stop ends a report in flight at once.
  o.limit = 8s;
  o.interval = std::chrono::hours(1);
  const std::size_t before = hub.Count();
  auto stop = StartHubTelemetryLoop(o);
  ASSERT_TRUE(Eventually([&] { return hub.Count() == before + 1; }));
  const auto start = std::chrono::steady_clock::now();
  stop();
  // The bound is far below the 8s limit, so passing shows that stop cut the request rather than
  // waited it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  hub.SetMode(FakeHub::kOK);
}

TEST(HubTest, RemoteHubGetsNothingWithoutASession) {
  base::testing::TempDir home;
  ScopedEnv no_session("ORV_HUB_SESSION", std::nullopt);
  std::mutex mu;
  std::vector<HubRequest> sent;
  HubTelemetryOptions o;
  o.hub_url = "https://hub.example";  // never contacted: the sender is a fake
  o.node_id = kNode;
  o.home = home.path();
  o.interval = 50ms;
  o.send = [&](const HubRequest& req, std::chrono::milliseconds, const std::function<bool()>&) {
    std::lock_guard hold(mu);
    sent.push_back(req);
  };
  auto stop = StartHubTelemetryLoop(o);
  // Spans about six intervals of 50ms, so the empty list is not just a first report still to come.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard hold(mu);
    EXPECT_TRUE(sent.empty());
  }
  // A session configured later is picked up at the next report.
  WriteText(home / "hub.session", "sess-2");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard hold(mu);
    return !sent.empty();
  }));
  // Called before mu is taken: the sender needs mu, so a stop that waits for a running send would
  // otherwise deadlock.
  stop();
  std::lock_guard hold(mu);
  EXPECT_EQ(sent.at(0).url, "https://hub.example/api/v1/nodes/" + kNode + "/accounts/telemetry");
  EXPECT_EQ(sent.at(0).headers.back(), "Authorization: Bearer sess-2");
}

}  // namespace
}  // namespace orv::cli
