// Throughput of the secret redactor on agent output.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/redact/redact.h"

namespace {

// One realistic stream-json line of a few KiB without secrets.
std::string CleanLine(std::size_t target) {
  std::string s =
      R"({"type":"assistant","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","role":"assistant","content":[{"type":"text","text":")";
  const std::string words =
      "Updated src/server/handler.go: the request path is now validated before the lookup; "
      "tests in handler_test.go cover 12 cases (3 new). Ran `go test ./...` in 4.2s, "
      "all passed at 2024-05-01T10:22:33Z. Next: wire the retry option (default 3) into "
      "client.go line 118 and update docs/api.md section 2.4. ";
  while (s.size() < target) s += words;
  s += R"("}],"usage":{"input_tokens":1523,"output_tokens":412}},"session_id":"c0ffee00-1234-4abc-9def-001122334455"})";
  return s;
}

std::string WithSecrets(std::string s) {
  const char* secrets[] = {" admin@example.com ", " 192.168.1.20 ", " AKIAIOSFODNN7EXAMPLE ",
                           " ghp_AbCdEfGhIjKlMnOpQrStUv123456 ", " +44 20 7946 0958 "};
  std::size_t step = s.size() / 6;
  for (int i = 0; i < 5; ++i) s.insert(step * (i + 1), secrets[i]);
  return s;
}

// Mixed agent output: mostly clean lines, one in eight with a secret.
std::string Mixed(std::size_t bytes) {
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    std::string line = CleanLine(200 + (n * 97) % 1800);
    if (n % 8 == 3) line = WithSecrets(line);
    out += line;
    out += '\n';
    ++n;
  }
  return out;
}

// A unified diff: code lines with numbers, paths and the odd address.
std::string Diff(std::size_t bytes) {
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    out += "@@ -" + std::to_string(n * 7) + ",6 +" + std::to_string(n * 7) + ",7 @@ func handle()\n";
    out += "-\tif err := conn.Dial(\"tcp\", addr); err != nil { return fmt.Errorf(\"dial: %w\", err) }\n";
    out += "+\tif err := conn.DialContext(ctx, \"tcp\", addr); err != nil {\n";
    out += "+\t\treturn fmt.Errorf(\"dial %s: %w\", addr, err) // was 10.0.0." +
           std::to_string(n % 250) + "\n";
    out += " \t}\n \tdefer conn.Close()\n";
    ++n;
  }
  return out;
}

void BM_ApplyNoMatchLine(benchmark::State& state) {
  const std::string line = CleanLine(static_cast<std::size_t>(state.range(0)));
  orv::redact::Map m;
  for (auto _ : state) {
    std::string s = line;
    benchmark::DoNotOptimize(m.ApplyInPlace(s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ApplyNoMatchLine)->Arg(2048)->Arg(8192);

void BM_ApplyLineFiveMatches(benchmark::State& state) {
  const std::string line = WithSecrets(CleanLine(static_cast<std::size_t>(state.range(0))));
  orv::redact::Map m;
  for (auto _ : state) benchmark::DoNotOptimize(m.Apply(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ApplyLineFiveMatches)->Arg(2048)->Arg(8192);

void BM_ApplyMixedAgentOutput(benchmark::State& state) {
  const std::string text = Mixed(4 << 20);
  std::vector<std::string_view> lines;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t e = text.find('\n', p);
    lines.emplace_back(text.data() + p, e - p);
    p = e + 1;
  }
  for (auto _ : state) {
    orv::redact::Map m;  // one map per attempt
    for (auto l : lines) benchmark::DoNotOptimize(m.Apply(l));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApplyMixedAgentOutput)->Unit(benchmark::kMillisecond);

void BM_ApplyDiff10MB(benchmark::State& state) {
  const std::string text = Diff(10 << 20);
  for (auto _ : state) {
    orv::redact::Map m;
    benchmark::DoNotOptimize(m.Apply(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApplyDiff10MB)->Unit(benchmark::kMillisecond);

}  // namespace
