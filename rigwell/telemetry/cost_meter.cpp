#include "rigwell/telemetry/cost_meter.h"

#include <unicode/uchar.h>

#include <limits>

#include "internal/base/text.h"

namespace rigwell::telemetry {

namespace {

using orv::base::Error;
using orv::base::Fail;

constexpr int64_t kPriceCap = int64_t{1} << 62;

// Unicode simple upper-case mapping, rune by rune.
std::string UpperUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    char32_t c = orv::base::DecodeRune(s, i, &len);
    orv::base::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    i += len;
  }
  return out;
}

void AppendKeyPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

std::string RunKey(const core::TenantScope& scope, std::string_view run_id) {
  std::string key;
  AppendKeyPart(key, scope.OrgID);
  AppendKeyPart(key, scope.WorkspaceID);
  AppendKeyPart(key, scope.UserID);
  AppendKeyPart(key, run_id);
  return key;
}

Result<> ScopeOK(const core::TenantScope& scope) {
  if (scope.OrgID.empty() || scope.WorkspaceID.empty()) return Fail(kScopeRequired);
  return {};
}

// a * b when it stays at or below 2^62.
std::optional<int64_t> PricePart(int64_t count, int64_t price) {
  if (price < 0) return std::nullopt;
  if (count == 0 || price == 0) return 0;
  if (count > kPriceCap / price) return std::nullopt;
  return count * price;
}

std::optional<int64_t> CappedSum(std::initializer_list<std::optional<int64_t>> parts) {
  int64_t sum = 0;
  for (const auto& p : parts) {
    if (!p) return std::nullopt;
    sum += *p;  // each part and the running sum stay <= 2^62: no overflow
    if (sum > kPriceCap) return std::nullopt;
  }
  return sum;
}

}  // namespace

Error CentBudgetError::ToError() const {
  return Error(kMeterBudgetExceeded)
      .WithText(std::string(kMeterBudgetExceeded.text()) + ": " + std::to_string(Total) + " " +
                Currency + " cents > " + std::to_string(Max) + " cents");
}

Error BudgetError::ToError() const {
  return Error(kMeterBudgetExceeded)
      .WithText(std::string(kMeterBudgetExceeded.text()) + ": " + std::to_string(TotalFen) +
                " fen > " + std::to_string(MaxFen) + " fen");
}

int64_t FenFromMicro(int64_t micro) {
  if (micro <= 0) return 0;
  return (micro - 1) / 1000000 + 1;
}

Result<std::string> NormalizeCurrency(std::string_view code) {
  std::string c = UpperUnicode(orv::base::TrimSpace(code));
  if (c.size() != 3) return Fail(kBadCurrency);
  for (char ch : c) {
    if (ch < 'A' || ch > 'Z') return Fail(kBadCurrency);
  }
  return c;
}

// ---- PriceTable ----

Result<> PriceTable::Register(const ModelPrice& p) {
  if (p.Model.empty()) return Fail(kModelRequired);
  if (p.InputFenPer1M < 0 || p.CachedInputFenPer1M < 0 || p.OutputFenPer1M < 0 ||
      p.ReasoningFenPer1M < 0) {
    return Fail(kNegativePrice);
  }
  std::unique_lock lock(mu_);
  rows_[p.Model] = p;
  return {};
}

std::optional<ModelPrice> PriceTable::Price(std::string_view model) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(model);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> PriceTable::CalculateMicroFen(std::string_view model, int64_t prompt,
                                                     int64_t cached, int64_t output) const {
  auto p = Price(model);
  if (!p) return std::nullopt;
  prompt = std::max<int64_t>(prompt, 0);
  cached = std::min(std::max<int64_t>(cached, 0), prompt);
  output = std::max<int64_t>(output, 0);
  return CappedSum({PricePart(prompt - cached, p->InputFenPer1M),
                    PricePart(cached, p->CachedInputFenPer1M),
                    PricePart(output, p->OutputFenPer1M)});
}

std::optional<int64_t> PriceTable::CalculateMicroFenWithReasoning(std::string_view model,
                                                                  int64_t prompt, int64_t cached,
                                                                  int64_t output,
                                                                  int64_t reasoning) const {
  auto p = Price(model);
  if (!p) return std::nullopt;
  prompt = std::max<int64_t>(prompt, 0);
  cached = std::min(std::max<int64_t>(cached, 0), prompt);
  output = std::max<int64_t>(output, 0);
  reasoning = std::max<int64_t>(reasoning, 0);
  std::optional<int64_t> reasoning_part = 0;
  if (p->ReasoningFenPer1M > 0) {
    reasoning = std::min(reasoning, output);
    output -= reasoning;
    reasoning_part = PricePart(reasoning, p->ReasoningFenPer1M);
  }
  return CappedSum({PricePart(prompt - cached, p->InputFenPer1M),
                    PricePart(cached, p->CachedInputFenPer1M),
                    PricePart(output, p->OutputFenPer1M), reasoning_part});
}

