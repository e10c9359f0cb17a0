/*
 * Configures one client connection before its handshake: the server name to send, the identity to
 * expect and the demand for a verified chain.
 */
#include "internal/base/crypto_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/crypto.h"

namespace orv::base {

Result<> TlsClientExpectHost(ssl_st* conn, const std::string& host, bool ip_literal) {
  if (conn == nullptr) return Fail(Error(kCrypto).WithText("tls server name"));
  if (!ip_literal && SSL_set_tlsext_host_name(conn, host.c_str()) != 1) {
    return Fail(Error(kCrypto).WithText("tls server name"));
  }
  X509_VERIFY_PARAM* p = SSL_get0_param(conn);
  const int ok = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(p, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(p, host.c_str(), host.size());
  if (ok != 1) return Fail(Error(kCrypto).WithText("tls host check"));
  // Without SSL_VERIFY_PEER a client would finish the handshake despite a failed check. Any
  // callback already installed is kept.
  SSL_set_verify(conn, SSL_VERIFY_PEER, SSL_get_verify_callback(conn));
  return {};
}

}  // namespace orv::base
