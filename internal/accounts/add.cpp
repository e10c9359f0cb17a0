// Adding and calibrating slots.
#include <sys/stat.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>

#include "internal/accounts/sealing.h"
#include "internal/accounts/service.h"
#include "internal/accounts/textutil.h"
#include "internal/base/codec.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace orv::accounts {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Quote;

namespace {

constexpr std::size_t kMaxLabelBytes = 128;

std::unexpected<Error> Invalid(std::string_view detail) {
  return Fail(kInvalidCalibration, detail);
}

bool BadText(std::string_view s) { return s.size() > kMaxLabelBytes || detail::HasControlChars(s); }

Result<std::string> NormalizeExpiry(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return t;
  auto norm = NormalizeRFC3339(t);
  if (!norm) return Invalid("invalid expires_at " + Quote(t) + " (want RFC3339)");
  return *norm;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

// Creates the slot folder with mode 0700; *created tells whether it is new.
Result<> MakeSlotDir(const fs::path& slots, const fs::path& dir, bool* created) {
  *created = false;
  if (auto ok = base::MakeAll(slots, 0700); !ok) return ok;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    *created = true;
  } else if (errno != EEXIST) {
    return Fail(Error(base::kFileIO).Wrap("mkdir " + dir.string() + ": " + std::strerror(errno)));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Error(base::kFileIO).Wrap("mkdir " + dir.string() + ": not a folder"));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Error(base::kFileIO).Wrap("chmod " + dir.string() + ": " + std::strerror(errno)));
  }
  return {};
}

}  // namespace

