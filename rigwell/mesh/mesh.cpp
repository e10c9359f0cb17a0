/*
 * Turns two known Ed25519 identities into a sealed two-way channel. Each side offers an ephemeral
 * key signed for the named peer, answers the other's offer with an accept signing both ephemeral
 * keys, and completes on the accept it receives. The ephemeral key returned by Offer must be kept
 * and passed to both Accept and Complete. Complete derives one key and nonce prefix per direction,
 * ordered by signing key so that the two ends mirror each other, and hands them to a Session,
 * which numbers messages and refuses replays under its lock.
 */
#include "rigwell/mesh/mesh.h"

#include <boost/json.hpp>

#include "internal/base/codec.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "pkg/orvproto/validate.h"
#include "rigwell/mesh/protocol.h"

namespace rigwell::mesh {
namespace base = orv::base;

namespace {

constexpr std::size_t kKeySize = 32;

// A two-byte big-endian length before each part keeps the boundaries unambiguous once parts are
// joined: a 32-byte key is preceded by 00 20.
void Put(std::string& out, std::string_view part) {
  out.push_back(static_cast<char>((part.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(part.size() & 0xff));
  out.append(part);
}

// True when a sorts before b or equals it (first differing byte decides, a
// proper prefix first).
bool SortsFirst(std::string_view a, std::string_view b) { return a.compare(b) <= 0; }

// The identity must be well formed and its two halves must agree: signing
// uses only the seed, so the key the seed derives is compared too.
bool Authentic(const Identity& id) {
  if (id.Private.size() != base::kEd25519PrivateKeySize ||
      id.Public.size() != base::kEd25519PublicKeySize) {
    return false;
  }
  std::string_view priv(id.Private);
  if (!base::ConstantTimeEqual(priv.substr(32), id.Public)) return false;
  auto derived = base::Ed25519PublicFromSeed(priv.substr(0, 32));
  return derived && base::ConstantTimeEqual(*derived, id.Public);
}

// Keys and nonce prefixes as seen from one side. The destructor wipes the keys, so early returns
// in DirectionalKeys and Complete clear them too.
struct Directional {
  std::string send_key, recv_key, send_prefix, recv_prefix;
  ~Directional() {
    base::Cleanse(send_key);
    base::Cleanse(recv_key);
  }
};

// Both ends call this with own and peer swapped. Sorting by signing key gives them the same salt
// and info, hence the same four outputs, and own_low decides which of these are used for sending.
Result<Directional> DirectionalKeys(std::string_view shared, std::string_view own_sign,
                                    std::string_view peer_sign, std::string_view own_eph,
                                    std::string_view peer_eph) {
  // Equal signing keys give no order: both ends would count as low and pick the same sending key.
  // Equal ephemeral keys are refused as well.
  if (own_eph.empty() || base::ConstantTimeEqual(own_eph, peer_eph) || base::ConstantTimeEqual(own_sign, peer_sign)) {
    return base::Fail(kHandshakeRejected);
  }
  bool own_low = SortsFirst(own_sign, peer_sign);
  std::string_view low_sign = own_low ? own_sign : peer_sign;
  std::string_view high_sign = own_low ? peer_sign : own_sign;
  std::string_view low_eph = own_low ? own_eph : peer_eph;
  std::string_view high_eph = own_low ? peer_eph : own_eph;
  std::string salt;
  for (auto p : {kProtocolLabel, kSaltTag, low_sign, high_sign}) Put(salt, p);
  std::string info;
  for (auto p : {kProtocolLabel, kKeysTag, low_sign, high_sign, low_eph, high_eph}) Put(info, p);

  // One suffix byte per output separates the four HKDF results drawn from the same secret, salt
  // and info.
  auto derive = [&](char suffix, std::size_t n) {
    std::string i = info;
    i.push_back(suffix);
    return base::HkdfSha256(salt, shared, i, n);
  };
  auto k1 = derive(kSuffixKey1, 32);
  if (!k1) return base::Fail(k1.error());
  auto k2 = derive(kSuffixKey2, 32);
  if (!k2) {
    base::Cleanse(*k1);
    return base::Fail(k2.error());
  }
  Directional d;
  // The low side sends with key 1 and receives with key 2; the high side does the reverse, so each
  // end's sending key is the other's receiving key.
  d.send_key = own_low ? std::move(*k1) : std::move(*k2);
  d.recv_key = own_low ? std::move(*k2) : std::move(*k1);
  base::Cleanse(*k1);
  base::Cleanse(*k2);
  auto p1 = derive(kSuffixPrefix1, 4);
  if (!p1) return base::Fail(p1.error());
  auto p2 = derive(kSuffixPrefix2, 4);
  if (!p2) return base::Fail(p2.error());
  d.send_prefix = own_low ? *p1 : *p2;
  d.recv_prefix = own_low ? *p2 : *p1;
  return d;
}

}  // namespace

namespace detail {

// Naming the recipient ties the offer to one peer: Accept rebuilds these bytes with its own key as
// recipient, so an offer made for somebody else fails the signature check.
std::string OfferTranscript(std::string_view eph_pub, std::string_view offerer,
                            std::string_view recipient) {
  std::string out;
  for (auto p : {kProtocolLabel, kOfferTag, eph_pub, offerer, recipient}) Put(out, p);
  return out;
}

std::string MutualTranscript(std::string_view own_eph, std::string_view peer_eph,
                             std::string_view own_sign, std::string_view peer_sign) {
  std::string out;
  Put(out, kProtocolLabel);
  Put(out, kMutualTag);
  // The owner of the lower signing key comes first whichever side is calling, so both produce
  // identical bytes. With equal signing keys neither side swaps, and differing ephemeral keys then
  // make the bytes differ and the check in Complete fail.
  if (SortsFirst(own_sign, peer_sign)) {
    for (auto p : {own_eph, peer_eph, own_sign, peer_sign}) Put(out, p);
  } else {
    for (auto p : {peer_eph, own_eph, peer_sign, own_sign}) Put(out, p);
  }
  return out;
}

}  // namespace detail

std::string EncodeHello(const Hello& h) {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject()
      .Field("SignPub", base::Base64Std(h.SignPub))
      .Field("EphPub", base::Base64Std(h.EphPub))
      .Field("Signature", base::Base64Std(h.Signature))
      .EndObject();
  return w.str();
}

namespace {
// Key matching without regard to case, as peers may write "signpub". The
// long s (U+017F) folds to 's' and the Kelvin sign (U+212A) to 'k', as
// Unicode simple case folding has it.
std::string FoldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Both special letters take several bytes in UTF-8; the extra step of i plus the loop's own
    // increment passes the whole sequence.
    if (key.substr(i, 2) == "\xc5\xbf") {
      out.push_back('s');
      ++i;
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
      out.push_back('k');
      i += 2;
    } else {
      char c = key[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}
}  // namespace

// Fills the fields without checking their lengths. A missing key leaves its field empty, which
// Accept and Complete refuse, and if two spellings of one key appear the later overwrites the
// earlier.
Result<Hello> DecodeHello(std::string_view json) {
  auto v = base::ParseJson(json, 16);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail(base::kJsonType, "hello is not an object");
  Hello h;
  for (const auto& m : v->as_object()) {
    std::string key = FoldKey(std::string_view(m.key().data(), m.key().size()));
    std::string* field = key == "signpub"     ? &h.SignPub
                         : key == "ephpub"    ? &h.EphPub
                         : key == "signature" ? &h.Signature
                                              : nullptr;
    if (field == nullptr) continue;
    // Null counts as an empty value, not as a type error.
    if (m.value().is_null()) {
      field->clear();
      continue;
    }
    if (!m.value().is_string()) return base::Fail(base::kJsonType, key);
    const auto& s = m.value().as_string();
    auto bytes = base::DecodeBase64Std(std::string_view(s.data(), s.size()));
    if (!bytes) return base::Fail(bytes.error());
    *field = std::move(*bytes);
  }
  return h;
}

EphemeralKey& EphemeralKey::operator=(EphemeralKey&& o) noexcept {
  // The key being replaced is wiped first and the source afterwards, as a move may leave its bytes
  // behind. Without the self check a key would wipe itself.
  if (this != &o) {
    Wipe();
    bytes_ = std::move(o.bytes_);
    o.Wipe();
  }
  return *this;
}

void EphemeralKey::Wipe() {
  // Cleansing must come before clear, which sets the length to zero and would leave nothing to
  // overwrite.
  base::Cleanse(bytes_);
  bytes_.clear();
}

Result<OfferResult> Identity::Offer(std::string_view peer_sign_pub) const {
  if (!Authentic(*this) || peer_sign_pub.size() != kKeySize) {
    return base::Fail(kHandshakeRejected);
  }
  auto pair = base::X25519Generate();
  if (!pair) return base::Fail(pair.error());
  base::Cleanse(pair->public_key);
  return OfferWithKey(peer_sign_pub, EphemeralKey(std::move(pair->private_key)));
}

Result<OfferResult> Identity::OfferWithKey(std::string_view peer_sign_pub, EphemeralKey key) const {
  if (!Authentic(*this) || peer_sign_pub.size() != kKeySize) {
    return base::Fail(kHandshakeRejected);
  }
  auto eph_pub = base::X25519PublicFromPrivate(key.bytes());
  if (!eph_pub) return base::Fail(kHandshakeRejected);
  auto sig = base::Ed25519Sign(Private, detail::OfferTranscript(*eph_pub, Public, peer_sign_pub));
  if (!sig) return base::Fail(kHandshakeRejected);
  OfferResult out;
  out.hello = Hello{Public, std::move(*eph_pub), std::move(*sig)};
  out.key = std::move(key);
  return out;
}

// The reply signs this side's ephemeral key together with the one in the offer, so it does not fit
// an exchange that used other ephemeral keys.
Result<Hello> Identity::Accept(std::string_view peer_sign_pub, const EphemeralKey& own,
                               const Hello& offer) const {
  if (!Authentic(*this) || own.empty() || peer_sign_pub.size() != kKeySize) {
    return base::Fail(kHandshakeRejected);
  }
  if (offer.SignPub.size() != kKeySize || offer.EphPub.empty() || offer.Signature.empty() ||
      !base::ConstantTimeEqual(peer_sign_pub, offer.SignPub) ||
      !base::Ed25519Verify(peer_sign_pub,
                           detail::OfferTranscript(offer.EphPub, peer_sign_pub, Public),
                           offer.Signature)) {
    return base::Fail(kHandshakeRejected);
  }
  auto own_eph = base::X25519PublicFromPrivate(own.bytes());
  if (!own_eph) return base::Fail(kHandshakeRejected);
  auto sig = base::Ed25519Sign(
      Private, detail::MutualTranscript(*own_eph, offer.EphPub, Public, peer_sign_pub));
  if (!sig) return base::Fail(kHandshakeRejected);
  return Hello{Public, std::move(*own_eph), std::move(*sig)};
}

Result<std::shared_ptr<Session>> Identity::Complete(std::string_view peer_sign_pub,
                                                    const EphemeralKey& own,
                                                    const Hello& accept) const {
  if (!Authentic(*this) || own.empty() || peer_sign_pub.size() != kKeySize ||
      accept.SignPub.size() != kKeySize || !base::ConstantTimeEqual(accept.SignPub, peer_sign_pub) ||
      accept.EphPub.empty() || accept.Signature.empty()) {
    return base::Fail(kHandshakeRejected);
  }
  auto own_eph = base::X25519PublicFromPrivate(own.bytes());
  if (!own_eph) return base::Fail(kHandshakeRejected);
  // The transcript is rebuilt from this side's own ephemeral key, so an accept that answered an
  // offer with another key fails here.
  if (!base::Ed25519Verify(
          peer_sign_pub, detail::MutualTranscript(*own_eph, accept.EphPub, Public, peer_sign_pub),
          accept.Signature)) {
    return base::Fail(kHandshakeRejected);
  }
  if (accept.EphPub.size() != base::kX25519KeySize) return base::Fail(kHandshakeRejected);
  auto shared = base::X25519Shared(own.bytes(), accept.EphPub);
  if (!shared) return base::Fail(kHandshakeRejected);
  auto keys = DirectionalKeys(*shared, Public, peer_sign_pub, *own_eph, accept.EphPub);
  // Wiped before the result is looked at, so a failed derivation clears it too.
  base::Cleanse(*shared);
  if (!keys) return base::Fail(keys.error());
  // The ciphers are built before the key strings are moved into the session below; after the move
  // there would be no key to read.
  auto send = base::AesGcm::New(keys->send_key);
  if (!send) return base::Fail(send.error());
  auto recv = base::AesGcm::New(keys->recv_key);
  if (!recv) return base::Fail(recv.error());
  return std::make_shared<Session>(std::move(keys->send_key), std::move(keys->recv_key),
                                   std::move(*send), std::move(*recv), keys->send_prefix,
                                   keys->recv_prefix);
}

Session::Session(std::string send_key, std::string recv_key, base::AesGcm send_aead,
                 base::AesGcm recv_aead, std::string send_prefix, std::string recv_prefix)
    : sendKey(std::move(send_key)),
      recvKey(std::move(recv_key)),
      sendAEAD(std::move(send_aead)),
      recvAEAD(std::move(recv_aead)),
      sendPrefix(std::move(send_prefix)),
      recvPrefix(std::move(recv_prefix)) {}

Session::~Session() { Close(); }

Result<Envelope> Session::Seal(std::string_view plaintext) {
  std::lock_guard lock(mu);
  // At UINT64_MAX the next number would wrap to 0 and start repeating nonces under the same key,
  // so sealing is refused.
  if (closed || !sendAEAD || sendN == UINT64_MAX) return base::Fail(kCiphertextRejected);
  uint64_t n = sendN + 1;
  std::string nonce = sendPrefix;
  // Writes n most significant byte first, completing the nonce at 12 bytes: n = 1 gives seven zero
  // bytes and 01.
  for (int shift = 56; shift >= 0; shift -= 8) {
    nonce.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  auto ct = sendAEAD->Seal(nonce, plaintext, kProtocolLabel);
  if (!ct) return base::Fail(kCiphertextRejected);
  sendN = n;
  return Envelope{std::move(nonce), std::move(*ct)};
}

Result<std::string> Session::Open(const Envelope& env) {
  if (env.Nonce.size() != base::kAesGcmNonceSize) return base::Fail(kCiphertextRejected);
  std::lock_guard lock(mu);
  if (closed || !recvAEAD || !base::ConstantTimeEqual(std::string_view(env.Nonce).substr(0, 4), recvPrefix)) {
    return base::Fail(kCiphertextRejected);
  }
  uint64_t n = 0;
  for (std::size_t i = 4; i < 12; ++i) n = (n << 8) | static_cast<unsigned char>(env.Nonce[i]);
  // Numbers may skip but not go back: after 2, message 4 is accepted and sets recvHigh to 4, and 3
  // is then refused. Seal starts at 1, so 0 is no valid number.
  if (n == 0 || n <= recvHigh) return base::Fail(kReplayRejected);
  auto pt = recvAEAD->Open(env.Nonce, env.Ciphertext, kProtocolLabel);
  if (!pt) return base::Fail(kCiphertextRejected);
  // Raised only once the tag has been verified; otherwise a forged envelope with a high number
  // would shut out genuine ones.
  recvHigh = n;
  return std::move(*pt);
}

// Taking the lock lets a running Seal or Open finish before its cipher is destroyed. A second
// call, such as the destructor's after an explicit Close, returns at once.
void Session::Close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  base::Cleanse(sendKey);
  base::Cleanse(recvKey);
  sendKey.clear();
  recvKey.clear();
  sendAEAD.reset();
  recvAEAD.reset();
}

std::string Session::String() const {
  std::lock_guard lock(mu);
  return closed ? "mesh-session closed" : "mesh-session open";
}

uint64_t Session::SendCounterForTest() const {
  std::lock_guard lock(mu);
  return sendN;
}

void Session::SetSendCounterForTest(uint64_t n) {
  std::lock_guard lock(mu);
  sendN = n;
}

Result<Envelope> Seal(const std::shared_ptr<Session>& s, std::string_view plaintext) {
  if (!s) return base::Fail(kCiphertextRejected);
  return s->Seal(plaintext);
}

Result<std::string> Open(const std::shared_ptr<Session>& s, const Envelope& env) {
  if (!s) return base::Fail(kCiphertextRejected);
  return s->Open(env);
}

void Close(const std::shared_ptr<Session>& s) {
  if (s) s->Close();
}

std::string String(const std::shared_ptr<Session>& s) {
  return s ? s->String() : "mesh-session:nil";
}

// Acceptance is left to orvproto; its error is dropped and replaced by this package's sentinel
// with the quoted word.
Result<TransportMode> ParseTransportMode(std::string_view text) {
  if (orv::orvproto::ValidateTransportMode(text)) return TransportMode(text);
  return base::Fail(kUnknownTransportMode, base::Quote(text));
}

// Exact match: relay, unknown and differently cased words give false.
bool Direct(std::string_view c) { return c == kClassLan || c == kClassVpn || c == kClassPublic; }

}  // namespace rigwell::mesh
