// Slot telemetry: building records from the vault, the export through the
// wire sanitiser, the status summary and the JSON forms.
#include "internal/accounts/telemetry.h"

#include <mutex>
#include <utility>

#include <boost/json.hpp>

#include "internal/accounts/service.h"
#include "internal/base/json_fields.h"
#include "internal/base/text.h"
#include "pkg/orvproto/secret.h"
#include "pkg/orvproto/telemetry.h"

namespace orv::accounts {
namespace {

// Copies field by field into the wire form. Together with FromProtoTelemetry it must cover every
// field: one missed in either function is lost from records the sanitiser accepts, yet survives in
// refused ones, which SanitizeForExport copies straight from the input.
orvproto::AccountTelemetry ToProtoTelemetry(const AccountSlotTelemetry& t) {
  orvproto::AccountTelemetry p;
  p.ID = t.ID;
  p.Scope = t.Scope;
  p.NodeID = t.NodeID;
  p.NodeLabel = t.NodeLabel;
  p.Provider = t.Provider;
  p.AccountLabel = t.AccountLabel;
  p.PlanTier = t.PlanTier;
  p.BillingCycle = t.BillingCycle;
  p.ExpiresAt = t.ExpiresAt;
  p.AutoRenew = t.AutoRenew;
  p.Quotas.reserve(t.Quotas.size());
  for (const auto& q : t.Quotas) {
    p.Quotas.push_back({q.Kind, q.Label, q.Unit, q.Used, q.Limit, q.RemainingPct, q.ResetsAt});
  }
  p.Status = t.Status;
  p.CooldownUntil = t.CooldownUntil;
  p.ProbeSource = t.ProbeSource;
  p.UpdatedAt = t.UpdatedAt;
  return p;
}

// The way back for a record the sanitiser accepted, so changes made on the wire form reach the
// caller.
AccountSlotTelemetry FromProtoTelemetry(const orvproto::AccountTelemetry& p) {
  AccountSlotTelemetry t;
  t.ID = p.ID;
  t.Scope = p.Scope;
  t.NodeID = p.NodeID;
  t.NodeLabel = p.NodeLabel;
  t.Provider = p.Provider;
  t.AccountLabel = p.AccountLabel;
  t.PlanTier = p.PlanTier;
  t.BillingCycle = p.BillingCycle;
  t.ExpiresAt = p.ExpiresAt;
  t.AutoRenew = p.AutoRenew;
  t.Quotas.reserve(p.Quotas.size());
  for (const auto& q : p.Quotas) {
    // Filled by position, so the order must follow the members of QuotaWindow. Kind, Label, Unit
    // and ResetsAt are all strings, and swapping two of them would still compile.
    t.Quotas.push_back({q.Kind, q.Label, q.Unit, q.Used, q.Limit, q.RemainingPct, q.ResetsAt});
  }
  t.Status = p.Status;
  t.CooldownUntil = p.CooldownUntil;
  t.ProbeSource = p.ProbeSource;
  t.UpdatedAt = p.UpdatedAt;
  return t;
}

// Every text of a record, windows included.
template <class F>
void ForEachText(AccountSlotTelemetry& t, F&& f) {
  // The list holds pointers so that f can rewrite each text in place. A new text field has to be
  // added here, or both the secret scan and the cleaning will pass over it.
  for (std::string* s : {&t.ID, &t.Scope, &t.NodeID, &t.NodeLabel, &t.Provider, &t.AccountLabel,
                         &t.PlanTier, &t.BillingCycle, &t.ExpiresAt, &t.Status, &t.CooldownUntil,
                         &t.ProbeSource, &t.UpdatedAt}) {
    f(*s, orvproto::kMaxTelemetryLabelBytes);
  }
  for (auto& q : t.Quotas) {
    for (std::string* s : {&q.Kind, &q.Label, &q.Unit, &q.ResetsAt}) {
      f(*s, orvproto::kMaxTelemetryWindowLabelBytes);
    }
  }
}

bool AnySecret(const AccountSlotTelemetry& t) {
  bool found = false;
  // ForEachText hands out mutable strings, so a const record is scanned through a copy. After the
  // first hit the remaining texts are still visited but no longer tested.
  AccountSlotTelemetry copy = t;
  ForEachText(copy, [&](std::string& s, std::size_t) {
    found = found || orvproto::ContainsSecret(s);
  });
  return found;
}

// Trimmed, control characters dropped, cut on a character boundary.
std::string CleanText(std::string_view s, std::size_t max) {
  std::string out;
  for (unsigned char c : base::TrimSpace(s)) {
    // The bytes are read as unsigned so that UTF-8 bytes of 128 and above pass the test; as signed
    // chars they would be negative and dropped. " a\tb\x01c " becomes "abc".
    if (c >= 32 && c != 127) out.push_back(static_cast<char>(c));
  }
  // Dropping control characters can bring a space to either end: "\x01 a" is untouched by the
  // first trim, becomes " a" in the loop and "a" here. The cut comes last, so the limit is spent
  // only on text that is kept.
  std::string trimmed(base::TrimSpace(out));
  return std::string(base::CutUtf8(trimmed, max));
}

}  // namespace

// Available overlaps Active and ExpiringSoon, so the fields do not add up to Total: a single
// active record gives Total 1, Active 1 and Available 1.
TelemetrySummary SummarizeTelemetry(const std::vector<AccountSlotTelemetry>& records) {
  TelemetrySummary s;
  for (const auto& r : records) {
    ++s.Total;
    if (r.Status == kStatusActive) {
      ++s.Active;
      ++s.Available;
    } else if (r.Status == kStatusExpiringSoon) {
      ++s.ExpiringSoon;
      ++s.Available;
    } else if (r.Status == kStatusCooldown) {
      ++s.Cooldown;
    } else if (r.Status == kStatusExhausted) {
      ++s.Exhausted;
    } else if (r.Status == kStatusExpired) {
      ++s.Expired;
    } else if (r.Status == kStatusAuthError) {
      ++s.AuthError;
    }
  }
  return s;
}

std::optional<AccountSlotTelemetry> SanitizeForExport(const AccountSlotTelemetry& record) {
  // The sanitiser decides first; its own output is returned when it accepts, and the local
  // cleaning below runs only on a refusal.
  auto clean = orvproto::ValidateAndSanitizeTelemetry(ToProtoTelemetry(record));
  if (clean) return FromProtoTelemetry(*clean);
  // Refused: a record carrying credential-shaped text never leaves; any other
  // refusal (a provider the wire does not name, an over-long or odd text)
  // leaves as a cleaned copy, so that every slot stays visible.
  if (AnySecret(record)) return std::nullopt;
  AccountSlotTelemetry out = record;
  // Guarded because resize on a shorter list would append empty windows instead of leaving it
  // alone.
  if (out.Quotas.size() > orvproto::kMaxTelemetryQuotaWindows) {
    out.Quotas.resize(orvproto::kMaxTelemetryQuotaWindows);
  }
  ForEachText(out, [](std::string& s, std::size_t max) { s = CleanText(s, max); });
  // ForEachText gives the plan tier the general label limit, so its own limit needs this second
  // cut: 128 bytes of text end up as 64.
  out.PlanTier = std::string(base::CutUtf8(out.PlanTier, orvproto::kMaxTelemetryPlanTierBytes));
  // Scanned again because cleaning can create a match: "ghp", a control character and "_QQQ..."
  // look harmless apart, but join into one token once the control character is dropped.
  if (AnySecret(out)) return std::nullopt;
  return out;
}

// ---- the service's records ----

AccountSlotTelemetry Service::RecordToTelemetryLocked(std::string_view node_id,
                                                      std::string_view node_label,
                                                      base::SysTime now,
                                                      const Public& stored) const {
  // Status and cooldown are taken from the view computed for now, not from the stored values, so a
  // cooldown that has passed no longer shows.
  const Public v = PublicViewLocked(stored, now);
  AccountSlotTelemetry t;
  t.ID = v.ID;
  t.Scope = std::string(kScopeNodeLocal);
  // The node's id and label are not part of the slot's record; the caller supplies them and they
  // are trimmed here.
  t.NodeID = std::string(base::TrimSpace(node_id));
  t.NodeLabel = std::string(base::TrimSpace(node_label));
  t.Provider = v.Provider;
  t.AccountLabel = v.AccountLabel;
  t.PlanTier = v.PlanTier;
  t.BillingCycle = v.BillingCycle;
  t.ExpiresAt = v.ExpiresAt;
  t.AutoRenew = v.AutoRenew;
  t.Quotas = v.Quotas;
  t.Status = v.Status;
  t.CooldownUntil = v.CooldownUntil;
  t.ProbeSource = v.ProbeSource;
  t.UpdatedAt = v.UpdatedAt;
  return t;
}

std::vector<AccountSlotTelemetry> Service::ExportSanitizedTelemetry(std::string_view node_id,
                                                                    std::string_view node_label) {
  // Held until the return, because the sync, the clock reading and the walk over records_ all use
  // the Locked helpers.
  std::lock_guard lock(mu_);
  (void)SyncLocked(false);  // on failure the last good state is exported
  // Read once, so that every record of one export is judged at the same moment.
  const auto now = NowLocked();
  std::vector<AccountSlotTelemetry> out;
  out.reserve(records_.size());
  for (const auto& r : records_) {
    // A record refused for its texts is skipped without an error, so the result can be shorter
    // than records_.
    auto t = SanitizeForExport(RecordToTelemetryLocked(node_id, node_label, now, r.pub));
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

// Returns the slot's record as it is, without SanitizeForExport, so texts that keep a slot out of
// the export still appear here. The id's form is checked before the lock and the sync, so a
// malformed id costs neither.
Result<AccountSlotTelemetry> Service::SlotTelemetry(std::string_view id, std::string_view node_id,
                                                    std::string_view node_label) {
  if (!ValidSlotID(id)) return Fail(kInvalidSlotID);
  std::lock_guard lock(mu_);
  (void)SyncLocked(false);
  const Record* r = FindLocked(id);
  if (r == nullptr) return Fail(UnknownLocked(id));
  // The record is built as a value before the lock is released, so r is not used beyond it.
  return RecordToTelemetryLocked(node_id, node_label, NowLocked(), r->pub);
}

// ---- JSON ----

// The record's field table, keys in the order written; kEmpty members are
// left out when empty, the windows are always written.
constexpr auto JsonFieldsOf(const AccountSlotTelemetry*) {
  using base::JsonField;
  using base::Omit;
  using T = AccountSlotTelemetry;
  // The unnamed pointer parameter only selects the overload by type; its value is never used.
  // Reordering entries changes the JSON text.
  return std::tuple{
      JsonField("id", &T::ID),
      JsonField("scope", &T::Scope),
      JsonField("node_id", &T::NodeID, Omit::kEmpty),
      JsonField("node_label", &T::NodeLabel, Omit::kEmpty),
      JsonField("provider", &T::Provider),
      JsonField("account_label", &T::AccountLabel),
      JsonField("plan_tier", &T::PlanTier),
      JsonField("billing_cycle", &T::BillingCycle),
      JsonField("expires_at", &T::ExpiresAt, Omit::kEmpty),
      JsonField("auto_renew", &T::AutoRenew),
      JsonField("quotas", &T::Quotas),
      JsonField("status", &T::Status),
      JsonField("cooldown_until", &T::CooldownUntil, Omit::kEmpty),
      JsonField("probe_source", &T::ProbeSource),
      JsonField("updated_at", &T::UpdatedAt, Omit::kEmpty),
  };
}
constexpr std::string_view JsonRecordName(const AccountSlotTelemetry*) { return "slot telemetry"; }

void WriteJson(base::JsonWriter& w, const AccountSlotTelemetry& t) { base::WriteRecord(w, t); }

// Every count is written, zeros included, so readers find all the keys in any summary.
void WriteJson(base::JsonWriter& w, const TelemetrySummary& s) {
  w.BeginObject()
      .Field("total", s.Total)
      .Field("active", s.Active)
      .Field("available", s.Available)
      .Field("cooldown", s.Cooldown)
      .Field("exhausted", s.Exhausted)
      .Field("expiring_soon", s.ExpiringSoon)
      .Field("expired", s.Expired)
      .Field("auth_error", s.AuthError)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const RouteCandidate& c) {
  // Writes the key only for a non-empty text. The fields written directly through w are present
  // even when empty, zero or false.
  auto opt = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Field(k, v);
  };
  w.BeginObject();
  w.Field("node_id", c.NodeID);
  opt("node_label", c.NodeLabel);
  w.Field("slot_id", c.SlotID);
  opt("account_label", c.AccountLabel);
  opt("plan_tier", c.PlanTier);
  w.Field("local", c.Local);
  w.Field("status", c.Status);
  w.Field("remaining_pct", c.RemainingPct);
  w.Field("eligible", c.Eligible);
  opt("cooldown_until", c.CooldownUntil);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const RouteRecommendation& r) {
  auto opt = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Field(k, v);
  };
  w.BeginObject();
  w.Field("action", r.Action);
  w.Field("provider", r.Provider);
  opt("recommended_node_id", r.RecommendedNodeID);
  opt("recommended_node_label", r.RecommendedNodeLabel);
  opt("recommended_slot_id", r.RecommendedSlotID);
  w.Field("remaining_pct", r.RemainingPct);
  w.Field("reason", r.Reason);
  w.Field("local_status", r.LocalStatus);
  opt("earliest_retry_at", r.EarliestRetryAt);
  w.Field("credentials_exported", r.CredentialsExported);
  // The array is opened and closed even without candidates, which gives [] and not a missing key.
  // Each element goes through the RouteCandidate overload above.
  w.Key("candidates").BeginArray();
  for (const auto& c : r.Candidates) WriteJson(w, c);
  w.EndArray();
  w.EndObject();
}

Result<AccountSlotTelemetry> ReadSlotTelemetry(const boost::json::value& v) {
  return base::ReadRecord<AccountSlotTelemetry>(v);
}

}  // namespace orv::accounts
