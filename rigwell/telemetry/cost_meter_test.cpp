#include "rigwell/telemetry/cost_meter.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace rigwell::telemetry {
namespace {

using orv::base::Is;
using orv::base::IsExactly;

const core::TenantScope kScope{"orv", "node", "local", ""};

TEST(Currency, NormalisesOrRefuses) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {" usd ", "USD"}, {"Eur", "EUR"}, {"\u00a0gbp\u3000", "GBP"},
      {"us", nullptr},  {"usdx", nullptr}, {"us1", nullptr}, {"", nullptr}, {"U$D", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCurrency(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(IsExactly(got.error(), kBadCurrency));
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CostMeter, AddsPerKeyAndCurrency) {
  CostMeter m;
  ASSERT_TRUE(m.AddCostCents(kScope, "run1", " usd ", 5));
  ASSERT_TRUE(m.AddCostCents(kScope, "run1", "USD", 7));
  ASSERT_TRUE(m.AddCostCents(kScope, "run1", "EUR", 3));
  EXPECT_EQ(*m.CostCents(kScope, "run1", "usd"), 12);
  EXPECT_EQ(*m.CostCents(kScope, "run1", "EUR"), 3);
  // Another user of the same organisation and workspace is another key.
  core::TenantScope other = kScope;
  other.UserID = "bob";
  EXPECT_EQ(*m.CostCents(other, "run1", "USD"), 0);
  EXPECT_EQ(*m.CostCents(kScope, "never", "USD"), 0);
}

TEST(CostMeter, RefusesBadInput) {
  CostMeter m;
  EXPECT_TRUE(IsExactly(m.AddCostCents({"", "w", "", ""}, "r", "USD", 1).error(), kScopeRequired));
  EXPECT_TRUE(IsExactly(m.AddCostCents(kScope, "", "USD", 1).error(), kRunIDRequired));
  EXPECT_TRUE(IsExactly(m.AddCostCents(kScope, "r", "USDX", 1).error(), kBadCurrency));
  EXPECT_TRUE(IsExactly(m.AddCostCents(kScope, "r", "USD", -1).error(), kNegativeCents));
  EXPECT_EQ(m.CentKeys(), 0u);
}

TEST(CostMeter, OverflowKeepsTotalButTouchesKey) {
  CostMeter m;
  m.WithMaxEntries(2, 2);
  const int64_t max = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(m.AddCostCents(kScope, "a", "USD", max - 1));
  ASSERT_TRUE(m.AddCostCents(kScope, "b", "USD", 1));
  auto r = m.AddCostCents(kScope, "a", "USD", 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), kCostOverflow));
  EXPECT_EQ(*m.CostCents(kScope, "a", "USD"), max - 1);
  EXPECT_TRUE(m.AddCostCents(kScope, "a", "USD", 1));
  EXPECT_EQ(*m.CostCents(kScope, "a", "USD"), max);
  // "a" was touched after "b", so a third key evicts "b".
  ASSERT_TRUE(m.AddCostCents(kScope, "c", "USD", 0));
  EXPECT_EQ(*m.CostCents(kScope, "b", "USD"), 0);
  EXPECT_EQ(*m.CostCents(kScope, "a", "USD"), max);
}

TEST(CostMeter, EvictsLeastRecentlyAddedAtDefaultLimit) {
  CostMeter m;
  ASSERT_TRUE(m.AddCostCents(kScope, "first", "USD", 9));
  for (int i = 0; i < CostMeter::kDefaultMaxEntries - 1; ++i) {
    ASSERT_TRUE(m.AddCostCents(kScope, "k" + std::to_string(i), "USD", 0));
  }
  // Reading does not refresh "first".
  EXPECT_EQ(*m.CostCents(kScope, "first", "USD"), 9);
  EXPECT_EQ(m.CentKeys(), 50000u);
  ASSERT_TRUE(m.AddCostCents(kScope, "one-more", "USD", 1));
  EXPECT_EQ(m.CentKeys(), 50000u);
  EXPECT_EQ(*m.CostCents(kScope, "first", "USD"), 0);
  EXPECT_EQ(*m.CostCents(kScope, "one-more", "USD"), 1);
}

TEST(CostMeter, CheckCostCents) {
  CostMeter m;
  ASSERT_TRUE(m.AddCostCents(kScope, "r", "USD", 101));
  EXPECT_TRUE(m.CheckCostCents(kScope, "r", "USD", 0));
  EXPECT_TRUE(m.CheckCostCents(kScope, "r", "usd", 101));
  auto r = m.CheckCostCents(kScope, "r", "usd", 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kMeterBudgetExceeded));
  EXPECT_EQ(r.error().message(), "telemetry: budget exceeded: 101 USD cents > 100 cents");
  EXPECT_TRUE(IsExactly(m.CheckCostCents(kScope, "r", "USD", -1).error(), kNegativeBudget));
}

TEST(CostMeter, ConcurrentAddsAreAtomic) {
  CostMeter m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(m.AddCostCents(kScope, "r", "USD", 1));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*m.CostCents(kScope, "r", "USD"), 8000);
}

