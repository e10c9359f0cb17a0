// JSON hot paths: writing an event record, reading a typical request, and
// scanning a request for its raw member spans.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "internal/base/json.h"

namespace {

using orv::base::JsonMode;
using orv::base::JsonWriter;

// About 200 bytes, as a paired device sends it.
const std::string kRequest =
    R"({"jsonrpc":"2.0","id":"req_01J8Z3K4M5N6P7Q8","method":"session.send",)"
    R"("params":{"session_id":"ses_01J8Z3K4M5N6P7Q8R9","text":"Run the tests and fix what fails <b>",)"
    R"("budget_cents":1500,"stream":true}})";

void BM_EncodeEventRecord(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter w;
    w.BeginObject()
        .Field("id", int64_t{1842})
        .Field("session_id", "ses_01J8Z3K4M5N6P7Q8R9")
        .Field("kind", "output")
        .Field("ts", int64_t{1797473045123})
        .Key("payload")
        .BeginObject()
        .Field("stream", "stdout")
        .Field("text", "PASS internal/base 0.412s \xe2\x9c\x93 <all> & done\n")
        .Key("cost")
        .Double(0.0125)
        .EndObject()
        .Key("meta")
        .Raw(R"({"model":"m-1","tokens":{"in":1200,"out":87}})")
        .EndObject();
    auto out = w.Take();
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_EncodeEventRecord);

void BM_ParseRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto v = orv::base::ParseJson(kRequest);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kRequest.size() * state.iterations()));
}
BENCHMARK(BM_ParseRequest);

void BM_ScanObjectRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto m = orv::base::ScanObject(kRequest);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kRequest.size() * state.iterations()));
}
BENCHMARK(BM_ScanObjectRequest);

void BM_EncodeParsedValue(benchmark::State& state) {
  const auto v = orv::base::ParseJson(kRequest);
  for (auto _ : state) {
    auto out = orv::base::EncodeJson(*v, JsonMode::kPlain);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeParsedValue);

void BM_IndentJson(benchmark::State& state) {
  for (auto _ : state) {
    auto out = orv::base::IndentJson(kRequest);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_IndentJson);

// 1 MiB of params: the cost of validating and keeping one large span.
void BM_ScanObjectLargeParams(benchmark::State& state) {
  std::string text = R"({"jsonrpc":"2.0","id":1,"method":"fs.write","params":{"data":")";
  text.append(1 << 20, 'x');
  text += R"("}})";
  for (auto _ : state) {
    auto m = orv::base::ScanObject(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ScanObjectLargeParams);

// Input at the depth cap: one iterative pass each, no recursion.
void BM_ParseAtDepthCap(benchmark::State& state) {
  std::string text(orv::base::kDefaultMaxDepth, '[');
  text.append(orv::base::kDefaultMaxDepth, ']');
  for (auto _ : state) {
    auto v = orv::base::ParseJson(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseAtDepthCap);

void BM_ScanObjectAtDepthCap(benchmark::State& state) {
  std::string text = R"({"jsonrpc":"2.0","id":1,"method":"x","params":)";
  text.append(orv::base::kDefaultMaxDepth - 1, '[');
  text.append(orv::base::kDefaultMaxDepth - 1, ']');
  text += "}";
  for (auto _ : state) {
    auto m = orv::base::ScanObject(text);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ScanObjectAtDepthCap);

}  // namespace
