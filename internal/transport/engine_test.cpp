/*
 * Runs the engine against a fake dial function, so mode rules, ranking, fallback and error joining
 * are checked without a network. Each test fills a Dialer with outcomes and delays by address,
 * builds an Engine on it, and looks at what was returned and which addresses were dialled. Only
 * the timeout and ranking tests depend on real time.
 */
#include "internal/transport/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::transport {
namespace {
namespace mesh = rigwell::mesh;
using namespace std::chrono_literals;

// A dial function that records what it was asked for and answers per class.
struct Dialer {
  // Guards dialled, which several dial threads append to. outcome and delay are read without it,
  // so a test fills them before the engine dials.
  std::mutex mu;
  std::vector<std::string> dialled;
  std::map<std::string, base::Result<>> outcome;  // by address; default success
  std::map<std::string, std::chrono::milliseconds> delay;

  mesh::DialFunc Func() {
    // The function keeps a pointer to this Dialer, which must therefore outlive the engine's
    // dialling.
    return [this](const base::Context& ctx, const mesh::Endpoint& e) -> base::Result<> {
      {
        std::lock_guard hold(mu);
        dialled.push_back(e.Addr);
      }
      // A true WaitFor means the context ended before the delay was over; the dial then fails with
      // the context's error, as a cancelled connection would.
      if (auto d = delay.find(e.Addr); d != delay.end() && ctx.WaitFor(d->second)) {
        return ctx.Err();
      }
      if (auto o = outcome.find(e.Addr); o != outcome.end()) return o->second;
      return {};
    };
  }
  std::vector<std::string> Dialled() {
    std::lock_guard hold(mu);
    auto out = dialled;
    // Parallel dials record in no fixed order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

const base::Sentinel kRefusedHere{"test: connection refused"};

TEST(EngineTest, RelayEndpointsAndRanks) {
  EXPECT_TRUE(isRelay({"relay", "x"}));
  // The address makes these two relays although their classes do not.
  EXPECT_TRUE(isRelay({"lan", "WSS://h/"}));
  EXPECT_TRUE(isRelay({"", "Ws://h"}));
  EXPECT_FALSE(isRelay({"lan", "127.0.0.1:1"}));
  EXPECT_FALSE(isRelay({"public", "https://h"}));
  EXPECT_EQ(rankOf("lan"), 0);
  EXPECT_EQ(rankOf("vpn"), 1);
  EXPECT_EQ(rankOf("public"), 2);
  EXPECT_EQ(rankOf("relay"), 3);
  EXPECT_EQ(rankOf("LAN"), 3);
}

TEST(EngineTest, ApplyMapsWordsOntoModesAndDialsWhatTheModeAllows) {
  const std::vector<mesh::Endpoint> both = {{"lan", "10.0.0.1:1"}, {"relay", "ws://127.0.0.1:9/r"}};
  // The lan entry has an empty address, which Select skips, so this list holds no usable direct
  // endpoint.
  const std::vector<mesh::Endpoint> relay_only = {{"relay", "ws://127.0.0.1:9/r"}, {"lan", ""}};
  struct Case {
    std::string policy, word;
    std::vector<mesh::Endpoint> eps;
    std::string want_mode;
    std::vector<std::string> want_dialled;
    const base::Sentinel* want_err;
  };
  const Case cases[] = {
      {"auto", "auto", both, "auto", {"10.0.0.1:1"}, nullptr},
      {"auto", "auto", relay_only, "auto", {"ws://127.0.0.1:9/r"}, nullptr},
      {"auto", "relay", both, "relay_only", {"ws://127.0.0.1:9/r"}, nullptr},
      {"auto", "direct", both, "direct_only", {"10.0.0.1:1"}, nullptr},
      {"auto", "direct", relay_only, "direct_only", {}, &mesh::kRelayRefused},
      {"auto", "relay", {}, "relay_only", {}, &mesh::kNoEndpoint},
      {"auto", "auto", {}, "auto", {}, &mesh::kNoEndpoint},
      // The direct_only policy never dials a relay, whatever is asked.
      {"direct_only", "auto", both, "direct_only", {"10.0.0.1:1"}, nullptr},
      {"direct_only", "auto", relay_only, "direct_only", {}, &mesh::kRelayRefused},
      {"direct_only", "relay", both, "direct_only", {}, &mesh::kRelayRefused},
      {"relay_only", "auto", both, "auto", {"10.0.0.1:1"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.word);
    Dialer d;
    // The policy is also the starting mode, so a change seen in Mode comes from Apply.
    Engine e(c.policy, c.policy, c.eps, d.Func());
    auto r = e.Apply(base::Context::Background(), c.word);
    if (c.want_err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), *c.want_err)) << r.error().message();
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    // Checked after failures too: direct with only a relay ends in kRelayRefused, yet the mode is
    // direct_only by then. Under a direct_only policy, relay is refused before the mode is
    // touched.
    EXPECT_EQ(e.Mode(), c.want_mode);
    EXPECT_EQ(e.Policy(), c.policy);  // never changed by Apply
    EXPECT_EQ(d.Dialled(), c.want_dialled);
  }
}

TEST(EngineTest, AutoFallsBackToTheRelayWhenNoDirectEndpointAnswers) {
  Dialer d;
  // The lan dial fails at once, so the second pass over the relays still has nearly the whole time
  // limit.
  d.outcome["10.0.0.1:1"] = base::Fail(kRefusedHere);
  Engine e("auto", "auto", {{"lan", "10.0.0.1:1"}, {"relay", "ws://127.0.0.1:9"}}, d.Func());
  auto got = e.Select(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Class, "relay");
}

TEST(EngineTest, SelectPrefersTheLowestRankAndJoinsEveryError) {
  Dialer d;
  d.delay["10.0.0.1:1"] = 200ms;  // the lan endpoint finishes last, still wins
  // The lan endpoint is also last in the list, so neither list order nor speed can explain its
  // win. The empty policy leaves the mode, direct_only, to decide.
  Engine e("direct_only", "", {{"public", "1.2.3.4:1"}, {"vpn", "100.64.0.1:1"}, {"lan", "10.0.0.1:1"}},
           d.Func());
  auto got = e.Select(base::Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Class, "lan");

  Dialer bad;
  bad.outcome["1.2.3.4:1"] = base::Fail(kRefusedHere, "a");
  bad.outcome["10.0.0.1:1"] = base::Fail(kRefusedHere, "b");
  Engine e2("direct_only", "", {{"public", "1.2.3.4:1"}, {"lan", "10.0.0.1:1"}}, bad.Func());
  auto err = e2.Select(base::Context::Background());
  ASSERT_FALSE(err.has_value());
  // The lines follow the endpoint list, not the order in which dials failed, so the text is the
  // same on each run.
  EXPECT_EQ(err.error().message(), "test: connection refused: a\ntest: connection refused: b");
  // Joining replaces the text but keeps the first error as the cause, so callers can still test
  // for it.
  EXPECT_TRUE(base::Is(err.error(), kRefusedHere));
}

TEST(EngineTest, SelectEndsAtItsTimeoutAndNeedsADialFunction) {
  Dialer d;
  d.delay["ws://127.0.0.1:9"] = 30s;
  // The relay would take 30 s to answer and the limit is 150 ms, so only the limit can end this in
  // time. The 10 s bound below leaves slack for a slow machine.
  Engine e("relay_only", "relay_only", {{"relay", "ws://127.0.0.1:9"}}, d.Func(), 150ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = e.Select(base::Context::Background());
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().message();

  // A null dial function is reported before any endpoint is looked at, so the lan entry plays no
  // part.
  Engine none("auto", "auto", {{"lan", "x"}}, nullptr);
  auto n = none.Select(base::Context::Background());
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::IsExactly(n.error(), kDialFuncRequired));
}

}  // namespace
}  // namespace orv::transport
