/*
 * Pins the relay wire format to literal bytes and checks that the decoders read it back. Encoders
 * are compared with whole JSON strings, so key order, the omission of empty fields and unescaped
 * HTML characters are all under test, and the encoded text is then decoded and compared with the
 * struct it came from. The last test hands complete frames to ClassifyFrame and looks at which
 * alternative of the variant comes back.
 */
#include "internal/relaywire/relaywire.h"

#include <gtest/gtest.h>

namespace orv::relaywire {
namespace {

TEST(RelaywireTest, MessageKeysAndOmission) {
  EXPECT_EQ(EncodeMessage(Message{}), R"({"type":""})");
  // The values are positional and follow the field order of Message. Each is different, so two
  // swapped keys would show up in the text below.
  Message m{"deliver", "h", "n", "p", "t", "c", "s", "to", "fr", "no", "ct", "{\"a\":\"<&>\"}",
            "offer", "e"};
  std::string j = EncodeMessage(m);
  EXPECT_EQ(j,
            R"({"type":"deliver","hub_id":"h","node_id":"n","pubkey":"p","ticket":"t",)"
            R"("challenge":"c","signature":"s","to":"to","from":"fr","nonce":"no","ct":"ct",)"
            R"("hello":"{\"a\":\"<&>\"}","role":"offer","error":"e"})");
  EXPECT_EQ(*DecodeMessage(j), m);
  // A number is not turned into text, and a top-level array is not read as an empty message.
  EXPECT_FALSE(DecodeMessage(R"({"type":1})"));
  EXPECT_FALSE(DecodeMessage("[]"));
}

TEST(RelaywireTest, RequestsAndParams) {
  EXPECT_EQ(*EncodeRequest(7, kMethodMeshBind, R"({"session_id":"n1"})"),
            R"({"jsonrpc":"2.0","id":7,"method":"mesh.bind","params":{"session_id":"n1"}})");
  EXPECT_EQ(ParamsJson(RegisterParams{"ab", "AAA=", "", ""}),
            R"({"node_id":"ab","public_key":"AAA="})");
  EXPECT_EQ(ParamsJson(RegisterParams{"ab", "AAA=", "hub", "tk"}),
            R"({"node_id":"ab","public_key":"AAA=","hub_id":"hub","ticket":"tk"})");
  EnvelopeParams e{"s", "n", "c", "", "", "", ""};
  EXPECT_EQ(ParamsJson(e), R"({"session_id":"s","nonce":"n","ciphertext":"c"})");
  EXPECT_EQ(*DecodeEnvelopeParams(ParamsJson(e)), e);
  EnvelopeParams all{"s", "n", "c", "f", "t", "h", "r"};
  EXPECT_EQ(ParamsJson(all),
            R"({"session_id":"s","nonce":"n","ciphertext":"c","from":"f","to":"t","hello":"h","role":"r"})");
  EXPECT_EQ(*DecodeEnvelopeParams(ParamsJson(all)), all);
  // Empty params count as an object without keys: the decode succeeds and leaves the fields empty.
  EXPECT_EQ(*DecodeEnvelopeParams(""), EnvelopeParams{});
  auto reg = DecodeRegisterParams(ParamsJson(RegisterParams{"ab", "AAA=", "hub", "tk"}));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->NodeID + "|" + reg->PublicKey + "|" + reg->HubID + "|" + reg->Ticket, "ab|AAA=|hub|tk");
  EXPECT_FALSE(DecodeRegisterParams(R"({"node_id":["ab"]})"));
  EXPECT_EQ(DecodeRegisterResult(R"({"challenge":"YQ=="})")->Challenge, "YQ==");
  // A missing challenge is no decode error, so the decoder alone does not tell an absent one from
  // an empty one.
  EXPECT_EQ(DecodeRegisterResult(R"({})")->Challenge, "");
  EXPECT_FALSE(DecodeRegisterResult(R"({"challenge":5})"));
}

TEST(RelaywireTest, ClassifiesFrames) {
  auto reply = ClassifyFrame(R"({"jsonrpc":"2.0","id": 12 ,"result":{"ok":true}})");
  ASSERT_TRUE(std::holds_alternative<ReplyFrame>(reply));
  EXPECT_EQ(std::get<ReplyFrame>(reply).Key, "12");
  EXPECT_EQ(std::get<ReplyFrame>(reply).Response.Result, R"({"ok":true})");

  auto err = ClassifyFrame(R"({"id":"x","error":{"code":-32000,"message":"no"}})");
  ASSERT_TRUE(std::holds_alternative<ReplyFrame>(err));
  // A string id keeps its quotes in Key, so the string "12" and the number 12 stay different keys.
  EXPECT_EQ(std::get<ReplyFrame>(err).Key, R"("x")");
  EXPECT_EQ(orvproto::ErrorText(&*std::get<ReplyFrame>(err).Response.Error),
            "orvproto: rpc -32000: no");

  // The params carry both a session_id and a "to". Msg.To takes "sid", and "other" must not appear
  // in the message.
  auto d = ClassifyFrame(
      R"({"jsonrpc":"2.0","method":"mesh.deliver","params":{"session_id":"sid","to":"other",)"
      R"("from":"dev","nonce":"n","ciphertext":"c","hello":"h","role":"offer"}})");
  ASSERT_TRUE(std::holds_alternative<DeliveredFrame>(d));
  Message want{"deliver", "", "", "", "", "", "", "sid", "dev", "n", "c", "h", "offer", ""};
  EXPECT_EQ(std::get<DeliveredFrame>(d).Msg, want);

  // A null id makes no reply even beside a result, and a method beside an id makes the frame a
  // request. Params or an error object that cannot be decoded (nonce 5, code "x") also end as
  // OtherFrame, not as a failure.
  for (const char* other :
       {"", "[]", "{", R"({"method":"mesh.other","params":{}})",
        R"({"method":"mesh.envelope","params":{"nonce":5}})", R"({"id":null,"result":1})",
        R"({"id":1,"method":"mesh.bind"})", R"({"id":1,"error":{"code":"x"}})"}) {
    EXPECT_TRUE(std::holds_alternative<OtherFrame>(ClassifyFrame(other))) << other;
  }
}

}  // namespace
}  // namespace orv::relaywire