Result<Public> Service::AddWithOptions(const AddOptions& o) {
  if (!Known(o.Provider)) return Fail(kUnknownProvider);
  if (!ValidSlotID(o.ID)) return Fail(kInvalidSlotID);
  if (o.Secret.empty() && !o.AllowMetadataOnly) return Fail(kSecretMissing);
  const std::string provider = NormalizeProvider(o.Provider);

  std::string label(base::TrimSpace(o.AccountLabel));
  if (label.empty()) label = o.ID;
  if (BadText(label)) return Invalid("invalid account_label");
  std::string plan(base::TrimSpace(o.PlanTier));
  if (BadText(plan)) return Invalid("invalid plan_tier");
  std::string billing = detail::TrimLower(o.BillingCycle);
  ORV_RETURN_IF_ERROR(ValidateBillingCycle(billing));
  ORV_TRY(expires, NormalizeExpiry(o.ExpiresAt));

  std::vector<QuotaWindow> windows;
  std::string probe(kProbeAuto);
  if (!o.Quotas.empty()) {
    if (o.Quotas.size() > kMaxQuotaWindows) return Invalid("too many quota windows");
    for (const auto& q : o.Quotas) {
      ORV_TRY(w, NormalizeQuotaWindow(q));
      windows.push_back(std::move(w));
    }
    probe = kProbeManual;
  } else if (o.FiveHour > 0 || o.Weekly > 0) {
    windows = {PctWindow("rolling_5h", o.FiveHour), PctWindow("weekly", o.Weekly)};
  }
  if (auto preset = FindPreset(provider, plan)) {
    if (plan.empty()) plan = preset->PlanTier;
    if (billing.empty()) billing = preset->BillingCycle;
    if (windows.empty()) {
      windows = preset->Quotas;
      probe = preset->ProbeSource;
    }
  }
  if (windows.empty()) windows = {QuotaWindow{"rolling_5h", "5h Window", "pct", 0, 100, 100, ""}};

  const fs::path slots = SlotsDir();
  const fs::path dir = slots / o.ID;
  if (CleanPath(dir.parent_path().string()) != CleanPath(slots.string())) {
    return Fail(kInvalidSlotID);
  }
  bool created = false;
  ORV_RETURN_IF_ERROR(MakeSlotDir(slots, dir, &created));
  auto discard_dir = [&] {
    if (created) {
      std::error_code ec;
      fs::remove(dir, ec);
    }
  };

  std::string nonce, ct;
  if (!o.Secret.empty()) {
    auto sealed = detail::Seal(key_, detail::SlotAAD(o.ID, provider), o.Secret);
    if (!sealed) {
      discard_dir();
      return Fail(sealed.error());
    }
    nonce = base::Base64URL(sealed->nonce);
    ct = base::Base64URL(sealed->ciphertext);
  }

  std::lock_guard lock(mu_);
  auto flock = BeginChangeLocked();
  if (!flock) {
    discard_dir();
    return Fail(flock.error());
  }
  Record* existing = nullptr;
  for (auto& r : records_) {
    if (r.pub.ID == o.ID) {
      existing = &r;
    } else if (EqualFoldASCII(r.pub.ID, o.ID)) {
      // On a case-insensitive volume both would share one folder.
      discard_dir();
      return Fail(Error(kInvalidSlotID)
                      .Wrap(Quote(o.ID) + " differs only in letter case from slot " +
                            Quote(r.pub.ID)));
    }
  }
  if (!o.Secret.empty()) {
    if (auto ok = SealingAllowedLocked(o.ID); !ok) {
      discard_dir();
      return Fail(ok.error());
    }
  }
  if (o.Secret.empty() && existing != nullptr &&
      (!existing->nonce.empty() || !existing->ct.empty())) {
    // Re-adding without a secret keeps the sealed one; it is bound to the
    // provider, so a change of provider needs the secret again.
    if (existing->pub.Provider != provider) {
      discard_dir();
      return Fail(Error(kSecretMissing)
                      .Wrap("slot " + Quote(o.ID) + " holds a credential sealed for provider " +
                            Quote(existing->pub.Provider)));
    }
    nonce = existing->nonce;
    ct = existing->ct;
  }

  const auto now = NowLocked();
  Record rec;
  Public& p = rec.pub;
  p.ID = o.ID;
  p.Scope = kScopeNodeLocal;
  p.Provider = provider;
  p.AccountLabel = label;
  p.PlanTier = plan;
  p.BillingCycle = billing.empty() ? "monthly" : billing;
  p.ExpiresAt = expires;
  p.AutoRenew = o.AutoRenew;
  p.Quotas = windows;
  p.ProbeSource = probe;
  p.UpdatedAt = base::FormatRFC3339UTC(now);
  p.ConfigDir = dir.string();
  p.FiveHourRemaining = o.FiveHour;
  p.WeeklyRemaining = o.Weekly;
  if (o.FiveHour == 0 && o.Weekly == 0) p.SyncLegacyWindowsFromQuotas();
  p.Status = p.ComputeStatus(now);
  rec.nonce = nonce;
  rec.ct = ct;

  auto before = records_;
  auto damaged_before = damaged_;
  if (existing != nullptr) {
    *existing = rec;
  } else {
    records_.push_back(rec);
    // Adding the slot again replaces a damaged record of it.
    std::erase_if(damaged_, [&](const DamagedRecord& d) { return d.id == o.ID; });
  }
  if (auto ok = SaveLocked(); !ok) {
    records_ = std::move(before);
    damaged_ = std::move(damaged_before);
    discard_dir();
    return Fail(ok.error());
  }
  ORV_RETURN_IF_ERROR(RebuildLocked());
  return rec.pub;
}

