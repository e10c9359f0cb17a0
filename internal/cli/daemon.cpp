// The daemon client: a small HTTP/1.1 exchange over a loopback TCP socket.
// Only loopback literals are ever dialled, and only once a live serve of
// this user is proven, so the local token never reaches a stranger's port.
#include <boost/json.hpp>

#include "internal/cli/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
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

// The body bytes decoded so far from raw (after the header block), for a
// chunked or a plain body. complete reports that the body ended.
bool DecodeChunked(std::string_view raw, std::string& body, bool& complete) {
  body.clear();
  complete = false;
  std::size_t pos = 0;
  for (;;) {
    auto eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return true;
    std::string_view size_text = raw.substr(pos, eol - pos);
    if (auto semi = size_text.find(';'); semi != std::string_view::npos) {
      size_text = size_text.substr(0, semi);
    }
    std::size_t size = 0;
    auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc()) return false;
    (void)ptr;
    if (size == 0) {
      complete = true;
      return true;
    }
    const std::size_t start = eol + 2;
    if (raw.size() < start + size) {
      body.append(raw.substr(start));
      return true;
    }
    body.append(raw.substr(start, size));
    pos = start + size + 2;
    if (pos > raw.size()) return true;
  }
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

  // 4. Connect and send within the time-out.
  const auto deadline = Clock::now() + opts.timeout;
  base::UniqueFd fd(::socket(target->sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return r;
  if (!base::ConnectWithDeadline(fd.get(), reinterpret_cast<const sockaddr*>(&target->sa), target->len, deadline)) {
    return r;
  }
  std::size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::WaitFd(fd.get(), POLLOUT, deadline)) continue;
      return AnsweredError(r, "local ipc: no answer in time");
    }
    // Nothing was taken yet: the daemon is not there.
    if (sent == 0) return r;
    return AnsweredError(r, std::string("local ipc: ") + std::strerror(errno));
  }

  // 5-7. Read the status, the headers and the first body line.
  const std::string timeout_text = "local ipc: no answer in time";
  std::string raw;
  std::size_t header_end = std::string::npos;
  bool chunked = false;
  std::optional<std::size_t> content_length;
  bool eof = false;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = raw.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string_view head(raw.data(), header_end);
        // Status line: HTTP/1.x NNN reason.
        auto sp = head.find(' ');
        int code = 0;
        if (sp == std::string_view::npos || head.size() < sp + 4) {
          return AnsweredError(r, "local ipc: malformed response");
        }
        auto [p, ec] = std::from_chars(head.data() + sp + 1, head.data() + sp + 4, code);
        if (ec != std::errc() || p != head.data() + sp + 4) {
          return AnsweredError(r, "local ipc: malformed response");
        }
        r.status = code;
        r.answered = true;
        if (code != 200) {
          r.err = base::Error::Text("local ipc status " + std::to_string(code));
          return r;
        }
        std::size_t pos = head.find("\r\n");
        while (pos != std::string_view::npos) {
          std::size_t next = head.find("\r\n", pos + 2);
          std::string_view h = head.substr(pos + 2, next == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : next - pos - 2);
          auto colon = h.find(':');
          if (colon != std::string_view::npos) {
            std::string name = base::AsciiLower(h.substr(0, colon));
            std::string value = base::AsciiLower(base::TrimSpace(h.substr(colon + 1)));
            if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
              chunked = true;
            }
            if (name == "content-length") {
              std::size_t n = 0;
              auto [q, e2] = std::from_chars(value.data(), value.data() + value.size(), n);
              if (e2 == std::errc() && q == value.data() + value.size()) content_length = n;
            }
          }
          pos = next;
        }
      }
    }
    if (header_end != std::string::npos) {
      std::string_view rest(raw.data() + header_end + 4, raw.size() - header_end - 4);
      std::string body;
      bool complete = eof;
      if (chunked) {
        if (!DecodeChunked(rest, body, complete)) {
          return AnsweredError(r, "local ipc: malformed chunked body");
        }
        complete = complete || eof;
      } else {
        body = std::string(content_length ? rest.substr(0, *content_length) : rest);
        if (content_length && rest.size() >= *content_length) complete = true;
      }
      auto lf = body.find('\n');
      if (lf != std::string::npos || complete) {
        if (lf != std::string::npos) body.resize(lf + 1);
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
    }
    if (eof) {
      return AnsweredError(r, r.answered ? "local ipc: empty response"
                                         : "local ipc: connection closed without a response");
    }
    if (!base::WaitFd(fd.get(), POLLIN, deadline)) {
      r.answered = true;
      r.err = base::Error::Text(timeout_text);
      return r;
    }
    char buf[8192];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return AnsweredError(r, std::string("local ipc: ") + std::strerror(errno));
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    raw.append(buf, static_cast<std::size_t>(n));
    if (raw.size() > (16u << 20)) return AnsweredError(r, "local ipc: response too large");
  }
}

}  // namespace orv::cli
