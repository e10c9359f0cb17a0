#include "internal/accounts/account_pool.h"

#include <algorithm>
#include <optional>

#include "internal/base/path.h"
#include "internal/base/text.h"

namespace orv::accounts {

namespace {

using base::Fail;

bool ValidEnvName(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('=') == std::string_view::npos;
}

void SetEnv(base::Environment& env, std::string_view name, std::string_view value) {
  if (!ValidEnvName(name)) return;
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

}  // namespace

base::Error RateLimitError::ToError() const {
  int status = Status == 0 ? 429 : Status;
  return base::Error(kRateLimited).WithText("cliagent: " + std::to_string(status) + " rate limited");
}

std::string CleanPath(std::string_view path) { return base::CleanPath(path); }

Result<std::shared_ptr<AccountPool>> AccountPool::New(const std::vector<AccountSlot>& slots,
                                                      Clock now) {
  std::shared_ptr<AccountPool> pool(new AccountPool());
  pool->now_ = now ? std::move(now) : Clock([] { return base::Now(); });
  std::unordered_map<std::string, std::string> folders;  // folded folder -> slot id
  for (const auto& s : slots) {
    if (s.ID.empty() || s.ID.find('\0') != std::string::npos ||
        s.ConfigDir.find('\0') != std::string::npos) {
      return Fail(kSlotRequired);
    }
    std::string dir = CleanPath(s.ConfigDir);
    if (dir == ".") return Fail(kSlotRequired);
    std::string folded = base::AsciiLower(dir);
    if (auto it = folders.find(folded); it != folders.end()) {
      return Fail(base::Error(kConfigDirCollision)
                      .WithText("cliagent: config dir collision between " + it->second + " and " +
                                s.ID));
    }
    if (pool->index_.contains(s.ID)) {
      return Fail(base::Error(kDuplicateAccount).WithText("cliagent: duplicate account " + s.ID));
    }
    folders.emplace(folded, s.ID);
    SlotState st;
    st.slot = s;
    st.slot.ConfigDir = dir;
    pool->index_.emplace(s.ID, pool->slots_.size());
    pool->slots_.push_back(std::move(st));
  }
  return pool;
}

bool AccountPool::HealthyLocked(const SlotState& s, base::SysTime now) const {
  if (s.exhausted) return false;
  return s.cooldown_until == base::SysTime{} || now >= s.cooldown_until;
}

Result<> AccountPool::MarkRateLimited(std::string_view id, std::chrono::nanoseconds d) {
  if (d.count() < 0) return Fail(kNegativeCooldown);
  std::lock_guard lock(mu_);
  auto it = index_.find(std::string(id));
  if (it == index_.end()) return Fail(kUnknownAccount);
  auto end = base::SaturatingAdd(now_(), d);
  auto& st = slots_[it->second];
  if (end > st.cooldown_until) st.cooldown_until = end;
  return {};
}

Result<> AccountPool::MarkExhausted(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(std::string(id));
  if (it == index_.end()) return Fail(kUnknownAccount);
  slots_[it->second].exhausted = true;
  return {};
}

Result<base::Environment> AccountPool::Environ(std::string_view id,
                                               const base::Environment& base) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(std::string(id));
  if (it == index_.end()) return Fail(kUnknownAccount);
  const AccountSlot& s = slots_[it->second].slot;
  base::Environment env = base;
  std::string var;
  if (s.Provider == "codex") {
    var = "CODEX_HOME";
  } else if (s.Provider == "claude" || s.Provider == "claude-code") {
    var = "CLAUDE_CONFIG_DIR";
  } else if (s.Provider == "gemini" || s.Provider == "gemini-cli") {
    var = "GEMINI_CONFIG_DIR";
  } else {
    var = s.EnvName.empty() ? "AGENT_CONFIG_DIR" : s.EnvName;
  }
  SetEnv(env, var, s.ConfigDir);
  SetEnv(env, s.EnvName, s.ConfigDir);
  for (const auto& [k, v] : s.ExtraEnv) SetEnv(env, k, v);  // std::map: ascending byte order
  return env;
}

Result<AccountSlot> AccountRouter::Pick() const {
  if (!Pool) return Fail(kNoHealthyAccount);
  AccountPool& pool = *Pool;
  std::lock_guard lock(pool.mu_);
  auto now = pool.now_();
  std::vector<const AccountPool::SlotState*> healthy;
  for (const auto& s : pool.slots_) {
    if (pool.HealthyLocked(s, now)) healthy.push_back(&s);
  }
  if (Strategy == kStrategyPinned) {
    auto it = pool.index_.find(PinnedID);
    if (PinnedID.empty() || it == pool.index_.end()) return Fail(kUnknownAccount);
    const auto& s = pool.slots_[it->second];
    if (!pool.HealthyLocked(s, now)) return Fail(kNoHealthyAccount);
    return s.slot;
  }
  if (healthy.empty()) return Fail(kNoHealthyAccount);
  if (Strategy == kStrategyFailover) return healthy.front()->slot;
  if (Strategy.empty() || Strategy == kStrategyRoundRobin) {
    const auto* s = healthy[pool.rr_ % healthy.size()];
    ++pool.rr_;
    return s->slot;
  }
  if (Strategy == kStrategyMostQuota) {
    const AccountSlot* best = &healthy.front()->slot;
    for (const auto* st : healthy) {
      const AccountSlot& s = st->slot;
      if (s.FiveHourRemaining != best->FiveHourRemaining) {
        if (s.FiveHourRemaining > best->FiveHourRemaining) best = &s;
      } else if (s.WeeklyRemaining != best->WeeklyRemaining) {
        if (s.WeeklyRemaining > best->WeeklyRemaining) best = &s;
      } else if (s.ID < best->ID) {
        best = &s;
      }
    }
    return *best;
  }
  return Fail(base::Error(kUnknownRouteStrategy)
                  .WithText("cliagent: unknown strategy " + base::Quote(Strategy)));
}

DoResult AccountRouter::Do(const AccountFunc& fn) const {
  if (!fn) return {{}, Fail(kNilAccountFunc)};
  if (!Pool || Pool->size() == 0) return {{}, Fail(kNoHealthyAccount)};
  std::vector<std::string> tried;
  std::optional<DoResult> last;
  while (tried.size() < Pool->size()) {
    auto slot = Pick();
    if (!slot) {
      if (!last) return {{}, Fail(slot.error())};
      return {last->slot, Fail(slot.error())};
    }
    if (std::find(tried.begin(), tried.end(), slot->ID) != tried.end()) break;
    tried.push_back(slot->ID);
    RateLimitError rate_limit;
    auto r = fn(*slot, rate_limit);
    if (r) return {*slot, {}};
    if (!base::Is(r.error(), kRateLimited)) return {*slot, Fail(r.error())};
    auto d = rate_limit.RetryAfter.count() > 0 ? rate_limit.RetryAfter
                                               : std::chrono::nanoseconds(std::chrono::seconds(60));
    if (auto ok = Pool->MarkRateLimited(slot->ID, d); !ok) return {*slot, Fail(ok.error())};
    if (Strategy == kStrategyPinned) return {*slot, Fail(r.error())};
    last = DoResult{*slot, Fail(r.error())};
  }
  if (last) return std::move(*last);
  return {{}, Fail(kNoHealthyAccount)};
}

}  // namespace orv::accounts
