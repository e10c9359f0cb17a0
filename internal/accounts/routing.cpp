// Slot selection by routing strategy, cooldowns after rate limits, and the
// pool view of the vault.
#include <algorithm>

#include "internal/accounts/service.h"
#include "internal/base/text.h"

namespace orv::accounts {

using base::Error;
using base::Fail;

// Derives slots_, pool_ and router_ afresh from records_, then carries the running cooldowns over.
// The caller holds mu_.
Result<> Service::RebuildLocked() {
  std::vector<AccountSlot> slots;
  slots.reserve(records_.size());
  for (const auto& r : records_) {
    AccountSlot s;
    s.ID = r.pub.ID;
    // Normalised here because PickSlotForProvider compares it with a normalised name.
    s.Provider = NormalizeProvider(r.pub.Provider);
    s.ConfigDir = r.pub.ConfigDir;
    s.EnvName = EnvName(s.Provider);
    s.FiveHourRemaining = r.pub.FiveHourRemaining;
    s.WeeklyRemaining = r.pub.WeeklyRemaining;
    slots.push_back(std::move(s));
  }
  slots_ = std::move(slots);
  // Without slots there is no pool, and the router is reset so that it does not go on using the
  // former one.
  if (slots_.empty()) {
    pool_.reset();
    router_ = AccountRouter{};
    return {};
  }
  ORV_TRY(pool, AccountPool::New(slots_, now_));
  auto now = NowLocked();
  // Ends are stored as instants but the pool takes a duration, so an end 30 seconds ahead is
  // passed on as 30 seconds. Past entries are dropped; erase returns the next position, hence no
  // increment in that branch.
  for (auto it = cooldowns_.begin(); it != cooldowns_.end();) {
    if (it->second > now) {
      (void)(pool)->MarkRateLimited(it->first, it->second - now);
      ++it;
    } else {
      it = cooldowns_.erase(it);
    }
  }
  pool_ = std::move(pool);
  // Built after pool_ is replaced, so that it draws from the new pool.
  router_ = AccountRouter{pool_, strategy_, pinned_};
  return {};
}

// Filters the slots down to usable ones of the provider, builds a pool for this one pick and lets
// a router choose from it. The shared pool_ and router_ are not used.
Result<AccountSlot> Service::PickSlotForProvider(std::string_view provider,
                                                 const std::set<std::string>& exclude) {
  const std::string p = NormalizeProvider(provider);
  std::lock_guard lock(mu_);
  (void)SyncLocked(false);
  const auto now = NowLocked();

  std::vector<AccountSlot> candidates;
  for (const auto& s : slots_) {
    if (s.Provider != p || exclude.contains(s.ID)) continue;
    const Record* r = FindLocked(s.ID);
    if (r == nullptr) continue;
    // A slot without a sealed credential cannot be run: its environment
    // cannot be built, so it is never offered.
    if (r->nonce.empty() && r->ct.empty()) continue;
    // Slots in cooldown or exhausted stay in the list; running cooldowns are applied through the
    // pool below.
    std::string status = r->pub.ComputeStatus(now);
    if (status == kStatusExpired || status == kStatusAuthError) continue;
    candidates.push_back(s);
  }
  if (candidates.empty()) return Fail(kNoHealthyAccount);

  const bool round_robin = strategy_ == kStrategyRoundRobin;
  std::size_t start = 0;
  // The modulo is needed because the number of candidates can change between picks: a stored 2
  // with two candidates left starts at 0.
  if (round_robin && candidates.size() >= 2) start = rr_index_[p] % candidates.size();
  // Brings the starting slot to the front: with start 2, a, b, c becomes c, a, b. A start of 0
  // changes nothing.
  std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(start),
              candidates.end());

  ORV_TRY(pool, AccountPool::New(candidates, now_));
  for (auto it = cooldowns_.begin(); it != cooldowns_.end();) {
    if (it->second > now) {
      (void)(pool)->MarkRateLimited(it->first, it->second - now);  // other ids: skipped
      ++it;
    } else {
      it = cooldowns_.erase(it);
    }
  }
  AccountRouter router{pool, strategy_, pinned_};
  auto picked = router.Pick();
  if (!picked) return Fail(picked.error());
  // Moves on after a successful pick only, and wraps: from start 2 of 3 candidates to 0.
  if (round_robin) rr_index_[p] = (start + 1) % candidates.size();
  return picked;
}

