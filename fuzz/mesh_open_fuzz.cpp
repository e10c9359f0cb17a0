// Fuzz target of envelope opening and hello decoding. Invariants: no crash;
// arbitrary bytes never open on a session (the chance of forging a tag is
// nil); a refused envelope leaves the session able to open the next genuine
// one; a decoded hello re-encodes to a hello that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "rigwell/mesh/mesh.h"

namespace {
using namespace rigwell::mesh;

Identity FromSeed(char fill) {
  std::string seed(32, fill);
  std::string pub = orv::base::Ed25519PublicFromSeed(seed).value();
  return Identity{seed + pub, pub};
}

struct Fixture {
  std::shared_ptr<Session> sender, receiver;
  Fixture() {
    Identity a = FromSeed('\x01'), b = FromSeed('\x02');
    auto oa = a.OfferWithKey(b.Public, EphemeralKey(std::string(32, '\x11'))).value();
    auto ob = b.OfferWithKey(a.Public, EphemeralKey(std::string(32, '\x22'))).value();
    auto acc_a = a.Accept(b.Public, oa.key, ob.hello).value();
    auto acc_b = b.Accept(a.Public, ob.key, oa.hello).value();
    sender = a.Complete(b.Public, oa.key, acc_b).value();
    receiver = b.Complete(a.Public, ob.key, acc_a).value();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Envelope env{std::string(in.substr(0, 12)), std::string(in.size() > 12 ? in.substr(12) : "")};
  if (f.receiver->Open(env)) std::abort();
  auto genuine = f.sender->Seal("ping");
  if (!genuine) return 0;  // counter exhausted: cannot happen in a run
  auto pt = f.receiver->Open(*genuine);
  if (!pt || *pt != "ping") std::abort();

  if (auto h = DecodeHello(in)) {
    auto again = DecodeHello(EncodeHello(*h));
    if (!again || !(*again == *h)) std::abort();
  }
  return 0;
}
