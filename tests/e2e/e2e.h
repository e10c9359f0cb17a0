// Helpers of the end-to-end tests: a temporary node home, the built orv
// started as a user or the desktop shell starts it, and small HTTP and
// WebSocket clients that speak to it over the loopback interface.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/base/codec.h"
#include "internal/base/process.h"

namespace orv::e2e {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The orv program under test.
inline std::string OrvBinary() { return ORV_BINARY; }

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("orv-e2e") {}
};

// A reply's JSON text; text that does not parse fails the test.
inline boost::json::value Parse(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return v;
}

// The string member `key` of an object, or "" when absent or not a string.
inline std::string Str(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return "";
  auto it = o->find(key);
  return it == o->end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

// The message of a JSON-RPC error reply, or "" for any other reply.
inline std::string ErrorText(const boost::json::value& v) {
  const auto* o = v.if_object();
  const boost::json::value* e = o ? o->if_contains("error") : nullptr;
  return e ? std::string(e->at("message").as_string()) : std::string();
}

inline bool HasResult(const boost::json::value& v) {
  return v.is_object() && v.as_object().contains("result");
}

// A JSON-RPC request line; `params` is JSON text, left out when empty.
inline std::string Line(const std::string& method, const std::string& params, int id = 1) {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) out += R"(,"params":)" + params;
  return out + "}";
}

// Single-quoted for a shell script line.
inline std::string Q(const std::string& s) { return "'" + s + "'"; }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs a shell command for test set-up; fails the test on a non-zero status.
// Runs `orv init` on home and makes project its one workspace root.
inline void InitHomeWithWorkspace(const std::string& home, const std::string& project);

inline std::string Sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && { " + cmd + " ; } 2>&1";
  FILE* f = ::popen(full.c_str(), "r");
  std::string out;
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << cmd << "\n" << out;
  return out;
}

// The environment of an orv child: the test's own, with the node home, a
// vault key (no keychain) and the given extra entries.
inline base::Environment OrvEnv(const std::string& home,
                                const std::vector<std::string>& extra = {}) {
  base::Environment env = base::WithoutVars(base::CurrentEnvironment(),
                                            {"ORV_HOME", "LOCAL_TOKEN", "ORV_VAULT_KEY"});
  base::SetVar(env, "ORV_HOME", home);
  base::SetVar(env, "ORV_VAULT_KEY", base::Base64Std(std::string(32, '\x11')));
  for (const auto& e : extra) env.push_back(e);
  return env;
}

