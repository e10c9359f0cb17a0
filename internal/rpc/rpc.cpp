#include "internal/rpc/rpc.h"

#include "pkg/orvproto/errors.h"

namespace orv::rpc {
namespace {

// The bytes of a response around its id and result: {"jsonrpc":"2.0",
// "id":, "result": and the closing brace, with a line feed to spare.
constexpr std::size_t kEnvelopeRoom = 40;

std::string ErrorResponse(std::string_view id, int64_t code, std::string_view message) {
  base::JsonWriter w(base::JsonMode::kPlain);
  w.BeginObject().Field("jsonrpc", "2.0");
  if (!id.empty()) w.Key("id").Raw(id);
  w.Key("error").BeginObject().Key("code").Int(code).Field("message", message).EndObject();
  w.EndObject();
  auto out = w.Take();
  if (!out) return std::string(kFallbackResponse);
  return std::move(*out);
}

}  // namespace

std::string Respond(std::string_view id, const orvproto::Value& result, const base::Error* err) {
  // The id comes from the caller: bytes that are not JSON make the whole
  // response unencodable.
  if (!id.empty() && !orvproto::ValidJSON(id)) return std::string(kFallbackResponse);
  if (err != nullptr) {
    const int64_t code = base::IsExactly(*err, orvproto::kInvalidJSONRPC) ? kCodeInvalidRequest
                                                                           : kCodeServerError;
    return ErrorResponse(id, code, err->message());
  }
  // The result is written straight into the response; if it cannot be
  // encoded the response is rebuilt as an internal error.
  base::JsonWriter w(base::JsonMode::kPlain);
  // A large result (a file, terminal output) is written once, into a buffer
  // sized for the whole response and the line feed a transport may add.
  if (const std::size_t hint = result.SizeHint(); hint > 0) w.Reserve(hint + id.size() + kEnvelopeRoom);
  w.BeginObject().Field("jsonrpc", "2.0");
  if (!id.empty()) w.Key("id").Raw(id);
  w.Key("result");
  result.Write(w);
  w.EndObject();
  auto out = w.Take();
  if (out) return std::move(*out);
  return ErrorResponse(id, kCodeInternalError, out.error().message());
}

std::string Respond(std::string_view id, const base::Result<orvproto::Value>& outcome) {
  if (outcome) return Respond(id, *outcome, nullptr);
  return Respond(id, orvproto::Value(), &outcome.error());
}

}  // namespace orv::rpc
