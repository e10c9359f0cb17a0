// Account-slot telemetry as it goes on the wire to the hub and to clients,
// and the gate every record passes first: defaults filled, vocabularies
// canonical, times in UTC, texts bounded, and any record refused that holds
// control characters or credential-shaped text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "pkg/orvproto/errors.h"
#include "pkg/orvproto/validate.h"

namespace orv::orvproto {

inline constexpr std::size_t kMaxTelemetryIDBytes = 128;
inline constexpr std::size_t kMaxTelemetryLabelBytes = 128;
inline constexpr std::size_t kMaxTelemetryPlanTierBytes = 64;
inline constexpr std::size_t kMaxTelemetryWindowLabelBytes = 64;
inline constexpr std::size_t kMaxTelemetryQuotaWindows = 8;

struct QuotaWindow {
  QuotaKind Kind;
  std::string Label;
  QuotaUnit Unit;
  int64_t Used = 0;
  int64_t Limit = 0;
  int64_t RemainingPct = 0;
  std::string ResetsAt;

  bool operator==(const QuotaWindow&) const = default;
};

struct AccountTelemetry {
  std::string ID;
  AccountScope Scope;
  std::string NodeID;
  std::string NodeLabel;
  ProviderKind Provider;
  std::string AccountLabel;
  std::string PlanTier;
  std::string BillingCycle;
  std::string ExpiresAt;
  bool AutoRenew = false;
  std::vector<QuotaWindow> Quotas;
  std::string Status;
  std::string CooldownUntil;
  std::string ProbeSource;
  std::string UpdatedAt;

  bool operator==(const AccountTelemetry&) const = default;
};

// The sanitised copy of record, or an error wrapping kInvalidAccountTelemetry
// (malformed) or kSecretMaterialRejected (credential-shaped text). The
// first failure decides; the input is never changed.
[[nodiscard]] base::Result<AccountTelemetry> ValidateAndSanitizeTelemetry(const AccountTelemetry& record);

}  // namespace orv::orvproto
