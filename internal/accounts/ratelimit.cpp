// Rate-limit response headers into a slot's quota windows and cooldown.
#include "internal/accounts/ratelimit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "internal/accounts/provider.h"
#include "internal/accounts/service.h"
#include "internal/accounts/textutil.h"
#include "internal/base/text.h"

namespace orv::accounts {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMaxRetrySeconds = 604800;        // 7 days
constexpr int64_t kMaxRelativeSeconds = 315360000;  // 10 years of 365 days
constexpr int64_t kUnixSecondsFloor = 1000000000;
constexpr int64_t kYear10000 = 253402300800;

int64_t UnixSeconds(base::SysTime t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

// now plus ten calendar years (29 February moves to 1 March).
base::SysTime TenYearsAfter(base::SysTime now) {
  using namespace std::chrono;
  const sys_days day = floor<days>(now);
  const auto time_of_day = now - day;
  year_month_day ymd{day};
  ymd += years{10};
  sys_days later = ymd.ok() ? sys_days{ymd} : sys_days{ymd.year() / ymd.month() / last} + days{1};
  return base::SysTime{later} + time_of_day;
}

// A finite decimal number, with an optional sign.
std::optional<double> ParseFiniteDecimal(std::string_view s) {
  s = base::TrimSpace(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

// A duration of decimal numbers with units (h, m, s, ms, us, µs, ns), such as
// "1.5h" or "2m30s"; "0" needs no unit. nullopt on overflow.
std::optional<nanoseconds> ParseDuration(std::string_view s) {
  if (s == "0" || s == "+0" || s == "-0") return nanoseconds{0};
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1000},          {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
      {"ms", 1000000},    {"s", 1000000000},     {"m", 60000000000},  {"h", 3600000000000},
  };
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    bool digits = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kMax - 9) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      digits = true;
    }
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (frac <= (kMax - 9) / 10) {  // further digits are below any unit's precision
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == name) unit = &k;
    }
    if (unit == nullptr) return std::nullopt;
    const uint64_t per = static_cast<uint64_t>(unit->ns);
    if (whole > kMax / per) return std::nullopt;
    uint64_t part = whole * per;
    if (frac > 0) part += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
    if (part > kMax || total > kMax - part) return std::nullopt;
    total += part;
  }
  const int64_t v = static_cast<int64_t>(total);
  return nanoseconds{neg ? -v : v};
}

// "Mon, 02 Jan 2006 15:04:05 GMT": the zone is a word of letters (read as
// UTC) or a signed four-digit offset. Unix seconds, or nullopt.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto num = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // "Mon, 02 Jan 2006 15:04:05 " is 26 bytes.
  if (s.size() < 27) return std::nullopt;
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  if (s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ') {
    return std::nullopt;
  }
  auto day = num(5, 2);
  auto mon = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  auto year = num(12, 4);
  auto hh = num(17, 2);
  auto mm = num(20, 2);
  auto ss = num(23, 2);
  if (!day || mon == kMonths.end() || !year || !hh || !mm || !ss) return std::nullopt;
  if (*hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{*year},
                           month{static_cast<unsigned>(mon - kMonths.begin() + 1)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;
  std::string_view zone = s.substr(26);
  int64_t offset = 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto zh = num(27, 2);
    auto zm = num(29, 2);
    if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
    offset = (*zh * 3600 + *zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
    for (char c : zone) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    }
  }
  const int64_t days_since = sys_days{ymd}.time_since_epoch().count();
  return days_since * 86400 + *hh * 3600 + *mm * 60 + *ss - offset;
}

// t as RFC 3339 UTC when its year lies in 1970..9999 and it is at most ten
// years after now; otherwise "".
std::string FormatSafeResetTime(base::SysTime t, base::SysTime now) {
  if (t.time_since_epoch().count() < 0 || t > TenYearsAfter(now)) return "";
  return base::FormatRFC3339UTC(t);
}

// The kind request headers are recorded under.
std::string PrimaryRequestQuotaKind(std::string_view provider, const std::vector<QuotaWindow>& ws) {
  if (NormalizeProvider(provider) == "cursor") {
    for (const auto& w : ws) {
      if (w.Kind == "fast_requests") return "fast_requests";
    }
  }
  for (const auto& w : ws) {
    if (w.Kind == "rolling_5h") return "rolling_5h";
  }
  return ws.empty() ? "rolling_5h" : ws.front().Kind;
}

std::string DefaultQuotaLabel(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"weekly", "Weekly"},         {"monthly", "Monthly"},           {"rolling_5h", "5h Window"},
      {"usd_credit", "USD Credit"}, {"daily_budget", "Daily Budget"}, {"fast_requests", "Fast Requests"},
  };
  for (const auto& [k, label] : kLabels) {
    if (k == kind) return std::string(label);
  }
  return std::string(kind);
}

