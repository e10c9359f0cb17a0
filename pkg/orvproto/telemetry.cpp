#include "pkg/orvproto/telemetry.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "pkg/orvproto/secret.h"

namespace orv::orvproto {
namespace {

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// Secret test, then length in bytes, then control bytes. Does not trim.
base::Result<> CheckSafeText(std::string_view field, std::string_view text, std::size_t max) {
  std::string f(field);
  if (ContainsSecret(text)) return base::Fail(kSecretMaterialRejected, f + " contains secret material");
  if (text.size() > max) {
    return base::Fail(kInvalidAccountTelemetry, f + " exceeds " + std::to_string(max) + " bytes");
  }
  if (HasControl(text)) return base::Fail(kInvalidAccountTelemetry, f + " contains control characters");
  return {};
}

// An optional time rewritten in UTC with whole seconds; empty stays empty.
base::Result<std::string> NormalizeTimestamp(std::string_view field, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string();
  std::string f(field);
  if (ContainsSecret(t)) return base::Fail(kSecretMaterialRejected, f + " contains secret material");
  if (HasControl(t)) return base::Fail(kInvalidAccountTelemetry, f + " contains control characters");
  // The calendar form holds every year 0001 to 9999: "9999-12-31T23:59:59Z"
  // is a common "never".
  auto parsed = base::ParseRFC3339Calendar(t);
  if (!parsed) return base::Fail(kInvalidAccountTelemetry, f + " must be RFC3339");
  return base::FormatCalendarUTC(*parsed);
}

std::string StripLower(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }

int64_t Clamp100(int64_t v) { return v < 0 ? 0 : (v > 100 ? 100 : v); }

base::Result<QuotaWindow> ValidateQuotaWindowAt(std::size_t i, const QuotaWindow& in) {
  const std::string at = "quota[" + std::to_string(i) + "]";
  if (auto ok = ValidateQuotaKind(in.Kind); !ok) return base::Fail(ok.error().Prefix(at));
  if (auto ok = ValidateQuotaUnit(in.Unit); !ok) return base::Fail(ok.error().Prefix(at));
  QuotaWindow w;
  w.Kind = in.Kind;
  w.Unit = in.Unit;
  w.Label = std::string(base::TrimSpace(in.Label));
  if (auto ok = CheckSafeText(at + ".label", w.Label, kMaxTelemetryWindowLabelBytes); !ok) {
    return base::Fail(ok.error());
  }
  if (in.Used < 0 || in.Limit < 0) {
    return base::Fail(kInvalidAccountTelemetry, at + " negative used/limit");
  }
  w.Used = in.Used;
  w.Limit = in.Limit;
  auto reset = NormalizeTimestamp(at + ".resets_at", in.ResetsAt);
  if (!reset) return base::Fail(reset.error());
  w.ResetsAt = std::move(*reset);
  int64_t pct = in.RemainingPct;
  if (w.Limit > 0 && pct == 0 && w.Used < w.Limit) {
    const int64_t left = w.Limit - w.Used;  // 1..Limit, no overflow
    if (left <= std::numeric_limits<int64_t>::max() / 100) {
      pct = left * 100 / w.Limit;
    } else {
      pct = static_cast<int64_t>(std::floor(static_cast<double>(left) * 100.0 /
                                            static_cast<double>(w.Limit)));
    }
  }
  w.RemainingPct = Clamp100(pct);
  return w;
}

}  // namespace

base::Result<AccountTelemetry> ValidateAndSanitizeTelemetry(const AccountTelemetry& record) {
  AccountTelemetry r = record;

  // 1. Id.
  r.ID = std::string(base::TrimSpace(r.ID));
  if (r.ID.empty() || r.ID.size() > kMaxTelemetryIDBytes) {
    return base::Fail(kInvalidAccountTelemetry, "id required (1..128 chars)");
  }
  if (auto ok = CheckSafeText("id", r.ID, kMaxTelemetryIDBytes); !ok) return base::Fail(ok.error());

  // 2. Scope, exact.
  if (r.Scope.empty()) r.Scope = "node_local";
  if (auto ok = ValidateAccountScope(r.Scope); !ok) return base::Fail(ok.error());

  // 3-4. Node identity.
  r.NodeID = std::string(base::TrimSpace(r.NodeID));
  r.NodeLabel = std::string(base::TrimSpace(r.NodeLabel));
  if (r.Scope == "node_local" && r.NodeID.empty()) {
    return base::Fail(kInvalidAccountTelemetry, "node_id required for node_local scope");
  }
  if (auto ok = CheckSafeText("node_id", r.NodeID, kMaxTelemetryLabelBytes); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = CheckSafeText("node_label", r.NodeLabel, kMaxTelemetryLabelBytes); !ok) {
    return base::Fail(ok.error());
  }

  // 5. Provider (the wire vocabulary).
  auto provider = NormalizeProvider(r.Provider);
  if (!provider) return base::Fail(provider.error());
  r.Provider = std::move(*provider);

  // 6. Account label.
  r.AccountLabel = std::string(base::TrimSpace(r.AccountLabel));
  if (r.AccountLabel.empty()) return base::Fail(kInvalidAccountTelemetry, "account_label required");
  if (auto ok = CheckSafeText("account_label", r.AccountLabel, kMaxTelemetryLabelBytes); !ok) {
    return base::Fail(ok.error());
  }

  // 7. Plan tier.
  r.PlanTier = std::string(base::TrimSpace(r.PlanTier));
  if (r.PlanTier.empty()) r.PlanTier = "Custom";
  if (auto ok = CheckSafeText("plan_tier", r.PlanTier, kMaxTelemetryPlanTierBytes); !ok) {
    return base::Fail(ok.error());
  }

  // 8. Billing cycle.
  r.BillingCycle = StripLower(r.BillingCycle);
  if (r.BillingCycle.empty()) r.BillingCycle = "monthly";
  if (auto ok = ValidateBillingCycle(r.BillingCycle); !ok) return base::Fail(ok.error());

  // 9. Times.
  struct TimeField {
    std::string_view name;
    std::string AccountTelemetry::*field;
  };
  static constexpr TimeField kTimes[] = {{"expires_at", &AccountTelemetry::ExpiresAt},
                                         {"cooldown_until", &AccountTelemetry::CooldownUntil},
                                         {"updated_at", &AccountTelemetry::UpdatedAt}};
  for (const TimeField& t : kTimes) {
    auto v = NormalizeTimestamp(t.name, r.*t.field);
    if (!v) return base::Fail(v.error());
    r.*t.field = std::move(*v);
  }

  // 10. Status.
  r.Status = StripLower(r.Status);
  if (r.Status.empty()) r.Status = "active";
  if (auto ok = ValidateSlotStatus(r.Status); !ok) return base::Fail(ok.error());

  // 11. Probe source.
  r.ProbeSource = StripLower(r.ProbeSource);
  if (r.ProbeSource.empty()) r.ProbeSource = "manual_calibrated";
  if (auto ok = ValidateProbeSource(r.ProbeSource); !ok) return base::Fail(ok.error());

  // 12. Windows.
  if (r.Quotas.size() > kMaxTelemetryQuotaWindows) {
    return base::Fail(kInvalidAccountTelemetry, "at most 8 quota windows allowed");
  }
  std::vector<QuotaWindow> windows;
  windows.reserve(r.Quotas.size());
  for (std::size_t i = 0; i < r.Quotas.size(); ++i) {
    auto w = ValidateQuotaWindowAt(i, r.Quotas[i]);
    if (!w) return base::Fail(w.error());
    windows.push_back(std::move(*w));
  }
  r.Quotas = std::move(windows);

  // 13. AutoRenew passes unchanged.
  return r;
}

}  // namespace orv::orvproto