std::shared_ptr<PriceTable> NewPriceTable() { return std::make_shared<PriceTable>(); }

std::shared_ptr<PriceTable> DefaultPriceTable() {
  auto t = NewPriceTable();
  const ModelPrice rows[] = {
      {"deepseek-chat", 100, 10, 200, 0},    {"deepseek-reasoner", 400, 40, 1600, 0},
      {"qwen-plus", 80, 8, 200, 0},          {"qwen-turbo", 30, 3, 60, 0},
      {"gemini-2.0-flash", 10, 1, 40, 0},    {"gemini-2.5-pro", 125, 31, 1000, 0},
      {"gpt-4o", 250, 125, 1000, 0},         {"gpt-4o-mini", 15, 8, 60, 0},
      {"ollama", 0, 0, 0, 0},
  };
  for (const auto& r : rows) (void)t->Register(r);
  return t;
}

// ---- CostMeter ----

CostMeter::CostMeter(std::shared_ptr<PriceTable> prices)
    : prices_(prices ? std::move(prices) : DefaultPriceTable()) {}

CostMeter& CostMeter::WithMaxEntries(int max_runs, int max_traces) {
  std::lock_guard lock(mu_);
  max_runs_ = max_runs;
  max_traces_ = max_traces;
  return *this;
}

Result<> CostMeter::AddCostCents(const core::TenantScope& scope, std::string_view run_id,
                                 std::string_view currency, int64_t cents) {
  if (auto ok = ScopeOK(scope); !ok) return ok;
  if (run_id.empty()) return Fail(kRunIDRequired);
  auto code = NormalizeCurrency(currency);
  if (!code) return Fail(code.error());
  if (cents < 0) return Fail(kNegativeCents);

  std::string key = RunKey(scope, run_id);
  std::lock_guard lock(mu_);
  auto [it, inserted] = cents_.try_emplace(key);
  if (inserted) {
    it->second.pos = cent_list_.insert(cent_list_.end(), key);
  } else {
    cent_list_.splice(cent_list_.end(), cent_list_, it->second.pos);
  }
  int64_t& total = it->second.totals[*code];
  if (cents > 0 && total > std::numeric_limits<int64_t>::max() - cents) {
    return Fail(kCostOverflow);
  }
  total += cents;
  EvictLocked();
  return {};
}

void CostMeter::EvictLocked() {
  if (max_runs_ <= 0) return;
  while (cents_.size() > static_cast<std::size_t>(max_runs_)) {
    cents_.erase(cent_list_.front());
    cent_list_.pop_front();
  }
}

Result<int64_t> CostMeter::CostCents(const core::TenantScope& scope, std::string_view run_id,
                                     std::string_view currency) const {
  if (auto ok = ScopeOK(scope); !ok) return Fail(ok.error());
  auto code = NormalizeCurrency(currency);
  if (!code) return Fail(code.error());
  std::string key = RunKey(scope, run_id);
  std::lock_guard lock(mu_);
  auto it = cents_.find(key);
  if (it == cents_.end()) return int64_t{0};
  auto c = it->second.totals.find(*code);
  return c == it->second.totals.end() ? int64_t{0} : c->second;
}

Result<> CostMeter::CheckCostCents(const core::TenantScope& scope, std::string_view run_id,
                                   std::string_view currency, int64_t max_cents) const {
  if (auto ok = ScopeOK(scope); !ok) return ok;
  if (max_cents < 0) return Fail(kNegativeBudget);
  if (max_cents == 0) return {};
  auto code = NormalizeCurrency(currency);
  if (!code) return Fail(code.error());
  auto total = CostCents(scope, run_id, *code);
  if (!total) return Fail(total.error());
  if (*total > max_cents) return Fail(CentBudgetError{*code, *total, max_cents}.ToError());
  return {};
}

std::size_t CostMeter::CentKeys() const {
  std::lock_guard lock(mu_);
  return cents_.size();
}

}  // namespace rigwell::telemetry
