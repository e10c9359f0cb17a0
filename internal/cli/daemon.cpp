// The daemon client: a small HTTP/1.1 exchange over a loopback TCP socket.
// Only loopback literals are ever dialled, and only once a live serve of
// this user is proven, so the local token never reaches a stranger's port.
#include <boost/json.hpp>

#include "internal/cli/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>

#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/ndjson_client.h"
#include "internal/base/text.h"
#include "internal/cli/serve.h"
#include "pkg/orvproto/rpc.h"

namespace orv::cli {

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

std::optional<Target> ParseLoopback(std::string_view addr) {
  std::string host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
    host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
    return std::nullopt;
  }
  Target t;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    auto* s = reinterpret_cast<sockaddr_in*>(&t.sa);
    s->sin_family = AF_INET;
    s->sin_addr = v4;
    s->sin_port = htons(static_cast<uint16_t>(p));
    t.len = sizeof(sockaddr_in);
    return t;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
    auto* s = reinterpret_cast<sockaddr_in6*>(&t.sa);
    s->sin6_family = AF_INET6;
    s->sin6_addr = v6;
    s->sin6_port = htons(static_cast<uint16_t>(p));
    t.len = sizeof(sockaddr_in6);
    return t;
  }
  return std::nullopt;
}

DaemonReply AnsweredError(DaemonReply r, std::string text) {
  r.answered = true;
  r.err = base::Error::Text(std::move(text));
  return r;
}

}  // namespace

bool LoopbackHostPort(std::string_view addr) { return ParseLoopback(addr).has_value(); }

base::Result<std::string> DaemonRequestLine(std::string_view method, std::string_view params) {
  orvproto::Request req;
  req.JSONRPC = "2.0";
  req.ID = "1";
  req.Method = std::string(method);
  req.Params = std::string(params);
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  orvproto::WriteJson(w, req);
  auto text = w.Take();
  if (!text) return base::Fail(text.error());
  while (!text->empty() && text->back() == '\n') text->pop_back();
  if (!params.empty() && !base::ValidJson(params)) {
    return base::Fail(base::Error(base::kJsonEncode).Wrap("params"));
  }
  return *text + "\n";
}

DaemonReply callLocalIPC(const std::filesystem::path& home, std::string_view method,
                         std::string_view params, const DaemonCallOptions& opts) {
  DaemonReply r;
  // 1. runtime.json: the address and the serving process.
  auto info_text = base::ReadFile(home / kRuntimeFile);
  if (!info_text) return r;
  auto info = base::ParseJson(*info_text);
  if (!info || !info->is_object()) return r;
  auto addr = base::GetString(info->as_object(), "addr");
  auto pid = base::GetInt(info->as_object(), "pid");
  if (!addr || !addr->has_value() || (*addr)->empty()) return r;
  auto target = ParseLoopback(**addr);
  if (!target) return r;
  // A live serve of this user: signal 0 succeeds only for our own process.
  if (pid && pid->has_value() && **pid > 0 && ::kill(static_cast<pid_t>(**pid), 0) == 0) {
    r.live = true;
    r.pid = **pid;
  }
  // A live pid alone proves nothing: runtime.json outlives a killed node, and
  // its pid and port may since belong to another program. Only while a node
  // serves this home is its serve lock held; otherwise the token stays here.
  if (r.live) {
    auto held = base::FileLock::IsHeld(home / kServeLockFile);
    if (!held || !*held) r.live = false;
  }
  if (!r.live) return r;

  // 2. The token.
  std::string token;
  const char* env = std::getenv("LOCAL_TOKEN");
  if (env && !base::TrimSpace(env).empty()) {
    auto t = decodeToken(env);
    if (!t) return r;
    token = std::move(*t);
  } else {
    auto t = base::ReadFile(home / kLocalTokenFile);
    if (!t || t->size() != 32) return r;
    token = std::move(*t);
  }

  // 3. The request line.
  auto line = DaemonRequestLine(method, params);
  if (!line) {
    r.answered = true;
    r.err = line.error();
    return r;
  }
  std::string req = "POST /v1/ndjson HTTP/1.1\r\nHost: " + **addr +
                    "\r\nX-Orv-Local-Token: " + base::Base64Std(token) +
                    "\r\nOrigin: http://127.0.0.1\r\nContent-Length: " +
                    std::to_string(line->size()) + "\r\nConnection: close\r\n\r\n" + *line;

  // 4-7. Connect, send, and read the status, the headers and the first
  // body line, all within the time-out.
  const std::string timeout_text = "local ipc: no answer in time";
  base::NdjsonCallOptions call;
  call.deadline = Clock::now() + opts.timeout;
  call.max_read = 16u << 20;
  call.over_read_fails = true;
  call.first_line = true;
  auto reply = base::NdjsonCall(reinterpret_cast<const sockaddr*>(&target->sa), target->len, req, call);
  switch (reply.fault) {
    case base::NdjsonFault::kNone:
      break;
    case base::NdjsonFault::kConnect:
      return r;
    case base::NdjsonFault::kSend:
      if (reply.timed_out) return AnsweredError(r, timeout_text);
      // Nothing was taken yet: the daemon is not there.
      if (!reply.sent_any) return r;
      return AnsweredError(r, "local ipc: " + reply.sys);
    case base::NdjsonFault::kRead:
      if (reply.timed_out) return AnsweredError(r, timeout_text);
      return AnsweredError(r, "local ipc: " + reply.sys);
    case base::NdjsonFault::kTooLarge:
      return AnsweredError(r, "local ipc: response too large");
    case base::NdjsonFault::kBadHead:
      return AnsweredError(r, "local ipc: malformed response");
    case base::NdjsonFault::kBadChunked:
      return AnsweredError(r, "local ipc: malformed chunked body");
  }
  if (!reply.head) return AnsweredError(r, "local ipc: connection closed without a response");
  r.status = *reply.head->code;
  r.answered = true;
  if (r.status != 200) {
    r.err = base::Error::Text("local ipc status " + std::to_string(r.status));
    return r;
  }
  std::string body = std::move(reply.body);
  if (auto lf = body.find('\n'); lf != std::string::npos) body.resize(lf + 1);
  if (body.empty()) return AnsweredError(r, "local ipc: empty response");
  auto resp = orvproto::DecodeResponse(body);
  if (!resp) {
    r.err = resp.error();
    return r;
  }
  if (resp->Error) {
    r.err = base::Error::Text(resp->Error->Message);
    return r;
  }
  r.result = resp->Result;
  return r;
}

}  // namespace orv::cli
