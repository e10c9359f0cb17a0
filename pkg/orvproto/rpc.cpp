#include "pkg/orvproto/rpc.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/text.h"

namespace orv::orvproto {
namespace {

// Index just past the end of the JSON object that starts at text[0] (which is
// '{'), found by counting brackets outside strings; text.size() when the
// object never closes. Iterative, so any nesting depth is safe here; the scan
// that follows enforces the depth cap.
std::size_t ObjectEnd(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return text.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at s[i]; -1 when they are not there.
long Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes a JSON string literal (quotes included) that the scanner has
// already accepted. Lone surrogates and invalid UTF-8 become U+FFFD.
std::optional<std::string> DecodeString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (body.find('\\') == std::string_view::npos) {
    if (base::ValidUtf8(body)) return std::string(body);
    return base::ToValidUtf8(body);
  }
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        long u = Hex4(body, i + 1);
        if (u < 0) return std::nullopt;
        i += 4;
        char32_t cp = static_cast<char32_t>(u);
        if (u >= 0xD800 && u < 0xDC00) {
          long lo = (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u')
                        ? Hex4(body, i + 3)
                        : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                 (static_cast<char32_t>(lo) - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u < 0xE000) {
          cp = 0xFFFD;
        }
        base::AppendRune(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (!base::ValidUtf8(out)) return base::ToValidUtf8(out);
  return out;
}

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
  auto s = DecodeString(raw);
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
  // The usual request is the whole input: one scan decides. Otherwise the
  // first object is cut out so that a malformed object (wrapped error) and
  // data after a well-formed one (bare error) are told apart.
  std::string_view rest;
  auto members = base::ScanObject(in);
  if (!members) {
    const std::size_t end = ObjectEnd(in);
    rest = in.substr(end);
    members = base::ScanObject(in.substr(0, end));
    if (!members) {
      return base::Fail(base::Error(kInvalidJSONRPC).Wrap(members.error().message()));
    }
  }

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
