// JSON-RPC 2.0 wire records and the one gate every incoming request passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "pkg/orvproto/encode.h"
#include "pkg/orvproto/errors.h"

namespace orv::orvproto {

// A request. ID and Params hold the raw bytes of their values exactly as
// received (signatures cover them); empty means the key was absent.
struct Request {
  std::string JSONRPC;
  std::string ID;
  std::string Method;
  std::string Params;
};

// The error object of a response. As an error value its text is
// "orvproto: rpc <code>: <message>".
struct Error {
  int64_t Code = 0;
  std::string Message;
};

// A response. ID and Result are raw JSON; empty ones are left out.
struct Response {
  std::string JSONRPC;
  std::string ID;
  std::string Result;
  std::optional<orvproto::Error> Error;
};

// Params of the relay method "node.auth": the node's signature, standard Base64.
struct RelayNodeAuthParams {
  std::string Signature;
};
// Params of the relay method "mesh.bind": the end-to-end session to bind.
struct RelayMeshBindParams {
  std::string SessionID;
};

// "orvproto: rpc %d: %s", or "orvproto: rpc error" for an absent error.
std::string ErrorText(const Error* e);
// The error object as an error value (text as ErrorText; no sentinel).
base::Error AsError(const Error* e);

// Parses one complete request. On failure every field is empty and the error
// is kInvalidJSONRPC itself (not an object, trailing data, bad field values)
// or kInvalidJSONRPC wrapped with the reader's message (malformed JSON, a
// field of the wrong type). Keys match exactly; unknown keys are ignored; a
// key given twice keeps its last value.
[[nodiscard]] base::Result<Request> DecodeRequest(std::string_view data);

// Parses one response as a client reads it: "jsonrpc", "id" and "result" kept
// raw, "error" read into an Error. Malformed JSON or wrong types fail with
// base::kJsonSyntax or base::kJsonType wraps.
[[nodiscard]] base::Result<Response> DecodeResponse(std::string_view data);

// Record writers: keys in field order, omission rules of each record. Raw
// members are spliced in unchecked; Encode of a Request or Response checks
// them and fails with base::kJsonEncode when one is not valid JSON. A writer
// in base::JsonMode::kHtmlSafe gives the escaped form (the daemon client's
// request line).
void WriteJson(base::JsonWriter& w, const Request& r);
void WriteJson(base::JsonWriter& w, const Response& r);
void WriteJson(base::JsonWriter& w, const Error& e);
void WriteJson(base::JsonWriter& w, const RelayNodeAuthParams& p);
void WriteJson(base::JsonWriter& w, const RelayMeshBindParams& p);

[[nodiscard]] base::Result<std::string> Encode(const Request& r);
[[nodiscard]] base::Result<std::string> Encode(const Response& r);

// Reads the relay call params from a params object.
[[nodiscard]] base::Result<RelayNodeAuthParams> DecodeRelayNodeAuthParams(std::string_view params);
[[nodiscard]] base::Result<RelayMeshBindParams> DecodeRelayMeshBindParams(std::string_view params);

}  // namespace orv::orvproto
