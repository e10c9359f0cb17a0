// Task route recommendation: scores local and peer slots of one provider from
// their telemetry and names the best one. Only ids and percentages are read;
// no credential is involved.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/provider.h"
#include "internal/accounts/telemetry.h"
#include "internal/base/text.h"

namespace orv::accounts {
namespace {

// Carries the mean beside the candidate for sorting; the mean does not reach the recommendation.
struct ScoredSlot {
  RouteCandidate cand;
  int64_t avg_pct = 0;
};

// The defaults are the score of a slot without windows: it passes a threshold of 50 and misses one
// of 51.
struct QuotaScores {
  int64_t min = 50;
  int64_t mean = 50;
};

QuotaScores SlotQuotaScores(const std::vector<QuotaWindow>& windows) {
  if (windows.empty()) return {};
  // The minimum starts at the top of the clamped range, so the first window can only keep or lower
  // it.
  QuotaScores s{100, 0};
  int64_t sum = 0;
  for (const auto& w : windows) {
    // Out-of-range reports are clamped first: 250 and -3 count as 100 and 0, giving minimum 0 and
    // mean 50.
    const int64_t pct = ClampPct(w.RemainingPct);
    s.min = std::min(s.min, pct);
    sum += pct;
  }
  // Integer division drops the fraction: 5, 7 and 7 sum to 19 and give 6. The early return above
  // keeps the divisor from being 0.
  s.mean = sum / static_cast<int64_t>(windows.size());
  return s;
}

// True when a goes before b; a strict weak order.
bool Before(const ScoredSlot& a, const ScoredSlot& b) {
  // Eligibility comes first, so after sorting the front slot alone tells whether the list has one
  // that can take the task.
  if (a.cand.Eligible != b.cand.Eligible) return a.cand.Eligible;
  const bool a_active = a.cand.Status == kStatusActive;
  const bool b_active = b.cand.Status == kStatusActive;
  if (a_active != b_active) return a_active;
  if (a.cand.RemainingPct != b.cand.RemainingPct) return a.cand.RemainingPct > b.cand.RemainingPct;
  if (a.avg_pct != b.avg_pct) return a.avg_pct > b.avg_pct;
  // The ids settle full ties, so slots that differ in either id rank the same whatever the input
  // order.
  if (a.cand.NodeID != b.cand.NodeID) return a.cand.NodeID < b.cand.NodeID;
  return a.cand.SlotID < b.cand.SlotID;
}

// Expects a list sorted by Before and answers with its best eligible slot. With none eligible, the
// order of the words decides: a cooldown is reported ahead of an exhausted or expired slot,
// wherever it stands.
std::string DeriveLocalStatus(const std::vector<ScoredSlot>& local) {
  if (local.empty()) return "no_slot";
  for (const auto& s : local) {
    if (s.cand.Eligible) return s.cand.Status;
  }
  for (std::string_view word : {kStatusCooldown, kStatusExhausted, kStatusExpiringSoon,
                                kStatusExpired, kStatusAuthError}) {
    for (const auto& s : local) {
      if (s.cand.Status == word) return std::string(word);
    }
  }
  // Reached, for example, when the slots are active but under the threshold; the result is then
  // "active".
  return local.front().cand.Status;
}

}  // namespace

Result<RouteRecommendation> RecommendTaskRoute(std::string_view provider,
                                               std::string_view local_node_id,
                                               std::string_view local_node_label,
                                               const std::vector<AccountSlotTelemetry>& local,
                                               const std::vector<AccountSlotTelemetry>& peers,
                                               int64_t min_remaining_pct, base::SysTime now) {
  if (!Known(provider)) return Fail(base::Error(kUnknownProvider).Wrap(base::Quote(provider)));
  const std::string want = NormalizeProvider(provider);
  // A default time stands for the current one. It is read once, so all slots are judged at the
  // same instant.
  if (now == base::SysTime{}) now = base::Now();
  int64_t threshold = ClampPct(min_remaining_pct);
  // At least 1 is required, so a slot with a drained window is not eligible even when the caller
  // asks for 0 or less.
  if (threshold == 0) threshold = 1;
  const std::string own_id(base::TrimSpace(local_node_id));
  const std::string own_label(base::TrimSpace(local_node_label));

  RouteRecommendation out;
  out.Provider = want;
  std::vector<ScoredSlot> local_list, peer_list;
  std::optional<base::SysTime> earliest;

  auto score = [&](const AccountSlotTelemetry& r, bool is_local) {
    if (NormalizeProvider(r.Provider) != want) return;
    std::string node_id(base::TrimSpace(r.NodeID));
    // A peer needs a node id to be routed to, and one with this node's own id would offer the node
    // as its own peer.
    if (!is_local && (node_id.empty() || (!own_id.empty() && node_id == own_id))) return;
    if (is_local && node_id.empty()) node_id = own_id;
    std::string node_label(base::TrimSpace(r.NodeLabel));
    if (is_local && node_label.empty()) node_label = own_label;
    // The status is worked out again from the times and windows, so an old "active" report whose
    // expiry has passed becomes expired.
    const std::string status =
        ComputeSlotStatus(r.Status, r.ExpiresAt, r.AutoRenew, r.CooldownUntil, r.Quotas, now);
    const QuotaScores scores = SlotQuotaScores(r.Quotas);
    // The lowest window decides, not the mean: 80 and 10 fail a threshold of 50.
    const bool eligible = (status == kStatusActive || status == kStatusExpiringSoon) &&
                          scores.min >= threshold;
    if (status == kStatusCooldown) {
      // Local and peer cooldowns both count; an end that does not parse is left out.
      if (auto t = ParseTime(r.CooldownUntil); t && *t > now && (!earliest || *t < *earliest)) {
        earliest = *t;
      }
    }
    RouteCandidate c{std::move(node_id), std::move(node_label), r.ID, r.AccountLabel, r.PlanTier,
                     is_local, status, scores.min, eligible, r.CooldownUntil};
    // Copied before the move below. Candidates keeps the input order, locals before peers, while
    // the two lists get sorted.
    out.Candidates.push_back(c);
    (is_local ? local_list : peer_list).push_back(ScoredSlot{std::move(c), scores.mean});
  };
  for (const auto& r : local) score(r, true);
  for (const auto& r : peers) score(r, false);

  // Both sorts must come before DeriveLocalStatus and the front() checks, which rely on the best
  // slot being first.
  std::stable_sort(local_list.begin(), local_list.end(), Before);
  std::stable_sort(peer_list.begin(), peer_list.end(), Before);
  out.LocalStatus = DeriveLocalStatus(local_list);

  auto recommend = [&](const RouteCandidate& c) {
    out.RecommendedNodeID = c.NodeID;
    out.RecommendedNodeLabel = c.NodeLabel;
    out.RecommendedSlotID = c.SlotID;
    out.RemainingPct = c.RemainingPct;
  };
  // Local slots win without a comparison: one at 30 percent beats a peer at 95 if the threshold
  // allows it.
  if (!local_list.empty() && local_list.front().cand.Eligible) {
    out.Action = "execute_local";
    out.Reason = "local_healthy";
    recommend(local_list.front().cand);
  } else if (!peer_list.empty() && peer_list.front().cand.Eligible) {
    out.Action = "route_to_peer";
    // Gives "local_no_slot" when this node has no slot of the provider.
    out.Reason = "local_" + out.LocalStatus;
    recommend(peer_list.front().cand);
  } else {
    out.Action = "unavailable";
    out.Reason = "all_nodes_unavailable";
  }
  if (earliest) out.EarliestRetryAt = base::FormatRFC3339UTC(*earliest);
  out.CredentialsExported = false;
  return out;
}

}  // namespace orv::accounts
