// Event hub: cost of publishing when a subscriber never reads, and of
// publishing to many sinks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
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

// One publish to N sinks of all sessions, each keeping the shared encoded
// document as a connection's outbox would: the whole cost a run pays per
// event for its subscribers.
void BM_PublishToSinks(benchmark::State& state) {
  orv::agentrun::EventHub hub;
  std::vector<orv::agentrun::SinkSubscription> subs;
  std::vector<std::shared_ptr<const std::string>> kept(static_cast<std::size_t>(state.range(0)));
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(hub.Subscribe("", [&kept, i](const orv::agentrun::Published& p) { kept[i] = p.json; }));
  }
  int64_t seq = 0;
  for (auto _ : state) hub.Publish(Event(++seq));
  state.SetItemsProcessed(state.iterations());
  for (auto& s : subs) s.cancel();
}
BENCHMARK(BM_PublishToSinks)->Arg(0)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
