// The JSON-RPC 2.0 response builder: one request's outcome to the exact bytes
// of its response (no framing, no trailing line feed).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "pkg/orvproto/encode.h"

namespace orv::rpc {

// Error codes a client can see.
inline constexpr int64_t kCodeInvalidRequest = -32600;  // the bare invalid-request sentinel
inline constexpr int64_t kCodeServerError = -32000;     // any other error
inline constexpr int64_t kCodeInternalError = -32603;   // a result JSON cannot express

// Written when even the response cannot be encoded (60 bytes, no id).
inline constexpr std::string_view kFallbackResponse =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"encode"}})";

// The response to the request with the given raw id (left out when empty):
// with err, an error object (-32600 only when err is exactly
// orvproto::kInvalidJSONRPC, else -32000, message err's text) and no
// result; without, the encoded result (none gives null, an unencodable one
// -32603). Never fails: the fallback line stands in for an unencodable
// response, such as one whose id bytes are not JSON.
std::string Respond(std::string_view id, const orvproto::Value& result, const base::Error* err);

// The same for a dispatcher outcome: a value or an error.
std::string Respond(std::string_view id, const base::Result<orvproto::Value>& outcome);

}  // namespace orv::rpc
