// Throughput of the agent output parser (lines per second), alone and with
// the scrubbing of the payload's strings that follows it on the event path.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/agentrun/parse.h"
#include "internal/redact/redact.h"

namespace {

std::vector<std::string> DeltaLines(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    lines.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token )" +
                    std::to_string(i) + R"( of the answer, with some words "}})");
  }
  return lines;
}

// A realistic mix: stream-json messages, tool calls and results, item events,
// plain text and the final result.
std::vector<std::string> MixedLines() {
  return {
      R"({"type":"assistant","message":{"id":"msg_01Hq7XkT2mYc9V5bW3nR8sLd","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"I'll start by running the test suite to see what fails."}],"stop_reason":null,"usage":{"input_tokens":4,"output_tokens":3}},"parent_tool_use_id":null,"session_id":"6f1c2a9e-3b7d-4c1e-9a55-0d2e8f7b1c44"})",
      R"({"type":"assistant","message":{"id":"msg_01Hq7XkT2mYc9V5bW3nR8sLd","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_01AbQ4wE7rT9yU2iO5pL8kJh","name":"Bash","input":{"command":"go test ./...","description":"Run the test suite"}}]},"session_id":"6f1c2a9e-3b7d-4c1e-9a55-0d2e8f7b1c44"})",
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01AbQ4wE7rT9yU2iO5pL8kJh","type":"tool_result","content":"--- FAIL: TestCartTotal (0.00s)\n    cart_test.go:41: total = 1099, want 1100\nFAIL","is_error":true}]},"session_id":"6f1c2a9e-3b7d-4c1e-9a55-0d2e8f7b1c44"})",
      R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"bash -lc 'go test ./cart/...'","aggregated_output":"ok","exit_code":0,"status":"completed"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Fixing the rounding"}})",
      R"({"type":"tool_use","tool_name":"read_file","tool_id":"read_file-1","parameters":{"absolute_path":"/work/shop/cart/cart.go"}})",
      "plain text progress line from a tool without JSON output",
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":48213,"num_turns":5,"result":"Fixed the rounding bug.","total_cost_usd":0.0421})",
  };
}

void BM_ParseDeltaLines(benchmark::State& state) {
  const auto lines = DeltaLines(10000);
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(orv::agentrun::parseStdoutLine(l));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ParseDeltaLines)->Unit(benchmark::kMillisecond);

void BM_ParseMixedLines(benchmark::State& state) {
  const auto lines = MixedLines();
  int64_t bytes = 0;
  for (const auto& l : lines) bytes += static_cast<int64_t>(l.size());
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(orv::agentrun::parseStdoutLine(l));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ParseMixedLines);

void Scrub(boost::json::value& v, orv::redact::Map& m) {
  if (v.is_string()) {
    std::string s(v.get_string());
    if (m.ApplyInPlace(s)) v = s;
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) Scrub(kv.value(), m);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) Scrub(e, m);
  }
}

void BM_ParseAndScrubMixedLines(benchmark::State& state) {
  const auto lines = MixedLines();
  for (auto _ : state) {
    orv::redact::Map m;
    for (const auto& l : lines) {
      auto r = orv::agentrun::parseStdoutLine(l);
      boost::json::value v(std::move(r.payload));
      Scrub(v, m);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ParseAndScrubMixedLines);

void BM_ParseAndScrubLongLine(benchmark::State& state) {
  std::string text;
  while (text.size() < 500 * 1024) {
    text += "line of tool output with a path /work/shop/cart/cart.go:41 and numbers 1099 1100\\n";
  }
  const std::string line = R"({"type":"tool_result","output":")" + text + R"("})";
  for (auto _ : state) {
    orv::redact::Map m;
    auto r = orv::agentrun::parseStdoutLine(line);
    boost::json::value v(std::move(r.payload));
    Scrub(v, m);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseAndScrubLongLine)->Unit(benchmark::kMillisecond);

}  // namespace
