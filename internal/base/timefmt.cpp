/*
 * Converts between instants counted from the Unix epoch and RFC 3339 text, and between the
 * nanosecond clock and the wider microsecond calendar type. Both parsers run ParseInstant, which
 * checks the text and yields UTC seconds plus a forward fraction; each then applies its own range.
 * The formatters share AppendCivil, which knows only UTC, so local text is made by shifting the
 * seconds first. Text that cannot be parsed or held is reported as kBadTime, while the Saturating
 * functions clamp to the ends of the range.
 */
#include "internal/base/timefmt.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace orv::base {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Collects digits from the lowest up, then writes them in reverse. The width is a minimum: 7 at
// width 2 gives "07", while 12345 at width 4 keeps all five digits. The sign is dropped, so the
// caller writes it.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  if (v < 0) v = -v;
  // The body runs at least once, so 0 still yields a digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// "YYYY-MM-DDTHH:MM:SS" for the civil time of the given seconds.
void AppendCivil(std::string& out, int64_t secs) {
  const std::chrono::sys_seconds t{seconds(secs)};
  // Floor, not truncation, keeps the time of day non-negative before 1970: -1 second is day -1
  // with 86399 seconds left, that is 1969-12-31T23:59:59.
  const auto day = floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0) out += '-';
  AppendDigits(out, year, 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, hms.hours().count(), 2);
  out += ':';
  AppendDigits(out, hms.minutes().count(), 2);
  out += ':';
  AppendDigits(out, hms.seconds().count(), 2);
}

// Reads exactly n ASCII digits at pos and sets out only on success. Running past the end returns
// false, so callers need no length check of their own; they ask for 2 or 4 digits, which an int
// holds easily.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Quotes at most the first 64 bytes of the input, so a huge string cannot swell the error message.
std::unexpected<Error> Bad(std::string_view s, std::string_view why) {
  std::string detail = "\"";
  detail.append(s.substr(0, 64));
  detail += "\": ";
  detail += why;
  return Fail(kBadTime, detail);
}

}  // namespace

int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SysTime Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339UTC(SysTime t) {
  std::string out;
  out.reserve(20);
  AppendCivil(out, floor<seconds>(t).time_since_epoch().count());
  out += 'Z';
  return out;
}

