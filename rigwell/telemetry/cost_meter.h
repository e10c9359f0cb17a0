// Spending meter of the agent library: a cents ledger per run key and
// currency with least-recently-added eviction, and the model price table.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "rigwell/core/tenant.h"

namespace rigwell::telemetry {

using orv::base::Result;
using orv::base::Sentinel;

inline const Sentinel kMeterBudgetExceeded{"telemetry: budget exceeded"};
inline const Sentinel kCostOverflow{"telemetry: cost overflow"};
inline const Sentinel kUnknownModel{"telemetry: unknown model"};

// Fixed-text failures; each is its own identity.
inline const Sentinel kScopeRequired{"telemetry: org and workspace are required"};
inline const Sentinel kRunIDRequired{"telemetry: run id required"};
inline const Sentinel kNegativeCents{"telemetry: negative cents"};
inline const Sentinel kBadCurrency{"telemetry: currency must be ISO-4217"};
inline const Sentinel kNegativeBudget{"telemetry: negative budget"};
inline const Sentinel kModelRequired{"telemetry: model required"};
inline const Sentinel kNegativePrice{"telemetry: negative price"};

// A cents total above its maximum; ToError() matches kMeterBudgetExceeded.
struct CentBudgetError {
  std::string Currency;
  int64_t Total = 0;
  int64_t Max = 0;
  orv::base::Error ToError() const;
};

// A fen total above its maximum; ToError() matches kMeterBudgetExceeded.
struct BudgetError {
  int64_t TotalFen = 0;
  int64_t MaxFen = 0;
  orv::base::Error ToError() const;
};

// Micro-fen to fen, rounded up; 0 for 0 or less.
int64_t FenFromMicro(int64_t micro);

// Trimmed, upper-cased three-letter ISO-4217 code, or kBadCurrency.
Result<std::string> NormalizeCurrency(std::string_view code);

struct ModelPrice {
  std::string Model;
  int64_t InputFenPer1M = 0;
  int64_t CachedInputFenPer1M = 0;
  int64_t OutputFenPer1M = 0;
  int64_t ReasoningFenPer1M = 0;
};

// Prices per model name, safe for concurrent readers and writers.
class PriceTable {
 public:
  Result<> Register(const ModelPrice& p);
  std::optional<ModelPrice> Price(std::string_view model) const;
  // Micro-fen of one call; nullopt for an unknown model or an overflow past 2^62.
  std::optional<int64_t> CalculateMicroFen(std::string_view model, int64_t prompt, int64_t cached,
                                           int64_t output) const;
  std::optional<int64_t> CalculateMicroFenWithReasoning(std::string_view model, int64_t prompt,
                                                        int64_t cached, int64_t output,
                                                        int64_t reasoning) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ModelPrice, std::less<>> rows_;
};

std::shared_ptr<PriceTable> NewPriceTable();
// The nine built-in model prices.
std::shared_ptr<PriceTable> DefaultPriceTable();

// Meters spending. All operations are atomic under one lock.
class CostMeter {
 public:
  static constexpr int kDefaultMaxEntries = 50000;

  // prices may be null: the default table is used.
  explicit CostMeter(std::shared_ptr<PriceTable> prices = nullptr);

  // Limit of run keys (and of traces); 0 or less turns eviction off. Takes
  // effect at the next recording.
  CostMeter& WithMaxEntries(int max_runs, int max_traces);

  // Adds cents to the run's total in the currency. On kCostOverflow the key
  // exists and counts as recently added while its total is unchanged.
  Result<> AddCostCents(const core::TenantScope& scope, std::string_view run_id,
                        std::string_view currency, int64_t cents);
  // The run's total in the currency; 0 for a key never seen. Does not touch
  // the eviction order.
  Result<int64_t> CostCents(const core::TenantScope& scope, std::string_view run_id,
                            std::string_view currency) const;
  // Fails with a CentBudgetError when the total exceeds max_cents (0: no limit).
  Result<> CheckCostCents(const core::TenantScope& scope, std::string_view run_id,
                          std::string_view currency, int64_t max_cents) const;

  // Number of cents-ledger run keys held.
  std::size_t CentKeys() const;
  const std::shared_ptr<PriceTable>& prices() const { return prices_; }

 private:
  struct CentEntry {
    std::map<std::string, int64_t> totals;  // currency -> cents
    std::list<std::string>::iterator pos;
  };
  void EvictLocked();

  mutable std::mutex mu_;
  std::shared_ptr<PriceTable> prices_;
  int max_runs_ = kDefaultMaxEntries;
  int max_traces_ = kDefaultMaxEntries;
  std::unordered_map<std::string, CentEntry> cents_;
  std::list<std::string> cent_list_;  // least recently added first
};

}  // namespace rigwell::telemetry
