// The local RPC path: one request decoded (raw id and params kept) and its
// response built, for a typical request, a 1 MiB request and one at the
// nesting cap; plus the signed-message bytes of a device request.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.h"
#include "internal/rpc/rpc.h"
#include "internal/sig/sig.h"
#include "pkg/orvproto/rpc.h"

namespace {

using orv::orvproto::DecodeRequest;
using orv::orvproto::RawJSON;
using orv::orvproto::Value;

// About 200 bytes, as a paired device sends it.
const std::string kRequest =
    R"({"jsonrpc":"2.0","id":"req_01J8Z3K4M5N6P7Q8","method":"session.send",)"
    R"("params":{"session_id":"ses_01J8Z3K4M5N6P7Q8R9","text":"Run the tests and fix what fails <b>",)"
    R"("budget_cents":1500,"stream":true}})";

std::string BigRequest() {
  return R"({"jsonrpc":"2.0","id":7,"method":"file.write","params":{"path":"src/big.txt","data":")" +
         std::string(1 << 20, 'a') + R"("}})";
}

std::string DeepRequest() {
  const int depth = orv::base::kDefaultMaxDepth - 2;
  return R"({"jsonrpc":"2.0","id":7,"method":"m","params":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

struct Ok {
  bool ok = true;
};
void WriteJson(orv::base::JsonWriter& w, const Ok& v) { w.BeginObject().Field("ok", v.ok).EndObject(); }

void RoundTrip(benchmark::State& state, const std::string& request) {
  for (auto _ : state) {
    auto req = DecodeRequest(request);
    if (!req) {
      state.SkipWithError("decode failed");
      break;
    }
    std::string resp = orv::rpc::Respond(req->ID, Value(Ok{}), nullptr);
    benchmark::DoNotOptimize(resp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeRespond_200B(benchmark::State& state) { RoundTrip(state, kRequest); }
BENCHMARK(BM_DecodeRespond_200B);

void BM_DecodeRespond_1MiBParams(benchmark::State& state) {
  static const std::string big = BigRequest();
  RoundTrip(state, big);
}
BENCHMARK(BM_DecodeRespond_1MiBParams)->Unit(benchmark::kMicrosecond);

void BM_DecodeRespond_DepthCap(benchmark::State& state) {
  static const std::string deep = DeepRequest();
  RoundTrip(state, deep);
}
BENCHMARK(BM_DecodeRespond_DepthCap)->Unit(benchmark::kMicrosecond);

void BM_DecodeOnly_200B(benchmark::State& state) {
  for (auto _ : state) {
    auto req = DecodeRequest(kRequest);
    benchmark::DoNotOptimize(req);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly_200B);

void BM_RespondError(benchmark::State& state) {
  const orv::base::Error err = orv::base::Error::Text("runtime: unknown method");
  for (auto _ : state) {
    std::string resp = orv::rpc::Respond(R"("req_01J8Z3K4M5N6P7Q8")", Value(), &err);
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RespondError);

void BM_SigMessage(benchmark::State& state) {
  const std::string params(180, 'p');
  for (auto _ : state) {
    std::string m = orv::sig::Message("orv-device-request-v1",
                                      {"dev_01J8Z3K4M5N6P7Q8", "session.send", params, "1797473045"});
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SigMessage);

}  // namespace
