// Admission of the local endpoints: the local token (header, bearer or
// WebSocket subprotocol offer), the browser origin, the CORS preflight, and
// the routing of the three paths.
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "internal/base/codec.h"
#include "internal/base/random.h"
#include "internal/sidecar/internal.h"

namespace orv::sidecar {

namespace {

// The offers of Sec-WebSocket-Protocol, trimmed.
std::vector<std::string_view> ProtocolOffers(const http::Exchange& x) {
  std::vector<std::string_view> out;
  const auto& req = x.parser.get();
  for (auto it = req.find(bhttp::field::sec_websocket_protocol);
       it != req.end() && it->name() == bhttp::field::sec_websocket_protocol; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      item = base::TrimSpace(item);
      if (!item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Whether a decoded token is the server's, compared in constant time; a
// text that did not decode to a token of the right size costs the same work.
bool SameToken(const std::string& token, const base::Result<std::string>& decoded) {
  if (!decoded || decoded->size() != token.size()) {
    (void)base::ConstantTimeEqual(token, token);
    return false;
  }
  return base::ConstantTimeEqual(*decoded, token);
}

}  // namespace

std::string Sidecar::Impl::CorsFields(const http::Exchange& x) const {
  if (!HasHeader(x, bhttp::field::origin)) return {};
  const std::string_view origin = Header(x, bhttp::field::origin);
  if (!origins->Allowed(origin)) return {};
  return "Access-Control-Allow-Origin: " + std::string(origin) + "\r\nVary: Origin\r\n";
}

bool Sidecar::Impl::TokenMatch(std::string_view text) const {
  return SameToken(token, base::DecodeBase64Std(base::TrimSpace(text)));
}

bool Sidecar::Impl::TokenMatchURL(std::string_view text) const {
  return SameToken(token, base::DecodeBase64URL(text));
}

// Token first (401), then origin (403). WebSocket upgrades may carry the
// token as the subprotocol offer "orv-token.<URL-safe Base64>" beside
// "orv.v1", which browsers can send where they cannot set headers.
net::awaitable<bool> Sidecar::Impl::Admit(http::Exchange& x, bool upgrade, bool* select_protocol) {
  const unsigned version = x.parser.get().version();
  bool ok = false;
  std::string_view header_token;
  {
    const auto& req = x.parser.get();
    auto it = req.find("X-Orv-Local-Token");
    if (it != req.end() && !it->value().empty()) header_token = std::string_view(it->value().data(), it->value().size());
  }
  bool have = !header_token.empty();
  if (!have) {
    std::string_view authz = Header(x, bhttp::field::authorization);
    if (authz.size() > 7 && authz.substr(0, 7) == "Bearer ") {
      header_token = authz.substr(7);
      have = true;
    }
  }
  bool offers_v1 = false;
  std::string_view proto_token;
  bool have_proto_token = false;
  if (upgrade) {
    for (std::string_view offer : ProtocolOffers(x)) {
      if (offer == kSubprotocol) offers_v1 = true;
      if (offer.starts_with(kTokenProtocolPrefix) && !have_proto_token) {
        proto_token = offer.substr(kTokenProtocolPrefix.size());
        have_proto_token = true;
      }
    }
  }
  if (have) {
    ok = TokenMatch(header_token);
  } else if (have_proto_token && offers_v1) {
    ok = TokenMatchURL(proto_token);
  }
  if (!ok) {
    // An allowed page may read the refusal, so it can tell a wrong token
    // from a node that is not there.
    co_await http::WriteText(x.stream, version, bhttp::status::unauthorized, "unauthorized", false, CorsFields(x));
    x.keep_alive = false;
    co_return false;
  }
  if (!HasHeader(x, bhttp::field::origin) || !origins->Allowed(Header(x, bhttp::field::origin))) {
    co_await http::WriteText(x.stream, version, bhttp::status::forbidden, "origin rejected", false);
    x.keep_alive = false;
    co_return false;
  }
  *select_protocol = offers_v1;
  co_return true;
}

net::awaitable<void> Sidecar::Impl::Route(http::Exchange& x) {
  const auto& req = x.parser.get();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  const unsigned version = req.version();
  const bool body_done = x.parser.is_done();

  enum class Endpoint { kNone, kWS, kNDJSON, kTunnel } ep = Endpoint::kNone;
  std::string tunnel_id;
  if (path == "/v1/ws") {
    ep = Endpoint::kWS;
  } else if (path == "/v1/ndjson") {
    ep = Endpoint::kNDJSON;
  } else if (path.starts_with("/v1/tunnel/")) {
    std::string_view id = path.substr(11);
    if (!id.empty() && id.find('/') == std::string_view::npos) {
      ep = Endpoint::kTunnel;
      tunnel_id = std::string(id);
    }
  }
  if (ep == Endpoint::kNone) {
    x.keep_alive = x.keep_alive && body_done;
    co_await http::WriteText(x.stream, version, bhttp::status::not_found, "404 page not found", x.keep_alive,
                             CorsFields(x));
    co_return;
  }

  // CORS preflight from an allowed origin: answered without a token, since
  // browsers never send credentials on it.
  if (req.method() == bhttp::verb::options && HasHeader(x, bhttp::field::origin) &&
      origins->Allowed(Header(x, bhttp::field::origin))) {
    std::string extra = "Access-Control-Allow-Origin: " + std::string(Header(x, bhttp::field::origin)) +
                        "\r\nAccess-Control-Allow-Headers: Authorization, Content-Type, X-Orv-Local-Token"
                        "\r\nAccess-Control-Allow-Methods: POST\r\nAccess-Control-Max-Age: 600"
                        "\r\nVary: Origin\r\n";
    x.keep_alive = x.keep_alive && body_done;
    co_await http::WriteEmpty(x.stream, version, bhttp::status::no_content, x.keep_alive, extra);
    co_return;
  }

  bool select_protocol = false;
  const bool upgrade = ep != Endpoint::kNDJSON;
  if (!co_await Admit(x, upgrade, &select_protocol)) co_return;
  switch (ep) {
    case Endpoint::kNDJSON:
      co_await ServeNDJSON(x);
      break;
    case Endpoint::kWS:
      co_await ServeWS(x, select_protocol);
      break;
    case Endpoint::kTunnel:
      co_await ServeTunnel(x, std::move(tunnel_id), select_protocol);
      break;
    case Endpoint::kNone:
      break;
  }
}

}  // namespace orv::sidecar
