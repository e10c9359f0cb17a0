#include "pkg/orvproto/rpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace orv::orvproto {
namespace {

enum class Outcome { kOk, kBare, kWrapped };

struct DecodeCase {
  std::string name;
  std::string input;
  Outcome outcome;
  std::string id = "";      // expected raw id bytes on success
  std::string params = "";  // expected raw params bytes on success
  std::string method = "m";
};

TEST(DecodeRequest, Table) {
  const std::vector<DecodeCase> cases = {
      {"notification", R"({"jsonrpc":"2.0","method":"m"})", Outcome::kOk},
      {"null id kept", R"({"jsonrpc":"2.0","id":null,"method":"m"})", Outcome::kOk, "null"},
      {"string id with quotes", R"({"jsonrpc":"2.0","id":"a-1","method":"m"})", Outcome::kOk,
       R"("a-1")"},
      {"number id exact", R"({"jsonrpc":"2.0","id":1.0,"method":"m"})", Outcome::kOk, "1.0"},
      {"negative id", R"({"jsonrpc":"2.0","id":-7e2,"method":"m"})", Outcome::kOk, "-7e2"},
      {"params blanks kept", R"({"jsonrpc":"2.0","method":"m","params":{ "a" : [1, 2] }})",
       Outcome::kOk, "", R"({ "a" : [1, 2] })"},
      {"empty array params", R"({"jsonrpc":"2.0","method":"m","params":[]})", Outcome::kOk, "",
       "[]"},
      {"surrounding white space", " \t{\"jsonrpc\":\"2.0\",\"method\":\"m\"}\r\n", Outcome::kOk},
      {"unicode white space trimmed", "\u00a0{\"jsonrpc\":\"2.0\",\"method\":\"m\"}\u3000",
       Outcome::kOk},
      {"unknown keys ignored", R"({"x":{"y":[1]},"jsonrpc":"2.0","method":"m","Method":"z"})",
       Outcome::kOk},
      {"duplicate keeps last", R"({"jsonrpc":"2.0","method":"a","method":"m","id":1,"id":2})",
       Outcome::kOk, "2"},
      {"escaped method", R"({"jsonrpc":"2.0","method":"p\u0069ng"})", Outcome::kOk, "", "",
       "ping"},
      {"null method after value keeps value", R"({"jsonrpc":"2.0","method":"m","method":null})",
       Outcome::kOk},
      // Texts read from a request are valid UTF-8; raw members stay as sent.
      {"invalid utf-8 method", "{\"jsonrpc\":\"2.0\",\"method\":\"m\xff\"}", Outcome::kOk, "", "",
       "m\uFFFD"},
      {"invalid utf-8 id kept", "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"m\"}",
       Outcome::kOk, "\"\xff\""},
      {"braces inside strings", R"({"jsonrpc":"2.0","method":"m","params":{"a":"}{\"]"}})",
       Outcome::kOk, "", R"({"a":"}{\"]"})"},

      {"empty input", "", Outcome::kBare},
      {"only blanks", " \n ", Outcome::kBare},
      {"batch", R"([{"jsonrpc":"2.0","method":"m"}])", Outcome::kBare},
      {"string", R"("x")", Outcome::kBare},
      {"number", "1", Outcome::kBare},
      {"second object", R"({"jsonrpc":"2.0","method":"m"}{})", Outcome::kBare},
      {"trailing text", R"({"jsonrpc":"2.0","method":"m"} x)", Outcome::kBare},
      {"trailing number", R"({"jsonrpc":"2.0","method":"m"} 1)", Outcome::kBare},
      {"version 1.0", R"({"jsonrpc":"1.0","method":"m"})", Outcome::kBare},
      {"missing version", R"({"method":"m"})", Outcome::kBare},
      {"null version", R"({"jsonrpc":null,"method":"m"})", Outcome::kBare},
      {"empty method", R"({"jsonrpc":"2.0","method":""})", Outcome::kBare},
      {"missing method", R"({"jsonrpc":"2.0"})", Outcome::kBare},
      {"true id", R"({"jsonrpc":"2.0","id":true,"method":"m"})", Outcome::kBare},
      {"false id", R"({"jsonrpc":"2.0","id":false,"method":"m"})", Outcome::kBare},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"m"})", Outcome::kBare},
      {"array id", R"({"jsonrpc":"2.0","id":[1],"method":"m"})", Outcome::kBare},
      {"string params", R"({"jsonrpc":"2.0","method":"m","params":"x"})", Outcome::kBare},
      {"number params", R"({"jsonrpc":"2.0","method":"m","params":3})", Outcome::kBare},
      {"null params", R"({"jsonrpc":"2.0","method":"m","params":null})", Outcome::kBare},

      {"numeric version", R"({"jsonrpc":2.0,"method":"m"})", Outcome::kWrapped},
      {"numeric method", R"({"jsonrpc":"2.0","method":5})", Outcome::kWrapped},
      {"cut off", R"({"jsonrpc":"2.0","method":"m")", Outcome::kWrapped},
      {"cut inside string", R"({"jsonrpc":"2.0","method":"m)", Outcome::kWrapped},
      {"bad escape", R"({"jsonrpc":"2.0","method":"\q"})", Outcome::kWrapped},
      {"missing value", R"({"jsonrpc":"2.0","method":})", Outcome::kWrapped},
      {"wrong-typed duplicate", R"({"jsonrpc":"2.0","method":1,"method":"m"})",
       Outcome::kWrapped},
      {"malformed then trailing", R"({"jsonrpc":"2.0","method":"m",} {})", Outcome::kWrapped},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRequest(c.input);
    switch (c.outcome) {
      case Outcome::kOk:
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->JSONRPC, "2.0");
        EXPECT_EQ(got->Method, c.method);
        EXPECT_EQ(got->ID, c.id);
        EXPECT_EQ(got->Params, c.params);
        break;
      case Outcome::kBare:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(base::IsExactly(got.error(), kInvalidJSONRPC)) << got.error().message();
        EXPECT_EQ(got.error().message(), "orvproto: invalid json-rpc");
        break;
      case Outcome::kWrapped:
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(base::IsExactly(got.error(), kInvalidJSONRPC));
        EXPECT_TRUE(base::Is(got.error(), kInvalidJSONRPC));
        EXPECT_TRUE(got.error().message().starts_with("orvproto: invalid json-rpc: "))
            << got.error().message();
        break;
    }
  }
}