std::string FormatRFC3339LocalNano(SysTime t) {
  const int64_t secs = floor<seconds>(t).time_since_epoch().count();
  // Counted forward from the floored second, so it is never negative: a quarter second before 1970
  // is second -1 plus 750,000,000, printed as 23:59:59.75 in UTC.
  const int64_t nanos = (t - floor<seconds>(t)).count();
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  long offset = 0;
  // If the lookup fails the offset stays 0 and the text falls back to UTC with "Z", which still
  // names the same instant.
  if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  std::string out;
  out.reserve(35);
  // Local civil time is the UTC calendar of the shifted seconds: with an offset of 3600, 02:04:05
  // UTC is written as 03:04:05, and "+01:00" follows.
  AppendCivil(out, secs + offset);
  if (nanos != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    // Starts from nine zero-padded digits and drops the trailing zeros, so "120000000" becomes
    // "12". As nanos is not zero, at least one digit remains.
    std::size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  long minutes = offset / 60;
  // The sign comes off before the split into hours and minutes, so both parts are positive: -12600
  // seconds is -210 minutes, written "-03:30".
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  AppendDigits(out, minutes / 60, 2);
  out += ':';
  AppendDigits(out, minutes % 60, 2);
  return out;
}

namespace {

// The fraction counts forward even before 1970: 1969-12-31T23:59:59.5Z is secs -1 with nanos
// 500,000,000.
struct Instant {
  int64_t secs = 0;   // Unix seconds of the instant in UTC
  int64_t nanos = 0;  // 0 to 999,999,999
};

Result<Instant> ParseInstant(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty bytes are the 19 of date and time plus at least one for the zone. The size test must
  // come first, since it makes the fixed indexes here and s[19] below valid.
  if (s.size() < 20 || !Digits(s, 0, 4, &year) || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return Bad(s, "want YYYY-MM-DDTHH:MM:SS");
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // Catches month 13 and 30 February, leap years included; Digits has only proved that the fields
  // are numeric.
  if (!ymd.ok()) return Bad(s, "day out of range");
  if (hour > 23 || minute > 59 || second > 59) return Bad(s, "time of day out of range");

  std::size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit is worth a tenth of the one before: ".12" adds 100,000,000 and then 20,000,000.
      // Digits past the ninth are consumed but add nothing, so a longer fraction is cut, not
      // refused.
      if (pos - start < 9) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return Bad(s, "empty fraction");
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om)) {
      return Bad(s, "want Z or +hh:mm");
    }
    if (oh > 23 || om > 59) return Bad(s, "zone offset out of range");
    // Local time is UTC plus the offset, hence the subtraction at the end: 03:04:05+01:00 becomes
    // 02:04:05 UTC.
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return Bad(s, "want Z or +hh:mm");
  }
  if (pos != s.size()) return Bad(s, "extra text");

  // Widened before multiplying, because the seconds up to the year 9999 do not fit in 32 bits.
  const int64_t day_secs = static_cast<int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400;
  return Instant{day_secs + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto in = ParseInstant(s);
  if (!in) return Fail(in.error());
  const int64_t secs = in->secs;
  int64_t nanos = in->nanos;
  // The nanosecond clock spans about 292 years either side of 1970.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  // The lower bound allows one more second because secs is floored: the earliest instant,
  // -9223372036.854775808, arrives as second -9223372037 plus 145,224,192 ns.
  if (secs > kMaxSecs || secs < -kMaxSecs - 1) return Bad(s, "out of range");
  // Borrow one second so that the earliest instants do not overflow midway.
  int64_t whole = secs;
  // For that earliest instant the pair becomes -9223372036 and -854,775,808, which sums to exactly
  // the int64 minimum; multiplying -9223372037 directly would overflow.
  if (whole < 0 && nanos > 0) {
    whole += 1;
    nanos -= kNanosPerSecond;
  }
  int64_t total = 0;
  // The seconds check alone is not enough: 9223372036 passes it, but with a fraction of .9 the
  // addition overflows and is refused here.
  if (__builtin_mul_overflow(whole, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return Bad(s, "out of range");
  }
  return SysTime(nanoseconds(total));
}

namespace {
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in Unix seconds.
constexpr int64_t kFirstCalendarSecs = -62135596800;
constexpr int64_t kLastCalendarSecs = 253402300799;
}  // namespace

Result<CalendarTime> ParseRFC3339Calendar(std::string_view s) {
  auto in = ParseInstant(s);
  if (!in) return Fail(in.error());
  // Judged in UTC after the offset is applied, so "9999-12-31T23:59:59-01:00" is refused although
  // its written year is 9999.
  if (in->secs < kFirstCalendarSecs || in->secs > kLastCalendarSecs) {
    return Bad(s, "outside the years 0001 to 9999");
  }
  return CalendarTime(std::chrono::microseconds(in->secs * 1'000'000 + in->nanos / 1000));
}

std::string FormatCalendarUTC(CalendarTime t) {
  std::string out;
  out.reserve(20);
  AppendCivil(out, floor<seconds>(t).time_since_epoch().count());
  out += 'Z';
  return out;
}

// Floor keeps the order of instants even before 1970: -1 ns becomes -1 µs, where a plain cast
// would give 0.
CalendarTime ToCalendar(SysTime t) { return floor<std::chrono::microseconds>(t); }

SysTime SaturatingSysTime(CalendarTime t) {
  // Both limits are rounded toward zero by the division, so any value that passes the two tests
  // can be multiplied by 1000 without overflow.
  constexpr int64_t kMaxMicros = std::numeric_limits<int64_t>::max() / 1000;
  constexpr int64_t kMinMicros = std::numeric_limits<int64_t>::min() / 1000;
  const int64_t us = t.time_since_epoch().count();
  if (us > kMaxMicros) return SysTime::max();
  if (us < kMinMicros) return SysTime::min();
  return SysTime(nanoseconds(us * 1000));
}

SysTime SaturatingAdd(SysTime t, std::chrono::nanoseconds d) {
  int64_t total = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &total)) {
    // A sum can overflow only when both operands have the same sign, so the sign of d tells which
    // end was passed.
    return d.count() > 0 ? SysTime::max() : SysTime::min();
  }
  return SysTime(nanoseconds(total));
}

// The parameter hides the chrono type of the same name inside this function. The largest count
// converted exactly is 9223372036; one more returns the maximum duration.
std::chrono::nanoseconds SaturatingSeconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / kNanosPerSecond;
  if (seconds > kMax) return nanoseconds::max();
  if (seconds < kMin) return nanoseconds::min();
  return nanoseconds(seconds * kNanosPerSecond);
}

}  // namespace orv::base
