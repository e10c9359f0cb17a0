// A phone as the end-to-end tests play it against the Direct listener: its
// key, the signature headers and signed WebSocket frames of its requests,
// the node pin check, and TLS clients (one POST, one WebSocket) that trust
// nothing but what the test checks afterwards. Each object belongs to the
// one test thread that drives it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/auth/store.h"
#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/crypto_box.h"
#include "internal/base/random.h"
#include "internal/transport/direct_tls.h"
#include "tests/e2e/e2e.h"

namespace orv::e2e {

namespace ssl = net::ssl;

inline int FreePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The phone's key and what it learnt from the pairing offer.
struct Phone {
  std::string priv = base::Ed25519Generate().value();
  std::string pub = priv.substr(32);
  std::string id = base::Hex(pub);
  std::string node_pub;  // from the verified offer

  // The four signature headers for one request.
  std::map<std::string, std::string> Sign(const std::string& method, const std::string& body,
                                          int64_t ts = 0, std::string nonce = {}) const {
    if (ts == 0) ts = NowUnix();
    if (nonce.empty()) nonce = base::Hex(base::RandomBytes(12));
    const std::string sig = base::Ed25519Sign(priv, auth::RequestMessage(method, id, ts, nonce, body)).value();
    return {{"X-Orv-Device-Id", id},
            {"X-Orv-Nonce", nonce},
            {"X-Orv-Timestamp", std::to_string(ts)},
            {"X-Orv-Signature", base::Base64URL(sig)}};
  }
  // A signed WebSocket frame around one request.
  std::string Frame(const std::string& method, const std::string& params, int id_num, int64_t ts = 0,
                    std::string nonce = {}, const Phone* signer = nullptr) const {
    if (ts == 0) ts = NowUnix();
    if (nonce.empty()) nonce = base::Hex(base::RandomBytes(12));
    const Phone& s = signer ? *signer : *this;
    const std::string sig =
        base::Ed25519Sign(s.priv, auth::RequestMessage(method, s.id, ts, nonce, params)).value();
    std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id_num) + R"(,"method":")" + method + "\"";
    if (!params.empty()) req += R"(,"params":)" + params;
    req += "}";
    return R"({"device_id":")" + s.id + R"(","ts":)" + std::to_string(ts) + R"(,"nonce":")" + nonce +
           R"(","signature":")" + base::Base64URL(sig) + R"(","request":)" + req + "}";
  }
  // Whether a Direct answer proves the node: the pin is the digest of the
  // certificate seen, and the node key signed it.
  bool PinTrusted(const std::string& cert_der, const std::string& pin_b64, const std::string& sig_b64) const {
    auto pin = base::DecodeBase64URL(pin_b64);
    auto sig = base::DecodeBase64URL(sig_b64);
    return pin && sig && *pin == base::Sha256(cert_der) &&
           base::Ed25519Verify(node_pub, transport::PinMessage(node_pub, *pin), *sig);
  }
};

struct TlsReply {
  int status = 0;
  std::string body;
  std::string pin, pin_sig;
  std::string cert_der;
  std::string error;
};

inline std::string PeerCertDer(SSL* ssl_handle) {
  X509* cert = SSL_get1_peer_certificate(ssl_handle);
  if (cert == nullptr) return {};
  const int n = i2d_X509(cert, nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

// One HTTPS POST on a fresh connection, trusting nothing but what the
// caller checks afterwards (the pin).
inline TlsReply TlsPost(int port, const std::string& target, const std::map<std::string, std::string>& headers,
                 const std::string& body) {
  TlsReply out;
  try {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<tcp::socket> s(ioc, ctx);
    s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    SetTimeouts(s.next_layer().native_handle(), std::chrono::seconds(20));
    s.handshake(ssl::stream_base::client);
    out.cert_der = PeerCertDer(s.native_handle());
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "orv-node.local");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
    out.pin = std::string(res["X-Orv-Node-Pin"]);
    out.pin_sig = std::string(res["X-Orv-Node-Pin-Sig"]);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// A WebSocket over TLS to the Direct listener.
class TlsWs {
 public:
  TlsWs(int port, const std::map<std::string, std::string>& headers, const std::string& target = "/v1/ws") {
    ctx_.set_verify_mode(ssl::verify_none);
    try {
      beast::get_lowest_layer(ws_).connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      SetTimeouts(beast::get_lowest_layer(ws_).native_handle(), std::chrono::seconds(20));
      ws_.next_layer().handshake(ssl::stream_base::client);
      cert_der_ = PeerCertDer(ws_.next_layer().native_handle());
      ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
      ws_.handshake(response_, "orv-node.local", target);
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int status() const { return static_cast<int>(response_.result_int()); }
  std::string Header(std::string_view name) const { return std::string(response_[name]); }
  const std::string& cert_der() const { return cert_der_; }
  void Send(const std::string& msg) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(msg), ec);
  }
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
  ssl::context ctx_{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_{ioc_, ctx_};
  websocket::response_type response_;
  std::string cert_der_;
  std::string error_;
};

}  // namespace orv::e2e
