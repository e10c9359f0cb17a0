#include "internal/agentrun/parse.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace orv::agentrun {
namespace {

using std::chrono::seconds;

std::string Payload(const ParseResult& r) {
  auto s = base::EncodeJson(boost::json::value(r.payload));
  return s ? *s : "<encode error: " + s.error().message() + ">";
}

struct EventCase {
  std::string line;
  std::string kind;
  std::string payload;  // compact JSON, keys in byte order
  int64_t cost = 0;
};

TEST(ParseStdoutLine, EventKindsAndPayloads) {
  const std::vector<EventCase> cases = {
      {"hello", "text_delta", R"({"text":"hello"})"},
      {"  { not json }  ", "text_delta", R"({"text":"  { not json }  "})"},
      {"[1,2]", "text_delta", R"({"text":"[1,2]"})"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
       "text_delta", R"({"text":"Hi"})"},
      {R"({"type":"message","role":"assistant","content":"Hi"})", "text_delta", R"({"text":"Hi"})"},
      {R"({"type":"message","role":"assistant","content":"Hi","text":"T"})", "text_delta",
       R"({"content":"Hi","role":"assistant","text":"T","type":"message"})"},
      {R"({"type":"message","delta":{"text":""}})", "text_delta", R"({"text":""})"},
      {R"({"type":"delta","content":{"x":1}})", "text_delta", R"({"content":{"x":1},"type":"delta"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t1","name":"Bash"},{"type":"text","text":"B"}]}})",
       "text_delta", R"({"text":"AB"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})",
       "thinking",
       R"({"message":{"content":[{"id":"t1","name":"Bash","type":"tool_use"}]},"type":"assistant"})"},
      {R"({"type":"thinking","delta":{"text":"hmm"}})", "thinking", R"({"text":"hmm"})"},
      {R"({"type":"result","result":"All done","total_cost_usd":0.0123})", "done",
       R"({"cost_cents":2,"ok":true,"text":"All done"})", 2},
      {R"({"type":"turn.completed","usage":{"input_tokens":10}})", "done", R"({"ok":true})"},
      {R"({"type":" DONE ","summary":"  "})", "done", R"({"ok":true})"},
      {R"({"type":"usage","input_tokens":5})", "cost_update", R"({"cost_cents":0})"},
      {R"({"type":"step_finish","cost_cents":3})", "cost_update", R"({"cost_cents":3})", 3},
      {R"({"type":"cost_update","cost_usd":"0.07"})", "cost_update", R"({"cost_cents":7})", 7},
      {R"({"type":"tool_use","name":"Edit","input":{"path":"a<b>&c"}})", "tool_call",
       R"({"input":{"path":"a\u003cb\u003e\u0026c"},"name":"Edit","type":"tool_use"})"},
      {R"({"kind":"tool_call","name":"Bash"})", "tool_call", R"({"kind":"tool_call","name":"Bash"})"},
      {R"({"event":"tool_result","output":"ok"})", "tool_result", R"({"event":"tool_result","output":"ok"})"},
      {R"({"type":"diff_updated","path":"a.go"})", "diff_updated", R"({"path":"a.go","type":"diff_updated"})"},
      {R"({"type":"error","message":"boom"})", "error", R"({"message":"boom","type":"error"})"},
      // A failed result is an error, not a successful end.
      {R"({"type":"result","is_error":true,"result":"Tool crashed"})", "error",
       R"({"is_error":true,"result":"Tool crashed","type":"result"})"},
      {R"({"type":"result","is_error":"true","result":"ok"})", "done", R"({"ok":true,"text":"ok"})"},
      {R"({"type":"result","status":" Error ","error":{"message":"turn limit"}})", "error",
       R"({"error":{"message":"turn limit"},"status":" Error ","type":"result"})"},
      {R"({"type":"turn.completed","status":"failed"})", "error", R"({"status":"failed","type":"turn.completed"})"},
      {R"({"type":"result","status":"success","result":"fine"})", "done", R"({"ok":true,"text":"fine"})"},
      // Wrong JSON types count as absent.
      {R"({"type":7,"text":"x"})", "text_delta", R"({"text":"x","type":7})"},
      // A tool's status lines are no event at all (kind "" below).
      {R"({"type":"system","subtype":"init","session_id":"s1"})", "", "{}"},
      {R"({"type":"system","subtype":"api_retry","attempt":2,"error_status":529,"error":"overloaded"})",
       "", "{}"},
      {R"({"type":"thread.started","thread_id":"t1"})", "", "{}"},
      {R"({"type":"turn.started"})", "", "{}"},
      {R"({"type":"init","session_id":"g1","model":"gemini-2.5-pro"})", "", "{}"},
      {R"({"type":"step_start","part":{"type":"step-start"}})", "", "{}"},
      // gemini's echo of the prompt is no word of the assistant.
      {R"({"type":"message","role":"user","content":"Fix it"})", "", "{}"},
      // codex items: what each is once complete; the start of a command is
      // the call; items in progress are left out.
      {R"({"type":"item.completed","item":{"id":"i0","type":"agent_message","text":"Fixed."}})",
       "text_delta", R"({"text":"Fixed."})"},
      {R"({"type":"item.completed","item":{"id":"i1","type":"reasoning","text":"Looking"}})",
       "thinking", R"({"text":"Looking"})"},
      {R"({"type":"item.started","item":{"id":"i2","type":"command_execution","command":"ls"}})",
       "tool_call", R"({"item":{"command":"ls","id":"i2","type":"command_execution"},"type":"item.started"})"},
      {R"({"type":"item.completed","item":{"id":"i2","type":"command_execution","exit_code":0}})",
       "tool_result", R"({"item":{"exit_code":0,"id":"i2","type":"command_execution"},"type":"item.completed"})"},
      {R"({"type":"item.completed","item":{"id":"i3","type":"file_change","changes":[]}})",
       "diff_updated", R"({"item":{"changes":[],"id":"i3","type":"file_change"},"type":"item.completed"})"},
      {R"({"type":"item.updated","item":{"id":"i4","type":"todo_list","items":[]}})", "", "{}"},
      {R"({"type":"item.started","item":{"id":"i5","type":"agent_message","text":""}})", "", "{}"},
      {R"({"type":"item.completed","item":{"id":"i6","type":"something_new"}})", "", "{}"},
      {R"({"type":"turn.failed","error":{"message":"boom"}})", "error",
       R"({"error":{"message":"boom"},"type":"turn.failed"})"},
      // opencode keeps its text and its cost in the part.
      {R"({"type":"text","part":{"type":"text","text":"Hello"}})", "text_delta", R"({"text":"Hello"})"},
      {R"({"type":"step_finish","part":{"type":"step-finish","cost":0.0123}})", "cost_update",
       R"({"cost_cents":2})", 2},
      {R"({"type":"step_finish","part":{"type":"step-finish","cost":0}})", "", "{}"},
      // claude hands tool results back as user messages.
      {R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"ok"}]}})",
       "tool_result",
       R"({"message":{"content":[{"content":"ok","type":"tool_result"}],"role":"user"},"type":"user"})"},
      // Numbers are re-encoded from their decoded values.
      {R"({"type":"x","n":1.0,"m":1e3,"k":1.5e-7,"big":12345678901234567890123})", "text_delta",
       R"({"big":1.2345678901234568e+22,"k":1.5e-7,"m":1000,"n":1,"type":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ParseResult r = parseStdoutLine(c.line);
    EXPECT_EQ(r.ok, !c.kind.empty());
    EXPECT_FALSE(r.rateLimited);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(Payload(r), c.payload);
    EXPECT_EQ(r.costCents, c.cost);
    EXPECT_FALSE(r.approval.has_value());
  }
}

