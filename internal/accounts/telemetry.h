// Shareable account telemetry: one record per slot without any credential,
// its status summary, the task route recommendation scored from such records,
// and their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/accounts/records.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace orv::accounts {

// One slot's telemetry (no credential, no configuration folder).
struct AccountSlotTelemetry {
  std::string ID;
  std::string Scope;
  std::string NodeID;     // "node_id", left out when empty
  std::string NodeLabel;  // "node_label", left out when empty
  std::string Provider;
  std::string AccountLabel;
  std::string PlanTier;
  std::string BillingCycle;
  std::string ExpiresAt;  // left out when empty
  bool AutoRenew = false;
  std::vector<QuotaWindow> Quotas;  // always written, [] when empty
  std::string Status;
  std::string CooldownUntil;  // left out when empty
  std::string ProbeSource;
  std::string UpdatedAt;  // left out when empty

  bool operator==(const AccountSlotTelemetry&) const = default;
};

struct TelemetrySummary {
  int64_t Total = 0;
  int64_t Active = 0;
  int64_t Available = 0;  // active + expiring_soon
  int64_t Cooldown = 0;
  int64_t Exhausted = 0;
  int64_t ExpiringSoon = 0;
  int64_t Expired = 0;
  int64_t AuthError = 0;

  bool operator==(const TelemetrySummary&) const = default;
};

// Counts records by status; a status outside the six words counts in Total only.
TelemetrySummary SummarizeTelemetry(const std::vector<AccountSlotTelemetry>& records);

// The record to export for one slot: the sanitised record when the wire
// sanitiser accepts it; otherwise a locally cleaned copy (texts trimmed,
// control characters dropped, cut to the wire limits on character
// boundaries, at most 8 windows); nullopt when any of its texts holds
// credential-shaped material, before or after cleaning.
std::optional<AccountSlotTelemetry> SanitizeForExport(const AccountSlotTelemetry& record);

struct RouteCandidate {
  std::string NodeID;
  std::string NodeLabel;  // left out when empty
  std::string SlotID;
  std::string AccountLabel;  // left out when empty
  std::string PlanTier;      // left out when empty
  bool Local = false;
  std::string Status;
  int64_t RemainingPct = 0;
  bool Eligible = false;
  std::string CooldownUntil;  // left out when empty

  bool operator==(const RouteCandidate&) const = default;
};

struct RouteRecommendation {
  std::string Action;  // "execute_local", "route_to_peer" or "unavailable"
  std::string Provider;
  std::string RecommendedNodeID;     // left out when empty
  std::string RecommendedNodeLabel;  // left out when empty
  std::string RecommendedSlotID;     // left out when empty
  int64_t RemainingPct = 0;
  std::string Reason;
  std::string LocalStatus;
  std::string EarliestRetryAt;  // left out when empty
  bool CredentialsExported = false;
  std::vector<RouteCandidate> Candidates;  // local first, then peers; [] when empty
};

// Where a task for provider should run: on a local slot, on a peer's slot, or
// nowhere for now. now of zero (the epoch) means the current time. Fails only
// for a provider that is not known (kUnknownProvider wrapped with it quoted).
[[nodiscard]] Result<RouteRecommendation> RecommendTaskRoute(std::string_view provider,
                                               std::string_view local_node_id,
                                               std::string_view local_node_label,
                                               const std::vector<AccountSlotTelemetry>& local,
                                               const std::vector<AccountSlotTelemetry>& peers,
                                               int64_t min_remaining_pct, base::SysTime now);

// JSON forms (keys in field order, with the omissions noted above).
void WriteJson(base::JsonWriter& w, const AccountSlotTelemetry& t);
void WriteJson(base::JsonWriter& w, const TelemetrySummary& s);
void WriteJson(base::JsonWriter& w, const RouteCandidate& c);
void WriteJson(base::JsonWriter& w, const RouteRecommendation& r);
// Reads a record object; unknown keys are ignored, null counts as absent,
// wrong types fail.
[[nodiscard]] Result<AccountSlotTelemetry> ReadSlotTelemetry(const boost::json::value& v);

}  // namespace orv::accounts
