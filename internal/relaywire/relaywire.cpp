#include "internal/relaywire/relaywire.h"

#include <boost/json.hpp>

#include "internal/base/text.h"

namespace orv::relaywire {
namespace {

void Opt(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

// Reads the string members named in fields from an object text.
template <std::size_t N>
base::Result<> ReadStrings(std::string_view json, const std::pair<std::string_view, std::string*> (&fields)[N],
                           bool blank_is_empty_object) {
  std::string_view t = base::TrimSpace(json);
  if (blank_is_empty_object && (t.empty() || t == "null")) return {};
  auto v = base::ParseJson(t, 64);
  if (!v) return base::Fail(v.error());
  const auto* o = v->if_object();
  if (o == nullptr) return base::Fail(base::kJsonType, "not an object");
  for (const auto& [key, dst] : fields) {
    auto s = base::GetString(*o, key);
    if (!s) return base::Fail(s.error());
    *dst = s->value_or("");
  }
  return {};
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Message& m) {
  w.BeginObject();
  w.Field("type", m.Type);
  Opt(w, "hub_id", m.HubID);
  Opt(w, "node_id", m.NodeID);
  Opt(w, "pubkey", m.PubKey);
  Opt(w, "ticket", m.Ticket);
  Opt(w, "challenge", m.Challenge);
  Opt(w, "signature", m.Signature);
  Opt(w, "to", m.To);
  Opt(w, "from", m.From);
  Opt(w, "nonce", m.Nonce);
  Opt(w, "ct", m.CT);
  Opt(w, "hello", m.Hello);
  Opt(w, "role", m.Role);
  Opt(w, "error", m.Error);
  w.EndObject();
}

std::string EncodeMessage(const Message& m) { return ParamsJson(m); }

base::Result<Message> DecodeMessage(std::string_view json) {
  Message m;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"type", &m.Type},         {"hub_id", &m.HubID},   {"node_id", &m.NodeID},
      {"pubkey", &m.PubKey},     {"ticket", &m.Ticket},  {"challenge", &m.Challenge},
      {"signature", &m.Signature}, {"to", &m.To},        {"from", &m.From},
      {"nonce", &m.Nonce},       {"ct", &m.CT},          {"hello", &m.Hello},
      {"role", &m.Role},         {"error", &m.Error}};
  if (auto r = ReadStrings(json, fields, false); !r) return base::Fail(r.error());
  return m;
}

void WriteJson(base::JsonWriter& w, const RegisterParams& p) {
  w.BeginObject();
  w.Field("node_id", p.NodeID);
  w.Field("public_key", p.PublicKey);
  Opt(w, "hub_id", p.HubID);
  Opt(w, "ticket", p.Ticket);
  w.EndObject();
}

base::Result<RegisterParams> DecodeRegisterParams(std::string_view params) {
  RegisterParams p;
  const std::pair<std::string_view, std::string*> fields[] = {{"node_id", &p.NodeID},
                                                              {"public_key", &p.PublicKey},
                                                              {"hub_id", &p.HubID},
                                                              {"ticket", &p.Ticket}};
  if (auto r = ReadStrings(params, fields, true); !r) return base::Fail(r.error());
  return p;
}

void WriteJson(base::JsonWriter& w, const RegisterResult& r) {
  w.BeginObject();
  w.Field("challenge", r.Challenge);
  w.EndObject();
}

base::Result<RegisterResult> DecodeRegisterResult(std::string_view result) {
  RegisterResult out;
  const std::pair<std::string_view, std::string*> fields[] = {{"challenge", &out.Challenge}};
  if (auto r = ReadStrings(result, fields, false); !r) return base::Fail(r.error());
  return out;
}

void WriteJson(base::JsonWriter& w, const EnvelopeParams& p) {
  w.BeginObject();
  w.Field("session_id", p.SessionID);
  w.Field("nonce", p.Nonce);
  w.Field("ciphertext", p.Ciphertext);
  Opt(w, "from", p.From);
  Opt(w, "to", p.To);
  Opt(w, "hello", p.Hello);
  Opt(w, "role", p.Role);
  w.EndObject();
}

base::Result<EnvelopeParams> DecodeEnvelopeParams(std::string_view params) {
  EnvelopeParams p;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"session_id", &p.SessionID}, {"nonce", &p.Nonce}, {"ciphertext", &p.Ciphertext},
      {"from", &p.From},           {"to", &p.To},       {"hello", &p.Hello},
      {"role", &p.Role}};
  if (auto r = ReadStrings(params, fields, true); !r) return base::Fail(r.error());
  return p;
}

base::Result<std::string> EncodeRequest(uint64_t id, std::string_view method,
                                        std::string_view params) {
  orvproto::Request req{"2.0", std::to_string(id), std::string(method), std::string(params)};
  base::JsonWriter w(base::JsonMode::kPlain);
  orvproto::WriteJson(w, req);
  return w.Take();
}

Frame ClassifyFrame(std::string_view frame) {
  auto members = base::ScanObject(base::TrimSpace(frame), 64);
  if (!members) return OtherFrame{};
  std::string_view id, method_raw, params;
  for (const auto& m : *members) {
    if (m.key == "id") id = m.raw;
    if (m.key == "method") method_raw = m.raw;
    if (m.key == "params") params = m.raw;
  }
  std::string method;
  if (!method_raw.empty() && method_raw != "null") {
    auto v = base::ParseJson(method_raw);
    if (!v || !v->is_string()) return OtherFrame{};
    method = std::string(v->as_string());
  }
  if (!id.empty() && id != "null" && method.empty()) {
    auto resp = orvproto::DecodeResponse(frame);
    if (!resp) return OtherFrame{};
    return ReplyFrame{std::string(base::TrimSpace(id)), std::move(*resp)};
  }
  if (method != kMethodMeshEnvelope && method != kMethodMeshDeliver) return OtherFrame{};
  auto p = DecodeEnvelopeParams(params);
  if (!p) return OtherFrame{};
  Message m;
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