TEST(ParseStdoutLine, BlankLinesYieldNothing) {
  for (const std::string line : {"", "   ", "\t\r", "\u00a0\u2003"}) {
    EXPECT_FALSE(parseStdoutLine(line).ok) << line;
  }
}

TEST(ParseStdoutLine, HostileLinesNeverThrow) {
  // Cut JSON (as when the engine caps a line), too deep nesting, and bytes
  // that are not UTF-8 all give a result.
  std::string cut = R"({"type":"text","text":")" + std::string(600 * 1024, 'a') + R"("})";
  cut.resize(512 * 1024);
  ParseResult r = parseStdoutLine(cut);
  EXPECT_EQ(r.kind, "text_delta");
  EXPECT_EQ(r.payload.at("text").as_string().size(), cut.size());

  const std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  r = parseStdoutLine(deep);
  EXPECT_EQ(r.kind, "text_delta");
  EXPECT_EQ(r.payload.at("text").as_string(), deep);

  // Invalid bytes inside a JSON object: still an object, bytes become U+FFFD.
  r = parseStdoutLine("{\"type\":\"text\",\"text\":\"a\xff\xc3(b\"}");
  EXPECT_EQ(r.kind, "text_delta");
  EXPECT_EQ(Payload(r), "{\"text\":\"a\xef\xbf\xbd\xef\xbf\xbd(b\",\"type\":\"text\"}");

  // Invalid bytes in plain text.
  r = parseStdoutLine("plain \xfe text");
  EXPECT_EQ(Payload(r), "{\"text\":\"plain \xef\xbf\xbd text\"}");

  r = parseStdoutLine(std::string("{\"type\":\"text\",\"text\":\"nul\0\"}", 28));
  EXPECT_EQ(r.kind, "text_delta");  // raw NUL inside a string is not JSON
}

