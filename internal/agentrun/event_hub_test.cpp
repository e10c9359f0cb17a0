#include "internal/agentrun/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::agentrun {
namespace {

using namespace std::chrono_literals;

nodestore::SessionEvent Ev(std::string session, int64_t seq, std::string kind = "text_delta",
                           std::string payload = R"({"text":"x"})") {
  nodestore::SessionEvent e;
  e.Seq = seq;
  e.SessionID = std::move(session);
  e.Kind = std::move(kind);
  e.PayloadJSON = std::move(payload);
  e.CreatedAt = 1700000000000 + seq;
  return e;
}

// A sink that only looks at what it is given.
void CheckSink(const Published& p) {
  if (!p.json || p.json->empty()) ADD_FAILURE() << "event without its JSON form";
}

std::vector<std::pair<std::string, int64_t>> Drain(EventQueue& q) {
  std::vector<std::pair<std::string, int64_t>> out;
  while (auto e = q.TryPop()) out.emplace_back((*e)->SessionID, (*e)->Seq);
  return out;
}

TEST(EventHub, SessionAndGlobalSubscribers) {
  EventHub hub;
  auto a = hub.Subscribe("ses_a");
  auto all = hub.Subscribe("");
  auto star = hub.Subscribe("*");  // the key of all sessions, like ""
  hub.Publish(Ev("ses_a", 1));
  hub.Publish(Ev("ses_b", 2));
  hub.Publish(Ev("ses_a", 3));
  using V = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(Drain(*a.events), (V{{"ses_a", 1}, {"ses_a", 3}}));
  EXPECT_EQ(Drain(*all.events), (V{{"ses_a", 1}, {"ses_b", 2}, {"ses_a", 3}}));
  EXPECT_EQ(Drain(*star.events), (V{{"ses_a", 1}, {"ses_b", 2}, {"ses_a", 3}}));
  // A session literally named "*" is not delivered twice.
  hub.Publish(Ev("*", 4));
  EXPECT_EQ(Drain(*all.events), (V{{"*", 4}}));
  // Blank is a session id of its own: no trimming.
  auto blank = hub.Subscribe(" ");
  hub.Publish(Ev("ses_c", 5));
  EXPECT_TRUE(Drain(*blank.events).empty());

  std::regex id_re("^sub_[0-9a-f]{16}$");
  std::set<std::string> ids{a.id, all.id, star.id, blank.id};
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, id_re)) << id;
}

TEST(EventHub, FullQueueKeepsTheFirst128) {
  EventHub hub;
  auto s = hub.Subscribe("ses_a");
  for (int i = 1; i <= 200; ++i) hub.Publish(Ev("ses_a", i));
  auto got = Drain(*s.events);
  ASSERT_EQ(got.size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(got[i].second, i + 1);
  // Room again: later events arrive.
  hub.Publish(Ev("ses_a", 201));
  EXPECT_EQ(Drain(*s.events).size(), 1u);
}

TEST(EventHub, CancelClosesDrainsAndRemovesKey) {
  EventHub hub;
  auto s1 = hub.Subscribe("ses_a");
  auto s2 = hub.Subscribe("ses_a");
  hub.Publish(Ev("ses_a", 1));
  hub.Publish(Ev("ses_a", 2));
  EXPECT_EQ(hub.SubscriberCount("ses_a"), 2u);
  s1.cancel();
  s1.cancel();
  EXPECT_EQ(hub.SubscriberCount("ses_a"), 1u);
  EXPECT_TRUE(s1.events->Closed());
  // Buffered events are still handed out after close, then the end.
  EXPECT_EQ((*s1.events->Pop())->Seq, 1);
  EXPECT_EQ((*s1.events->Pop())->Seq, 2);
  EXPECT_FALSE(s1.events->Pop().has_value());
  hub.Publish(Ev("ses_a", 3));
  EXPECT_EQ(s2.events->Size(), 3u);
  std::thread other([&] { s2.cancel(); });
  other.join();
  EXPECT_EQ(hub.SubscriberCount("ses_a"), 0u);
  hub.Publish(Ev("ses_a", 4));  // nobody left: nothing happens
  EXPECT_EQ(s2.events->Size(), 3u);
}

TEST(EventHub, CancelWakesBlockedReader) {
  EventHub hub;
  auto s = hub.Subscribe("ses_a");
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    while (s.events->Pop()) {
    }
    ended = true;
  });
  hub.Publish(Ev("ses_a", 1));
  s.cancel();
  reader.join();
  EXPECT_TRUE(ended);
}

TEST(EventHub, JsonMessageBytes) {
  nodestore::SessionEvent e = Ev("ses_x", 7, "done", R"({"ok":true})");
  e.CreatedAt = 1700000000000;
  EXPECT_EQ(*EncodeEventJSON(e),
            R"({"seq":7,"session_id":"ses_x","kind":"done","payload":{"ok":true},"created_at":1700000000000})");
  // The payload is spliced as stored (no re-ordering, escapes kept); the
  // record's own strings use the HTML-safe escaping.
  nodestore::SessionEvent odd = Ev("s<&>\u2028", 0, "k\u2029", R"({"b":1,"a":"\u003c"})");
  odd.CreatedAt = 5;
  EXPECT_EQ(*EncodeEventJSON(odd),
            R"({"seq":0,"session_id":"s\u003c\u0026\u003e\u2028","kind":"k\u2029","payload":{"b":1,"a":"\u003c"},"created_at":5})");
  odd.PayloadJSON.clear();
  EXPECT_EQ(*EncodeEventJSON(odd),
            R"({"seq":0,"session_id":"s\u003c\u0026\u003e\u2028","kind":"k\u2029","payload":{},"created_at":5})");
}

