#include "desktop/core/local_rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/base/ndjson_client.h"
#include "internal/base/text.h"
#include "pkg/orvproto/origins.h"

namespace orv::desktop {

namespace {

std::string StripCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::string local_rpc_body(std::string_view method, const boost::json::value& params) {
  // The calls stand in the byte order of their names. The line feed is added after the JSON and so
  // counts in Content-Length.
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("id", 1).Field("jsonrpc", "2.0").Field("method", method).Key("params").Value(params);
  w.EndObject();
  std::string body = w.str();
  body += '\n';
  return body;
}

base::Result<std::string> decode_chunked_body(std::string_view body) {
  auto c = base::DecodeChunked(body, kMaxLocalRpcBodyBytes);
  switch (c.stop) {
    // kMore is input that ended without the zero-size chunk; what was decoded so far is taken as
    // the body.
    case base::ChunkedStop::kEnd:
    case base::ChunkedStop::kMore:
      break;
    case base::ChunkedStop::kSizeOpen:
      return base::FailText("malformed chunked response: missing chunk size terminator");
    case base::ChunkedStop::kDataOpen:
      return base::FailText("truncated chunked response body");
    case base::ChunkedStop::kBadSize:
      return base::FailText("malformed chunked size '" + c.bad_size + "'");
    case base::ChunkedStop::kTooLarge:
      return base::FailText("sidecar RPC response exceeded maximum size");
  }
  if (!base::ValidUtf8(c.body)) return base::FailText("sidecar chunked response was not valid UTF-8");
  // The move is explicit because a member of a local is not moved implicitly on return, and up to
  // 1 MiB would be copied.
  return std::move(c.body);
}

base::Result<boost::json::value> parse_local_rpc_reply(std::string_view raw) {
  if (!base::ValidUtf8(raw)) return base::FailText("sidecar IPC response contained invalid UTF-8");
  const auto sep = raw.find("\r\n\r\n");
  if (sep == std::string_view::npos) return base::FailText("malformed HTTP response from sidecar");
  const std::string_view head = raw.substr(0, sep);
  std::string_view body = raw.substr(sep + 4);

  // Without a line feed in the head, find gives npos and the whole head is the status line.
  const std::string status = StripCR(head.substr(0, head.find('\n')));
  // The blanks keep 200 from matching inside another number; they also refuse a status line that
  // ends right after 200.
  if (status.find(" 200 ") == std::string::npos) {
    return base::FailText("sidecar IPC returned non-200 status: " + status);
  }
  // Declared outside the if because body, and later line, become views into it.
  std::string decoded;
  if (base::ParseHttpHead(head).chunked) {
    auto d = decode_chunked_body(body);
    if (!d) return base::Fail(d.error());
    decoded = std::move(*d);
    body = decoded;
  }

  std::string_view line;
  // Finds the first line that is not blank; later lines are ignored. For a line feed, three
  // blanks, CR LF and then JSON, pos goes 0, 1, 6. When no line feed is left, lf is set to the
  // size, so pos ends one past it and the loop stops.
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
  // Looked at before result, so a reply that has both fails.
  if (const auto* err = obj.if_contains("error"); err != nullptr && !err->is_null()) {
    auto text = base::EncodeJson(*err, base::JsonMode::kPlain);
    return base::FailText("sidecar RPC error: " + (text ? *text : std::string("null")));
  }
  // A null result is present and comes back as null; a missing one reaches the line below.
  if (const auto* result = obj.if_contains("result"); result != nullptr) return *result;
  return boost::json::value(boost::json::object{{"ok", true}});
}

base::Result<boost::json::value> send_local_rpc(uint16_t port, std::string_view token, std::string_view method,
                                                const boost::json::value& params, std::chrono::milliseconds io_timeout) {
  if (port == 0) return base::FailText("sidecar port must be non-zero");
  const std::string body = local_rpc_body(method, params);
  std::string request = "POST /v1/ndjson HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + std::string(token) + "\r\nOrigin: " +
                        std::string(orvproto::kDesktopHTTPOrigin) +
                        "\r\nContent-Type: application/x-ndjson\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request += body;

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  base::NdjsonCallOptions opts;
  opts.connect_limit = kLocalRpcIoTimeout;
  opts.io_limit = io_timeout;
  opts.max_read = kMaxLocalRpcReplyBytes;  // the rest is left unread
  auto reply = base::NdjsonCall(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, request, opts);
  switch (reply.fault) {
    case base::NdjsonFault::kNone:
      break;
    case base::NdjsonFault::kConnect:
      return base::FailText("failed to reach sidecar loopback IPC: " + reply.sys);
    case base::NdjsonFault::kSend:
      return base::FailText("failed writing sidecar IPC request: " + reply.sys);
    // The remaining faults count as read failures, among them a node that answers too late.
    default:
      return base::FailText("failed reading sidecar IPC response: " + reply.sys);
  }
  return parse_local_rpc_reply(reply.raw);
}

base::Result<boost::json::value> send_emergency_stop_rpc(uint16_t port, std::string_view token,
                                                         std::string_view reason) {
  boost::json::object params;
  params["reason"] = reason;
  // No io_timeout is passed, so the default limit of 2 s for each read and write applies.
  return send_local_rpc(port, token, "computer_use.emergency_stop", params);
}

}  // namespace orv::desktop
