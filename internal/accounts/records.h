// Account slots as seen outside the sealed vault: the public record with its
// quota windows, the built-in plan presets, quota-window validation, the
// derived slot status and the legacy percentage fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/timefmt.h"

namespace orv::accounts {

using base::Result;

inline const base::Sentinel kInvalidCalibration{"accounts: invalid calibration"};

// Status values.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusExpiringSoon = "expiring_soon";
inline constexpr std::string_view kStatusCooldown = "cooldown";
inline constexpr std::string_view kStatusExhausted = "exhausted";
inline constexpr std::string_view kStatusExpired = "expired";
inline constexpr std::string_view kStatusAuthError = "auth_error";

// Probe sources.
inline constexpr std::string_view kProbeAuto = "auto_probe";
inline constexpr std::string_view kProbeManual = "manual_calibrated";
inline constexpr std::string_view kProbeHeader429 = "header_429";

inline constexpr std::string_view kScopeNodeLocal = "node_local";

struct QuotaWindow {
  std::string Kind;
  std::string Label;
  std::string Unit;
  int64_t Used = 0;
  int64_t Limit = 0;
  int64_t RemainingPct = 0;
  std::string ResetsAt;

  bool operator==(const QuotaWindow&) const = default;
};

// The window's field table (keys in the order written; kEmpty members left
// out when empty), shared by every record that lists windows.
constexpr auto JsonFieldsOf(const QuotaWindow*) {
  return std::tuple{
      base::JsonField("kind", &QuotaWindow::Kind),
      base::JsonField("label", &QuotaWindow::Label, base::Omit::kEmpty),
      base::JsonField("unit", &QuotaWindow::Unit),
      base::JsonField("used", &QuotaWindow::Used),
      base::JsonField("limit", &QuotaWindow::Limit),
      base::JsonField("remaining_pct", &QuotaWindow::RemainingPct),
      base::JsonField("resets_at", &QuotaWindow::ResetsAt, base::Omit::kEmpty),
  };
}
constexpr std::string_view JsonRecordName(const QuotaWindow*) { return "quota window"; }

struct PlanPreset {
  std::string ID;
  std::string Provider;
  std::string PlanTier;
  std::string DisplayName;
  std::string BillingCycle;
  std::string ProbeSource;
  std::vector<QuotaWindow> Quotas;
};

// The public view and JSON form of a slot.
struct Public {
  std::string ID;
  std::string Scope;
  std::string NodeID;
  std::string Provider;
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
  std::string ConfigDir;
  int64_t FiveHourRemaining = 0;
  int64_t WeeklyRemaining = 0;

  // The slot's status at now from its own fields.
  std::string ComputeStatus(base::SysTime now) const;
  // Sets the legacy percentage fields from the windows (no windows: unchanged).
  void SyncLegacyWindowsFromQuotas();

  bool operator==(const Public&) const = default;
};

// The 21 built-in plans, built afresh on every call.
std::vector<PlanPreset> PresetCatalog();
// All presets for a blank name, else those of the normalised provider.
std::vector<PlanPreset> PresetsForProvider(std::string_view provider);
// The provider's preset matching plan by tier, id or display name (any case);
// the provider's first preset for an empty plan.
std::optional<PlanPreset> FindPreset(std::string_view provider, std::string_view plan);

[[nodiscard]] Result<> ValidateQuotaKind(std::string_view kind);
[[nodiscard]] Result<> ValidateQuotaUnit(std::string_view unit);
[[nodiscard]] Result<> ValidateBillingCycle(std::string_view cycle);

// Checks a window and returns it completed: trimmed label, "pct" limit
// filled in, remaining percentage recomputed, reset time in UTC.
[[nodiscard]] Result<QuotaWindow> NormalizeQuotaWindow(QuotaWindow w);
// "kind:used/limit:unit" into a normalised window.
[[nodiscard]] Result<QuotaWindow> ParseQuotaSpec(std::string_view spec);

// The status rule: auth_error, expired, cooldown, exhausted, expiring_soon,
// active; the first that applies.
std::string ComputeSlotStatus(std::string_view stored, std::string_view expires_at,
                              bool auto_renew, std::string_view cooldown_until,
                              const std::vector<QuotaWindow>& windows, base::SysTime now);

// The windows a stored slot is shown with.
std::vector<QuotaWindow> SynthesizeLegacyQuotas(const Public& p);

// The cooldown end to show: the later of the stored and the in-memory end
// that still lie ahead, or "".
std::string EffectiveCooldownRFC3339(std::string_view stored,
                                     std::optional<base::SysTime> in_memory, base::SysTime now);

// Five-hour and weekly "pct" windows from legacy remaining values (clamped).
QuotaWindow PctWindow(std::string_view kind, int64_t remaining);

int64_t ClampPct(int64_t v);
// Parses any RFC 3339 form of the years 0001 to 9999 (surrounding white
// space allowed) and rewrites it in UTC with whole seconds; nullopt when it
// does not parse.
std::optional<std::string> NormalizeRFC3339(std::string_view text);
// Slot times (expires_at, resets_at, cooldown_until) reach far past the
// nanosecond clock ("9999-12-31T23:59:59Z" means "never").
std::optional<base::CalendarTime> ParseTime(std::string_view text);

// JSON forms (keys in record order, empty optional keys left out).
void WriteQuotaWindow(base::JsonWriter& w, const QuotaWindow& q);
void WritePlanPreset(base::JsonWriter& w, const PlanPreset& p);
void WritePublicFields(base::JsonWriter& w, const Public& p);  // members only
void WritePublic(base::JsonWriter& w, const Public& p);
[[nodiscard]] Result<QuotaWindow> ReadQuotaWindow(const boost::json::value& v);
[[nodiscard]] Result<std::vector<QuotaWindow>> ReadQuotaWindows(const boost::json::object& o,
                                                  std::string_view key);
// Reads the members of Public from an object; unknown keys are ignored, null
// counts as absent, wrong types fail.
[[nodiscard]] Result<Public> ReadPublic(const boost::json::object& o);

}  // namespace orv::accounts
