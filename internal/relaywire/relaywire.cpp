/*
 * Turns the relay's records into JSON text and back, and sorts incoming frames into replies,
 * deliveries and everything else. Each record has a field table and a display name, found by
 * overload on a null-style pointer tag; the base record writer and reader work from these, so the
 * two directions share one list of keys. The Decode functions go through Read, which either fills
 * a record or returns an error. ClassifyFrame builds on them, folding envelope params into a
 * Message, and reports malformed input as OtherFrame instead of an error. Nothing here keeps state
 * between calls.
 */
#include "internal/relaywire/relaywire.h"

#include <boost/json.hpp>

#include "internal/base/json_fields.h"
#include "internal/base/text.h"

namespace orv::relaywire {

using base::JsonField;
using base::Omit;

// The records' field tables: keys in wire order; empty optional members are
// left out.
constexpr auto JsonFieldsOf(const Message*) {
  // Only "type" is written unconditionally, so one record can serve every message kind: a Message
  // with just Type and Challenge set is written with two keys.
  return std::tuple{
      JsonField("type", &Message::Type),
      JsonField("hub_id", &Message::HubID, Omit::kEmpty),
      JsonField("node_id", &Message::NodeID, Omit::kEmpty),
      JsonField("pubkey", &Message::PubKey, Omit::kEmpty),
      JsonField("ticket", &Message::Ticket, Omit::kEmpty),
      JsonField("challenge", &Message::Challenge, Omit::kEmpty),
      JsonField("signature", &Message::Signature, Omit::kEmpty),
      JsonField("to", &Message::To, Omit::kEmpty),
      JsonField("from", &Message::From, Omit::kEmpty),
      JsonField("nonce", &Message::Nonce, Omit::kEmpty),
      JsonField("ct", &Message::CT, Omit::kEmpty),
      JsonField("hello", &Message::Hello, Omit::kEmpty),
      JsonField("role", &Message::Role, Omit::kEmpty),
      JsonField("error", &Message::Error, Omit::kEmpty),
  };
}
constexpr std::string_view JsonRecordName(const Message*) { return "relay message"; }

constexpr auto JsonFieldsOf(const RegisterParams*) {
  // node_id and public_key are written even when empty, while an empty hub_id or ticket leaves no
  // key behind.
  return std::tuple{
      JsonField("node_id", &RegisterParams::NodeID),
      JsonField("public_key", &RegisterParams::PublicKey),
      JsonField("hub_id", &RegisterParams::HubID, Omit::kEmpty),
      JsonField("ticket", &RegisterParams::Ticket, Omit::kEmpty),
  };
}
constexpr std::string_view JsonRecordName(const RegisterParams*) { return "register params"; }

constexpr auto JsonFieldsOf(const RegisterResult*) {
  return std::tuple{JsonField("challenge", &RegisterResult::Challenge)};
}
constexpr std::string_view JsonRecordName(const RegisterResult*) { return "register result"; }

constexpr auto JsonFieldsOf(const EnvelopeParams*) {
  return std::tuple{
      JsonField("session_id", &EnvelopeParams::SessionID),
      JsonField("nonce", &EnvelopeParams::Nonce),
      JsonField("ciphertext", &EnvelopeParams::Ciphertext),
      JsonField("from", &EnvelopeParams::From, Omit::kEmpty),
      JsonField("to", &EnvelopeParams::To, Omit::kEmpty),
      JsonField("hello", &EnvelopeParams::Hello, Omit::kEmpty),
      JsonField("role", &EnvelopeParams::Role, Omit::kEmpty),
  };
}
constexpr std::string_view JsonRecordName(const EnvelopeParams*) { return "envelope params"; }

namespace {

// A record read from an object text; blank_is_empty_object: blank or null
// text reads as {} (params that may be left out).
template <class R>
base::Result<R> Read(std::string_view json, bool blank_is_empty_object) {
  R r;
  std::string_view t = base::TrimSpace(json);
  // Has to run before parsing: blank text is not valid JSON, and null would parse but then fail
  // the object check below. With the flag false, both therefore end in an error.
  if (blank_is_empty_object && (t.empty() || t == "null")) return r;
  auto v = base::ParseJson(t, 64);
  if (!v) return base::Fail(v.error());
  const auto* o = v->if_object();
  if (o == nullptr) return base::Fail(base::kJsonType, "not an object");
  // A field error drops the partly filled record, so callers never see half of one.
  ORV_RETURN_IF_ERROR(base::ReadFields(*o, r));
  return r;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Message& m) { base::WriteRecord(w, m); }

std::string EncodeMessage(const Message& m) { return ParamsJson(m); }

base::Result<Message> DecodeMessage(std::string_view json) { return Read<Message>(json, false); }

void WriteJson(base::JsonWriter& w, const RegisterParams& p) { base::WriteRecord(w, p); }

base::Result<RegisterParams> DecodeRegisterParams(std::string_view params) {
  return Read<RegisterParams>(params, true);
}

void WriteJson(base::JsonWriter& w, const RegisterResult& r) { base::WriteRecord(w, r); }

base::Result<RegisterResult> DecodeRegisterResult(std::string_view result) {
  return Read<RegisterResult>(result, false);
}

void WriteJson(base::JsonWriter& w, const EnvelopeParams& p) { base::WriteRecord(w, p); }

base::Result<EnvelopeParams> DecodeEnvelopeParams(std::string_view params) {
  return Read<EnvelopeParams>(params, true);
}

base::Result<std::string> EncodeRequest(uint64_t id, std::string_view method,
                                        std::string_view params) {
  // The id is sent as decimal text, for example 7 becomes "7"; ClassifyFrame hands back a reply's
  // id as text too, so the two can be compared as strings.
  orvproto::Request req{"2.0", std::to_string(id), std::string(method), std::string(params)};
  base::JsonWriter w(base::JsonMode::kPlain);
  orvproto::WriteJson(w, req);
  return w.Take();
}

Frame ClassifyFrame(std::string_view frame) {
  auto members = base::ScanObject(base::TrimSpace(frame), 64);
  if (!members) return OtherFrame{};
  // These stay empty when the key is absent, which the checks below treat much like an explicit
  // null. Should the scan yield a key twice, the later one wins.
  std::string_view id, method_raw, params;
  for (const auto& m : *members) {
    if (m.key == "id") id = m.raw;
    if (m.key == "method") method_raw = m.raw;
    if (m.key == "params") params = m.raw;
  }
  std::string method;
  if (!method_raw.empty() && method_raw != "null") {
    // The raw member is still JSON text with its quotes and escapes, so it is parsed before being
    // compared with the method names. A method that is not a string, such as 5, rules the frame
    // out.
    auto v = base::ParseJson(method_raw);
    if (!v || !v->is_string()) return OtherFrame{};
    method = std::string(v->as_string());
  }
  // An id without a method marks a reply; an absent, null or "" method all count as none. A frame
  // with both goes on to the method check, so a delivery carrying an id is still a delivery.
  if (!id.empty() && id != "null" && method.empty()) {
    auto resp = orvproto::DecodeResponse(frame);
    if (!resp) return OtherFrame{};
    // The id is kept as raw JSON text: a numeric 7 gives 7, while a string id keeps its quotes.
    return ReplyFrame{std::string(base::TrimSpace(id)), std::move(*resp)};
  }
  if (method != kMethodMeshEnvelope && method != kMethodMeshDeliver) return OtherFrame{};
  // Absent or null params decode to an empty record, so such a frame still comes out as a
  // delivery, with only Type set.
  auto p = DecodeEnvelopeParams(params);
  if (!p) return OtherFrame{};
  Message m;
  // Both mesh methods yield the same type, so the receiver can't tell from the Message which one
  // arrived. The envelope's session id lands in To; its own "to" field is not carried over.
  m.Type = "deliver";
  m.To = p->SessionID;
  m.From = p->From;
  m.Nonce = p->Nonce;
  m.CT = p->Ciphertext;
  m.Hello = p->Hello;
  m.Role = p->Role;
  return DeliveredFrame{std::move(m)};
}

}  // namespace orv::relaywire