TEST(ParseStdoutLine, Approvals) {
  ParseResult r = parseStdoutLine(R"({"type":"hitl_request","hitl_kind":"command","wait":"yes"})");
  EXPECT_EQ(r.kind, "hitl_request");
  ASSERT_TRUE(r.approval.has_value());
  EXPECT_EQ(r.approval->Kind, "command");
  EXPECT_EQ(r.approval->Title, "Approval required");
  EXPECT_EQ(r.approval->Summary, "");
  EXPECT_EQ(r.approval->RiskLevel, "medium");
  EXPECT_FALSE(r.approval->Wait);
  EXPECT_EQ(Payload(r), R"({"hitl_kind":"command","type":"hitl_request","wait":"yes"})");

  r = parseStdoutLine(
      R"({"type":"hitl_request","message":" Run rm? ","description":"deletes build/","risk_level":"high","wait":true})");
  ASSERT_TRUE(r.approval.has_value());
  EXPECT_EQ(r.approval->Title, " Run rm? ");
  EXPECT_EQ(r.approval->Summary, "deletes build/");
  EXPECT_EQ(r.approval->RiskLevel, "high");
  EXPECT_TRUE(r.approval->Wait);
}

struct RateCase {
  std::string line;
  bool limited;
  int64_t retry;
};

