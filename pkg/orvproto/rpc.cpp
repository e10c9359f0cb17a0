#include "pkg/orvproto/rpc.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/text.h"

namespace orv::orvproto {
namespace {

base::Error TypeError(std::string_view key, std::string_view want) {
  std::string detail = "field ";
  detail += base::Quote(key);
  detail += " must be ";
  detail += want;
  return base::Error(base::kJsonType).Wrap(detail);
}

// Sets *dst from a text member; null leaves it as it is.
base::Result<> ReadText(std::string_view key, std::string_view raw, std::string* dst) {
  if (raw == "null") return {};
  if (raw.empty() || raw.front() != '"') return base::Fail(TypeError(key, "a string"));
  auto s = base::DecodeJsonString(raw);
  if (!s) return base::Fail(TypeError(key, "a string"));
  *dst = std::move(*s);
  return {};
}

// The scalar-id test: absent, null, a string or a number.
bool ScalarID(std::string_view raw) {
  std::string_view id = base::TrimSpace(raw);
  if (id.empty() || id == "null") return true;
  char c = id.front();
  return c == '"' || c == '-' || (c >= '0' && c <= '9');
}

std::unexpected<base::Error> Invalid() { return base::Fail(kInvalidJSONRPC); }

}  // namespace

std::string ErrorText(const Error* e) {
  if (e == nullptr) return "orvproto: rpc error";
  std::string t = "orvproto: rpc ";
  t += std::to_string(e->Code);
  t += ": ";
  t += e->Message;
  return t;
}

base::Error AsError(const Error* e) { return base::Error::Text(ErrorText(e)); }

base::Result<Request> DecodeRequest(std::string_view data) {
  std::string_view in = base::TrimSpace(data);
  if (in.empty() || in.front() != '{') return Invalid();
  // The object is read first, so that a malformed object (wrapped error) and
  // data after a well-formed one (bare error) are told apart.
  std::size_t end = 0;
  auto members = base::ScanLeadingObject(in, &end);
  if (!members) return base::Fail(base::Error(kInvalidJSONRPC).Wrap(members.error().message()));
  const std::string_view rest = in.substr(end);

  Request req;
  // Every occurrence is read in order, so a later duplicate wins and a
  // wrong-typed earlier one still fails the read.
  for (const base::RawMember& m : *members) {
    if (m.key == "jsonrpc") {
      if (auto r = ReadText(m.key, m.raw, &req.JSONRPC); !r) {
        return base::Fail(base::Error(kInvalidJSONRPC).Wrap(r.error().message()));
      }
    } else if (m.key == "method") {
      if (auto r = ReadText(m.key, m.raw, &req.Method); !r) {
        return base::Fail(base::Error(kInvalidJSONRPC).Wrap(r.error().message()));
      }
    } else if (m.key == "id") {
      req.ID.assign(m.raw);
    } else if (m.key == "params") {
      req.Params.assign(m.raw);
    }
  }

  // The input stops at the end of the object, white space aside (the input is
  // trimmed, so any remainder holds something else).
  if (!rest.empty()) return Invalid();
  if (req.JSONRPC != "2.0" || req.Method.empty() || !ScalarID(req.ID)) return Invalid();
  if (!req.Params.empty() && req.Params.front() != '{' && req.Params.front() != '[') {
    return Invalid();
  }
  return req;
}

base::Result<Response> DecodeResponse(std::string_view data) {
  auto members = base::ScanObject(base::TrimSpace(data));
  if (!members) return base::Fail(members.error());
  Response resp;
  for (const base::RawMember& m : *members) {
    if (m.key == "jsonrpc") {
      if (auto r = ReadText(m.key, m.raw, &resp.JSONRPC); !r) return base::Fail(r.error());
    } else if (m.key == "id") {
      resp.ID.assign(m.raw);
    } else if (m.key == "result") {
      resp.Result.assign(m.raw);
    } else if (m.key == "error") {
      if (m.raw == "null") {
        resp.Error.reset();
        continue;
      }
      auto v = base::ParseJson(m.raw);
      if (!v) return base::Fail(v.error());
      const boost::json::object* o = v->if_object();
      if (o == nullptr) return base::Fail(TypeError("error", "an object"));
      orvproto::Error e;
      auto code = base::GetInt(*o, "code");
      if (!code) return base::Fail(code.error());
      auto msg = base::GetString(*o, "message");
      if (!msg) return base::Fail(msg.error());
      e.Code = code->value_or(0);
      e.Message = msg->value_or("");
      resp.Error = std::move(e);
    }
  }
  return resp;
}

void WriteJson(base::JsonWriter& w, const Request& r) {
  w.BeginObject();
  w.Field("jsonrpc", r.JSONRPC);
  if (!r.ID.empty()) w.Key("id").Raw(r.ID);
  w.Field("method", r.Method);
  if (!r.Params.empty()) w.Key("params").Raw(r.Params);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Error& e) {
  w.BeginObject();
  w.Key("code").Int(e.Code);
  w.Field("message", e.Message);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Response& r) {
  w.BeginObject();
  w.Field("jsonrpc", r.JSONRPC);
  if (!r.ID.empty()) w.Key("id").Raw(r.ID);
  if (!r.Result.empty()) w.Key("result").Raw(r.Result);
  if (r.Error) {
    w.Key("error");
    WriteJson(w, *r.Error);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const RelayNodeAuthParams& p) {
  w.BeginObject().Field("signature", p.Signature).EndObject();
}

void WriteJson(base::JsonWriter& w, const RelayMeshBindParams& p) {
  w.BeginObject().Field("session_id", p.SessionID).EndObject();
}

namespace {

base::Result<std::string> EncodeChecked(std::initializer_list<std::string_view> raws,
                                        auto&& write) {
  for (std::string_view raw : raws) {
    if (!raw.empty() && !ValidJSON(raw)) {
      return base::Fail(base::kJsonEncode, "raw member is not valid JSON");
    }
  }
  base::JsonWriter w(base::JsonMode::kPlain);
  write(w);
  return w.Take();
}

}  // namespace

base::Result<std::string> Encode(const Request& r) {
  return EncodeChecked({r.ID, r.Params}, [&](base::JsonWriter& w) { WriteJson(w, r); });
}

base::Result<std::string> Encode(const Response& r) {
  return EncodeChecked({r.ID, r.Result}, [&](base::JsonWriter& w) { WriteJson(w, r); });
}

namespace {

template <class Out>
base::Result<Out> DecodeParams(std::string_view params, std::string_view key,
                               std::string Out::*field) {
  auto v = base::ParseJson(params);
  if (!v) return base::Fail(v.error());
  const boost::json::object* o = v->if_object();
  if (o == nullptr) return base::Fail(TypeError("params", "an object"));
  auto s = base::GetString(*o, key);
  if (!s) return base::Fail(s.error());
  Out out;
  out.*field = s->value_or("");
  return out;
}

}  // namespace

base::Result<RelayNodeAuthParams> DecodeRelayNodeAuthParams(std::string_view params) {
  return DecodeParams<RelayNodeAuthParams>(params, "signature", &RelayNodeAuthParams::Signature);
}

base::Result<RelayMeshBindParams> DecodeRelayMeshBindParams(std::string_view params) {
  return DecodeParams<RelayMeshBindParams>(params, "session_id", &RelayMeshBindParams::SessionID);
}

}  // namespace orv::orvproto
