/*
 * Creates a self-signed TLS certificate and ties it to the node's Ed25519 identity: the
 * certificate's hash becomes the pin, and the node key signs that pin together with its own public
 * key.
 */
#include "internal/transport/direct_tls.h"

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/crypto_box.h"
#include "internal/base/crypto_x509.h"
#include "internal/sig/sig.h"
#include "pkg/orvproto/labels.h"

namespace orv::transport {

std::string PinMessage(std::string_view node_pub, std::string_view pin) {
  return sig::Message(orvproto::kDirectPinLabel, {node_pub, pin});
}

base::Result<DirectTLS> NewDirectTLSConfig(std::string_view node_pub, std::string_view node_priv) {
  // Wrong key sizes are refused before any certificate is made.
  if (node_pub.size() != base::kEd25519PublicKeySize || node_priv.size() != base::kEd25519PrivateKeySize) {
    return base::Fail(kIdentityRequired);
  }
  base::SelfSignedSpec spec;
  spec.common_name = base::Hex(node_pub);
  spec.dns_name = std::string(kDirectHostName);
  spec.ip = "127.0.0.1";
  auto made = base::NewSelfSignedP256(spec);
  if (!made) return base::Fail(made.error());
  DirectTLS out;
  out.cert_der = std::move(made->cert_der);
  out.key_der = std::move(made->key_der);
  // Hashes the whole DER certificate, so each new certificate needs a new pin and signature.
  out.pin = base::Sha256(out.cert_der);
  auto signature = base::Ed25519Sign(node_priv, PinMessage(node_pub, out.pin));
  if (!signature) {
    // The result is dropped on this path, so the TLS private key is wiped first.
    base::Cleanse(out.key_der);
    return base::Fail(signature.error());
  }
  out.pin_sig = std::move(*signature);
  return out;
}

}  // namespace orv::transport