TEST(ParseStdoutLine, RateLimits) {
  const std::vector<RateCase> cases = {
      {R"({"type":"error","message":"Rate limit exceeded, retry-after: 17 seconds"})", true, 17},
      {R"({"type":"error","message":"Rate limit exceeded, retry-after: 17 seconds","retry_after_seconds":5})",
       true, 5},
      {R"({"status":429})", true, 60},
      {R"({"type":"text","status":"429","retry_after":"12.9"})", true, 12},
      {R"({"type":"result","is_error":true,"message":"API Error: HTTP 429 Too Many Requests"})", true, 60},
      {R"({"type":"result","is_error":false,"message":"API Error: HTTP 429 Too Many Requests"})", false, 0},
      {R"({"type":"turn.completed","code":"insufficient_quota"})", true, 60},
      {R"({"type":"error","code":"Overloaded"})", true, 60},
      {R"({"type":"error","error":"429: quota exhausted","retry_after":99999999})", true, 86400},
      {R"({"type":"error","message":"429 rate limit","retry_after_seconds":1e300})", true, 86400},
      {R"({"type":"error","message":"429 rate limit","retry_after_seconds":"NaN"})", true, 60},
      {R"({"type":"text","text":"HTTP 429 too many requests"})", false, 0},  // not an error object
      // The shapes claude prints for a 429: on assistant and result lines,
      // and on its own retry notices.
      {R"j({"type":"assistant","message":{"content":[{"type":"text","text":"API Error: Request rejected (429)"}]},"error":"rate_limit"})j",
       true, 60},
      {R"({"type":"result","is_error":true,"api_error_status":429,"result":"API Error: Request rejected (429) · rate limited"})",
       true, 60},
      {R"({"type":"result","is_error":true,"api_error_type":"rate_limit_error","result":"API Error"})", true, 60},
      {R"({"type":"system","subtype":"api_retry","error_status":429,"error":"rate_limit","attempt":1})", true, 60},
      {R"({"type":"result","status":"error","error":{"type":"rate_limit_exceeded","message":"slow down"}})", true, 60},
      {R"({"type":"result","status":"error","error":{"code":429,"message":"Resource exhausted"}})", true, 60},
      // gemini's failed result: the message nested under error.
      {R"({"type":"result","status":"error","error":{"type":"Error","message":"Quota exceeded (429 Too Many Requests), retry-after: 30"}})",
       true, 30},
      // Other errors under the same keys are no rate limits.
      {R"({"type":"result","is_error":true,"api_error_status":401,"error":"authentication_failed","result":"Invalid API key"})",
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ParseResult r = parseStdoutLine(c.line);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.rateLimited, c.limited);
    EXPECT_EQ(r.retryAfter, seconds(c.retry));
    if (c.limited) {
      EXPECT_TRUE(r.kind.empty());
    }
  }
  // The failure text of a result line: its result, else its message, else
  // the message nested under error (as gemini writes it).
  const std::pair<std::string, std::string> texts[] = {
      {R"({"type":"result","is_error":true,"result":"Invalid API key · Please run /login","message":"m"})",
       "Invalid API key · Please run /login"},
      {R"({"type":"result","status":"error","error":{"type":"FatalAuthenticationError","message":"\u001b[31mPlease set an Auth method\u001b[0m"}})",
       "\x1b[31mPlease set an Auth method\x1b[0m"},
      {R"({"type":"turn.completed","status":"failed","message":"turn failed"})", "turn failed"},
      {R"({"type":"result","is_error":false,"result":"all good"})", ""},
      {R"({"type":"error","message":"Reconnecting... 2/5"})", ""},  // not a result line
  };
  for (const auto& [line, want] : texts) EXPECT_EQ(parseStdoutLine(line).errorText, want) << line;

  // The cost of a rate-limited line is still reported.
  EXPECT_EQ(parseStdoutLine(R"({"status":429,"cost_usd":0.5})").costCents, 50);
}

// What the engine takes as the run's error from a line, and the wait of a
// rate limit, in the shapes the tools print.
TEST(ParseStdoutLine, CausesAndProviderWaits) {
  struct Case {
    std::string line;
    bool limited;
    int64_t retry;  // seconds, when limited
    std::string cause;
  };
  const std::vector<Case> cases = {
      // opencode: status, message and the provider's headers under error.data.
      {R"({"type":"error","error":{"name":"APIError","data":{"message":"Slow down","statusCode":429,"isRetryable":true,"responseHeaders":{"retry-after":"7"}}}})",
       true, 7, "Slow down (HTTP 429)"},
      {R"({"type":"error","error":{"name":"APIError","data":{"message":"x","statusCode":429,"responseHeaders":{"Retry-After-Ms":"2500"}}}})",
       true, 3, "x (HTTP 429)"},
      {R"({"type":"error","error":{"name":"APIError","data":{"message":"x","statusCode":429,"responseHeaders":{"retry-after":"Thu, 01 Jan 1970 00:00:00 GMT"}}}})",
       true, 60, "x (HTTP 429)"},
      {R"({"type":"error","error":{"name":"APIError","data":{"message":"Too many requests; retry-after: 12","statusCode":429}}})",
       true, 12, "Too many requests; retry-after: 12 (HTTP 429)"},
      {R"({"type":"error","error":{"name":"APIError","data":{"message":"invalid x-api-key","statusCode":401,"isRetryable":false}}})",
       false, 0, "invalid x-api-key"},
      {R"({"type":"error","error":{"name":"ProviderAuthError","data":{"providerID":"anthropic","message":"No API key"}}})",
       false, 0, "No API key"},
      {R"({"type":"error","error":{"name":"UnknownError","data":{}}})", false, 0, "UnknownError"},
      // codex.
      {R"({"type":"error","message":"exceeded retry limit, last status: 429 Too Many Requests"})", true, 60,
       "exceeded retry limit, last status: 429 Too Many Requests"},
      {R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized"}})", false, 0,
       "unexpected status 401 Unauthorized"},
      {R"({"type":"item.completed","item":{"id":"i9","type":"error","message":"hook failed"}})", false, 0,
       "hook failed"},
      // claude: the retry line names only the error word.
      {R"({"type":"system","subtype":"api_retry","error_status":429,"error":"rate_limit"})", true, 60,
       "rate_limit (HTTP 429)"},
      {R"js({"type":"assistant","message":{"content":[{"type":"text","text":"API Error: Request rejected (429)"}]},"error":"rate_limit","api_error_status":429})js",
       true, 60, "API Error: Request rejected (429)"},
      // gemini: a warning tells no cause; a failed result does.
      {R"({"type":"error","severity":"warning","message":"Loop detected"})", false, 0, ""},
      {R"({"type":"result","status":"error","error":{"type":"FatalAuthenticationError","message":"Set an Auth method"}})",
       false, 0, "Set an Auth method"},
      // A rate limit without words leaves the engine its default text.
      {R"({"type":"error","status":429})", true, 60, ""},
      // Lines that report no failure give no cause.
      {R"({"type":"text","part":{"text":"error: 401 in the log"}})", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ParseResult r = parseStdoutLine(c.line);
    EXPECT_EQ(r.rateLimited, c.limited);
    if (c.limited) {
      EXPECT_EQ(r.retryAfter, seconds(c.retry));
    }
    EXPECT_EQ(r.causeText, c.cause);
  }
}

TEST(IsStderrNoise, KnownLinesOfTheTools) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Warning: no stdin data received in 3s, proceeding without it. To pipe input, use: cat file | claude -p", true},
      {"Reading additional input from stdin...", true},
      {"[WARN] Skipping unreadable directory: /work/shop/.cache", true},
      {"    at GeminiClient.generateContent (file:///usr/lib/node_modules/gemini/dist/client.js:387:38)", true},
      {"at async Promise.all (index 0)", true},
      {"at file:///usr/lib/node_modules/gemini/dist/index.js:12:7", true},
      {"at least one model must be configured", false},
      {"at <anonymous>", true},
      {"(node:4242) [DEP0040] DeprecationWarning: The `punycode` module is deprecated.", true},
      {"", true},
      {"Error: 401 Unauthorized", false},
      {"Not logged in. Run codex login or set CODEX_API_KEY", false},
      {"Error when talking to Gemini API", false},
  };
  for (const auto& [line, noise] : cases) EXPECT_EQ(isStderrNoise(line), noise) << line;
}

TEST(DetectRateLimitText, StandardErrorLines) {
  const std::vector<std::tuple<std::string, bool, int64_t>> cases = {
      {"Error: status 429 Too Many Requests", true, 60},
      {"HTTP/1.1 429 Too Many Requests; Retry-After: 30", true, 30},
      {"retry-after: 30", false, 0},
      {"rate_limit_exceeded (retry_after=7)", true, 7},
      {"You exceeded your current quota: insufficient_quota", true, 60},
      {"429", false, 0},
      {"error=429", true, 60},
      {"code: 429", true, 60},
      {"4290 items", false, 0},
      {"got 429 responses from upstream: rate limit", true, 60},
      {"overloaded_error retry after 99999999999999999999999", true, 60},
      {"Too Many Requests, retry after 0", true, 60},
      {"too many requests \xff retry-after 9", true, 9},
      {"", false, 0},
  };
  for (const auto& [text, limited, retry] : cases) {
    const auto [got, after] = detectRateLimitText(text);
    EXPECT_EQ(got, limited) << text;
    EXPECT_EQ(after, seconds(retry)) << text;
  }
}

TEST(ValueReaders, StrNumIntAndCost) {
  const auto o = boost::json::parse(
                     R"({"a":"  ","b":" x ","n":"  2.5 ","p":"+3","bad":"0x10","t":true,"neg":-7.9,"huge":1e300,"o":{}})")
                     .as_object();
  EXPECT_EQ(strVal(o, {"missing", "a", "t", "b"}), " x ");
  EXPECT_EQ(strVal(o, {"a"}), "");
  EXPECT_EQ(numVal(o, "n"), 2.5);
  EXPECT_EQ(numVal(o, "p"), 3.0);
  EXPECT_FALSE(numVal(o, "bad"));
  EXPECT_FALSE(numVal(o, "t"));
  EXPECT_FALSE(numVal(o, "o"));
  EXPECT_EQ(intVal(o, {"missing", "t", "neg", "n"}), -7);
  EXPECT_EQ(intVal(o, {"huge"}), INT64_MAX);
  EXPECT_EQ(intVal(o, {"nothing"}), 0);

  struct CostCase {
    std::string json;
    int64_t cents;
    bool cumulative;
  };
  const std::vector<CostCase> costs = {
      {R"({"cost_usd":0.07})", 7, false},      {R"({"cost_usd":0.28})", 28, false},
      {R"({"cost_usd":1.10})", 110, false},    {R"({"cost_usd":0.0123})", 2, false},
      {R"({"cost_usd":1e-12})", 1, false},     {R"({"cost_cents":2.2})", 3, false},
      {R"({"total_cost_usd":0.5})", 50, true}, {R"({"cost_cents":0,"delta_cents":"4"})", 4, false},
      {R"({"cost_cents":-5})", 0, false},      {R"({"cost_usd":1e300})", 0, false},
      {R"({"cost_cents":2e9,"usd_cents":3})", 3, false},
      {R"({"cost_usd":"Infinity","total_cost_usd":0.01})", 1, true},
  };
  for (const auto& c : costs) {
    bool cumulative = !c.cumulative;
    EXPECT_EQ(extractCostCents(boost::json::parse(c.json).as_object(), &cumulative), c.cents) << c.json;
    EXPECT_EQ(cumulative, c.cumulative) << c.json;
  }
}

}  // namespace
}  // namespace orv::agentrun
