// Event hub: cost of publishing when a subscriber never reads, and the time
// from Publish to a JSON subscriber's message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/agentrun/event_hub.h"

namespace {

orv::nodestore::SessionEvent Event(int64_t seq) {
  orv::nodestore::SessionEvent e;
  e.Seq = seq;
  e.SessionID = "ses_0123456789abcdef01234567";
  e.Kind = "text_delta";
  e.PayloadJSON = R"({"text":"Fixing the rounding in cart.go, then running the tests again."})";
  e.CreatedAt = 1700000000000 + seq;
  return e;
}

// 100,000 publishes to a session whose one subscriber never reads.
void BM_PublishStalledSubscriber(benchmark::State& state) {
  orv::agentrun::EventHub hub;
  auto sub = hub.Subscribe("ses_0123456789abcdef01234567");
  const auto ev = std::make_shared<const orv::nodestore::SessionEvent>(Event(1));
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) hub.Publish(ev);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  sub.cancel();
}
BENCHMARK(BM_PublishStalledSubscriber)->Unit(benchmark::kMillisecond);

// One event at a time through N JSON subscribers: Publish until every
// subscriber holds the encoded message.
void BM_PublishToJsonSubscribers(benchmark::State& state) {
  orv::agentrun::EventHub hub;
  std::vector<orv::agentrun::JsonSubscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(hub.SubscribeJSON(""));
  int64_t seq = 0;
  for (auto _ : state) {
    hub.Publish(Event(++seq));
    for (auto& s : subs) benchmark::DoNotOptimize(s.messages->Pop());
  }
  for (auto& s : subs) s.cancel();
}
BENCHMARK(BM_PublishToJsonSubscribers)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
