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

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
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
inline const Sentinel kNegativeTokens{"telemetry: negative token count"};
inline const Sentinel kTraceIDRequired{"telemetry: trace id required"};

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
[[nodiscard]] Result<std::string> NormalizeCurrency(std::string_view code);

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
  [[nodiscard]] Result<> Register(const ModelPrice& p);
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

// Token and cost totals of one model, per tenant or per trace.
struct ModelUsage {
  int64_t PromptTokens = 0;
  int64_t CachedPromptTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t Calls = 0;
  int64_t MicroFen = 0;
  int64_t CostFen = 0;
  bool operator==(const ModelUsage&) const = default;
};

// One metered model call.
struct UsageRecord {
  orv::base::SysTime Timestamp{};
  core::TenantScope Scope;
  std::string RunID;
  std::string ParentRunID;
  std::string TraceID;
  std::string Component;
  std::string Model;
  int64_t PromptTokens = 0;
  int64_t CachedPromptTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t MicroFen = 0;
  int64_t CostFen = 0;
};

// Receives every metered call after the meter's lock is released.
class UsageSink {
 public:
  virtual ~UsageSink() = default;
  [[nodiscard]] virtual Result<> RecordUsage(const orv::base::Context& ctx, const UsageRecord& rec) = 0;
};

struct MeterStats {
  int64_t Runs = 0;
  int64_t Traces = 0;
};

struct TenantCostSummary {
  core::TenantScope Scope;
  int64_t TotalMicroFen = 0;
  int64_t TotalFen = 0;
  int64_t Runs = 0;
  std::map<std::string, ModelUsage> ByModel;
};

struct TraceCostSummary {
  core::TenantScope Scope;
  std::string TraceID;
  int64_t TotalMicroFen = 0;
  int64_t TotalFen = 0;
  int64_t Calls = 0;
  std::map<std::string, ModelUsage> ByModel;
};

struct RecordResult {
  int64_t CallMicroFen = 0;  // this call
  int64_t RunFen = 0;        // the run's total, rounded up
};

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
  [[nodiscard]] Result<> AddCostCents(const core::TenantScope& scope, std::string_view run_id,
                        std::string_view currency, int64_t cents);
  // The run's total in the currency; 0 for a key never seen. Does not touch
  // the eviction order.
  [[nodiscard]] Result<int64_t> CostCents(const core::TenantScope& scope, std::string_view run_id,
                            std::string_view currency) const;
  // Fails with a CentBudgetError when the total exceeds max_cents (0: no limit).
  [[nodiscard]] Result<> CheckCostCents(const core::TenantScope& scope, std::string_view run_id,
                          std::string_view currency, int64_t max_cents) const;

  // Number of cents-ledger run keys held.
  std::size_t CentKeys() const;

  // ---- usage meter ----
  CostMeter& WithUsageSink(std::shared_ptr<UsageSink> sink);
  // Runs and traces held by the usage meter.
  MeterStats Stats() const;
  // Prices one call (reasoning tokens unpriced) and adds it to the run, the
  // tenant and the tenant's model totals. A sink's failure is returned while
  // the recording stands.
  [[nodiscard]] Result<RecordResult> Record(const core::TenantScope& scope, std::string_view run_id,
                              std::string_view model, int64_t prompt, int64_t cached,
                              int64_t output);
  // Like Record for a full record (reasoning priced, trace kept); returns the
  // completed record.
  [[nodiscard]] Result<UsageRecord> RecordUsage(const orv::base::Context& ctx, UsageRecord rec);
  [[nodiscard]] Result<core::Usage> RunUsage(const core::TenantScope& scope, std::string_view run_id) const;
  [[nodiscard]] Result<TenantCostSummary> TenantSummary(const core::TenantScope& scope) const;
  [[nodiscard]] Result<TraceCostSummary> TraceSummary(const core::TenantScope& scope,
                                        std::string_view trace_id) const;
  // The run's total in fen if this call were added.
  [[nodiscard]] Result<int64_t> ProjectedFen(const core::TenantScope& scope, std::string_view run_id,
                               std::string_view model, int64_t prompt, int64_t cached,
                               int64_t output, int64_t reasoning) const;
  // Fails with a BudgetError when the run's fen total exceeds max_fen (0: no limit).
  [[nodiscard]] Result<> CheckBudget(const core::TenantScope& scope, std::string_view run_id,
                       int64_t max_fen) const;
  const std::shared_ptr<PriceTable>& prices() const { return prices_; }

 private:
  struct CentEntry {
    std::map<std::string, int64_t> totals;  // currency -> cents
    std::list<std::string>::iterator pos;
  };
  struct RunCost {
    core::TenantScope scope;
    int64_t prompt = 0, cached = 0, output = 0, reasoning = 0;
    int64_t micro = 0, tool_calls = 0, steps = 0;
    std::string trace_id, parent_run_id;
    std::list<std::string>::iterator pos;
  };
  struct TraceAcc {
    core::TenantScope scope;
    int64_t micro = 0, calls = 0;
    std::map<std::string, ModelUsage> models;
    std::list<std::string>::iterator pos;
  };
  struct TenantTotal {
    int64_t micro = 0, runs = 0;
  };
  void EvictLocked();
  // Prices a call and completes the record (no meter lock needed).
  [[nodiscard]] Result<> PriceRecord(UsageRecord* rec, bool price_reasoning) const;
  // Adds a priced call; the run's total in fen. Overflow changes nothing.
  [[nodiscard]] Result<int64_t> RecordLocked(const UsageRecord* rec);

  mutable std::mutex mu_;
  std::unordered_map<std::string, RunCost> runs_;
  std::list<std::string> run_list_;
  std::unordered_map<std::string, TraceAcc> traces_;
  std::list<std::string> trace_list_;
  std::unordered_map<std::string, std::map<std::string, ModelUsage>> models_;
  std::unordered_map<std::string, TenantTotal> totals_;
  std::shared_ptr<UsageSink> sink_;
  std::shared_ptr<PriceTable> prices_;
  int max_runs_ = kDefaultMaxEntries;
  int max_traces_ = kDefaultMaxEntries;
  std::unordered_map<std::string, CentEntry> cents_;
  std::list<std::string> cent_list_;  // least recently added first
};

}  // namespace rigwell::telemetry
