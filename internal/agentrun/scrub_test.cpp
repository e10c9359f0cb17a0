#include "internal/agentrun/scrub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/agentrun/engine_internal.h"
#include "internal/base/json.h"

namespace orv::agentrun {
namespace {

namespace json = boost::json;

TEST(Scrubber, SlotSecretReplacedEverywhereWhateverItsLength) {
  struct Case {
    std::string secret, text, want;
  };
  const Case cases[] = {
      {"  tok123  ", "key=tok123 and xtok123y", "key=[orv:slot-secret] and x[orv:slot-secret]y"},
      // A short credential is not left in clear either.
      {"abcde", "abcde-abcde", "[orv:slot-secret]-[orv:slot-secret]"},
      {"", "nothing to hide", "nothing to hide"},
      {"tok123", "", ""},
  };
  for (const auto& c : cases) {
    SecretScrubber s(c.secret);
    EXPECT_EQ(s.String(c.text), c.want) << c.secret;
  }
}

TEST(Scrubber, ValueScrubsStringsAndKeysAtEveryDepth) {
  SecretScrubber s("sekret99");
  auto v = base::ParseJson(
      R"({"sekret99":"a sekret99","n":5,"b":true,"z":null,"l":["sekret99",{"x":"ops@shop.example.com"}]})");
  ASSERT_TRUE(v);
  json::object out = s.Map(v->as_object());
  auto text = base::EncodeJson(json::value(out));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"[orv:slot-secret]":"a [orv:slot-secret]","b":true,"l":["[orv:slot-secret]",{"x":"[orv:email:1]"}],"n":5,"z":null})");

  // One redactor per attempt: the same address keeps its placeholder.
  EXPECT_EQ(s.String("again ops@shop.example.com"), "again [orv:email:1]");
}

TEST(Scrubber, DeepValuesAreScrubbedWhole) {
  SecretScrubber s("sekret99");
  json::value v = "sekret99";
  for (int i = 0; i < 300; ++i) v = json::array{v};
  json::value out = s.Value(v);
  auto text = base::EncodeJson(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("sekret99"), std::string::npos);
}

TEST(SanitizeErrorText, CutsOnCharacterBoundariesAndRedacts) {
  std::string two, three;
  for (int i = 0; i < 1000; ++i) two += "\xc3\xa9";  // 2000 bytes
  for (int i = 0; i < 667; ++i) three += "\xe2\x82\xac";  // 2001 bytes
  EXPECT_EQ(sanitizeErrorText(two).size(), 1024u);
  EXPECT_EQ(sanitizeErrorText(three).size(), 1023u);
  EXPECT_EQ(sanitizeErrorText(""), "agent execution failed");
  EXPECT_EQ(sanitizeErrorText("mail ops@shop.example.com"), "mail [orv:email:1]");

  // A secret crossing byte 1024 keeps no readable part, and the cut never
  // splits the placeholder that replaced it.
  const std::string token = "ghp_" + std::string(36, 'Z');
  for (std::size_t lead : {1000u, 1010u, 1015u, 1020u, 1023u}) {
    SCOPED_TRACE(lead);
    const std::string out = sanitizeErrorText(std::string(lead, 'a') + " " + token + " tail");
    EXPECT_LE(out.size(), 1024u);
    EXPECT_EQ(out.find("ghp_"), std::string::npos);
    EXPECT_EQ(out.find("ZZZZ"), std::string::npos);
    const std::size_t open = out.rfind('[');
    if (open != std::string::npos) {
      EXPECT_EQ(out.substr(open, 14), "[orv:github:1]");
    }
  }
}

