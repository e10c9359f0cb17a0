// Daily and per-run budgets in US cents and the spend ledger (spend.json).
#include <boost/json.hpp>

#include <atomic>

#include "internal/accounts/service.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orv::accounts {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

namespace {

constexpr std::string_view kSpendFile = "spend.json";
constexpr std::string_view kUSD = "USD";

std::string TwoDigits(unsigned v) {
  std::string s = std::to_string(v);
  return v < 10 ? "0" + s : s;
}

}  // namespace

std::string Service::TodayLocked() const {
  auto days = std::chrono::floor<std::chrono::days>(NowLocked());
  std::chrono::year_month_day ymd{days};
  int y = static_cast<int>(ymd.year());
  std::string year = std::to_string(y);
  while (year.size() < 4) year.insert(year.begin(), '0');
  return "daily-" + year + "-" + TwoDigits(static_cast<unsigned>(ymd.month())) + "-" +
         TwoDigits(static_cast<unsigned>(ymd.day()));
}

Result<int64_t> Service::SpendLocked(std::string_view key) const {
  return meter_->CostCents(scope_, key, kUSD);
}

Result<> Service::RoomLocked(const std::string& day, std::string_view run, int64_t cents) {
  if (cents < 0) return Fail(kNegativeCost);
  // Huge amounts cannot wrap round: an overflowing sum is beyond the limit.
  auto beyond = [](int64_t spent, int64_t reserved, int64_t amount, int64_t max) {
    int64_t total = 0;
    if (__builtin_add_overflow(spent, reserved, &total) ||
        __builtin_add_overflow(total, amount, &total)) {
      return true;  // all terms are non-negative: beyond any limit
    }
    return total > max;
  };
  if (daily_max_ > 0) {
    ORV_TRY(spent, SpendLocked(day));
    auto it = reserved_daily_.find(day);
    int64_t reserved = it == reserved_daily_.end() ? 0 : it->second;
    if (beyond(spent, reserved, cents, daily_max_)) {
      return Fail(Error(kAccountBudgetExceeded).Wrap("daily"));
    }
  }
  if (run_max_ > 0 && !run.empty()) {
    ORV_TRY(spent, SpendLocked(run));
    auto it = reserved_run_.find(std::string(run));
    int64_t reserved = it == reserved_run_.end() ? 0 : it->second;
    if (beyond(spent, reserved, cents, run_max_)) {
      return Fail(Error(kAccountBudgetExceeded).Wrap("run"));
    }
  }
  return {};
}

Result<> Service::AddSpendLocked(const std::string& day, std::string_view run, int64_t cents) {
  if (auto ok = meter_->AddCostCents(scope_, day, kUSD, cents); !ok) return ok;
  if (!run.empty() && run != day) {
    if (auto ok = meter_->AddCostCents(scope_, run, kUSD, cents); !ok) return ok;
  }
  return {};
}

Result<> Service::Room(std::string_view run_id, int64_t cents) {
  std::lock_guard lock(mu_);
  return RoomLocked(TodayLocked(), run_id, cents);
}

