#include "internal/cli/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"

#include "internal/base/codec.h"
#include "internal/base/testing.h"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

// A one-shot fake daemon on 127.0.0.1: records the request bytes it gets
// and answers with a fixed reply (or keeps silent when reply is empty).
class FakeDaemon {
 public:
  explicit FakeDaemon(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Read the header block and the body (Content-Length).
      for (;;) {
        auto he = request_.find("\r\n\r\n");
        if (he != std::string::npos) {
          auto cl = request_.find("Content-Length: ");
          std::size_t n = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
          if (request_.size() >= he + 4 + n) break;
        }
        ssize_t k = ::read(c, buf, sizeof buf);
        if (k <= 0) break;
        request_.append(buf, static_cast<std::size_t>(k));
      }
      if (!reply_.empty()) {
        (void)!::write(c, reply_.data(), reply_.size());
      } else {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(c);
    });
  }
  ~FakeDaemon() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& request() const { return request_; }  // read after the call

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream o(p, std::ios::binary);
  o << data;
}

std::string Http200(std::string_view body, bool chunked) {
  if (!chunked) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
         std::string(body) + "\r\n0\r\n\r\n";
}

class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LOCAL_TOKEN");
    WriteFile(home() / "local.token", std::string(32, '\x07'));
    HoldServeLock();
  }
  // A serving node holds the home's serve lock; the tests stand in for it.
  void HoldServeLock() {
    if (serve_lock_.held()) return;
    auto l = base::FileLock::TryAcquire(home() / "serve.lock");
    ASSERT_TRUE(l) << l.error().message();
    serve_lock_ = std::move(*l);
  }
  void TearDown() override { ::unsetenv("LOCAL_TOKEN"); }
  fs::path home() const { return tmp_.path(); }
  void Runtime(std::string_view addr, long pid = ::getpid()) {
    WriteFile(home() / "runtime.json",
              "{\"addr\":\"" + std::string(addr) + "\",\"pid\":" + std::to_string(pid) + "}\n");
  }
  base::testing::TempDir tmp_;
  base::FileLock serve_lock_;
};

TEST_F(DaemonClientTest, SendsOneExactRequestAndReadsTheFirstLine) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    FakeDaemon d(Http200("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":\"<b>\"}}\n{\"x\":1}\n",
                         chunked));
    Runtime(d.addr());
    DaemonReply r = callLocalIPC(home(), "pair.revoke", R"({"id":"d<1>"})");
    EXPECT_TRUE(r.answered);
    EXPECT_TRUE(r.live);
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(r.result, R"({"a":"<b>"})");
    const std::string& q = d.request();
    const std::string line =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pair.revoke\",\"params\":{\"id\":\"d\\u003c1\\u003e\"}}\n";
    EXPECT_EQ(q.substr(0, 25), "POST /v1/ndjson HTTP/1.1\r");
    EXPECT_NE(q.find("\r\nX-Orv-Local-Token: " + base::Base64Std(std::string(32, '\x07')) + "\r\n"),
              std::string::npos);
    EXPECT_NE(q.find("\r\nOrigin: http://127.0.0.1\r\n"), std::string::npos);
    EXPECT_EQ(q.find("Accept"), std::string::npos);
    EXPECT_EQ(q.find("Content-Type"), std::string::npos);
    EXPECT_EQ(q.substr(q.find("\r\n\r\n") + 4), line);
  }
}

TEST_F(DaemonClientTest, RequestLineLeavesOutAbsentParams) {
  auto line = DaemonRequestLine("status", "");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n");
}

TEST_F(DaemonClientTest, AnswersAreFinal) {
  struct Case {
    std::string reply;
    std::string want_err;
  };
  const Case cases[] = {
      {Http200("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"x\"}}\n", false),
       "x"},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "local ipc status 401"},
      // A last line without a line feed counts.
      {Http200("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1,\"message\":\"no lf\"}}", true),
       "no lf"},

      // Replies the client cannot read, each followed by the close.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5zz\r\nhello\r\n",
       "local ipc: malformed chunked body"},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", "local ipc: malformed response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "local ipc: empty response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "local ipc: empty response"},
      {"HTTP/1.1 200 OK\r\n", "local ipc: connection closed without a response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_err);
    FakeDaemon d(c.reply);
    Runtime(d.addr());
    DaemonReply r = callLocalIPC(home(), "status", "");
    EXPECT_TRUE(r.answered);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), c.want_err);
  }
}

TEST_F(DaemonClientTest, ASilentDaemonIsAnAnswerNotAFallBack) {
  FakeDaemon d("");  // takes the request, never answers
  Runtime(d.addr());
  const auto start = std::chrono::steady_clock::now();
  DaemonReply r = callLocalIPC(home(), "pair.create", "{}", {std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.answered);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "local ipc: no answer in time");
}

TEST_F(DaemonClientTest, FallsBackWithoutSendingTheToken) {
  FakeDaemon d(Http200("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n", false));
  // A port nothing listens on: bind, read the port, close.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(s);

  struct Case {
    const char* name;
    std::function<void()> setup;
    bool live;
  };
  const Case cases[] = {
      {"no runtime.json", [&] { fs::remove(home() / "runtime.json"); }, false},
      {"not json", [&] { WriteFile(home() / "runtime.json", "{"); }, false},
      {"empty addr", [&] { Runtime(""); }, false},
      {"not loopback", [&] { Runtime("192.0.2.1:80"); }, false},
      {"host name", [&] { Runtime("localhost:" + d.addr().substr(10)); }, false},
      {"dead pid", [&] { Runtime(d.addr(), 0x7ffffff0); }, false},
      {"no pid", [&] { WriteFile(home() / "runtime.json", "{\"addr\":\"" + d.addr() + "\"}"); },
       false},
      {"refused", [&] { Runtime(refused); }, true},
      {"short token file",
       [&] {
         Runtime(d.addr());
         WriteFile(home() / "local.token", "short");
       },
       true},
      // A live pid that serves no node here (runtime.json left by a killed
      // node, pid and port taken by another program).
      {"serve lock not held",
       [&] {
         Runtime(d.addr());
         serve_lock_ = base::FileLock();
       },
       false},
      {"bad LOCAL_TOKEN beats a good file",
       [&] {
         Runtime(d.addr());
         WriteFile(home() / "local.token", std::string(32, '\x07'));
         ::setenv("LOCAL_TOKEN", "not-base64", 1);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldServeLock();
    c.setup();
    DaemonReply r = callLocalIPC(home(), "status", "");
    EXPECT_FALSE(r.answered);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.live, c.live);
    ::unsetenv("LOCAL_TOKEN");
  }
  EXPECT_EQ(d.request(), "");  // the fake never got a byte
}

TEST_F(DaemonClientTest, LoopbackLiterals) {
  EXPECT_TRUE(LoopbackHostPort("127.0.0.1:8787"));
  EXPECT_TRUE(LoopbackHostPort("127.1.2.3:1"));
  EXPECT_TRUE(LoopbackHostPort("[::1]:8787"));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "localhost:1", "[::2]:1",
                          "0.0.0.0:1", "10.0.0.1:1", "::1:5", "127.0.0.1:1x"}) {
    EXPECT_FALSE(LoopbackHostPort(bad)) << bad;
  }
}

}  // namespace
}  // namespace orv::cli
