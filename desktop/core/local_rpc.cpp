#include "desktop/core/local_rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "pkg/orvproto/origins.h"

namespace orv::desktop {

namespace {

using std::chrono::milliseconds;

std::string ErrnoText(int err) { return std::strerror(err); }

// Waits for events on fd; false with errno set (ETIMEDOUT on time-out).
bool WaitFor(int fd, short events, milliseconds limit) {
  return base::WaitFd(fd, events, std::chrono::steady_clock::now() + limit);
}

base::Result<> Connect(int fd, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return base::ConnectWithDeadline(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa,
                                   std::chrono::steady_clock::now() + kLocalRpcIoTimeout);
}

base::Result<> WriteAll(int fd, std::string_view data, milliseconds limit) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, limit)) return base::FailText(ErrnoText(errno));
      continue;
    }
    return base::FailText(ErrnoText(n < 0 ? errno : EPIPE));
  }
  return {};
}

// Reads to end of stream, stopping silently at the byte cap.
base::Result<std::string> ReadAll(int fd, milliseconds limit) {
  std::string out;
  char buf[16384];
  while (out.size() < kMaxLocalRpcReplyBytes) {
    const std::size_t want = std::min(sizeof buf, kMaxLocalRpcReplyBytes - out.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd, POLLIN, limit)) return base::FailText(ErrnoText(errno));
      continue;
    }
    return base::FailText(ErrnoText(errno));
  }
  return out;
}

std::string StripCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

bool IsChunked(std::string_view head) {
  std::size_t pos = head.find('\n');  // the status line is not a header
  while (pos != std::string_view::npos && pos < head.size()) {
    const std::size_t start = pos + 1;
    std::size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    pos = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::AsciiLower(base::TrimSpace(line.substr(0, colon))) != "transfer-encoding") continue;
    std::string_view rest = line.substr(colon + 1);
    for (;;) {
      const auto comma = rest.find(',');
      if (base::AsciiLower(base::TrimSpace(rest.substr(0, comma))) == "chunked") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Hexadecimal with one optional leading '+', at most 64 bits.
bool ParseChunkSize(std::string_view s, uint64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | d;
  }
  *out = v;
  return true;
}

}  // namespace

std::string local_rpc_body(std::string_view method, const boost::json::value& params) {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("id", 1).Field("jsonrpc", "2.0").Field("method", method).Key("params").Value(params);
  w.EndObject();
  std::string body = w.str();
  body += '\n';
  return body;
}

base::Result<std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto lf = body.find('\n', pos);
    if (lf == std::string_view::npos) {
      return base::FailText("malformed chunked response: missing chunk size terminator");
    }
    std::string_view size_text = body.substr(pos, lf - pos);
    while (!size_text.empty() && size_text.back() == '\r') size_text.remove_suffix(1);
    if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_text = base::TrimSpace(size_text);
    uint64_t size = 0;
    if (!ParseChunkSize(size_text, &size)) {
      return base::FailText("malformed chunked size '" + std::string(size_text) + "'");
    }
    if (size == 0) break;
    pos = lf + 1;
    if (size > body.size() - pos) return base::FailText("truncated chunked response body");
    if (out.size() + size > kMaxLocalRpcBodyBytes) {
      return base::FailText("sidecar RPC response exceeded maximum size");
    }
    out.append(body.substr(pos, size));
    pos += size;
    if (pos < body.size() && body[pos] == '\r') ++pos;
    if (pos < body.size() && body[pos] == '\n') ++pos;
  }
  if (!base::ValidUtf8(out)) return base::FailText("sidecar chunked response was not valid UTF-8");
  return out;
}

base::Result<boost::json::value> parse_local_rpc_reply(std::string_view raw) {
  if (!base::ValidUtf8(raw)) return base::FailText("sidecar IPC response contained invalid UTF-8");
  const auto sep = raw.find("\r\n\r\n");
  if (sep == std::string_view::npos) return base::FailText("malformed HTTP response from sidecar");
  const std::string_view head = raw.substr(0, sep);
  std::string_view body = raw.substr(sep + 4);

  const std::string status = StripCR(head.substr(0, head.find('\n')));
  if (status.find(" 200 ") == std::string::npos) {
    return base::FailText("sidecar IPC returned non-200 status: " + status);
  }
  std::string decoded;
  if (IsChunked(head)) {
    auto d = decode_chunked_body(body);
    if (!d) return base::Fail(d.error());
    decoded = std::move(*d);
    body = decoded;
  }

  std::string_view line;
  for (std::size_t pos = 0; pos <= body.size();) {
    auto lf = body.find('\n', pos);
    if (lf == std::string_view::npos) lf = body.size();
    line = base::TrimSpace(body.substr(pos, lf - pos));
    if (!line.empty()) break;
    pos = lf + 1;
  }
  if (line.empty()) return base::FailText("empty JSON-RPC reply from sidecar");

  auto parsed = base::ParseJson(line);
  if (!parsed) return base::FailText("invalid JSON-RPC reply from sidecar: " + parsed.error().message());
  if (!parsed->is_object()) {
    return base::FailText("sidecar JSON-RPC reply must be a JSON object, got: " + std::string(line));
  }
  const boost::json::object& obj = parsed->get_object();
  if (const auto* err = obj.if_contains("error"); err != nullptr && !err->is_null()) {
    auto text = base::EncodeJson(*err, base::JsonMode::kPlain);
    return base::FailText("sidecar RPC error: " + (text ? *text : std::string("null")));
  }
  if (const auto* result = obj.if_contains("result"); result != nullptr) return *result;
  return boost::json::value(boost::json::object{{"ok", true}});
}

base::Result<boost::json::value> send_local_rpc(uint16_t port, std::string_view token, std::string_view method,
                                                const boost::json::value& params, milliseconds io_timeout) {
  if (port == 0) return base::FailText("sidecar port must be non-zero");
  const std::string body = local_rpc_body(method, params);
  std::string request = "POST /v1/ndjson HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + std::string(token) + "\r\nOrigin: " +
                        std::string(orvproto::kDesktopHTTPOrigin) +
                        "\r\nContent-Type: application/x-ndjson\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request += body;

  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return base::FailText("failed to reach sidecar loopback IPC: " + ErrnoText(errno));
  if (auto c = Connect(sock.get(), port); !c) {
    return base::FailText("failed to reach sidecar loopback IPC: " + c.error().message());
  }
  if (auto w = WriteAll(sock.get(), request, io_timeout); !w) {
    return base::FailText("failed writing sidecar IPC request: " + w.error().message());
  }
  auto raw = ReadAll(sock.get(), io_timeout);
  if (!raw) return base::FailText("failed reading sidecar IPC response: " + raw.error().message());
  return parse_local_rpc_reply(*raw);
}

base::Result<boost::json::value> send_emergency_stop_rpc(uint16_t port, std::string_view token,
                                                         std::string_view reason) {
  boost::json::object params;
  params["reason"] = reason;
  return send_local_rpc(port, token, "computer_use.emergency_stop", params);
}

}  // namespace orv::desktop
