// The checks a TLS client connection makes of its server, set on the
// connection object OpenSSL uses (the native handle of a TLS stream), so
// that the network code never handles the library itself.
#pragma once

#include <string>

#include "internal/base/error.h"

struct ssl_st;  // OpenSSL's connection object

namespace orv::base {

// Makes the client connection conn send host as its server name (not for an
// IP address) and refuse, during the handshake, a server whose certificate
// chain does not verify against the context's trust anchors or whose
// certificate does not name host: a DNS name, or with ip_literal an IP
// address. Errors have kCrypto's identity and say which step failed ("tls
// server name", "tls host check").
[[nodiscard]] Result<> TlsClientExpectHost(ssl_st* conn, const std::string& host, bool ip_literal);

}  // namespace orv::base
