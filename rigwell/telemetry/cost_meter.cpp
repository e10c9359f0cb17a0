/*
 * Keeps two ledgers under one mutex: cents per run and currency, and token usage priced in
 * micro-fen per run, trace and tenant. A usage call is validated and priced from the price table
 * before the mutex is taken, added to the totals by RecordLocked, then handed to the sink once the
 * mutex is free. The run, trace and cents maps are each paired with a list of their keys: an add
 * moves its key to the back, and eviction takes from the front. Tenant and per-model totals are
 * not evicted, so they outlast the runs they came from.
 */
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
  // The output can differ in byte length from the input, because a rune and its upper-case form
  // may encode to different sizes; the reserve is only a first guess.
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

// The length prefix keeps joined parts unambiguous: "ab" and "c" give "2:ab1:c", while "a" and
// "bc" give "1:a2:bc". Without it, different scopes could share one key.
void AppendKeyPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Also builds trace keys, with the trace id in the last place. Runs, traces and cents live in
// separate maps, so equal key texts do not mix.
std::string RunKey(const core::TenantScope& scope, std::string_view run_id) {
  std::string key;
  AppendKeyPart(key, scope.OrgID);
  AppendKeyPart(key, scope.WorkspaceID);
  AppendKeyPart(key, scope.UserID);
  AppendKeyPart(key, run_id);
  return key;
}

// UserID may be empty; it then enters the keys as "0:" and gets totals of its own, apart from
// those of named users.
Result<> ScopeOK(const core::TenantScope& scope) {
  if (scope.OrgID.empty() || scope.WorkspaceID.empty()) return Fail(kScopeRequired);
  return {};
}

// a * b when it stays at or below 2^62.
std::optional<int64_t> PricePart(int64_t count, int64_t price) {
  if (price < 0) return std::nullopt;
  // Must come before the division below, which a price of 0 would break.
  if (count == 0 || price == 0) return 0;
  // Dividing the cap tests the product without computing it, so an oversized count is refused
  // before the multiplication could overflow.
  if (count > kPriceCap / price) return std::nullopt;
  return count * price;
}

// One missing part makes the whole sum missing, so a call is priced completely or not at all.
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

// With Total 150, Currency USD and Max 100, the sentinel's text is followed by ": 150 USD cents >
// 100 cents".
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
  // Subtracting first rounds up without the overflow that adding 999999 could cause near the top
  // of the range. 1 and 1000000 both give 1, and 1000001 gives 2.
  return (micro - 1) / 1000000 + 1;
}

Result<std::string> NormalizeCurrency(std::string_view code) {
  std::string c = UpperUnicode(orv::base::TrimSpace(code));
  // The size is counted in bytes after upper-casing, so " usd " passes as "USD". The loop below
  // then refuses digits and bytes outside A to Z.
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
  // Registering a model again replaces its whole row; calls priced earlier keep the cost they were
  // recorded with.
  rows_[p.Model] = p;
  return {};
}

// Returns a copy, so callers calculate without holding the lock, and a concurrent Register cannot
// change the prices halfway through one calculation.
std::optional<ModelPrice> PriceTable::Price(std::string_view model) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(model);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

