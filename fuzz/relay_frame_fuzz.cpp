// Fuzz target of relay frame decoding. Invariants: no crash; a delivered
// frame rebuilt from its message classifies back to the same message; a
// legacy Message that decodes re-encodes to one that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "internal/relaywire/relaywire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::relaywire;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Frame f = ClassifyFrame(in);
  if (auto* d = std::get_if<DeliveredFrame>(&f)) {
    EnvelopeParams p{d->Msg.To, d->Msg.Nonce, d->Msg.CT, d->Msg.From, "", d->Msg.Hello,
                     d->Msg.Role};
    auto req = EncodeRequest(1, kMethodMeshDeliver, ParamsJson(p));
    if (!req) std::abort();
    Frame again = ClassifyFrame(*req);
    auto* d2 = std::get_if<DeliveredFrame>(&again);
    if (d2 == nullptr || !(d2->Msg == d->Msg)) std::abort();
  }
  if (auto m = DecodeMessage(in)) {
    auto again = DecodeMessage(EncodeMessage(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  return 0;
}
