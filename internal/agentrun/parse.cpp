#include "internal/agentrun/parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "internal/accounts/ratelimit.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace orv::agentrun {
namespace json = boost::json;
namespace {

// Both patterns are compiled once and only read afterwards. Texts are matched
// as UTF-8; invalid bytes are replaced by U+FFFD first (see Utf8For).
const RE2& RateLimitPattern() {
  static const RE2* re = new RE2(
      R"((?i)(?:\b(?:http(?:/[0-9.]+)?|status|code|error)\s*[:=]?\s*429\b|\b429\b[^.\n]{0,32}(?:too many|rate[\s_-]?limit|quota)))",
      [] {
        RE2::Options o;
        o.set_never_capture(true);
        o.set_log_errors(false);
        return o;
      }());
  return *re;
}

const RE2& RetryAfterPattern() {
  static const RE2* re = new RE2(R"((?i)retry[_-]?after[^0-9]{0,12}(\d+))", [] {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }());
  return *re;
}

// The place at the end of a stack frame: ":line:column".
const RE2& FramePlacePattern() {
  static const RE2* re = new RE2(R"(:\d+:\d+$)");
  return *re;
}

constexpr std::array<std::string_view, 7> kRateLimitWords = {
    "rate_limit_exceeded", "rate limit exceeded", "rate-limit exceeded", "too many requests",
    "quota exceeded",      "insufficient_quota",  "overloaded_error"};

// text itself when it is valid UTF-8, else a repaired copy in scratch.
std::string_view Utf8For(std::string_view text, std::string& scratch) {
  if (base::ValidUtf8(text)) return text;
  scratch = base::ToValidUtf8(text);
  return scratch;
}

std::optional<double> ParseDecimal(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int64_t Truncate(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // toward zero
}

// Whole cents from a positive amount of cents: rounded up, except that a
// value within floating-point noise of a whole number counts as that number
// (0.07 USD times 100 is 7.000000000000001 and must charge 7, not 8). Any
// positive amount is at least 1 cent. Non-finite and absurd values: nullopt.
std::optional<int64_t> WholeCents(double c) {
  if (!std::isfinite(c) || !(c > 0) || c > kMaxCostCents) return std::nullopt;
  const double r = std::round(c);
  const double v = std::fabs(c - r) <= 1e-9 * std::max(1.0, c) ? r : std::ceil(c);
  return std::max<int64_t>(1, static_cast<int64_t>(v));
}

std::chrono::seconds ClampRetry(int64_t s) {
  return std::chrono::seconds(std::min<int64_t>(s, kMaxRetryAfter.count()));
}

json::object TextOnly(std::string_view text) {
  json::object o;
  o.emplace("text", text);
  return o;
}

// The object itself when it has a text key; else delta.text, else a string
// content, else part.text (opencode), each as the only key text; else the
// object.
json::object TextFill(json::object obj) {
  if (obj.contains("text")) return obj;
  auto inner_text = [&](std::string_view key) -> const json::string* {
    const auto* d = obj.if_contains(key);
    if (!d || !d->is_object()) return nullptr;
    const auto* t = d->get_object().if_contains("text");
    return t && t->is_string() ? &t->get_string() : nullptr;
  };
  if (const json::string* t = inner_text("delta")) return TextOnly(*t);
  if (const auto* c = obj.if_contains("content"); c && c->is_string()) {
    return TextOnly(c->get_string());
  }
  if (const json::string* t = inner_text("part")) return TextOnly(*t);
  return obj;
}

// Concatenated non-empty text values of message.content items.
std::string AssistantText(const json::object& obj) {
  std::string out;
  const auto* m = obj.if_contains("message");
  if (!m || !m->is_object()) return out;
  const auto* c = m->get_object().if_contains("content");
  if (!c || !c->is_array()) return out;
  for (const auto& item : c->get_array()) {
    if (!item.is_object()) continue;
    const auto* t = item.get_object().if_contains("text");
    if (t && t->is_string() && !t->get_string().empty()) out += t->get_string();
  }
  return out;
}

parsedHITL Approval(const json::object& obj) {
  parsedHITL h;
  h.Kind = strVal(obj, {"hitl_kind"});
  h.Title = strVal(obj, {"title", "message"});
  if (h.Title.empty()) h.Title = "Approval required";
  h.Summary = strVal(obj, {"summary", "description"});
  h.RiskLevel = strVal(obj, {"risk_level"});
  if (h.RiskLevel.empty()) h.RiskLevel = "medium";
  if (const auto* w = obj.if_contains("wait"); w && w->is_bool()) h.Wait = w->get_bool();
  return h;
}

// A result whose status is the text "error" or "failed" reports a failure.
bool FailedStatus(const json::object& obj) {
  const auto* v = obj.if_contains("status");
  if (!v || !v->is_string()) return false;
  const std::string s = base::AsciiLower(base::TrimSpace(std::string_view(v->get_string())));
  return s == "error" || s == "failed";
}

// The object under key "error", when it is one.
const json::object* ErrorObject(const json::object& obj) {
  const auto* e = obj.if_contains("error");
  return e && e->is_object() ? &e->get_object() : nullptr;
}

// The object under error.data, when there is one (opencode nests a
// provider's API error there: statusCode, message, responseHeaders).
const json::object* ErrorData(const json::object& obj) {
  const json::object* e = ErrorObject(obj);
  if (e == nullptr) return nullptr;
  const auto* d = e->if_contains("data");
  return d && d->is_object() ? &d->get_object() : nullptr;
}

// Status numbers of a line: its own keys, then those tools nest under
// "error" (an HTTP status or a numeric code) and under "error.data".
int64_t LineStatus(const json::object& obj) {
  if (int64_t s = intVal(obj, {"status", "status_code", "http_status", "api_error_status",
                               "error_status"});
      s != 0) {
    return s;
  }
  if (const json::object* e = ErrorObject(obj)) {
    if (int64_t s = intVal(*e, {"status", "statusCode", "code"}); s != 0) return s;
  }
  if (const json::object* d = ErrorData(obj)) return intVal(*d, {"statusCode", "status"});
  return 0;
}

// The wait a provider asked for in the response headers a tool passes on
// with its error (error.data.responseHeaders): "retry-after" in seconds or as
// a date, else "retry-after-ms"; header names in any letter case.
std::optional<std::chrono::seconds> HeaderRetryAfter(const json::object& obj) {
  const json::object* d = ErrorData(obj);
  if (d == nullptr) return std::nullopt;
  const auto* h = d->if_contains("responseHeaders");
  if (!h || !h->is_object()) return std::nullopt;
  std::string seconds, millis;
  for (const auto& [key, value] : h->get_object()) {
    if (!value.is_string()) continue;
    const std::string name = base::AsciiLower(std::string_view(key));
    if (name == "retry-after" && seconds.empty()) seconds = value.get_string();
    if (name == "retry-after-ms" && millis.empty()) millis = value.get_string();
  }
  if (auto s = accounts::ParseRetryAfter(seconds, base::Now())) return *s;
  if (auto ms = ParseDecimal(millis); ms && *ms > 0 && *ms < 1e12) {
    return std::chrono::seconds(static_cast<int64_t>(std::ceil(*ms / 1000)));
  }
  return std::nullopt;
}

// A rate-limit word where tools put an error's kind rather than its text:
// "error":"rate_limit", "api_error_type":"rate_limit_error", or the type
// of a nested error object.
bool RateLimitKind(const json::object& obj) {
  auto limited = [](std::string v) {
    v = base::AsciiLower(base::TrimSpace(v));
    return v == "rate_limit" || v == "rate_limit_error" || v == "rate_limit_exceeded";
  };
  if (limited(strVal(obj, {"error"})) || limited(strVal(obj, {"api_error_type"}))) return true;
  if (const json::object* e = ErrorObject(obj)) return limited(strVal(*e, {"type", "code"}));
  return false;
}

const json::object* ObjectAt(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// The tool's own words for a failure on this line: the provider's message
// under error.data, the message of a nested error, the line's message or
// result, the text of a synthetic assistant message, a failed item's
// message, the error word, the error's name; first found wins.
std::string CauseOf(const json::object& obj) {
  if (const json::object* d = ErrorData(obj)) {
    if (auto m = strVal(*d, {"message"}); !m.empty()) return m;
  }
  if (const json::object* e = ErrorObject(obj)) {
    if (auto m = strVal(*e, {"message"}); !m.empty()) return m;
  }
  if (auto m = strVal(obj, {"message", "result"}); !m.empty()) return m;
  if (auto m = AssistantText(obj); !m.empty()) return m;
  if (const json::object* item = ObjectAt(obj, "item")) {
    if (auto m = strVal(*item, {"message"}); !m.empty()) return m;
  }
  if (auto m = strVal(obj, {"error", "text"}); !m.empty()) return m;
  if (const json::object* e = ErrorObject(obj)) return strVal(*e, {"name", "type"});
  return {};
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// codex's item events: what each item is, once it is complete; the start
// of a command or tool call is the call itself. Items in progress and kinds
// of item not listed give no event.
void ItemEvent(std::string_view type, json::object obj, ParseResult& r) {
  r.ok = false;
  const json::object* item = ObjectAt(obj, "item");
  if (item == nullptr) return;
  const std::string kind = base::AsciiLower(strVal(*item, {"type"}));
  const bool started = type == "item.started";
  const bool completed = type == "item.completed";
  auto text_of = [&] {
    const auto* t = item->if_contains("text");
    return t && t->is_string() ? std::string(t->get_string()) : std::string();
  };
  if (kind == "agent_message" && completed) {
    r.kind = "text_delta";
    r.payload = TextOnly(text_of());
  } else if (kind == "reasoning" && completed) {
    r.kind = "thinking";
    r.payload = TextOnly(text_of());
  } else if (IsOneOf(kind, {"command_execution", "mcp_tool_call", "web_search"}) && (started || completed)) {
    r.kind = started ? "tool_call" : "tool_result";
    r.payload = std::move(obj);
  } else if (kind == "file_change" && completed) {
    r.kind = "diff_updated";
    r.payload = std::move(obj);
  } else if (kind == "todo_list" && (started || completed)) {
    r.kind = "thinking";
    r.payload = std::move(obj);
  } else if (kind == "error" && completed) {
    r.causeText = strVal(*item, {"message"});
    r.kind = "error";
    r.payload = std::move(obj);
  } else {
    return;
  }
  r.ok = true;
}

}  // namespace

std::string strVal(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const auto* v = o.if_contains(k);
    if (v && v->is_string()) {
      const std::string_view s = v->get_string();
      if (!base::TrimSpace(s).empty()) return std::string(s);
    }
  }
  return {};
}

std::optional<double> numVal(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case json::kind::int64:
      return static_cast<double>(v->get_int64());
    case json::kind::uint64:
      return static_cast<double>(v->get_uint64());
    case json::kind::double_:
      if (!std::isfinite(v->get_double())) return std::nullopt;
      return v->get_double();
    case json::kind::string:
      return ParseDecimal(v->get_string());
    default:
      return std::nullopt;
  }
}

int64_t intVal(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (auto v = numVal(o, k)) return Truncate(*v);
  }
  return 0;
}

