// Parsing of agent tools' standard output: every line becomes at most one
// session event of the node's own vocabulary, with the cost it reports, a
// rate-limit signal with its retry-after, and an approval request. Standard
// error lines are only tested for rate limits (detectRateLimitText).
//
// Session event kinds produced here: "text_delta", "thinking", "tool_call",
// "tool_result", "diff_updated", "cost_update", "hitl_request", "error",
// "done" (the engine adds "error" with code/message, "done" with ok or
// cancelled, and "account_failover").
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv::agentrun {

// Lines nested deeper than this are not decoded and count as plain text.
inline constexpr int kMaxLineJsonDepth = 128;
// Costs above this many cents are taken as garbage and ignored.
inline constexpr double kMaxCostCents = 1e9;
// Longest retry-after honoured from a tool.
inline constexpr std::chrono::seconds kMaxRetryAfter{24 * 60 * 60};
inline constexpr std::chrono::seconds kDefaultRetryAfter{60};

// An approval request of a tool ("hitl_request" lines).
struct parsedHITL {
  std::string Kind;       // from hitl_kind, may be empty
  std::string Title;      // "Approval required" when the tool gave none
  std::string Summary;
  std::string RiskLevel;  // "medium" when the tool gave none
  bool Wait = false;      // the tool waits for a decision
};

struct ParseResult {
  std::string kind;               // event kind; empty for rate-limited lines
  boost::json::object payload;    // written with keys in ascending byte order
  int64_t costCents = 0;          // the line's cost, 0 when it reports none
  // The cost came from a cumulative total ("total_cost_usd"): a tool that
  // repeats its running total reports it again on every such line.
  bool costCumulative = false;
  bool rateLimited = false;       // the line is a rate limit; never emitted
  std::chrono::seconds retryAfter{0};
  std::optional<parsedHITL> approval;
  // The failure text of a result line that reports an error (raw, as the
  // tool wrote it); empty for every other line.
  std::string errorText;
  // The tool's own words for what went wrong, when the line reports a
  // failure, a rate limit included (raw): the run's error message should the
  // attempt fail. Unlike errorText it does not make a run that exits well a
  // failure (a tool may report an error it then recovers from).
  std::string causeText;
  bool ok = false;                // the line yields an event or a rate limit
  bool json = false;              // the line was a JSON object (else plain text)
};

// One line of standard output (without its terminator).
ParseResult parseStdoutLine(std::string_view line);
// The rules for a decoded object.
ParseResult parseJSONEvent(boost::json::object obj);

// (rate limited, retry-after) for a free text such as a standard-error line:
// (false, 0) unless isRateLimitString holds; then the retry-after named in the
// text when positive (at most kMaxRetryAfter), else 60 seconds.
std::pair<bool, std::chrono::seconds> detectRateLimitText(std::string_view text);
bool isRateLimitString(std::string_view text);

// A standard-error line that the agent tools print on every run, or as a
// by-product of a failure, and that never tells its cause: input notes,
// warnings, stack frames of a crash report. Such lines are no error message.
bool isStderrNoise(std::string_view line);

// The first value under keys that is a string not blank after trimming; the
// value is returned untrimmed. Empty when none.
std::string strVal(const boost::json::object& o, std::initializer_list<std::string_view> keys);
// A finite number under key: a JSON number, or a string holding a decimal
// floating-point number (trimmed). Other types, NaN and infinities: nullopt.
std::optional<double> numVal(const boost::json::object& o, std::string_view key);
// The first numVal found under keys truncated toward zero (saturating at the
// int64 range); 0 when none.
int64_t intVal(const boost::json::object& o, std::initializer_list<std::string_view> keys);
// Cost in whole cents: cost_cents, delta_cents, usd_cents, then cost_usd,
// total_cost_usd (times 100); the first positive one, rounded up, at least 1.
int64_t extractCostCents(const boost::json::object& o, bool* cumulative = nullptr);
std::chrono::seconds extractRetryAfter(const boost::json::object& o, std::string_view message);

}  // namespace orv::agentrun
