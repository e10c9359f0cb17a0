// A phone on the local network reaches orv serve --mode direct: it takes a
// pairing URI from pair.create, checks its signature, connects to the Direct
// listener over TLS checking the node-signed certificate pin, redeems the
// offer there, and sends signed requests that are answered within its
// permissions. Replays, stale timestamps, wrong signatures, a wrong pin and
// a revoked device are refused; revoking closes the device's WebSocket and
// tunnel at once. openssl s_client sees the certificate the listener serves.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include "internal/auth/store.h"
#include "internal/base/crypto.h"
#include "internal/base/crypto_box.h"
#include "internal/base/random.h"
#include "internal/transport/direct_tls.h"
#include "pkg/orvproto/pairuri.h"
#include "tests/e2e/direct_device.h"
#include "tests/e2e/e2e.h"

namespace orv::e2e {
namespace {

namespace json = boost::json;

std::string LineError(const std::string& line) {
  json::value v = Parse(line);
  const auto* o = v.if_object();
  const json::value* e = o ? o->if_contains("error") : nullptr;
  return e ? std::string(e->at("message").as_string()) : std::string();
}

// orv serve --mode direct with the Direct listener on a known loopback port.
class DirectNode {
 public:
  // workspace: a folder terminals may open in (written to config.json
  // after orv init).
  explicit DirectNode(const std::string& home, const std::string& workspace = {}) {
    if (!workspace.empty()) {
      OrvProcess init({"init"}, OrvEnv(home));
      EXPECT_EQ(init.WaitExit(std::chrono::seconds(30)).value_or(-1), 0) << init.Stderr();
      std::string cfg = Slurp(home + "/config.json");
      const std::string none = R"("workspaces": null)";
      const auto at = cfg.find(none);
      EXPECT_NE(at, std::string::npos) << cfg;
      if (at != std::string::npos) cfg.replace(at, none.size(), R"("workspaces": [")" + workspace + "\"]");
      std::ofstream(home + "/config.json", std::ios::trunc) << cfg;
    }
    // The free port is found, let go and then bound by the node, so a test
    // running beside this one can take it in between: the node then stops
    // at once on the taken address, and another port is tried.
    for (int attempt = 0; attempt < 5 && local_.empty(); ++attempt) {
      port_ = FreePort();
      proc_ = std::make_unique<OrvProcess>(
          std::vector<std::string>{"serve", "--mode", "direct", "--listen", "127.0.0.1:" + std::to_string(port_)},
          OrvEnv(home));
      if (!Started()) {
        const std::string err = proc_->Stderr();
        if (err.find("in use") == std::string::npos) break;
      }
    }
    token_ = base::Base64Std(Slurp(home + "/local.token"));
  }
  int port() const { return port_; }
  const std::string& local() const { return local_; }
  OrvProcess& proc() { return *proc_; }
  // One request on the local interface; its answer line.
  std::string Local(const std::string& line) {
    HttpReply r = Post(local_, "/v1/ndjson", {{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost"}},
                       line + "\n");
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    std::string body = r.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
  }

 private:
  // Waits for the node's "orv serve <address>" line; false when the node
  // ended first or said nothing in time.
  bool Started() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string err = proc_->Stderr();
      const auto at = err.find("orv serve ");
      if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
        local_ = err.substr(at + 10, err.find('\n', at) - at - 10);
        return true;
      }
      if (proc_->WaitExit(std::chrono::milliseconds(10))) return false;
    }
    return false;
  }

  int port_ = 0;
  std::string local_;
  std::string token_;
  std::unique_ptr<OrvProcess> proc_;
};

// pair.create on the local interface, the offer checked as a phone checks
// it, and pair.redeem over the Direct listener with the pin checked.
void PairPhone(DirectNode& node, Phone& phone, const std::string& perms_json) {
  const std::string created = node.Local(Line("pair.create", R"({"perms":)" + perms_json + "}"));
  ASSERT_EQ(LineError(created), "") << created;
  const std::string uri(Parse(created).at("result").at("url").as_string());
  auto offer = orvproto::ParsePairURI(uri);
  ASSERT_TRUE(offer) << offer.error().message();
  ASSERT_TRUE(orvproto::VerifyPairURISignature(*offer));
  ASSERT_EQ(offer->NodeID, base::Hex(offer->PubKey));
  phone.node_pub = offer->PubKey;
  std::string perms;
  for (const auto& p : offer->Perms) perms += (perms.empty() ? "" : ",") + p;
  const std::string sig =
      base::Ed25519Sign(phone.priv, auth::PairRedeemMessage(offer->PubKey, base::DecodeBase64URL(offer->Nonce).value(),
                                                            perms))
          .value();
  json::object params{{"uri", uri}, {"public_key", base::Base64Std(phone.pub)}, {"signature", base::Base64URL(sig)}};
  TlsReply r = TlsPost(node.port(), "/v1/ndjson", {}, Line("pair.redeem", json::serialize(params), 7) + "\n");
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(phone.PinTrusted(r.cert_der, r.pin, r.pin_sig));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(LineError(r.body), "") << r.body;
  EXPECT_EQ(Parse(r.body).at("result").at("id").as_string(), phone.id);
}