int64_t extractCostCents(const json::object& o, bool* cumulative) {
  if (cumulative) *cumulative = false;
  for (std::string_view k : {"cost_cents", "delta_cents", "usd_cents"}) {
    if (auto v = numVal(o, k)) {
      if (auto c = WholeCents(*v)) return *c;
    }
  }
  for (std::string_view k : {"cost_usd", "total_cost_usd"}) {
    if (auto v = numVal(o, k); v && *v > 0) {
      if (auto c = WholeCents(*v * 100)) {
        if (cumulative) *cumulative = k == "total_cost_usd";
        return *c;
      }
    }
  }
  return 0;
}

bool isRateLimitString(std::string_view text) {
  if (text.empty()) return false;
  std::string scratch;
  const std::string_view t = Utf8For(text, scratch);
  if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), RateLimitPattern())) return true;
  const std::string lowered = base::AsciiLower(t);
  for (auto w : kRateLimitWords) {
    if (lowered.find(w) != std::string::npos) return true;
  }
  return false;
}

bool isStderrNoise(std::string_view line) {
  std::string scratch;
  const std::string lowered = base::AsciiLower(base::TrimSpace(Utf8For(line, scratch)));
  if (lowered.empty()) return true;
  // Notes on standard input: claude waits for it, codex reads it to its end.
  for (std::string_view note : {"no stdin data received in", "reading additional input from stdin",
                                "reading prompt from stdin"}) {
    if (lowered.find(note) != std::string::npos) return true;
  }
  // Warnings, in the forms the tools and their runtimes print them.
  for (std::string_view prefix : {"warning:", "warning ", "warn:", "warn ", "[warn", "[warning",
                                  "(node:", "(use `node --trace-", "deprecationwarning"}) {
    if (lowered.starts_with(prefix)) return true;
  }
  // A stack frame of a crash report ("at fn (file:line:col)", "at file:line:col"),
  // and the lines that close one.
  if (lowered.starts_with("at ") &&
      (lowered.ends_with(")") || lowered.find("<anonymous>") != std::string::npos ||
       RE2::PartialMatch(lowered, FramePlacePattern()))) {
    return true;
  }
  if (lowered == "}" || lowered == "]" || lowered == "},") return true;
  return false;
}

