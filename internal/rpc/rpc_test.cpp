/*
 * Checks the exact bytes Respond gives for results, errors and ids. The table test drives the
 * overload that takes a result and an error pointer; the other tests use the overload for a
 * dispatcher outcome, which forwards to the first. Ids are taken both from literals and from the
 * request decoder, since the id is spliced into the response as raw JSON text.
 */
#include "internal/rpc/rpc.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "pkg/orvproto/rpc.h"

namespace orv::rpc {
namespace {

using orvproto::RawJSON;
using orvproto::Value;

// One call of Respond and its whole expected response. An empty id means a response without an id
// member; an unset err is passed as a null pointer. The result is passed even beside an error,
// which must win over it.
struct Case {
  std::string name;
  std::string id;
  Value result;
  std::optional<base::Error> err;
  std::string want;
};

TEST(Respond, Table) {
  const base::Error bare(orvproto::kInvalidJSONRPC);
  // Wrapping keeps the sentinel's text in front but the error is no longer exactly the sentinel,
  // so its code changes from -32600 to -32000.
  const base::Error wrapped = bare.Wrap("unexpected end of input");
  const base::Sentinel other{"runtime: unknown method"};
  // Two kinds of bad input end differently. Infinity in the result makes the writer fail, and the
  // response is rebuilt with id "q" and -32603. An id that is not JSON is refused before anything
  // is written and gives the fallback line, which has no id, whether or not there is an error to
  // report. Spaces around an id are dropped, but its spelling stays: 1.0E+2 is not rewritten as
  // 100.
  const std::vector<Case> cases = {
      {"result", "7", RawJSON{R"({"ok":true})"}, std::nullopt,
       R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {"bare sentinel", R"("a")", Value(), bare,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"orvproto: invalid json-rpc"}})"},
      {"wrapped sentinel", R"("a")", Value(), wrapped,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"orvproto: invalid json-rpc: unexpected end of input"}})"},
      {"other error", "1", Value(), base::Error(other),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"runtime: unknown method"}})"},
      {"no id with error", "", Value(), bare,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"orvproto: invalid json-rpc"}})"},
      {"error wins over result", "2", Value(true), base::Error(other),
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"runtime: unknown method"}})"},
      {"no result", "3", Value(), std::nullopt, R"({"jsonrpc":"2.0","id":3,"result":null})"},
      {"notification", "", Value(int64_t{5}), std::nullopt, R"({"jsonrpc":"2.0","result":5})"},
      {"id bytes exact", R"( 1.0E+2 )", Value(), std::nullopt,
       R"({"jsonrpc":"2.0","id":1.0E+2,"result":null})"},
      {"id string escapes kept", R"("\u003c\/x")", Value(), std::nullopt,
       R"({"jsonrpc":"2.0","id":"\u003c\/x","result":null})"},
      {"null id", "null", Value(), std::nullopt, R"({"jsonrpc":"2.0","id":null,"result":null})"},
      {"html unescaped", "1", Value(std::string("<a&b>")), base::Error::Text("bad <x> & y"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"bad <x> & y"}})"},
      {"html unescaped result", "1", Value(std::map<std::string, std::string>{{"k", "<&>"}}),
       std::nullopt, R"({"jsonrpc":"2.0","id":1,"result":{"k":"<&>"}})"},
      {"unencodable result keeps id", R"("q")",
       Value(std::vector<double>{1, std::numeric_limits<double>::infinity()}), std::nullopt,
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32603,"message":"json: encode"}})"},
      {"id not JSON", "{", Value(), std::nullopt, std::string(kFallbackResponse)},
      {"id not JSON with error", "nope", Value(), bare, std::string(kFallbackResponse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error* err = c.err ? &*c.err : nullptr;
    EXPECT_EQ(Respond(c.id, c.result, err), c.want);
  }
  // The header states this size, so a changed fallback text has to change both.
  EXPECT_EQ(kFallbackResponse.size(), 60u);
}

TEST(Respond, DecodedRequestRoundTrip) {
  // Every id the decoder accepts comes back unchanged, numbers whose exponent
  // no double can hold included.
  for (std::string id : {R"("a-1")", "42", "-0.5", "null", R"("é\n")", "1E2147483648",
                         "-2e-99999999999999999999"}) {
    auto req = orvproto::DecodeRequest(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    ASSERT_TRUE(req.has_value()) << id;
    EXPECT_EQ(Respond(req->ID, base::Result<Value>(Value(RawJSON{R"({"ok":true})"}))),
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"ok":true}})");
  }
  // An array is valid JSON but no request. The decoder must return the bare sentinel here: a
  // wrapped one would turn the expected -32600 into -32000.
  auto bad = orvproto::DecodeRequest("[]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(Respond("", base::Result<Value>(std::unexpected(bad.error()))),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"orvproto: invalid json-rpc"}})");
}

// A result the node's writer encoded is spliced as it is: the response is
// the one a validated raw splice gives, with an id or without, small or a
// file's worth, and its buffer has room for the transport's line feed.
TEST(Respond, EncodedResultIsTheSameResponseAsRaw) {
  const std::string file = [] {
    std::string bytes(1 << 20, '\0');
    // 131 is odd, so the low byte runs through all 256 values before it repeats: 0, 131, 6, 137
    // and so on. The file is 1 MiB of such bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);
    base::JsonWriter w(base::JsonMode::kPlain);
    w.BeginObject().Key("data").Base64(bytes).EndObject();
    return *w.Take();
  }();
  for (const std::string& result : {std::string(R"({"ok":true})"), std::string("[]"), file}) {
    for (std::string id : {"", "7", R"("x")"}) {
      const std::string raw = Respond(id, base::Result<Value>(Value(RawJSON{result})));
      const std::string encoded = Respond(id, base::Result<Value>(Value(orvproto::EncodedJSON{result})));
      EXPECT_TRUE(encoded == raw) << id << " " << result.size();
      // The expected text is also put together by hand, as comparing the two responses with each
      // other would miss a mistake they share.
      EXPECT_EQ(encoded, (id.empty() ? std::string(R"({"jsonrpc":"2.0",)") : R"({"jsonrpc":"2.0","id":)" + id + ",") +
                             R"("result":)" + result + "}");
      if (result.size() > 1000) {
        // Strictly greater means at least one spare byte, so appending a line feed does not
        // reallocate a response of more than a megabyte.
        EXPECT_GT(encoded.capacity(), encoded.size());
      }
    }
  }
}

}  // namespace
}  // namespace orv::rpc