TEST(DirectE2E, PhonePairsAndSignsRequestsWithinItsPermissions) {
  TempDir home;
  DirectNode node(home.path());
  ASSERT_FALSE(node.local().empty()) << node.proc().Stderr();
  Phone phone;
  PairPhone(node, phone, R"(["workspace.read","tunnel"])");
  if (HasFatalFailure()) return;

  auto signed_post = [&](const std::string& method, const std::string& params,
                         std::map<std::string, std::string> headers) {
    return TlsPost(node.port(), "/v1/ndjson", headers, Line(method, params, 3) + "\n");
  };
  // Within its permissions, and beyond them.
  TlsReply ok = signed_post("workspace.projects.list", "", phone.Sign("workspace.projects.list", ""));
  ASSERT_EQ(ok.status, 200) << ok.error << node.proc().Stderr();
  EXPECT_EQ(LineError(ok.body), "") << ok.body;
  EXPECT_TRUE(phone.PinTrusted(ok.cert_der, ok.pin, ok.pin_sig));
  const std::string board = R"({"title":"x"})";
  TlsReply beyond = signed_post("board.create", board, phone.Sign("board.create", board));
  EXPECT_EQ(beyond.status, 200);
  EXPECT_NE(LineError(beyond.body).find("board.write"), std::string::npos) << beyond.body;
  for (const std::string m : {"appserver.set_mode", "pair.list"}) {
    const std::string params = m == "pair.list" ? "" : R"({"mode":"local_only"})";
    TlsReply local_only = signed_post(m, params, phone.Sign(m, params));
    EXPECT_NE(LineError(local_only.body).find(": local ipc required"), std::string::npos) << m << local_only.body;
  }

  // Refusals, each with the pin headers: a replayed nonce, a stale
  // timestamp, a signature over other params, another device's key.
  const auto replayed = phone.Sign("workspace.projects.list", "");
  EXPECT_EQ(signed_post("workspace.projects.list", "", replayed).status, 200);
  Phone stranger;
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string params;
  } cases[] = {
      {"replayed nonce", replayed, ""},
      {"stale timestamp", phone.Sign("workspace.projects.list", "", NowUnix() - 121), ""},
      {"params changed after signing", phone.Sign("workspace.projects.list", "{}"), "{ }"},
      {"unknown device", stranger.Sign("workspace.projects.list", ""), ""},
      {"no headers", {}, ""},
  };
  for (const auto& c : cases) {
    TlsReply r = signed_post("workspace.projects.list", c.params, c.headers);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, "device authentication required\n") << c.name;
    EXPECT_TRUE(phone.PinTrusted(r.cert_der, r.pin, r.pin_sig)) << c.name;
  }
  // A request without params signed as "{}", and an id changed after
  // signing, are accepted.
  EXPECT_EQ(signed_post("ping", "", phone.Sign("ping", "{}")).status, 200);
  // Two requests in one body: 400 with an NDJSON error line.
  TlsReply two = TlsPost(node.port(), "/v1/ndjson", phone.Sign("ping", ""), Line("ping", "") + "\n" + Line("ping", "") + "\n");
  EXPECT_EQ(two.status, 400);
  EXPECT_NE(LineError(two.body), "");
  EXPECT_TRUE(phone.PinTrusted(two.cert_der, two.pin, two.pin_sig));

  // A wrong pin: an answer whose pin is not the certificate's digest, or
  // whose signature is not the node's, is not trusted.
  Phone other_node_view = phone;
  other_node_view.node_pub = stranger.pub;
  EXPECT_FALSE(other_node_view.PinTrusted(ok.cert_der, ok.pin, ok.pin_sig));
  EXPECT_FALSE(phone.PinTrusted(ok.cert_der, ok.pin_sig.substr(0, 43), ok.pin_sig));
  std::string forged = ok.cert_der;
  forged[forged.size() - 5] ^= 1;
  EXPECT_FALSE(phone.PinTrusted(forged, ok.pin, ok.pin_sig));

  // Reopening the listener makes a new certificate and pin, still signed by
  // the same node key.
  EXPECT_EQ(LineError(node.Local(Line("appserver.set_mode", R"({"mode":"local_only"})"))), "");
  EXPECT_NE(TlsPost(node.port(), "/v1/ndjson", {}, "").error, "");
  EXPECT_EQ(LineError(node.Local(Line("appserver.set_mode", R"({"mode":"direct"})"))), "");
  TlsReply again = signed_post("ping", "", phone.Sign("ping", ""));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.pin, ok.pin);
  EXPECT_TRUE(phone.PinTrusted(again.cert_der, again.pin, again.pin_sig));
}

