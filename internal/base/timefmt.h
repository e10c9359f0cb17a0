// Time helpers: Unix milliseconds for storage, RFC 3339 for text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::base {

inline const Sentinel kBadTime{"time: invalid RFC 3339 time"};

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

int64_t NowUnixMillis();
SysTime Now();

// "2006-01-02T15:04:05Z": UTC, whole seconds (floored, also before 1970).
std::string FormatRFC3339UTC(SysTime t);
// Local offset kept, fractional seconds with trailing zeros dropped
// ("2026-12-17T03:04:05.12+01:00"), as written for paired_at.
std::string FormatRFC3339LocalNano(SysTime t);
// Strict RFC 3339: four-digit year, upper-case T and Z or +hh:mm/-hh:mm,
// optional fraction (digits past nine are cut). Seconds 60 (leap seconds),
// impossible dates and offsets past 23:59 are refused, and so are instants
// the nanosecond clock cannot hold (before 1677-09-21 or after 2262-04-11):
// they fail rather than wrap.
[[nodiscard]] Result<SysTime> ParseRFC3339(std::string_view s);

// An instant anywhere in the years 0001 to 9999, in microseconds: for times
// that users and providers set far ahead ("9999-12-31T23:59:59Z" as "never"),
// which the nanosecond clock cannot hold.
using CalendarTime = std::chrono::sys_time<std::chrono::microseconds>;

// ParseRFC3339 for the years 0001 to 9999 (of the instant in UTC); the
// fraction is kept to the microsecond (cut, not rounded).
[[nodiscard]] Result<CalendarTime> ParseRFC3339Calendar(std::string_view s);
// "2006-01-02T15:04:05Z" (UTC, whole seconds, floored).
std::string FormatCalendarUTC(CalendarTime t);
// The calendar form of a clock reading (floored to the microsecond).
CalendarTime ToCalendar(SysTime t);
// The clock reading of a calendar time, saturated at the ends of the
// nanosecond range (SysTime::max() for anything after 2262-04-11).
SysTime SaturatingSysTime(CalendarTime t);
// t + d, saturated at the ends of the nanosecond range instead of wrapping.
SysTime SaturatingAdd(SysTime t, std::chrono::nanoseconds d);

// Seconds from a client converted to a duration without overflow: saturates
// at the int64 nanosecond range.
std::chrono::nanoseconds SaturatingSeconds(int64_t seconds);

}  // namespace orv::base
