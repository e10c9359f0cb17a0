// JSON-RPC decoding of requests (what clients send the node) and responses
// (what the daemon client reads): no crash, and a decoded request encodes to
// a text that decodes to the same request.
#include "fuzz/fuzz.h"
#include "pkg/orvproto/rpc.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)orvproto::DecodeResponse(text);
  auto req = orvproto::DecodeRequest(text);
  if (!req) {
    FUZZ_CHECK(base::Is(req.error(), orvproto::kInvalidJSONRPC));
    return 0;
  }
  auto encoded = orvproto::Encode(*req);
  if (!encoded) return 0;  // raw members that are not JSON are refused, not written
  auto back = orvproto::DecodeRequest(*encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->Method == req->Method);
  FUZZ_CHECK(back->JSONRPC == req->JSONRPC);
  FUZZ_CHECK(base::CompactJson(back->ID) == base::CompactJson(req->ID));
  FUZZ_CHECK(base::CompactJson(back->Params) == base::CompactJson(req->Params));
  auto again = orvproto::Encode(*back);
  FUZZ_CHECK(again.has_value() && *again == *encoded);
  return 0;
}