TEST(DirectE2E, WebSocketFramesAndRevocationClosesEverythingAtOnce) {
  TempDir home, ws_dir;
  DirectNode node(home.path(), ws_dir.path());
  ASSERT_FALSE(node.local().empty()) << node.proc().Stderr();
  Phone phone, other;
  PairPhone(node, phone, R"(["workspace.read","tunnel","pty"])");
  if (HasFatalFailure()) return;
  PairPhone(node, other, R"(["workspace.read"])");
  if (HasFatalFailure()) return;

  // Admitted by headers: the 101 carries the pins.
  TlsWs ws(node.port(), phone.Sign("ws.connect", ""));
  ASSERT_TRUE(ws.ok()) << ws.error();
  EXPECT_EQ(ws.status(), 101);
  EXPECT_TRUE(phone.PinTrusted(ws.cert_der(), ws.Header("X-Orv-Node-Pin"), ws.Header("X-Orv-Node-Pin-Sig")));
  EXPECT_EQ(LineError(ws.Call(phone.Frame("workspace.projects.list", "", 1))), "");
  const int64_t now = NowUnix();
  const std::string frame = phone.Frame("ping", "", 2, now, "n-1");
  EXPECT_EQ(LineError(ws.Call(frame)), "");
  struct Case {
    const char* name;
    std::string frame;
    std::string want;
  } cases[] = {
      {"replayed nonce", frame, "auth: nonce replay"},
      {"stale timestamp", phone.Frame("ping", "", 3, now - 200), "auth: timestamp skew"},
      {"another device's signature", phone.Frame("ping", "", 4, 0, {}, &other), "auth: signature rejected"},
      {"not an envelope", R"({"jsonrpc":"2.0","id":5,"method":"ping"})", "auth: signature rejected"},
      {"beyond permissions", phone.Frame("board.create", R"({"title":"x"})", 6), "permission"},
  };
  for (const auto& c : cases) {
    const std::string answer = ws.Call(c.frame);
    EXPECT_NE(LineError(answer).find(c.want), std::string::npos) << c.name << ": " << answer;
  }
  std::string bad_sig = phone.Frame("ping", "", 7);
  bad_sig[bad_sig.find("\"signature\":\"") + 14] ^= 1;
  EXPECT_EQ(LineError(ws.Call(bad_sig)), "auth: signature rejected");
  // The connection stays open after refusals.
  EXPECT_EQ(LineError(ws.Call(phone.Frame("ping", "", 8))), "");

  // A browser answers the first-frame challenge instead of headers.
  TlsWs browser(node.port(), {});
  ASSERT_TRUE(browser.ok()) << browser.error();
  json::value challenge = Parse(browser.Read());
  EXPECT_EQ(challenge.at("method").as_string(), "ws.challenge");
  EXPECT_EQ(challenge.at("params").at("node_id").as_string(), base::Hex(phone.node_pub));
  const std::string raw = base::DecodeBase64URL(std::string(challenge.at("params").at("challenge").as_string())).value();
  ASSERT_EQ(raw.size(), 32u);
  const int64_t ts = NowUnix();
  const std::string auth_sig = base::Ed25519Sign(phone.priv, auth::RequestMessage("ws.connect", phone.id, ts, "b-1", raw)).value();
  browser.Send(R"({"method":"ws.auth","params":{"device_id":")" + phone.id + R"(","ts":)" + std::to_string(ts) +
               R"(,"nonce":"b-1","signature":")" + base::Base64Std(auth_sig) + R"("}})");
  EXPECT_EQ(LineError(browser.Call(phone.Frame("ping", "", 9))), "");
  // A wrong answer to the challenge: closed without a word.
  TlsWs wrong(node.port(), {});
  ASSERT_TRUE(wrong.ok());
  (void)wrong.Read();
  wrong.Send(R"({"method":"ws.auth","params":{"device_id":")" + phone.id + R"(","ts":1,"nonce":"x","signature":"AA"}})");
  EXPECT_EQ(wrong.Read().rfind("read error", 0), 0u);

  // A tunnel of the phone, attached over the Direct listener.
  net::io_context target_ioc;
  tcp::acceptor target(target_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::string open_params = R"({"port":)" + std::to_string(target.local_endpoint().port()) + "}";
  const std::string opened = ws.Call(phone.Frame("tunnel.open", open_params, 10));
  ASSERT_EQ(LineError(opened), "") << opened;
  const std::string tunnel_id(Parse(opened).at("result").at("id").as_string());
  // Another device may not attach it.
  TlsReply foreign = TlsPost(node.port(), "/v1/tunnel/" + tunnel_id, other.Sign("tunnel.attach", tunnel_id), "");
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  TlsWs tunnel_ws(node.port(), phone.Sign("tunnel.attach", tunnel_id), "/v1/tunnel/" + tunnel_id);
  ASSERT_TRUE(tunnel_ws.ok()) << tunnel_ws.error();
  EXPECT_EQ(tunnel_ws.status(), 101);

  // A terminal of the phone.
  const std::string pty = ws.Call(phone.Frame("pty.open", R"({"argv":["sleep","60"],"cols":80,"rows":24})", 12));
  ASSERT_EQ(LineError(pty), "") << pty;
  const std::string pty_id(Parse(pty).at("result").at("id").as_string());
  const std::string resize = R"({"id":")" + pty_id + R"(","cols":100,"rows":30})";
  EXPECT_EQ(LineError(node.Local(Line("pty.resize", resize))), "");

  // Revoking the phone closes its WebSockets, its tunnel and its terminal at
  // once; the other device goes on.
  TlsWs other_ws(node.port(), other.Sign("ws.connect", ""));
  ASSERT_TRUE(other_ws.ok());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(LineError(node.Local(Line("pair.revoke", R"({"id":")" + phone.id + "\"}"))), "");
  EXPECT_EQ(ws.Read().rfind("read error", 0), 0u);
  EXPECT_EQ(browser.Read().rfind("read error", 0), 0u);
  EXPECT_EQ(tunnel_ws.Read().rfind("read error", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_NE(LineError(node.Local(Line("pty.resize", resize))), "");
  EXPECT_EQ(LineError(other_ws.Call(other.Frame("ping", "", 11))), "");
  // And the revoked phone is refused from then on.
  TlsReply refused = TlsPost(node.port(), "/v1/ndjson", phone.Sign("ping", ""), Line("ping", "") + "\n");
  EXPECT_EQ(refused.status, 401);
  TlsWs after(node.port(), phone.Sign("ws.connect", ""));
  ASSERT_TRUE(after.ok());
  // Its headers no longer admit it: it is treated as a browser and challenged.
  EXPECT_EQ(Parse(after.Read()).at("method").as_string(), "ws.challenge");
}

TEST(DirectE2E, OpensslClientSeesP256CertificateAndTls12OrNewer) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  TempDir home;
  DirectNode node(home.path());
  ASSERT_FALSE(node.local().empty()) << node.proc().Stderr();
  const std::string connect = "-connect 127.0.0.1:" + std::to_string(node.port());
  const std::string shown =
      Sh(home.path(), "openssl s_client " + connect + " -servername orv-node.local </dev/null 2>&1 | "
                      "openssl x509 -noout -text -subject -issuer -dates 2>&1; true");
  EXPECT_NE(shown.find("ASN1 OID: prime256v1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ecdsa-with-SHA256"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Version: 3"), std::string::npos) << shown;
  EXPECT_NE(shown.find("DNS:orv-node.local, IP Address:127.0.0.1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("TLS Web Server Authentication"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Digital Signature, Key Encipherment"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("CA:TRUE"), std::string::npos) << shown;
  // The node's hex key is subject and issuer.
  const auto subj = shown.find("subject=CN = ");
  const auto iss = shown.find("issuer=CN = ");
  ASSERT_NE(subj, std::string::npos) << shown;
  ASSERT_NE(iss, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(subj + 13, 64), shown.substr(iss + 12, 64));
  // TLS 1.2 and 1.3 are spoken; 1.1 is refused (security level 0 lets the
  // client offer it at all).
  const std::string v12 = Sh(home.path(), "openssl s_client " + connect + " -tls1_2 </dev/null 2>&1; true");
  EXPECT_NE(v12.find("Protocol  : TLSv1.2"), std::string::npos) << v12;
  const std::string v13 = Sh(home.path(), "openssl s_client " + connect + " -tls1_3 </dev/null 2>&1; true");
  EXPECT_NE(v13.find("TLSv1.3"), std::string::npos) << v13;
  const std::string v11 =
      Sh(home.path(), "openssl s_client " + connect + " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' </dev/null 2>&1; true");
  EXPECT_NE(v11.find("alert protocol version"), std::string::npos) << v11;
  EXPECT_NE(v11.find("Cipher is (NONE)"), std::string::npos) << v11;
  EXPECT_NE(v11.find("no peer certificate available"), std::string::npos) << v11;
  // No application protocol is offered.
  const std::string alpn = Sh(home.path(), "openssl s_client " + connect + " -alpn h2,http/1.1 </dev/null 2>&1; true");
  EXPECT_NE(alpn.find("No ALPN negotiated"), std::string::npos) << alpn;
}

}  // namespace
}  // namespace orv::e2e