// Prices are fen per million tokens, so tokens times price is already micro-fen and needs no
// division. For gpt-4o with 1000 prompt tokens, 200 of them cached, and 100 output tokens: 800 *
// 250 + 200 * 125 + 100 * 1000 = 325000 micro-fen, which rounds up to 1 fen.
std::optional<int64_t> PriceTable::CalculateMicroFen(std::string_view model, int64_t prompt,
                                                     int64_t cached, int64_t output) const {
  auto p = Price(model);
  if (!p) return std::nullopt;
  prompt = std::max<int64_t>(prompt, 0);
  // Cached tokens are a part of the prompt, so they are held to its size; otherwise prompt -
  // cached below would go negative.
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
  // Reasoning tokens are a part of the output and move out of it only when they have a price of
  // their own; at price 0 they stay in and cost the output rate. With 100 output tokens, 30 of
  // them reasoning, and prices 200 and 500, the parts are 70 * 200 + 30 * 500 = 29000; with a
  // reasoning price of 0 the cost is 100 * 200 = 20000.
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

// Builds a new table on each call, so a Register on one meter's default table does not reach
// another's.
std::shared_ptr<PriceTable> DefaultPriceTable() {
  auto t = NewPriceTable();
  // Columns follow ModelPrice: input, cached input, output, reasoning. The all-zero row still
  // matters: it makes that model known and free, where a missing row would be refused as
  // kUnknownModel.
  const ModelPrice rows[] = {
      {"deepseek-chat", 100, 10, 200, 0},    {"deepseek-reasoner", 400, 40, 1600, 0},
      {"qwen-plus", 80, 8, 200, 0},          {"qwen-turbo", 30, 3, 60, 0},
      {"gemini-2.0-flash", 10, 1, 40, 0},    {"gemini-2.5-pro", 125, 31, 1000, 0},
      {"gpt-4o", 250, 125, 1000, 0},         {"gpt-4o-mini", 15, 8, 60, 0},
      {"ollama", 0, 0, 0, 0},
  };
  // The result can be dropped because each row has a name and no negative price, the only things
  // Register refuses.
  for (const auto& r : rows) (void)t->Register(r);
  return t;
}

// ---- CostMeter ----

CostMeter::CostMeter(std::shared_ptr<PriceTable> prices)
    : prices_(prices ? std::move(prices) : DefaultPriceTable()) {}

// max_runs bounds the usage runs and the cents keys separately, so each of the two maps may hold
// that many.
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
  // Adding 0 cents still creates the key or renews its place in the eviction order.
  auto [it, inserted] = cents_.try_emplace(key);
  if (inserted) {
    it->second.pos = cent_list_.insert(cent_list_.end(), key);
  } else {
    // Splicing moves the list node without invalidating iterators, so the stored pos stays
    // correct.
    cent_list_.splice(cent_list_.end(), cent_list_, it->second.pos);
  }
  int64_t& total = it->second.totals[*code];
  // Tested before the addition, since signed overflow is undefined. A currency's first add starts
  // from 0 and cannot fail here.
  if (cents > 0 && total > std::numeric_limits<int64_t>::max() - cents) {
    return Fail(kCostOverflow);
  }
  total += cents;
  EvictLocked();
  return {};
}

// The caller must hold mu_. In each loop the map entry goes first, because its key is read from
// the list front that is popped next; map and list must keep the same keys.
void CostMeter::EvictLocked() {
  if (max_runs_ > 0) {
    while (runs_.size() > static_cast<std::size_t>(max_runs_)) {
      runs_.erase(run_list_.front());
      run_list_.pop_front();
    }
  }
  if (max_traces_ > 0) {
    while (traces_.size() > static_cast<std::size_t>(max_traces_)) {
      traces_.erase(trace_list_.front());
      trace_list_.pop_front();
    }
  }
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
  // An evicted key also reads as 0, just like one that was never added. Lookups use find so that
  // reading creates no entries.
  if (it == cents_.end()) return int64_t{0};
  auto c = it->second.totals.find(*code);
  return c == it->second.totals.end() ? int64_t{0} : c->second;
}

Result<> CostMeter::CheckCostCents(const core::TenantScope& scope, std::string_view run_id,
                                   std::string_view currency, int64_t max_cents) const {
  if (auto ok = ScopeOK(scope); !ok) return ok;
  if (max_cents < 0) return Fail(kNegativeBudget);
  // Returns before the currency is looked at, so with no limit even a malformed code passes.
  if (max_cents == 0) return {};
  auto code = NormalizeCurrency(currency);
  if (!code) return Fail(code.error());
  auto total = CostCents(scope, run_id, *code);
  if (!total) return Fail(total.error());
  // A total equal to the maximum is still within budget.
  if (*total > max_cents) return Fail(CentBudgetError{*code, *total, max_cents}.ToError());
  return {};
}

std::size_t CostMeter::CentKeys() const {
  std::lock_guard lock(mu_);
  return cents_.size();
}

}  // namespace rigwell::telemetry