TEST(Pricing, DefaultTableAndRounding) {
  auto t = DefaultPriceTable();
  EXPECT_EQ(*t->CalculateMicroFen("gpt-4o", 1000, 200, 500), 800 * 250 + 200 * 125 + 500 * 1000);
  EXPECT_EQ(FenFromMicro(*t->CalculateMicroFen("gpt-4o", 1000, 200, 500)), 1);
  EXPECT_EQ(*t->CalculateMicroFen("ollama", 1000000, 0, 1000000), 0);
  EXPECT_FALSE(t->CalculateMicroFen("nope", 1, 0, 1));
  // Reasoning at price 0 is priced as the output it is part of.
  EXPECT_EQ(*t->CalculateMicroFenWithReasoning("gpt-4o", 0, 0, 100, 40), 100 * 1000);
  ASSERT_TRUE(t->Register({"r1", 0, 0, 10, 100}));
  EXPECT_EQ(*t->CalculateMicroFenWithReasoning("r1", 0, 0, 100, 40), 60 * 10 + 40 * 100);
  EXPECT_FALSE(t->CalculateMicroFen("gpt-4o", int64_t{1} << 61, 0, 0));
  EXPECT_TRUE(IsExactly(t->Register({"", 1, 1, 1, 1}).error(), kModelRequired));
  EXPECT_TRUE(IsExactly(t->Register({"x", 1, -1, 1, 1}).error(), kNegativePrice));
  for (auto [in, want] : {std::pair<int64_t, int64_t>{0, 0}, {1, 1}, {1000000, 1}, {1000001, 2},
                          {-5, 0}}) {
    EXPECT_EQ(FenFromMicro(in), want) << in;
  }
}

TEST(UsageMeter, RecordsRunsTenantsAndTraces) {
  CostMeter m;
  auto r = m.Record(kScope, "run1", "gpt-4o", 1000, 200, 500);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CallMicroFen, 800 * 250 + 200 * 125 + 500 * 1000);
  EXPECT_EQ(r->RunFen, 1);
  ASSERT_TRUE(m.Record(kScope, "run1", "ollama", 10, 20, 30));  // cached limited to prompt
  auto u = *m.RunUsage(kScope, "run1");
  EXPECT_EQ(u.PromptTokens, 1010);
  EXPECT_EQ(u.CachedPromptTokens, 210);
  EXPECT_EQ(u.Steps, 2);
  EXPECT_EQ(u.CostMicroFen, 725000);
  EXPECT_EQ(u.ToolCalls, 0);

  core::TenantScope bob = kScope;
  bob.UserID = "bob";
  ASSERT_TRUE(m.Record(bob, "run1", "gpt-4o", 1, 0, 0));
  EXPECT_EQ(m.Stats().Runs, 2);
  auto t = *m.TenantSummary(kScope);
  EXPECT_EQ(t.Runs, 1);
  EXPECT_EQ(t.TotalMicroFen, 725000);
  EXPECT_EQ(t.ByModel.at("gpt-4o").Calls, 1);
  EXPECT_EQ(t.ByModel.at("ollama").CachedPromptTokens, 10);

  UsageRecord rec;
  rec.Scope = kScope;
  rec.RunID = "run2";
  rec.TraceID = "tr";
  rec.Model = "gpt-4o";
  rec.OutputTokens = 100;
  rec.ReasoningTokens = 40;
  auto done = m.RecordUsage(orv::base::Context::Background(), rec);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->MicroFen, 100 * 1000);
  EXPECT_NE(done->Timestamp, orv::base::SysTime{});
  auto tr = *m.TraceSummary(kScope, "tr");
  EXPECT_EQ(tr.Calls, 1);
  EXPECT_EQ(tr.TotalMicroFen, 100000);
  EXPECT_EQ(m.Stats().Traces, 1);
  EXPECT_TRUE(IsExactly(m.TraceSummary(kScope, "").error(), kTraceIDRequired));
  EXPECT_EQ(m.TraceSummary(kScope, "none")->Calls, 0);

  EXPECT_EQ(*m.ProjectedFen(kScope, "run2", "gpt-4o", 0, 0, 1000, 0), 2);
  EXPECT_TRUE(IsExactly(m.ProjectedFen(kScope, "run2", "nope", 0, 0, 1, 0).error(), kUnknownModel));
  EXPECT_TRUE(m.CheckBudget(kScope, "run1", 1));
  ASSERT_TRUE(m.Record(kScope, "run1", "deepseek-reasoner", 0, 0, 1000000));
  auto b = m.CheckBudget(kScope, "run1", 10);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "telemetry: budget exceeded: 1601 fen > 10 fen");
  EXPECT_TRUE(Is(b.error(), kMeterBudgetExceeded));
}

TEST(UsageMeter, RefusalsChangeNothing) {
  CostMeter m;
  EXPECT_TRUE(IsExactly(m.Record(kScope, "r", "nope", 1, 0, 1).error(), kUnknownModel));
  EXPECT_TRUE(IsExactly(m.Record(kScope, "r", "gpt-4o", -1, 0, 1).error(), kNegativeTokens));
  EXPECT_TRUE(IsExactly(m.Record(kScope, "", "gpt-4o", 1, 0, 1).error(), kRunIDRequired));
  EXPECT_TRUE(IsExactly(m.Record({"o", "", "", ""}, "r", "gpt-4o", 1, 0, 1).error(), kScopeRequired));
  EXPECT_TRUE(IsExactly(m.Record(kScope, "r", "gpt-4o", int64_t{1} << 61, 0, 0).error(), kCostOverflow));
  EXPECT_EQ(m.Stats().Runs, 0);
  EXPECT_TRUE(m.TenantSummary(kScope)->ByModel.empty());

  m.WithMaxEntries(2, 1);
  for (const char* run : {"a", "b", "c"}) ASSERT_TRUE(m.Record(kScope, run, "ollama", 1, 0, 1));
  EXPECT_EQ(m.Stats().Runs, 2);
  EXPECT_EQ(m.RunUsage(kScope, "a")->Steps, 0);
  EXPECT_EQ(m.TenantSummary(kScope)->Runs, 3);  // tenant totals are never evicted
}

}  // namespace
}  // namespace rigwell::telemetry
