// Records of the relay protocol shared by the relay client (transport) and
// the relay server: the legacy frame Message, the params of the JSON-RPC
// methods and the classification of one incoming frame. Relay JSON is
// written compact and without HTML escaping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "pkg/orvproto/rpc.h"

namespace orv::relaywire {

// One relay message. Every field is text; empty fields are left out of the
// JSON except "type", which is always written.
struct Message {
  std::string Type;
  std::string HubID;
  std::string NodeID;
  std::string PubKey;
  std::string Ticket;
  std::string Challenge;
  std::string Signature;
  std::string To;
  std::string From;
  std::string Nonce;
  std::string CT;
  std::string Hello;
  std::string Role;
  std::string Error;
  bool operator==(const Message&) const = default;
};

void WriteJson(base::JsonWriter& w, const Message& m);
std::string EncodeMessage(const Message& m);
// Strict: an object whose known keys hold strings (null reads as empty).
[[nodiscard]] base::Result<Message> DecodeMessage(std::string_view json);

// Method names of the relay protocol.
inline constexpr std::string_view kMethodSessionHello = "session.hello";
inline constexpr std::string_view kMethodNodeRegister = "node.register";
inline constexpr std::string_view kMethodNodeAuth = "node.auth";
inline constexpr std::string_view kMethodMeshBind = "mesh.bind";
inline constexpr std::string_view kMethodMeshEnvelope = "mesh.envelope";
inline constexpr std::string_view kMethodMeshDeliver = "mesh.deliver";

// The relay's frame limit for node traffic; a larger frame gets the node dropped.
inline constexpr std::size_t kRelayFrameLimit = 65536;
// Registration challenges are exactly this long; anything else is refused, so
// the identity key never signs other relay-chosen bytes.
inline constexpr std::size_t kChallengeSize = 32;

// Params of "node.register". hub_id and ticket are left out when empty.
struct RegisterParams {
  std::string NodeID;
  std::string PublicKey;  // standard Base64
  std::string HubID;
  std::string Ticket;
};
void WriteJson(base::JsonWriter& w, const RegisterParams& p);
[[nodiscard]] base::Result<RegisterParams> DecodeRegisterParams(std::string_view params);

// Result of "node.register".
struct RegisterResult {
  std::string Challenge;  // standard Base64
};
void WriteJson(base::JsonWriter& w, const RegisterResult& r);
[[nodiscard]] base::Result<RegisterResult> DecodeRegisterResult(std::string_view result);

// Params of "mesh.envelope" (node to relay) and of the delivered
// "mesh.envelope"/"mesh.deliver" notifications (relay to node). session_id,
// nonce and ciphertext are always written; the rest only when not empty.
struct EnvelopeParams {
  std::string SessionID;
  std::string Nonce;
  std::string Ciphertext;
  std::string From;
  std::string To;
  std::string Hello;
  std::string Role;
  bool operator==(const EnvelopeParams&) const = default;
};
void WriteJson(base::JsonWriter& w, const EnvelopeParams& p);
[[nodiscard]] base::Result<EnvelopeParams> DecodeEnvelopeParams(std::string_view params);

// A JSON-RPC request as one relay text frame: {"jsonrpc":"2.0","id":<id>,
// "method":…,"params":…}, plain JSON. params is raw JSON (empty: left out).
[[nodiscard]] base::Result<std::string> EncodeRequest(uint64_t id, std::string_view method,
                                        std::string_view params);
template <typename P>
std::string ParamsJson(const P& p) {
  base::JsonWriter w(base::JsonMode::kPlain);
  WriteJson(w, p);
  return w.str();
}

// One incoming frame as the client reads it.
struct ReplyFrame {
  std::string Key;  // the id's JSON text, white space trimmed
  orvproto::Response Response;
};
struct DeliveredFrame {
  relaywire::Message Msg;  // Type "deliver", To = the params' session_id
};
struct OtherFrame {};
using Frame = std::variant<ReplyFrame, DeliveredFrame, OtherFrame>;
// A reply has a non-empty id and no method; a delivery is a "mesh.envelope"
// or "mesh.deliver" with decodable params; anything else is OtherFrame.
Frame ClassifyFrame(std::string_view frame);

}  // namespace orv::relaywire