namespace rigwell::telemetry {

namespace {

// UserID is part of the key, so two users of one workspace have separate totals.
std::string TenantKey(const core::TenantScope& scope) {
  std::string key;
  AppendKeyPart(key, scope.OrgID);
  AppendKeyPart(key, scope.WorkspaceID);
  AppendKeyPart(key, scope.UserID);
  return key;
}

// On overflow the wrapped value is still written to out, so callers must add into copies and
// discard them on failure.
bool Add(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

// usage with the record added; false on overflow.
bool AddToModel(const ModelUsage& usage, const UsageRecord& rec, ModelUsage* out) {
  ModelUsage u;
  if (!Add(usage.PromptTokens, rec.PromptTokens, &u.PromptTokens) ||
      !Add(usage.CachedPromptTokens, rec.CachedPromptTokens, &u.CachedPromptTokens) ||
      !Add(usage.OutputTokens, rec.OutputTokens, &u.OutputTokens) ||
      !Add(usage.ReasoningTokens, rec.ReasoningTokens, &u.ReasoningTokens) ||
      !Add(usage.Calls, 1, &u.Calls) || !Add(usage.MicroFen, rec.MicroFen, &u.MicroFen)) {
    return false;
  }
  // Derived from the summed micro-fen, not by adding rounded fen: two calls of 400000 micro-fen
  // cost 1 fen together, not 2.
  u.CostFen = FenFromMicro(u.MicroFen);
  *out = u;
  return true;
}

}  // namespace

CostMeter& CostMeter::WithUsageSink(std::shared_ptr<UsageSink> sink) {
  std::lock_guard lock(mu_);
  // A recording copies the sink while holding the lock, so replacing it here affects later
  // recordings and not one already committed. A null sink turns delivery off.
  sink_ = std::move(sink);
  return *this;
}

MeterStats CostMeter::Stats() const {
  std::lock_guard lock(mu_);
  return {static_cast<int64_t>(runs_.size()), static_cast<int64_t>(traces_.size())};
}

Result<> CostMeter::PriceRecord(UsageRecord* rec, bool price_reasoning) const {
  auto micro = price_reasoning
                   ? prices_->CalculateMicroFenWithReasoning(rec->Model, rec->PromptTokens,
                                                            rec->CachedPromptTokens,
                                                            rec->OutputTokens, rec->ReasoningTokens)
                   : prices_->CalculateMicroFen(rec->Model, rec->PromptTokens,
                                                rec->CachedPromptTokens, rec->OutputTokens);
  // A missing price is reported as overflow because Record and RecordUsage have already refused
  // unknown models, and the table has no way to remove a row.
  if (!micro) return Fail(kCostOverflow);
  // Stores the cached count that was actually priced, so token totals agree with the cost.
  rec->CachedPromptTokens = std::min(rec->CachedPromptTokens, rec->PromptTokens);
  if (rec->Timestamp == orv::base::SysTime{}) rec->Timestamp = orv::base::Now();
  rec->MicroFen = *micro;
  rec->CostFen = FenFromMicro(*micro);
  return {};
}

// The caller must hold mu_ and pass a record completed by PriceRecord. Every sum is built in local
// copies, which is why the early returns leave the maps untouched.
Result<int64_t> CostMeter::RecordLocked(const UsageRecord* rec) {
  const std::string run_key = RunKey(rec->Scope, rec->RunID);
  const std::string tenant_key = TenantKey(rec->Scope);
  // An empty key stands for "no trace". It cannot clash with a real one, since RunKey always
  // writes length prefixes.
  const std::string trace_key = rec->TraceID.empty() ? "" : RunKey(rec->Scope, rec->TraceID);

  // Compute everything first: an overflow anywhere changes nothing.
  auto run_it = runs_.find(run_key);
  RunCost run = run_it != runs_.end() ? run_it->second : RunCost{};
  if (run_it == runs_.end()) run.scope = rec->Scope;
  if (!Add(run.micro, rec->MicroFen, &run.micro) ||
      !Add(run.prompt, rec->PromptTokens, &run.prompt) ||
      !Add(run.cached, rec->CachedPromptTokens, &run.cached) ||
      !Add(run.output, rec->OutputTokens, &run.output) ||
      !Add(run.reasoning, rec->ReasoningTokens, &run.reasoning) || !Add(run.steps, 1, &run.steps)) {
    return Fail(kCostOverflow);
  }
  ModelUsage model_usage;
  {
    ModelUsage current;
    if (auto t = models_.find(tenant_key); t != models_.end()) {
      if (auto m = t->second.find(rec->Model); m != t->second.end()) current = m->second;
    }
    if (!AddToModel(current, *rec, &model_usage)) return Fail(kCostOverflow);
  }
  TraceAcc trace;
  ModelUsage trace_model;
  if (!trace_key.empty()) {
    auto it = traces_.find(trace_key);
    if (it != traces_.end()) {
      trace = it->second;
    } else {
      trace.scope = rec->Scope;
    }
    if (!Add(trace.micro, rec->MicroFen, &trace.micro) || !Add(trace.calls, 1, &trace.calls) ||
        !AddToModel(trace.models[rec->Model], *rec, &trace_model)) {
      return Fail(kCostOverflow);
    }
  }
  TenantTotal total;
  if (auto t = totals_.find(tenant_key); t != totals_.end()) total = t->second;
  if (!Add(total.micro, rec->MicroFen, &total.micro)) return Fail(kCostOverflow);

  // Commit.
  models_[tenant_key][rec->Model] = model_usage;
  if (!trace_key.empty()) {
    trace.models[rec->Model] = trace_model;
    auto [it, inserted] = traces_.try_emplace(trace_key);
    if (inserted) {
      trace.pos = trace_list_.insert(trace_list_.end(), trace_key);
    } else {
      // The stored entry is overwritten as a whole below, so the copy must carry the valid list
      // position first.
      trace.pos = it->second.pos;
      trace_list_.splice(trace_list_.end(), trace_list_, trace.pos);
    }
    it->second = std::move(trace);
  }
  const bool new_run = run_it == runs_.end();
  if (new_run) {
    run.pos = run_list_.insert(run_list_.end(), run_key);
    run_it = runs_.emplace(run_key, std::move(run)).first;
    // Counts runs not currently held, so a run that was evicted and comes back is counted again.
    ++total.runs;
  } else {
    run.pos = run_it->second.pos;
    run_list_.splice(run_list_.end(), run_list_, run.pos);
    run_it->second = std::move(run);
  }
  totals_[tenant_key] = total;
  EvictLocked();
  // Looked up afresh because eviction may have erased entries. The run just recorded sits at the
  // back of the list, so with a limit of 1 the older run goes and this one stays.
  auto kept = runs_.find(run_key);
  if (kept == runs_.end()) return FenFromMicro(rec->MicroFen);
  // An empty id leaves the one set by an earlier call in place.
  if (!rec->TraceID.empty()) kept->second.trace_id = rec->TraceID;
  if (!rec->ParentRunID.empty()) kept->second.parent_run_id = rec->ParentRunID;
  return FenFromMicro(kept->second.micro);
}

Result<RecordResult> CostMeter::Record(const core::TenantScope& scope, std::string_view run_id,
                                       std::string_view model, int64_t prompt, int64_t cached,
                                       int64_t output) {
  if (auto ok = ScopeOK(scope); !ok) return Fail(ok.error());
  if (run_id.empty()) return Fail(kRunIDRequired);
  if (prompt < 0 || cached < 0 || output < 0) return Fail(kNegativeTokens);
  // Checked apart from pricing, because the price calculation returns nullopt for an unknown model
  // and for an overflow alike.
  if (!prices_->Price(model)) return Fail(kUnknownModel);
  UsageRecord rec;
  rec.Scope = scope;
  rec.RunID = std::string(run_id);
  rec.Model = std::string(model);
  rec.Component = "turn";
  rec.PromptTokens = prompt;
  rec.CachedPromptTokens = cached;
  rec.OutputTokens = output;
  if (auto ok = PriceRecord(&rec, false); !ok) return Fail(ok.error());
  std::shared_ptr<UsageSink> sink;
  int64_t run_fen = 0;
  {
    std::lock_guard lock(mu_);
    auto r = RecordLocked(&rec);
    if (!r) return Fail(r.error());
    run_fen = *r;
    sink = sink_;
  }
  // Called without the lock, so a slow sink does not block the meter and a sink may call back into
  // it. If it fails, the call is already counted; recording it again would count it twice.
  if (sink) {
    if (auto ok = sink->RecordUsage(orv::base::Context::Background(), rec); !ok) {
      return Fail(ok.error());
    }
  }
  return RecordResult{rec.MicroFen, run_fen};
}

Result<UsageRecord> CostMeter::RecordUsage(const orv::base::Context& ctx, UsageRecord rec) {
  if (auto ok = ScopeOK(rec.Scope); !ok) return Fail(ok.error());
  if (rec.RunID.empty()) return Fail(kRunIDRequired);
  if (rec.PromptTokens < 0 || rec.CachedPromptTokens < 0 || rec.OutputTokens < 0 ||
      rec.ReasoningTokens < 0) {
    return Fail(kNegativeTokens);
  }
  if (!prices_->Price(rec.Model)) return Fail(kUnknownModel);
  // Overwrites any cost the caller put in the record, but keeps a Timestamp that was set.
  if (auto ok = PriceRecord(&rec, true); !ok) return Fail(ok.error());
  std::shared_ptr<UsageSink> sink;
  {
    std::lock_guard lock(mu_);
    auto r = RecordLocked(&rec);
    if (!r) return Fail(r.error());
    sink = sink_;
  }
  if (sink) {
    if (auto ok = sink->RecordUsage(ctx, rec); !ok) return Fail(ok.error());
  }
  return rec;
}

Result<core::Usage> CostMeter::RunUsage(const core::TenantScope& scope,
                                        std::string_view run_id) const {
  if (auto ok = ScopeOK(scope); !ok) return Fail(ok.error());
  std::lock_guard lock(mu_);
  core::Usage u;
  auto it = runs_.find(RunKey(scope, run_id));
  // A run that was evicted or never recorded yields a default Usage, not an error.
  if (it == runs_.end()) return u;
  const RunCost& r = it->second;
  u.PromptTokens = r.prompt;
  u.CachedPromptTokens = r.cached;
  u.OutputTokens = r.output;
  u.ReasoningTokens = r.reasoning;
  u.Steps = r.steps;
  u.CostMicroFen = r.micro;
  u.CostFen = FenFromMicro(r.micro);
  return u;
}

Result<TenantCostSummary> CostMeter::TenantSummary(const core::TenantScope& scope) const {
  if (auto ok = ScopeOK(scope); !ok) return Fail(ok.error());
  const std::string key = TenantKey(scope);
  std::lock_guard lock(mu_);
  TenantCostSummary s;
  s.Scope = scope;
  if (auto it = totals_.find(key); it != totals_.end()) {
    s.TotalMicroFen = it->second.micro;
    s.Runs = it->second.runs;
  }
  s.TotalFen = FenFromMicro(s.TotalMicroFen);
  // Each model's CostFen is rounded up by itself, so their sum can exceed TotalFen: two models at
  // 400000 micro-fen show 1 fen each, while the total is also 1.
  if (auto it = models_.find(key); it != models_.end()) s.ByModel = it->second;
  return s;
}

Result<TraceCostSummary> CostMeter::TraceSummary(const core::TenantScope& scope,
                                                 std::string_view trace_id) const {
  if (auto ok = ScopeOK(scope); !ok) return Fail(ok.error());
  if (trace_id.empty()) return Fail(kTraceIDRequired);
  std::lock_guard lock(mu_);
  TraceCostSummary s;
  s.Scope = scope;
  s.TraceID = std::string(trace_id);
  auto it = traces_.find(RunKey(scope, trace_id));
  // An unknown trace gives a summary with its scope and id but zero totals.
  if (it == traces_.end()) return s;
  s.TotalMicroFen = it->second.micro;
  s.TotalFen = FenFromMicro(it->second.micro);
  s.Calls = it->second.calls;
  s.ByModel = it->second.models;
  return s;
}

Result<int64_t> CostMeter::ProjectedFen(const core::TenantScope& scope, std::string_view run_id,
                                        std::string_view model, int64_t prompt, int64_t cached,
                                        int64_t output, int64_t reasoning) const {
  if (auto ok = ScopeOK(scope); !ok) return Fail(ok.error());
  auto micro = prices_->CalculateMicroFenWithReasoning(model, prompt, cached, output, reasoning);
  // The price lookup tells the two causes of a missing result apart. Negative token counts do not
  // fail here as they do in Record; the calculation treats them as 0.
  if (!micro) return Fail(prices_->Price(model) ? kCostOverflow : kUnknownModel);
  auto usage = RunUsage(scope, run_id);
  if (!usage) return Fail(usage.error());
  int64_t total = 0;
  // Adds micro-fen before rounding: 600000 held plus 600000 for this call gives 1200000, so 2 fen.
  // Nothing is recorded.
  if (!Add(*micro, usage->CostMicroFen, &total)) return Fail(kCostOverflow);
  return FenFromMicro(total);
}

Result<> CostMeter::CheckBudget(const core::TenantScope& scope, std::string_view run_id,
                                int64_t max_fen) const {
  if (auto ok = ScopeOK(scope); !ok) return ok;
  if (max_fen < 0) return Fail(kNegativeBudget);
  if (max_fen == 0) return {};
  auto usage = RunUsage(scope, run_id);
  if (!usage) return Fail(usage.error());
  // Compares the rounded-up total, so with a maximum of 1 fen a run passes at 1000000 micro-fen
  // and fails at 1000001.
  if (usage->CostFen > max_fen) return Fail(BudgetError{usage->CostFen, max_fen}.ToError());
  return {};
}

}  // namespace rigwell::telemetry
