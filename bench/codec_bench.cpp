// Base64 and hex on the sizes the node handles: a 2 MiB file.read reply
// (encode, then the JSON string around it) and its decode for file.write.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/codec.h"
#include "internal/base/json.h"

namespace {

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

void BM_Base64Encode(benchmark::State& st) {
  const std::string in = Bytes(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(orv::base::Base64Std(in));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_Base64Decode(benchmark::State& st) {
  const std::string in = orv::base::Base64Std(Bytes(static_cast<std::size_t>(st.range(0))));
  for (auto _ : st) benchmark::DoNotOptimize(orv::base::DecodeBase64Std(in));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_Hex(benchmark::State& st) {
  const std::string in = Bytes(32);
  for (auto _ : st) benchmark::DoNotOptimize(orv::base::Hex(in));
}
BENCHMARK(BM_Hex);

// The reply of file.read without the disk: encode and wrap in JSON.
void BM_FileReadReply2MiB(benchmark::State& st) {
  const std::string in = Bytes(2 << 20);
  for (auto _ : st) {
    orv::base::JsonWriter w(orv::base::JsonMode::kPlain);
    w.BeginObject().Field("data", orv::base::Base64Std(in)).EndObject();
    benchmark::DoNotOptimize(w.Take());
  }
  st.SetBytesProcessed(st.iterations() * (2 << 20));
}
BENCHMARK(BM_FileReadReply2MiB)->Unit(benchmark::kMillisecond);

// The same reply with the encoding appended in place (one buffer).
void BM_FileReadReplyInPlace2MiB(benchmark::State& st) {
  const std::string in = Bytes(2 << 20);
  for (auto _ : st) {
    std::string out = "{\"data\":\"";
    orv::base::AppendBase64Std(out, in);
    out += "\"}";
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * (2 << 20));
}
BENCHMARK(BM_FileReadReplyInPlace2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