TEST(DecodeRequest, DeepNestingIsRefusedWithoutOverflow) {
  std::string deep = R"({"jsonrpc":"2.0","method":"m","params":)";
  deep += std::string(1 << 20, '[');
  deep += std::string(1 << 20, ']');
  deep += "}";
  auto got = DecodeRequest(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), kInvalidJSONRPC));
  EXPECT_FALSE(base::IsExactly(got.error(), kInvalidJSONRPC));
}

TEST(DecodeRequest, LargeParamsKeptExactly) {
  std::string params = R"({"data":")" + std::string(1 << 20, 'x') + R"("})";
  auto got = DecodeRequest(R"({"jsonrpc":"2.0","id":"big","method":"file.write","params":)" +
                           params + "}");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Params, params);
}

TEST(Encode, WritesHtmlCharactersRawAndNoLineFeed) {
  auto s = Encode(std::string("<a&b>"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "\"<a&b>\"");
}

TEST(Encode, ContainersAndValues) {
  std::map<std::string, std::vector<int>> m = {{"b", {1, 2}}, {"a", {}}};
  auto s = Encode(m);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, R"({"a":[],"b":[1,2]})");

  EXPECT_EQ(*Encode(Value()), "null");
  EXPECT_EQ(*Encode(Value(std::string_view("x"))), R"("x")");
  EXPECT_EQ(*Encode(Value(std::optional<int64_t>())), "null");
  EXPECT_EQ(*Encode(Value(RawJSON{R"({"k": [1, 2]})"})), R"({"k":[1,2]})");

  auto inf = Encode(Value(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(inf.has_value());
  EXPECT_TRUE(base::Is(inf.error(), base::kJsonEncode));
}

TEST(Encode, RequestRoundTripKeepsRawBytes) {
  const std::string line = R"({"jsonrpc":"2.0","id":"x<1>","method":"a&b","params":[1,{"k":null}]})";
  auto req = DecodeRequest(line);
  ASSERT_TRUE(req.has_value());
  auto back = Encode(*req);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, line);

  Request notification{"2.0", "", "ping", ""};
  EXPECT_EQ(*Encode(notification), R"({"jsonrpc":"2.0","method":"ping"})");

  Request broken{"2.0", "{", "ping", ""};
  auto bad = Encode(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), base::kJsonEncode));
}

TEST(Response, EncodeAndDecode) {
  Response r;
  r.JSONRPC = "2.0";
  r.ID = "7";
  r.Error = Error{-32000, "boom"};
  auto s = Encode(r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"boom"}})");

  auto back = DecodeResponse(*s);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->ID, "7");
  ASSERT_TRUE(back->Error.has_value());
  EXPECT_EQ(back->Error->Code, -32000);
  EXPECT_EQ(ErrorText(&*back->Error), "orvproto: rpc -32000: boom");
  EXPECT_EQ(ErrorText(nullptr), "orvproto: rpc error");

  auto ok = DecodeResponse(R"({"jsonrpc":"2.0","id":"a","result":{"ok": true}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Result, R"({"ok": true})");
  EXPECT_FALSE(ok->Error.has_value());

  EXPECT_FALSE(DecodeResponse(R"({"error":{"code":1.5}})").has_value());
  EXPECT_FALSE(DecodeResponse(R"({"error":"x"})").has_value());
}

TEST(RelayParams, RoundTrip) {
  EXPECT_EQ(*Encode(RelayNodeAuthParams{"c2ln"}), R"({"signature":"c2ln"})");
  EXPECT_EQ(*Encode(RelayMeshBindParams{"s1"}), R"({"session_id":"s1"})");
  auto a = DecodeRelayNodeAuthParams(R"({"signature":"c2ln","x":1})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Signature, "c2ln");
  auto b = DecodeRelayMeshBindParams(R"({"session_id":"s1"})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->SessionID, "s1");
  EXPECT_FALSE(DecodeRelayMeshBindParams(R"({"session_id":5})").has_value());
}

TEST(ValidJSON, Table) {
  for (const char* ok : {"1", "-0.5e3", "\"a\"", "null", " [1, {\"a\":[]}] ", "true", "1e999",
                         "1E2147483648", "-1e-99999999999999999999"}) {
    EXPECT_TRUE(ValidJSON(ok)) << ok;
  }
  for (const char* bad : {"", "{", "nul", "[1,]", "1 2", "'a'", "01", "{\"a\"}", "\"\\x\""}) {
    EXPECT_FALSE(ValidJSON(bad)) << bad;
  }
  EXPECT_FALSE(ValidJSON(std::string(20000, '[') + std::string(20000, ']')));
}

}  // namespace
}  // namespace orv::orvproto