Result<Public> Service::Calibrate(std::string_view id, const CalibrateRequest& req) {
  if (!ValidSlotID(id)) return Fail(kInvalidSlotID);
  if (!req.StatusOverride.empty() && req.StatusOverride != kStatusAuthError &&
      req.StatusOverride != kStatusActive) {
    return Invalid("unsupported status_override " + Quote(req.StatusOverride));
  }
  std::lock_guard lock(mu_);
  ORV_TRY(flock, BeginChangeLocked());
  Record* r = FindLocked(id);
  if (r == nullptr) return Fail(UnknownLocked(id));
  const std::string key(id);
  const Record saved = *r;
  const std::optional<base::SysTime> saved_cooldown = CooldownLocked(key);

  Public p = r->pub;
  p.Quotas = SynthesizeLegacyQuotas(p);
  if (p.Scope.empty()) p.Scope = kScopeNodeLocal;
  if (p.AccountLabel.empty()) p.AccountLabel = p.ID;

  if (req.AccountLabel) {
    std::string label(base::TrimSpace(*req.AccountLabel));
    if (label.empty() || BadText(label)) return Invalid("invalid account_label");
    p.AccountLabel = label;
  }
  if (req.PlanTier) {
    std::string plan(base::TrimSpace(*req.PlanTier));
    if (BadText(plan)) return Invalid("invalid plan_tier");
    p.PlanTier = plan;
    if (!req.Quotas && p.BillingCycle.empty()) {
      if (auto preset = FindPreset(p.Provider, plan)) p.BillingCycle = preset->BillingCycle;
    }
  }
  if (req.BillingCycle) {
    std::string billing = detail::TrimLower(*req.BillingCycle);
    ORV_RETURN_IF_ERROR(ValidateBillingCycle(billing));
    p.BillingCycle = billing;
  }
  if (req.ExpiresAt) {
    ORV_TRY(expires, NormalizeExpiry(*req.ExpiresAt));
    p.ExpiresAt = expires;
  }
  if (req.AutoRenew) p.AutoRenew = *req.AutoRenew;
  if (req.Quotas) {
    if (req.Quotas->empty() || req.Quotas->size() > kMaxQuotaWindows) {
      return Invalid("quotas must have 1.." + std::to_string(kMaxQuotaWindows) + " entries");
    }
    std::vector<QuotaWindow> windows;
    for (const auto& q : *req.Quotas) {
      ORV_TRY(w, NormalizeQuotaWindow(q));
      windows.push_back(std::move(w));
    }
    p.Quotas = std::move(windows);
  }
  // Validation is over: from here on the slot changes.
  const auto now = NowLocked();
  if (req.ClearCooldown) {
    cooldowns_.erase(key);
    p.CooldownUntil.clear();
  }
  p.ProbeSource = kProbeManual;
  p.UpdatedAt = base::FormatRFC3339UTC(now);
  p.SyncLegacyWindowsFromQuotas();
  p.CooldownUntil = EffectiveCooldownRFC3339(p.CooldownUntil, CooldownLocked(key), now);
  if (req.StatusOverride == kStatusAuthError) {
    p.Status = kStatusAuthError;
  } else {
    p.Status.clear();
    p.Status = p.ComputeStatus(now);
  }
  r->pub = p;
  if (auto ok = SaveLocked(); !ok) {
    *r = saved;
    if (saved_cooldown) {
      cooldowns_[key] = *saved_cooldown;
    } else {
      cooldowns_.erase(key);
    }
    return Fail(ok.error());
  }
  ORV_RETURN_IF_ERROR(RebuildLocked());
  return PublicViewLocked(p, now);
}

Result<CalibrateRequest> ReadCalibrateRequest(const boost::json::object& o) {
  CalibrateRequest req;
  struct S {
    std::string_view key;
    std::optional<std::string> CalibrateRequest::*field;
  };
  static const S strings[] = {
      {"account_label", &CalibrateRequest::AccountLabel},
      {"plan_tier", &CalibrateRequest::PlanTier},
      {"billing_cycle", &CalibrateRequest::BillingCycle},
      {"expires_at", &CalibrateRequest::ExpiresAt},
  };
  for (const auto& s : strings) {
    ORV_TRY(v, base::GetString(o, s.key));
    req.*(s.field) = std::move(v);
  }
  ORV_TRY(renew, base::GetBool(o, "auto_renew"));
  req.AutoRenew = renew;
  if (auto it = o.find("quotas"); it != o.end() && !it->value().is_null()) {
    ORV_TRY(quotas, ReadQuotaWindows(o, "quotas"));
    req.Quotas = std::move(quotas);
  }
  ORV_TRY(clear, base::GetBool(o, "clear_cooldown"));
  req.ClearCooldown = clear.value_or(false);
  ORV_TRY(status, base::GetString(o, "status_override"));
  req.StatusOverride = status.value_or("");
  return req;
}

}  // namespace orv::accounts
