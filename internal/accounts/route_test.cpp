/*
 * Drives the route recommendation with hand-built telemetry and checks the action, its reason, the
 * chosen slot and the candidate list. Helpers build slots and call the function with a fixed node
 * name and a fixed time, so a test states just what differs. The cases go from scoring a single
 * slot through the choice between local and peer to tie-breaking and provider names. Candidates
 * are checked by index, which relies on their keeping input order with locals first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/accounts/provider.h"
#include "internal/accounts/telemetry.h"
#include "internal/accounts/testutil_test.h"
#include "internal/base/timefmt.h"

namespace orv::accounts {
namespace {
using testing::At;

// Must not be the default time, which would make the function read the real clock.
const base::SysTime kNow = At("2025-06-01T10:00:00Z");

// An empty node suits local slots, which then take the caller's id; a peer needs one. Used stays 0
// whatever the percentage, as the score is taken from the remaining value.
AccountSlotTelemetry Slot(std::string id, std::string node, std::string status,
                          std::vector<int64_t> pcts, std::string provider = "claude_code") {
  AccountSlotTelemetry t;
  t.ID = std::move(id);
  t.NodeID = std::move(node);
  t.Provider = std::move(provider);
  t.Status = std::move(status);
  for (int64_t p : pcts) t.Quotas.push_back({"weekly", "", "pct", 0, 100, p, ""});
  return t;
}

// This node is "me", so a peer reported under that id is dropped.
Result<RouteRecommendation> Route(const std::vector<AccountSlotTelemetry>& local,
                                  const std::vector<AccountSlotTelemetry>& peers, int64_t min,
                                  std::string_view provider = "claude_code") {
  return RecommendTaskRoute(provider, "me", "my-mac", local, peers, min, kNow);
}

TEST(RecommendTaskRoute, ThresholdAndScores) {
  struct Case {
    // No windows score a neutral 50. Otherwise the lowest clamped value counts, so 250 and -3 give
    // 0.
    std::vector<int64_t> pcts;
    // Clamped to 1..100 before use: 0 and -7 act as 1, and 150 acts as 100, which a full slot
    // meets and one at 99 does not.
    int64_t min;
    bool eligible;
    int64_t remaining;
  };
  const std::vector<Case> cases = {
      {{}, 50, true, 50},        {{}, 51, false, 50},      {{1}, 0, true, 1},
      {{1}, -7, true, 1},        {{0, 100}, 0, false, 0},  {{100}, 150, true, 100},
      {{99}, 150, false, 99},    {{80, 10}, 10, true, 10}, {{250, -3}, 0, false, 0},
  };
  for (const Case& c : cases) {
    auto r = Route({Slot("a", "", "active", c.pcts)}, {}, c.min);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Candidates.size(), 1u);
    EXPECT_EQ(r->Candidates[0].Eligible, c.eligible) << c.min;
    EXPECT_EQ(r->Candidates[0].RemainingPct, c.remaining);
    EXPECT_EQ(r->Candidates[0].NodeID, "me");
    EXPECT_EQ(r->Candidates[0].NodeLabel, "my-mac");
  }
}

TEST(RecommendTaskRoute, MeanBreaksTiesWithIntegerDivision) {
  // Both have minimum 5; the means are 5 (16 / 3) and 6.
  auto r = Route({Slot("a", "", "active", {5, 6, 6}), Slot("b", "", "active", {5, 7, 7})}, {}, 1);
  ASSERT_TRUE(r);
  // Slot a would win on its id, so b can come first only through its higher mean.
  EXPECT_EQ(r->RecommendedSlotID, "b");
}

TEST(RecommendTaskRoute, Decisions) {
  // With 90 percent left, the cooldown alone keeps such a slot from being eligible.
  auto cool = [](std::string id, std::string until) {
    auto s = Slot(std::move(id), "", "cooldown", {90});
    s.CooldownUntil = std::move(until);
    return s;
  };
  auto expiring = Slot("p1", "peer", "active", {70});
  expiring.ExpiresAt = "2025-06-03T00:00:00Z";  // within seven days

  // Local healthy wins over a fuller peer.
  auto r = Route({Slot("l1", "", "active", {30})}, {Slot("p1", "peer", "active", {95})}, 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Action, "execute_local");
  EXPECT_EQ(r->Reason, "local_healthy");
  EXPECT_EQ(r->RecommendedSlotID, "l1");
  EXPECT_EQ(r->RecommendedNodeID, "me");
  EXPECT_EQ(r->RemainingPct, 30);
  EXPECT_EQ(r->LocalStatus, "active");
  ASSERT_EQ(r->Candidates.size(), 2u);
  // The peer is still listed although the local slot was chosen.
  EXPECT_TRUE(r->Candidates[0].Local);
  EXPECT_FALSE(r->Candidates[1].Local);

  // All local slots cooling down: route to the peer, earliest retry kept.
  r = Route({cool("l1", "2025-06-01T10:05:00Z"), cool("l2", "2025-06-01T10:02:00Z")}, {expiring}, 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Action, "route_to_peer");
  EXPECT_EQ(r->Reason, "local_cooldown");
  EXPECT_EQ(r->RecommendedNodeID, "peer");
  EXPECT_EQ(r->RemainingPct, 70);
  // The earlier end wins although l2 is listed second, and it is reported even though a peer can
  // take the task.
  EXPECT_EQ(r->EarliestRetryAt, "2025-06-01T10:02:00Z");
  // Index 2 follows the two local slots. An expiring slot remains eligible.
  EXPECT_EQ(r->Candidates[2].Status, "expiring_soon");

  // Nothing eligible.
  r = Route({Slot("l1", "", "active", {10})}, {}, 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Action, "unavailable");
  EXPECT_EQ(r->Reason, "all_nodes_unavailable");
  // The slot itself is healthy; its 10 percent merely misses the threshold of 50, so its status
  // stays active.
  EXPECT_EQ(r->LocalStatus, "active");
  EXPECT_EQ(r->RecommendedSlotID, "");
  EXPECT_EQ(r->RemainingPct, 0);

  // No slot at all.
  r = Route({Slot("x", "", "active", {90}, "codex")}, {}, 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LocalStatus, "no_slot");
  // Slots of another provider are dropped before they become candidates.
  EXPECT_TRUE(r->Candidates.empty());
  EXPECT_FALSE(r->CredentialsExported);

  // Unusable peers are skipped: no node id, or this node's id.
  r = Route({}, {Slot("p1", "", "active", {90}), Slot("p2", " me ", "active", {90})}, 50);
  ASSERT_TRUE(r);
  // " me " is trimmed before the comparison, so the blanks do not let it pass as another node.
  EXPECT_TRUE(r->Candidates.empty());
  EXPECT_EQ(r->Action, "unavailable");
  EXPECT_EQ(r->Reason, "all_nodes_unavailable");

  // Peer statuses are recomputed at now; auth_error sticks.
  auto stale = Slot("p1", "peer", "active", {90});
  stale.ExpiresAt = "2025-05-01T00:00:00Z";
  r = Route({}, {stale, Slot("p2", "peer", "auth_error", {90})}, 50);
  ASSERT_TRUE(r);
  // The expiry lies a month before kNow and overrides the reported "active".
  EXPECT_EQ(r->Candidates[0].Status, "expired");
  EXPECT_EQ(r->Candidates[1].Status, "auth_error");
  EXPECT_EQ(r->Reason, "all_nodes_unavailable");
}

TEST(RecommendTaskRoute, SortOrder) {
  // Equal slots by node id then slot id; active before expiring_soon even
  // with a higher minimum.
  auto soon = Slot("a0", "", "active", {99});
  // Fourteen hours ahead of kNow, which makes the slot expiring_soon; its 99 percent then loses to
  // active slots at 60.
  soon.ExpiresAt = "2025-06-02T00:00:00Z";
  auto r = Route({Slot("b", "", "active", {60}), Slot("a", "", "active", {60}), soon}, {}, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RecommendedSlotID, "a");
  r = Route({}, {Slot("s", "node-b", "active", {60}), Slot("s", "node-a", "active", {60})}, 1);
  ASSERT_TRUE(r);
  // Both slot ids are equal, so the node id decides, against the input order.
  EXPECT_EQ(r->RecommendedNodeID, "node-a");
  EXPECT_EQ(r->Reason, "local_no_slot");
}

TEST(RecommendTaskRoute, ProviderAliasesAndUnknownProvider) {
  // The alias appears in the slot and in the request; both are normalised before they are
  // compared.
  auto r = Route({Slot("a", "", "active", {90}, "claude")}, {}, 1, "claude");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Provider, "claude_code");
  EXPECT_EQ(r->RecommendedSlotID, "a");
  // The provider is checked before the slots are looked at, so empty lists do not hide the error.
  auto bad = Route({}, {}, 1, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "accounts: unknown provider: \"x\"");
  EXPECT_TRUE(base::Is(bad.error(), kUnknownProvider));
}

}  // namespace
}  // namespace orv::accounts