std::pair<bool, std::chrono::seconds> detectRateLimitText(std::string_view text) {
  if (!isRateLimitString(text)) return {false, std::chrono::seconds(0)};
  std::string scratch;
  const std::string_view t = Utf8For(text, scratch);
  re2::StringPiece digits;
  if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), RetryAfterPattern(), &digits)) {
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && n > 0) {
      return {true, ClampRetry(n)};
    }
  }
  return {true, kDefaultRetryAfter};
}

std::chrono::seconds extractRetryAfter(const json::object& o, std::string_view message) {
  if (const int64_t s = intVal(o, {"retry_after_seconds"}); s > 0) return ClampRetry(s);
  if (const int64_t s = intVal(o, {"retry_after"}); s > 0) return ClampRetry(s);
  if (const auto d = detectRateLimitText(message).second; d.count() > 0) return d;
  return kDefaultRetryAfter;
}

ParseResult parseJSONEvent(json::object obj) {
  ParseResult r;
  r.ok = true;
  const std::string type = base::AsciiLower(base::TrimSpace(strVal(obj, {"type", "kind", "event"})));
  const int64_t status = LineStatus(obj);
  const std::string code = base::AsciiLower(strVal(obj, {"code", "error_code"}));
  std::string message = strVal(obj, {"message", "error", "text"});
  if (message.empty()) {
    if (const json::object* d = ErrorData(obj)) message = strVal(*d, {"message"});
  }
  if (message.empty()) {
    if (const json::object* e = ErrorObject(obj)) message = strVal(*e, {"message"});
  }
  const auto* flag = obj.if_contains("is_error");
  const bool is_error = type == "error" || (flag && flag->is_bool() && flag->get_bool());
  r.costCents = extractCostCents(obj, &r.costCumulative);

  const bool failed_result =
      IsOneOf(type, {"done", "result", "turn.completed"}) && (is_error || FailedStatus(obj));
  if (status == 429 || RateLimitKind(obj) || code.find("rate_limit") != std::string::npos ||
      code.find("quota") != std::string::npos || code.find("overloaded") != std::string::npos ||
      ((is_error || failed_result) && isRateLimitString(message)) ||
      // claude puts the words of a failed result under "result".
      (failed_result && isRateLimitString(strVal(obj, {"result"})))) {
    r.rateLimited = true;
    const auto header = HeaderRetryAfter(obj);
    r.retryAfter = header ? ClampRetry(header->count()) : extractRetryAfter(obj, message);
    // The line that ends the attempt tells why; a bare error word gets the
    // status beside it.
    r.causeText = CauseOf(obj);
    if (status == 429 && !r.causeText.empty() && r.causeText.find("429") == std::string::npos) {
      r.causeText += " (HTTP 429)";
    }
    return r;
  }

  if (IsOneOf(type, {"done", "result", "turn.completed"})) {
    if (is_error || FailedStatus(obj)) {
      // A failed result is the tool's error, not its successful end; its
      // text is the best account of the failure the tool gives.
      r.errorText = strVal(obj, {"result"});
      if (r.errorText.empty()) r.errorText = message;
      if (r.errorText.empty()) r.errorText = strVal(obj, {"summary"});
      r.causeText = r.errorText;
      r.kind = "error";
      r.payload = std::move(obj);
      return r;
    }
    r.kind = "done";
    r.payload.emplace("ok", true);
    if (auto text = strVal(obj, {"result", "text", "summary"}); !text.empty()) {
      r.payload.emplace("text", std::move(text));
    }
    if (r.costCents > 0) r.payload.emplace("cost_cents", r.costCents);
  } else if (type == "message" && base::AsciiLower(strVal(obj, {"role"})) == "user") {
    // gemini echoes the prompt it was given: no word of the assistant.
    r.ok = false;
  } else if (IsOneOf(type, {"text", "delta", "message", "text_delta", "content_block_delta"})) {
    r.kind = "text_delta";
    r.payload = TextFill(std::move(obj));
  } else if (type == "error" || type == "turn.failed") {
    // A warning (gemini's loop detection) is reported but tells no cause.
    if (base::AsciiLower(strVal(obj, {"severity"})) != "warning") r.causeText = CauseOf(obj);
    r.kind = "error";
    r.payload = std::move(obj);
  } else if (type == "usage" || type == "cost_update") {
    r.kind = "cost_update";
    r.payload.emplace("cost_cents", r.costCents);
  } else if (type == "thinking") {
    r.kind = "thinking";
    r.payload = TextFill(std::move(obj));
  } else if (type == "tool_use" || type == "tool_call") {
    r.kind = "tool_call";
    r.payload = std::move(obj);
  } else if (type == "assistant") {
    if (std::string text = AssistantText(obj); !text.empty()) {
      r.kind = "text_delta";
      r.payload = TextOnly(text);
    } else {
      r.kind = "thinking";
      r.payload = std::move(obj);
    }
  } else if (type == "user" && ObjectAt(obj, "message") != nullptr) {
    // claude hands the results of its tool calls back as user messages.
    r.kind = "tool_result";
    r.payload = std::move(obj);
  } else if (IsOneOf(type, {"system", "init", "thread.started", "turn.started", "step_start"})) {
    // A tool's own status lines (session set-up, the start of a turn or
    // step, its retries) say nothing of the work: no event. A retry that
    // names a rate limit was taken up above.
    r.ok = false;
  } else if (type.starts_with("item.")) {
    ItemEvent(type, std::move(obj), r);
  } else if (type == "step_finish") {
    // opencode's end of a step: its cost sits in the part, in US dollars.
    if (r.costCents == 0) {
      if (const json::object* part = ObjectAt(obj, "part")) {
        if (auto usd = numVal(*part, "cost"); usd && *usd > 0) {
          r.costCents = WholeCents(*usd * 100).value_or(0);
        }
      }
    }
    r.ok = r.costCents > 0;
    if (r.ok) {
      r.kind = "cost_update";
      r.payload.emplace("cost_cents", r.costCents);
    }
  } else if (type == "tool_result") {
    r.kind = "tool_result";
    r.payload = std::move(obj);
  } else if (type == "diff_updated") {
    r.kind = "diff_updated";
    r.payload = std::move(obj);
  } else if (type == "hitl_request") {
    r.kind = "hitl_request";
    r.approval = Approval(obj);
    r.payload = std::move(obj);
  } else if (r.costCents >= 1) {
    r.kind = "cost_update";
    r.payload.emplace("cost_cents", r.costCents);
  } else {
    r.kind = "text_delta";
    r.payload = TextFill(std::move(obj));
  }
  return r;
}

ParseResult parseStdoutLine(std::string_view line) {
  const std::string_view t = base::TrimSpace(line);
  if (t.empty()) return ParseResult{};
  if (t.front() == '{' && t.back() == '}') {
    // Invalid UTF-8 inside strings is repaired to U+FFFD by the decoder.
    if (auto v = base::ParseJson(t, kMaxLineJsonDepth); v && v->is_object()) {
      ParseResult r = parseJSONEvent(std::move(v->get_object()));
      r.json = true;
      return r;
    }
  }
  ParseResult r;
  r.ok = true;
  r.kind = "text_delta";
  std::string scratch;
  r.payload = TextOnly(Utf8For(line, scratch));
  return r;
}

}  // namespace orv::agentrun