void UpsertQuota(std::vector<QuotaWindow>& ws, QuotaWindow w) {
  for (auto& q : ws) {
    if (q.Kind == w.Kind) {
      if (w.Label.empty()) w.Label = q.Label;
      q = std::move(w);
      return;
    }
  }
  ws.push_back(std::move(w));
}

int64_t QuotaPctFor(const std::vector<QuotaWindow>& ws, std::string_view kind) {
  for (const auto& q : ws) {
    if (q.Kind == kind) return q.RemainingPct;
  }
  return 100;
}

// Limit and remaining counts: left = min(remaining, limit) and its share.
struct Counts {
  int64_t limit = 0;
  int64_t left = 0;
  int64_t pct = 0;
};
std::optional<Counts> ReadCounts(const std::string& limit_text, const std::string& left_text) {
  if (limit_text.empty() || left_text.empty()) return std::nullopt;
  auto limit = base::ParseInt64(limit_text);
  auto remaining = base::ParseInt64(left_text);
  if (!limit || !remaining || *limit <= 0 || *remaining < 0) return std::nullopt;
  Counts c;
  c.limit = *limit;
  c.left = std::min(*remaining, *limit);
  // In floating point: left × 100 can exceed the 64-bit range.
  c.pct = ClampPct(static_cast<int64_t>(
      std::round(static_cast<double>(c.left) * 100.0 / static_cast<double>(c.limit))));
  return c;
}

}  // namespace

std::string HeaderGetCI(const HeaderTable& headers, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto it = headers.find(std::string(name)); it != headers.end() && !it->second.empty()) {
      std::string_view v = base::TrimSpace(it->second.front());
      if (!v.empty()) return std::string(v);
    }
    const std::string want = base::AsciiLower(name);
    for (const auto& [key, values] : headers) {
      if (values.empty() || base::AsciiLower(key) != want) continue;
      std::string_view v = base::TrimSpace(values.front());
      if (!v.empty()) return std::string(v);
    }
  }
  return "";
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, base::SysTime now) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (auto n = ParseFiniteDecimal(value)) {
    if (*n <= 0) return std::nullopt;
    if (*n >= static_cast<double>(kMaxRetrySeconds)) return seconds{kMaxRetrySeconds};
    return seconds{static_cast<int64_t>(std::ceil(*n))};
  }
  // Both forms are read into the calendar time, which holds every year 0001
  // to 9999: a date far ahead still caps at seven days, one far back is past.
  std::optional<base::CalendarTime> when;
  if (auto at = ParseHTTPDate(value)) {
    when = base::CalendarTime{seconds{*at}};
  } else if (auto t = base::ParseRFC3339Calendar(value)) {
    when = *t;
  } else {
    return std::nullopt;
  }
  const base::CalendarTime now_c = base::ToCalendar(now);
  if (*when > now_c + seconds{kMaxRetrySeconds}) return seconds{kMaxRetrySeconds};
  if (*when <= now_c) return std::nullopt;
  // Whole seconds of waiting, rounded up.
  return std::chrono::ceil<seconds>(*when - now_c);
}

std::string ParseResetHeader(std::string_view value, base::SysTime now) {
  value = base::TrimSpace(value);
  if (value.empty()) return "";
  if (auto t = base::ParseRFC3339Calendar(value)) {
    // Anything the clock cannot hold lies outside 1970 to ten years ahead.
    if (*t < base::ToCalendar(base::SysTime{}) || *t > base::ToCalendar(TenYearsAfter(now))) return "";
    return FormatSafeResetTime(base::SaturatingSysTime(*t), now);
  }
  if (auto d = ParseDuration(value); d && d->count() >= 0) {
    if (*d > seconds{kMaxRelativeSeconds}) return "";
    return FormatSafeResetTime(now + *d, now);
  }
  auto a = base::ParseInt64(value);
  if (!a || *a <= 0) return "";
  if (*a > kUnixSecondsFloor) {
    if (*a > UnixSeconds(TenYearsAfter(now)) || *a >= kYear10000) return "";
    return FormatSafeResetTime(base::SysTime{seconds{*a}}, now);
  }
  if (*a <= kMaxRelativeSeconds) return FormatSafeResetTime(now + seconds{*a}, now);
  return "";
}

