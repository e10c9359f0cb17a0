// End-to-end channel between two parties that know each other's Ed25519
// signing keys: a signed X25519 handshake (offer and accept from each side),
// HKDF-SHA256 directional keys, and sealed AES-256-GCM envelopes with a
// strictly increasing counter per direction. Also the transport vocabulary
// shared by the transport engine and the relay client.
//
// Identity operations share no state and may run on any thread. A Session
// serialises its own operations under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/crypto_box.h"
#include "internal/base/error.h"

namespace rigwell::mesh {

using orv::base::Error;
using orv::base::Result;
using orv::base::Sentinel;

inline const Sentinel kHandshakeRejected{"mesh: handshake rejected"};
inline const Sentinel kCiphertextRejected{"mesh: ciphertext rejected"};
inline const Sentinel kReplayRejected{"mesh: replay rejected"};
inline const Sentinel kUnknownTransportMode{"mesh: unknown transport mode"};
inline const Sentinel kRelayRefused{"mesh: relay refused"};
inline const Sentinel kNoEndpoint{"mesh: no endpoint"};

// One handshake message.
struct Hello {
  std::string SignPub;    // Ed25519 public key, 32 bytes
  std::string EphPub;     // X25519 public key, 32 bytes
  std::string Signature;  // Ed25519 signature, 64 bytes
  bool operator==(const Hello&) const = default;
};

// {"SignPub":…,"EphPub":…,"Signature":…}, standard padded Base64 values.
std::string EncodeHello(const Hello& h);
// Reads the three keys in any letter case; other keys are ignored.
[[nodiscard]] Result<Hello> DecodeHello(std::string_view json);

// An ephemeral X25519 private key, wiped when destroyed.
class EphemeralKey {
 public:
  EphemeralKey() = default;
  explicit EphemeralKey(std::string bytes) : bytes_(std::move(bytes)) {}
  EphemeralKey(EphemeralKey&& o) noexcept : bytes_(std::move(o.bytes_)) { o.Wipe(); }
  EphemeralKey& operator=(EphemeralKey&& o) noexcept;
  EphemeralKey(const EphemeralKey&) = delete;
  EphemeralKey& operator=(const EphemeralKey&) = delete;
  ~EphemeralKey() { Wipe(); }

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  void Wipe();
  std::string bytes_;
};

// One sealed message.
struct Envelope {
  std::string Nonce;       // 4-byte prefix then the 64-bit big-endian counter
  std::string Ciphertext;  // ciphertext followed by the 16-byte tag
};

class Session;

struct OfferResult {
  Hello hello;
  EphemeralKey key;
};

// One side's long-term signing identity.
struct Identity {
  std::string Private;  // 64 bytes: seed then public key
  std::string Public;   // 32 bytes

  [[nodiscard]] Result<OfferResult> Offer(std::string_view peer_sign_pub) const;
  // The offer with a given ephemeral private key (fixed-key vectors and tests).
  [[nodiscard]] Result<OfferResult> OfferWithKey(std::string_view peer_sign_pub, EphemeralKey key) const;
  [[nodiscard]] Result<Hello> Accept(std::string_view peer_sign_pub, const EphemeralKey& own,
                       const Hello& offer) const;
  [[nodiscard]] Result<std::shared_ptr<Session>> Complete(std::string_view peer_sign_pub,
                                            const EphemeralKey& own, const Hello& accept) const;
};

// An established channel. Seal, Open, Close and String take the session's
// lock, so one session may be shared by several threads.
class Session {
 public:
  Session(std::string send_key, std::string recv_key, orv::base::AesGcm send_aead,
          orv::base::AesGcm recv_aead, std::string send_prefix, std::string recv_prefix);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] Result<Envelope> Seal(std::string_view plaintext);
  [[nodiscard]] Result<std::string> Open(const Envelope& env);
  void Close();
  std::string String() const;

  // The counter of the last sealed message (tests and the refusal at the top).
  uint64_t SendCounterForTest() const;
  void SetSendCounterForTest(uint64_t n);

 private:
  mutable std::mutex mu;
  std::string sendKey;
  std::string recvKey;
  std::optional<orv::base::AesGcm> sendAEAD;
  std::optional<orv::base::AesGcm> recvAEAD;
  std::string sendPrefix;
  std::string recvPrefix;
  uint64_t sendN = 0;
  uint64_t recvHigh = 0;
  bool closed = false;
};

// Session operations on a possibly missing session: a missing one refuses
// Seal and Open, closes successfully and prints "mesh-session:nil".
[[nodiscard]] Result<Envelope> Seal(const std::shared_ptr<Session>& s, std::string_view plaintext);
[[nodiscard]] Result<std::string> Open(const std::shared_ptr<Session>& s, const Envelope& env);
void Close(const std::shared_ptr<Session>& s);
std::string String(const std::shared_ptr<Session>& s);

// Transport vocabulary: the mode words are orvproto's Transport* words.
using TransportMode = std::string;
// One of orvproto::TransportModes(); kUnknownTransportMode otherwise.
[[nodiscard]] Result<TransportMode> ParseTransportMode(std::string_view text);

using EndpointClass = std::string;
inline constexpr std::string_view kClassLan = "lan";
inline constexpr std::string_view kClassVpn = "vpn";
inline constexpr std::string_view kClassPublic = "public";
inline constexpr std::string_view kClassRelay = "relay";
bool Direct(std::string_view endpoint_class);

struct Endpoint {
  EndpointClass Class;
  std::string Addr;  // listen address (direct classes) or WebSocket URL (relay)
  bool operator==(const Endpoint&) const = default;
};

using DialFunc = std::function<Result<>(const orv::base::Context&, const Endpoint&)>;

namespace detail {
// Exposed for the fixed-byte tests: the length-prefixed transcripts.
std::string OfferTranscript(std::string_view eph_pub, std::string_view offerer,
                            std::string_view recipient);
std::string MutualTranscript(std::string_view own_eph, std::string_view peer_eph,
                             std::string_view own_sign, std::string_view peer_sign);
}  // namespace detail

}  // namespace rigwell::mesh