// Needs mu_ held and does not save; writing the vault is left to the caller.
void Service::RecordCooldownLocked(std::string_view id, std::chrono::nanoseconds d) {
  const auto now = NowLocked();
  const auto end = base::SaturatingAdd(now, d);  // a huge Retry-After never wraps
  cooldowns_[std::string(id)] = end;  // replaces even a later end
  // An id without a record still keeps its cooldown in the map.
  if (Record* r = FindLocked(id)) {
    r->pub.CooldownUntil = base::FormatRFC3339UTC(end);
    r->pub.Status = kStatusCooldown;
    r->pub.ProbeSource = kProbeHeader429;
    r->pub.UpdatedAt = base::FormatRFC3339UTC(now);
  }
}

void Service::MarkRateLimited(std::string_view id, std::chrono::nanoseconds d) {
  // A zero or negative wait becomes one minute, as it would otherwise end at once.
  if (d.count() <= 0) d = std::chrono::seconds(60);
  std::lock_guard lock(mu_);
  // The record is updated under the vault lock after a fresh read; when that
  // is impossible the cooldown lives in memory only.
  auto flock = BeginChangeLocked();
  RecordCooldownLocked(id, d);
  // The live pool is told as well, so router_ need not wait for the next rebuild to learn of it.
  if (pool_) (void)pool_->MarkRateLimited(id, d);
  if (!flock) return;
  // The cooldown holds in memory; it is written again with the next change.
  (void)SaveLocked();
}

// Reserves the estimate under mu_, runs the call with the lock released, then locks again to turn
// the reservation into a charge. An estimate of 0 or less is neither reserved nor charged.
DoResult Service::Call(std::string_view run_id, int64_t estimate_cents, const AccountFunc& fn) {
  const std::string run(run_id);
  std::string day;
  AccountRouter router;
  {
    std::lock_guard lock(mu_);
    // Kept so that the reservation is released from the day it was booked on, even if the call
    // runs past midnight.
    day = TodayLocked();
    // Check and reservation share one lock, so parallel calls cannot both claim the same room.
    if (auto ok = RoomLocked(day, run, estimate_cents); !ok) return {{}, Fail(ok.error())};
    if (estimate_cents > 0) {
      reserved_daily_[day] += estimate_cents;
      if (!run.empty()) reserved_run_[run] += estimate_cents;
    }
    router = router_;
  }
  AccountFunc wrapped;
  if (fn) {
    // Locks mu_ itself on a rate limit, so router.Do must run with the lock released.
    wrapped = [&](const AccountSlot& slot, RateLimitError& rate_limit) -> Result<> {
      auto r = fn(slot, rate_limit);
      if (!r && base::Is(r.error(), kRateLimited)) {
        auto d = rate_limit.RetryAfter.count() > 0
                     ? rate_limit.RetryAfter
                     : std::chrono::nanoseconds(std::chrono::seconds(60));
        std::lock_guard lock(mu_);
        RecordCooldownLocked(slot.ID, d);
      }
      return r;
    };
  }
  DoResult result = router.Do(wrapped);
  std::lock_guard lock(mu_);
  // Done before the outcome is looked at, so a failed call gives its reservation back too.
  if (estimate_cents > 0) ReleaseReservationLocked(day, run, estimate_cents);
  if (!result.outcome) return result;
  if (estimate_cents > 0) {
    // Charged to the day on which the call ends. If charging fails, the caller gets that error
    // together with the slot, although the call itself succeeded.
    if (auto ok = ChargeLocked(TodayLocked(), run, estimate_cents); !ok) {
      return {result.slot, Fail(ok.error())};
    }
  }
  return result;
}

Result<> Service::SetRoute(std::string_view strategy, std::string_view pinned) {
  // Checked before anything changes, so an unknown name leaves the current strategy and pin in
  // place.
  if (strategy != kStrategyPinned && strategy != kStrategyFailover &&
      strategy != kStrategyMostQuota && strategy != kStrategyRoundRobin) {
    return Fail(Error(kUnknownStrategy)
                    .WithText(std::string(kUnknownStrategy.text()) + " " + base::Quote(strategy)));
  }
  std::lock_guard lock(mu_);
  strategy_ = std::string(strategy);
  pinned_ = std::string(pinned);
  // The existing router was built with the old strategy and pin, so it has to be made anew.
  return RebuildLocked();
}

std::string Service::Strategy() {
  std::lock_guard lock(mu_);
  return strategy_;
}

}  // namespace orv::accounts