// A running orv program whose standard error is collected by a thread.
class OrvProcess {
 public:
  OrvProcess(std::vector<std::string> args, base::Environment env) {
    base::ProcessOptions o;
    o.argv = {OrvBinary()};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.env = std::move(env);
    auto p = base::Process::Start(std::move(o));
    if (!p) {
      ADD_FAILURE() << "start orv: " << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    stderr_reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(proc_->stderr_fd(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard hold(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~OrvProcess() {
    if (proc_) {
      if (!proc_->Exited()) proc_->Signal(SIGKILL);
      proc_->Wait();
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

  bool started() const { return proc_ != nullptr; }
  int pid() const { return proc_->pid(); }

  // Reads standard output up to and including the first line feed, waiting
  // at most limit in all. Empty when nothing complete came in time.
  std::string ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd pfd{proc_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      ssize_t n = ::read(proc_->stdout_fd(), &c, 1);
      if (n <= 0) return "";
      line.push_back(c);
    }
    return line;
  }

  // The exit status (ExitCode), waiting at most limit; nullopt when it runs on.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto st = proc_->WaitFor(limit);
    if (!st) return std::nullopt;
    if (stderr_reader_.joinable()) stderr_reader_.join();
    return base::ExitCode(*st);
  }
  void Signal(int sig) { proc_->Signal(sig); }

  std::string Stderr() {
    std::lock_guard hold(mu_);
    return err_;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::thread stderr_reader_;
  std::mutex mu_;
  std::string err_;
};

// Gives a connected socket a receive and send time-out, so that a blocking
// read of a test never hangs.
inline void SetTimeouts(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct HttpReply {
  int status = 0;
  std::string body;
  std::string error;
};

// One HTTP/1.1 POST on a fresh connection.
inline HttpReply Post(const std::string& host_port, const std::string& target,
                      const std::map<std::string, std::string>& headers, const std::string& body) {
  HttpReply out;
  try {
    net::io_context ioc;
    tcp::socket sock(ioc);
    const auto colon = host_port.rfind(':');
    sock.connect(tcp::endpoint(net::ip::make_address(host_port.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1)))));
    SetTimeouts(sock.native_handle(), std::chrono::seconds(20));
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, host_port);
    req.set(http::field::content_type, "application/x-ndjson");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// A WebSocket client of /v1/ws.
class WsClient {
 public:
  WsClient(const std::string& host_port, const std::map<std::string, std::string>& headers,
           const std::string& target = "/v1/ws") {
    const auto colon = host_port.rfind(':');
    beast::error_code ec;
    ws_.next_layer().connect(
        tcp::endpoint(net::ip::make_address(host_port.substr(0, colon)),
                      static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1)))),
        ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    SetTimeouts(ws_.next_layer().native_handle(), std::chrono::seconds(20));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.handshake(response_, host_port, target, ec);
    if (ec) error_ = ec.message();
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int status() const { return static_cast<int>(response_.result_int()); }
  std::string Header(http::field f) const {
    auto it = response_.find(f);
    return it == response_.end() ? "" : std::string(it->value());
  }

  void Send(const std::string& msg) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(msg), ec);
    if (ec) error_ = ec.message();
  }
  // The next text message, or "read error: …".
  std::string Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return "read error: " + ec.message();
    return beast::buffers_to_string(buf.data());
  }
  std::string Call(const std::string& msg) {
    Send(msg);
    return Read();
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  websocket::response_type response_;
  std::string error_;
};

// A node started as the desktop shell starts it: orv serve --desktop-sidecar
// with a fresh token in LOCAL_TOKEN, the handshake line read from standard
// output within 5 seconds.
class SidecarNode {
 public:
  explicit SidecarNode(const std::string& home) {
    token_ = base::Base64Std(std::string(32, '\x42'));
    proc_ = std::make_unique<OrvProcess>(std::vector<std::string>{"serve", "--desktop-sidecar"},
                                         OrvEnv(home, {"LOCAL_TOKEN=" + token_}));
    if (!proc_->started()) return;
    handshake_ = proc_->ReadLine(std::chrono::seconds(30));
    const std::string key = R"({"addr":")";
    if (handshake_.rfind(key, 0) == 0) {
      addr_ = handshake_.substr(key.size(), handshake_.find('"', key.size()) - key.size());
    }
  }
  // Waits until the address line is on standard error, which serve writes
  // after runtime.json; true when it came within the limit.
  bool WaitServing(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (proc_->Stderr().find("orv serve " + addr_ + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  const std::string& token() const { return token_; }
  const std::string& addr() const { return addr_; }
  const std::string& handshake() const { return handshake_; }
  OrvProcess& proc() { return *proc_; }

  std::map<std::string, std::string> Auth() const {
    return {{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost"}};
  }
  // NDJSON request lines in one POST; the answer body.
  std::string NDJSON(const std::string& lines) {
    HttpReply r = Post(addr_, "/v1/ndjson", Auth(), lines);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return r.body;
  }
  // One request; its answer line without the line feed.
  std::string Call(const std::string& line) {
    std::string body = NDJSON(line + "\n");
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
  }

 private:
  std::string token_;
  std::unique_ptr<OrvProcess> proc_;
  std::string handshake_;
  std::string addr_;
};


inline void InitHomeWithWorkspace(const std::string& home, const std::string& project) {
  using namespace std::chrono_literals;
  OrvProcess init({"init"}, OrvEnv(home));
  ASSERT_TRUE(init.started());
  auto code = init.WaitExit(30s);
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(*code, 0) << init.Stderr();
  std::string cfg = Slurp(home + "/config.json");
  const std::string none = R"("workspaces": null)";
  const auto at = cfg.find(none);
  ASSERT_NE(at, std::string::npos) << cfg;
  cfg.replace(at, none.size(), R"("workspaces": [")" + project + "\"]");
  std::ofstream(home + "/config.json", std::ios::trunc) << cfg;
}

}  // namespace orv::e2e