Result<> Service::UpdateFromHeaders(std::string_view id, const HeaderTable& headers) {
  if (!ValidSlotID(id)) return Fail(kInvalidSlotID);
  if (headers.empty()) return {};
  std::lock_guard lock(mu_);
  ORV_TRY(flock, BeginChangeLocked());
  Record* r = FindLocked(id);
  if (r == nullptr) return Fail(UnknownLocked(id));
  const auto now = NowLocked();
  const std::string key(id);
  const Record saved = *r;
  const std::optional<base::SysTime> saved_cooldown = CooldownLocked(key);
  auto restore_cooldown = [&] {
    if (saved_cooldown) {
      cooldowns_[key] = *saved_cooldown;
    } else {
      cooldowns_.erase(key);
    }
  };

  Public p = r->pub;
  p.Quotas = SynthesizeLegacyQuotas(p);
  if (p.Scope.empty()) p.Scope = kScopeNodeLocal;
  if (p.AccountLabel.empty()) p.AccountLabel = p.ID;
  bool limited = false;
  bool updated = false;

  // Cooldown.
  if (auto wait = ParseRetryAfter(HeaderGetCI(headers, {"Retry-After"}), now)) {
    const base::SysTime end = now + *wait;
    cooldowns_[key] = end;
    p.CooldownUntil = base::FormatRFC3339UTC(end);
    limited = updated = true;
  }

  // Utilisation of the five-hour and weekly windows.
  struct Utilisation {
    std::string_view value, reset, kind, label;
  };
  static constexpr Utilisation kUtil[] = {
      {"anthropic-ratelimit-unified-5h-utilization", "anthropic-ratelimit-unified-5h-reset",
       "rolling_5h", "5h Window"},
      {"anthropic-ratelimit-unified-7d-utilization", "anthropic-ratelimit-unified-7d-reset",
       "weekly", "Weekly"},
  };
  for (const Utilisation& u : kUtil) {
    auto f = ParseFiniteDecimal(HeaderGetCI(headers, {u.value}));
    if (!f) continue;
    const double frac = std::clamp(*f, 0.0, 1.0);
    const int64_t used = static_cast<int64_t>(std::round(100 * frac));
    QuotaWindow w{std::string(u.kind), std::string(u.label), "pct", used, 100,
                  ClampPct(100 - used), ParseResetHeader(HeaderGetCI(headers, {u.reset}), now)};
    UpsertQuota(p.Quotas, std::move(w));
    updated = true;
    if (used == 100) limited = true;
  }

  // Requests.
  if (auto c = ReadCounts(HeaderGetCI(headers, {"anthropic-ratelimit-requests-limit",
                                                "x-ratelimit-limit-requests", "x-ratelimit-limit"}),
                          HeaderGetCI(headers, {"anthropic-ratelimit-requests-remaining",
                                                "x-ratelimit-remaining-requests",
                                                "x-ratelimit-remaining"}))) {
    std::string kind = PrimaryRequestQuotaKind(p.Provider, p.Quotas);
    std::string label = DefaultQuotaLabel(kind);
    QuotaWindow w{std::move(kind), std::move(label), "requests", c->limit - c->left, c->limit,
                  c->pct,
                  ParseResetHeader(HeaderGetCI(headers, {"anthropic-ratelimit-requests-reset",
                                                         "x-ratelimit-reset-requests",
                                                         "x-ratelimit-reset"}),
                                   now)};
    UpsertQuota(p.Quotas, std::move(w));
    updated = true;
    if (c->left == 0) limited = true;
  }

  // Tokens: recorded in the five-hour window only when nothing else was, or
  // when they are the tighter limit.
  if (auto c = ReadCounts(
          HeaderGetCI(headers, {"anthropic-ratelimit-tokens-limit", "x-ratelimit-limit-tokens"}),
          HeaderGetCI(headers,
                      {"anthropic-ratelimit-tokens-remaining", "x-ratelimit-remaining-tokens"}))) {
    if (!updated || c->pct < QuotaPctFor(p.Quotas, "rolling_5h")) {
      QuotaWindow w{"rolling_5h", "Token Window", "tokens", c->limit - c->left, c->limit, c->pct,
                    ParseResetHeader(HeaderGetCI(headers, {"anthropic-ratelimit-tokens-reset",
                                                           "x-ratelimit-reset-tokens"}),
                                     now)};
      UpsertQuota(p.Quotas, std::move(w));
      updated = true;
    }
    if (c->left == 0) limited = true;
  }

  if (!updated) return {};
  p.ProbeSource = limited ? kProbeHeader429 : kProbeAuto;
  p.UpdatedAt = base::FormatRFC3339UTC(now);
  p.SyncLegacyWindowsFromQuotas();
  p.CooldownUntil = EffectiveCooldownRFC3339(p.CooldownUntil, CooldownLocked(key), now);
  p.Status.clear();
  p.Status = p.ComputeStatus(now);
  r->pub = std::move(p);
  if (auto ok = SaveLocked(); !ok) {
    *r = saved;
    restore_cooldown();
    return Fail(ok.error());
  }
  return RebuildLocked();
}

}  // namespace orv::accounts