Result<ReleaseFunc> Service::Reserve(std::string_view run_id, int64_t cents) {
  if (cents < 0) return Fail(kNegativeReservation);
  std::string day;
  std::string run(run_id);
  {
    std::lock_guard lock(mu_);
    day = TodayLocked();
    ORV_RETURN_IF_ERROR(RoomLocked(day, run, cents));
    if (cents > 0) {
      reserved_daily_[day] += cents;
      if (!run.empty()) reserved_run_[run] += cents;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  return ReleaseFunc([this, done, day, run, cents] {
    if (done->exchange(true)) return;
    if (cents > 0) ReleaseReservation(day, run, cents);
  });
}

void Service::ReleaseReservation(const std::string& day, const std::string& run, int64_t cents) {
  std::lock_guard lock(mu_);
  ReleaseReservationLocked(day, run, cents);
}

void Service::ReleaseReservationLocked(const std::string& day, const std::string& run,
                                       int64_t cents) {
  auto take = [cents](std::map<std::string, int64_t>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return;
    it->second -= cents;
    if (it->second < 1) m.erase(it);
  };
  take(reserved_daily_, day);
  if (!run.empty()) take(reserved_run_, run);
}

Result<> Service::RecordAndCheck(std::string_view run_id, int64_t cents) {
  if (cents < 0) return Fail(kNegativeCost);
  std::lock_guard lock(mu_);
  const std::string day = TodayLocked();
  if (cents > 0) {
    if (auto ok = AddSpendLocked(day, run_id, cents); !ok) return ok;
    if (auto ok = SaveSpendLocked(day); !ok) return ok;
  }
  if (daily_max_ > 0) {
    ORV_TRY(spent, SpendLocked(day));
    if (spent > daily_max_) return Fail(Error(kAccountBudgetExceeded).Wrap("daily"));
  }
  if (run_max_ > 0 && !run_id.empty()) {
    ORV_TRY(spent, SpendLocked(run_id));
    if (spent > run_max_) return Fail(Error(kAccountBudgetExceeded).Wrap("run"));
  }
  return {};
}

Result<> Service::SeedRunSpend(std::string_view run_id, int64_t cents) {
  if (base::TrimSpace(run_id).empty() || cents <= 0) return {};
  std::lock_guard lock(mu_);
  ORV_TRY(spent, SpendLocked(run_id));
  if (spent < cents) return meter_->AddCostCents(scope_, run_id, kUSD, cents - spent);
  return {};
}

Result<int64_t> Service::DailyCents() {
  std::lock_guard lock(mu_);
  return SpendLocked(TodayLocked());
}

Result<int64_t> Service::RunCents(std::string_view run_id) {
  if (base::TrimSpace(run_id).empty()) return int64_t{0};
  std::lock_guard lock(mu_);
  return SpendLocked(run_id);
}

std::pair<int64_t, int64_t> Service::BudgetLimits() {
  std::lock_guard lock(mu_);
  return {daily_max_, run_max_};
}

Result<> Service::Charge(std::string_view run_id, int64_t cents) {
  std::lock_guard lock(mu_);
  return ChargeLocked(TodayLocked(), run_id, cents);
}

Result<> Service::ChargeLocked(const std::string& day, std::string_view run_id, int64_t cents) {
  if (auto ok = RoomLocked(day, run_id, cents); !ok) return ok;
  if (cents == 0) return {};
  if (auto ok = AddSpendLocked(day, run_id, cents); !ok) return ok;
  if (daily_max_ > 0) {
    if (auto ok = meter_->CheckCostCents(scope_, day, kUSD, daily_max_); !ok) return ok;
  }
  return SaveSpendLocked(day);
}

Result<> Service::LoadSpendLocked() {
  const fs::path path = dir_ / kSpendFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Error(base::kFileIO).Wrap("stat " + path.string() + ": " + ec.message()));
    }
    return {};
  }
  ORV_TRY(data, base::ReadFile(path));
  auto v = base::ParseJson(data);
  if (!v) return Fail(kSpendDecode, v.error().message());
  if (v->is_null()) return {};
  const auto* o = v->if_object();
  if (o == nullptr) return Fail(kSpendDecode, "not a JSON object");
  auto day = base::GetString(*o, "day");
  if (!day) return Fail(kSpendDecode, day.error().message());
  auto cents = base::GetInt(*o, "cents");
  if (!cents) return Fail(kSpendDecode, cents.error().message());
  const std::string today = TodayLocked();
  if (day->value_or("") == today && cents->value_or(0) > 0) {
    return meter_->AddCostCents(scope_, today, kUSD, **cents);
  }
  return {};
}

Result<> Service::SaveSpendLocked(const std::string& day) {
  ORV_TRY(cents, SpendLocked(day));
  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  w.BeginObject().Field("day", day).Field("cents", cents).EndObject();
  ORV_TRY(text, w.Take());
  text += '\n';
  return base::Write0600(dir_ / kSpendFile, text);
}

}  // namespace orv::accounts
