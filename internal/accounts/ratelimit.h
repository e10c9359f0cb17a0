// Reading providers' rate-limit response headers: the header lookup, the
// Retry-After value and the reset values (dates, durations, Unix seconds or
// seconds from now). Service::UpdateFromHeaders applies them to a slot.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timefmt.h"

namespace orv::accounts {

// Header name to its values, as a provider's HTTP response carries them.
using HeaderTable = std::map<std::string, std::vector<std::string>>;

// The first non-blank value (trimmed) for the first of names that has one:
// exact name first, then any letter case. Empty when none has.
std::string HeaderGetCI(const HeaderTable& headers, std::initializer_list<std::string_view> names);

// A positive wait from a Retry-After value (seconds, rounded up, or an HTTP
// date or RFC 3339 time after now), at most 7 days; nullopt otherwise.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, base::SysTime now);

// A reset time as RFC 3339 UTC, or "" when the value gives none (see
// FormatSafeResetTime for the bounds).
std::string ParseResetHeader(std::string_view value, base::SysTime now);

}  // namespace orv::accounts
