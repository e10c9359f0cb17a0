/*
 * Runs real TLS handshakes in memory to see what the client check accepts and what name the server
 * receives. Connect builds both ends from one self-signed identity, applies TlsClientExpectHost to
 * the client and alternates the two sides until both finish or one fails. A table then varies
 * trust, host and address form, and a last test covers arguments that the function itself must
 * refuse.
 */
#include "internal/base/crypto_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/base/crypto_x509.h"

namespace orv::base {
namespace {

// One client and one server connection joined by an in-memory pipe, the
// handshake driven by turns; the server serves a fresh self-signed
// certificate, which the client trusts only when told to.
struct Handshake {
  bool client_ok = false;
  std::string server_name;  // what the server was asked for; "" when none
};

Handshake Connect(const SelfSigned& id, bool trust, const std::string& host, bool ip_literal) {
  Handshake out;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // The d2i functions advance the pointer they are given, so they get a local copy and the
  // identity's buffers stay reusable for the next case.
  const auto* cp = reinterpret_cast<const unsigned char*>(id.cert_der.data());
  X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(id.cert_der.size()));
  const auto* kp = reinterpret_cast<const unsigned char*>(id.key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(id.key_der.size()));
  EXPECT_EQ(SSL_CTX_use_certificate(sctx, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(sctx, key), 1);
  // A self-signed certificate is its own issuer, so adding it to the client's store makes the
  // chain verify. The store takes its own reference, and cert is still freed below.
  if (trust) X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), cert);

  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // One BIO serves both reading and writing, and the connection takes ownership of it. SSL_free
  // therefore releases it, and there is no separate BIO_free.
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  EXPECT_TRUE(TlsClientExpectHost(client, host, ip_literal));

  bool client_done = false, server_done = false, failed = false;
  // The cap on turns ends the loop even if both sides should wait for each other for good.
  for (int turn = 0; turn < 100 && !failed && !(client_done && server_done); ++turn) {
    if (!client_done) {
      // WANT_READ is the normal pause: this side has sent what it can and needs the other's
      // answer. Another error means that the handshake was refused.
      const int r = SSL_do_handshake(client);
      if (r == 1) {
        client_done = true;
      } else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) {
        failed = true;
      }
    }
    if (!server_done && !failed) {
      const int r = SSL_do_handshake(server);
      if (r == 1) {
        server_done = true;
      } else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
        failed = true;
      }
    }
  }
  // Refused handshakes leave entries in the thread's error queue, and SSL_get_error consults that
  // queue, so a leftover could disturb the next case.
  ERR_clear_error();
  out.client_ok = client_done && !failed;
  // Null when the client sent no name, as with an IP address; server_name then stays empty.
  if (const char* n = SSL_get_servername(server, TLSEXT_NAMETYPE_host_name)) out.server_name = n;
  SSL_free(client);
  SSL_free(server);
  EVP_PKEY_free(key);
  X509_free(cert);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return out;
}

TEST(TlsClientExpectHost, ChecksChainAndNameAndSendsServerName) {
  // The certificate names both a DNS host and an IP address, so one identity serves the matching
  // and the mismatching cases of either kind.
  SelfSignedSpec spec;
  spec.common_name = "node";
  spec.dns_name = "orv-node.local";
  spec.ip = "127.0.0.1";
  auto id = NewSelfSignedP256(spec);
  ASSERT_TRUE(id) << id.error().message();
  struct Case {
    const char* name;
    bool trust;
    std::string host;
    bool ip_literal;
    bool ok;
    std::string server_name;
  } cases[] = {
      {"dns name", true, "orv-node.local", false, true, "orv-node.local"},
      {"other dns name", true, "relay.example", false, false, "relay.example"},
      {"ip address", true, "127.0.0.1", true, true, ""},
      {"other ip address", true, "127.0.0.2", true, false, ""},
      {"untrusted chain", false, "orv-node.local", false, false, "orv-node.local"},
  };
  // The name is expected even where the handshake fails, because the client sends it in its first
  // message, before it has seen a certificate.
  for (const auto& c : cases) {
    Handshake h = Connect(*id, c.trust, c.host, c.ip_literal);
    EXPECT_EQ(h.client_ok, c.ok) << c.name;
    EXPECT_EQ(h.server_name, c.server_name) << c.name;
  }
}

TEST(TlsClientExpectHost, RefusesWhatCannotBeChecked) {
  // A null connection must come back as an error and not be dereferenced.
  auto r = TlsClientExpectHost(nullptr, "orv-node.local", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCrypto));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* conn = SSL_new(ctx);
  // Not an IP address.
  r = TlsClientExpectHost(conn, "orv-node.local", true);
  ASSERT_FALSE(r);
  // The message shows that the host check failed and not the server-name step, which is skipped
  // for an IP literal.
  EXPECT_EQ(r.error().message(), "tls host check");
  EXPECT_TRUE(Is(r.error(), kCrypto));
  ERR_clear_error();
  SSL_free(conn);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace orv::base