TEST(Scrubber, KeysThatScrubAlikeStayApart) {
  SecretScrubber s("tok-0123456789");
  auto v = base::ParseJson(
      R"({"x tok-0123456789":1,"x [orv:slot-secret]":2,"ops@shop.example.com":3,"dev@shop.example.com":4})");
  ASSERT_TRUE(v);
  json::object out = s.Map(v->as_object());
  ASSERT_EQ(out.size(), 4u);
  auto text = base::EncodeJson(json::value(out));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("tok-0123456789"), std::string::npos) << *text;
  EXPECT_EQ(text->find("shop.example"), std::string::npos) << *text;
  // Every value is still there, each under its own key.
  int64_t sum = 0;
  for (const auto& kv : out) sum += kv.value().as_int64();
  EXPECT_EQ(sum, 10);
}

TEST(Scrubber, PemBlocksPrintedLineByLine) {
  SecretScrubber s("");
  SecretScrubber::PemState st;
  const std::string body = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  const std::string p1 = "[orv:pem:1]", p2 = "[orv:pem:2]", p3 = "[orv:pem:3]";
  // Each line of one stream, in order, and what leaves of it.
  const std::pair<std::string, std::string> lines[] = {
      {"reading key.pem", "reading key.pem"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", p1},
      {body, p1},
      {"", p1},
      {"  QyNTUxOQAAACDx", p1},
      {"-----END OPENSSH PRIVATE KEY----- (2 lines)", p1 + " (2 lines)"},
      {"done", "done"},
      // A whole block on one line is left to the redactor.
      {"{\"text\":\"-----BEGIN RSA PRIVATE KEY-----\\nAAA\\n-----END RSA PRIVATE KEY-----\"}",
       "{\"text\":\"-----BEGIN RSA PRIVATE KEY-----\\nAAA\\n-----END RSA PRIVATE KEY-----\"}"},
      // A mention is no block: what follows the marker on its line is no
      // body, or the next line is not, and everything after it stays.
      {"the file starts with -----BEGIN RSA PRIVATE KEY----- as usual",
       "the file starts with -----BEGIN RSA PRIVATE KEY----- as usual"},
      {"the header reads -----BEGIN RSA PRIVATE KEY-----", "the header reads " + p2},
      {"Error: 429 Too Many Requests (retry-after: 90)", "Error: 429 Too Many Requests (retry-after: 90)"},
      {"{\"type\":\"result\",\"result\":\"All done\"}", "{\"type\":\"result\",\"result\":\"All done\"}"},
      {body, body},
      // Escaped line breaks inside the lines of a block.
      {"x -----BEGIN CERTIFICATE-----", "x " + p3},
      {"MIIB", p3},
      {"MIIC\\nMIID\\n-----END CERTIFICATE----- ok", p3 + " ok"},
      {"MIIE", "MIIE"},
  };
  for (const auto& [in, want] : lines) {
    std::string line = in;
    EXPECT_EQ(s.PemLine(st, line), want != in) << in;
    EXPECT_EQ(line, want);
  }
}

TEST(StripAnsi, EscapesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mError:\x1b[0m no auth", "Error: no auth"},
      {"\x1b]0;title\x07left\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "leftlink"},
      {std::string("a\x1b(Bb\rc\0d\te", 11), "abcd\te"},
      {"cut \x1b[", "cut "},
      {"plain \xc3\xa9", "plain \xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripAnsi(in), want);
}

TEST(HITLReply, ExactBytes) {
  EXPECT_EQ(HitlReplyLine("approved", ""),
            "{\"decision\":\"approved\",\"note\":\"\",\"type\":\"hitl_response\"}\n");
  EXPECT_EQ(HitlReplyLine("APPROVED", "a<b \"q\"\n"),
            "{\"decision\":\"APPROVED\",\"note\":\"a\\u003cb \\\"q\\\"\\n\",\"type\":\"hitl_response\"}\n");
  EXPECT_TRUE(IsRejection("ReJected"));
  EXPECT_TRUE(IsRejection("reject"));
  EXPECT_FALSE(IsRejection("rejecting"));
  EXPECT_TRUE(IsApproval("APPROVE"));
}

}  // namespace
}  // namespace orv::agentrun