// Sinks run on the publishing thread, in order, and share one encoding of
// each event; after cancel returns a sink is neither running nor called.
TEST(EventHub, SinksShareOneEncodingAndStopAtCancel) {
  EventHub hub;
  std::vector<std::shared_ptr<const std::string>> a_got, all_got;
  auto a = hub.Subscribe("ses_a", [&](const Published& p) { a_got.push_back(p.json); });
  auto all = hub.Subscribe("", [&](const Published& p) { all_got.push_back(p.json); });
  EXPECT_EQ(hub.SubscriberCount("ses_a"), 1u);
  for (int i = 1; i <= 5; ++i) hub.Publish(Ev("ses_a", i));
  hub.Publish(Ev("ses_b", 6));
  ASSERT_EQ(a_got.size(), 5u);
  ASSERT_EQ(all_got.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a_got[i]);
    EXPECT_EQ(a_got[i]->rfind("{\"seq\":" + std::to_string(i + 1) + ",", 0), 0u) << *a_got[i];
    EXPECT_EQ(a_got[i].get(), all_got[i].get());  // encoded once for both
  }
  a.cancel();
  a.cancel();
  hub.Publish(Ev("ses_a", 7));
  EXPECT_EQ(a_got.size(), 5u);
  EXPECT_EQ(hub.SubscriberCount("ses_a"), 0u);

  // A cancel from another thread waits for the sink call in progress.
  std::atomic<bool> in_sink{false}, sink_done{false}, late{false};
  std::atomic<bool> cancelled{false};
  auto slow = hub.Subscribe("ses_s", [&](const Published&) {
    if (cancelled) late = true;
    in_sink = true;
    std::this_thread::sleep_for(50ms);
    sink_done = true;
  });
  std::thread pub([&] { hub.Publish(Ev("ses_s", 1)); });
  while (!in_sink) std::this_thread::sleep_for(1ms);
  slow.cancel();
  cancelled = true;
  EXPECT_TRUE(sink_done);
  pub.join();
  hub.Publish(Ev("ses_s", 2));
  EXPECT_FALSE(late);
  all.cancel();
}

TEST(EventHub, HubGoneBeforeItsSubscribers) {
  Subscription s;
  SinkSubscription sink;
  std::atomic<int> calls{0};
  {
    auto hub = NewEventHub();
    s = hub->Subscribe("ses_a");
    sink = hub->Subscribe("", [&](const Published&) { calls.fetch_add(1); });
    hub->Publish(Ev("ses_a", 1));
  }
  EXPECT_TRUE(s.events->Closed());
  EXPECT_EQ((*s.events->Pop())->Seq, 1);
  EXPECT_FALSE(s.events->Pop().has_value());
  EXPECT_EQ(calls.load(), 1);
  s.cancel();
  sink.cancel();
}

TEST(EventHub, ConcurrentPublishersKeepPerSessionOrder) {
  EventHub hub;
  constexpr int kSessions = 4;
  constexpr int kEvents = 2000;
  auto all = hub.Subscribe("");
  std::map<std::string, int64_t> last;
  std::atomic<bool> stop{false};
  bool ordered = true;
  int64_t received = 0;
  std::thread reader([&] {
    while (auto e = all.events->Pop()) {
      auto& l = last[(*e)->SessionID];
      if ((*e)->Seq <= l) ordered = false;
      l = (*e)->Seq;
      ++received;
    }
  });
  // Subscribers come and go while events flow.
  std::thread churn([&] {
    while (!stop) {
      auto s = hub.Subscribe("ses_0", [](const Published& p) { CheckSink(p); });
      auto t = hub.Subscribe("ses_1");
      t.cancel();
      s.cancel();
    }
  });
  std::vector<std::thread> pubs;
  for (int p = 0; p < kSessions; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 1; i <= kEvents; ++i) hub.Publish(Ev("ses_" + std::to_string(p), i));
    });
  }
  for (auto& t : pubs) t.join();
  stop = true;
  churn.join();
  all.cancel();
  reader.join();
  EXPECT_TRUE(ordered);
  EXPECT_GT(received, 0);
  EXPECT_EQ(hub.SubscriberCount("ses_0"), 0u);
  EXPECT_EQ(hub.SubscriberCount("ses_1"), 0u);
}

TEST(BoundedQueue, WaitsEndByItemCloseTimeoutOrCancel) {
  using Q = BoundedQueue<int>;
  Q q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  Q::PopStatus st{};
  EXPECT_EQ(q.PopFor(1ms, &st), 1);
  EXPECT_EQ(st, Q::PopStatus::kItem);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_FALSE(q.PopFor(1ms, &st).has_value());
  EXPECT_EQ(st, Q::PopStatus::kTimedOut);

  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(q.Pop(ctx, &st).has_value());
  EXPECT_EQ(st, Q::PopStatus::kCancelled);
  canceller.join();
  EXPECT_FALSE(q.Pop(ctx, &st).has_value());  // already cancelled: at once
  EXPECT_EQ(st, Q::PopStatus::kCancelled);

  q.TryPush(9);
  q.Close();
  EXPECT_FALSE(q.TryPush(10));
  EXPECT_EQ(q.Pop(base::Context::Background(), &st), 9);
  EXPECT_FALSE(q.Pop(base::Context::Background(), &st).has_value());
  EXPECT_EQ(st, Q::PopStatus::kClosed);
}

}  // namespace
}  // namespace orv::agentrun
