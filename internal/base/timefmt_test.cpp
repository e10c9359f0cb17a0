#include "internal/base/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <limits>
#include <optional>

namespace orv::base {
namespace {

using std::chrono::nanoseconds;

SysTime At(int64_t ns) { return SysTime(nanoseconds(ns)); }
constexpr int64_t kSec = 1'000'000'000;
// 2026-12-17T02:04:05Z
constexpr int64_t kRef = 1797473045;

// Sets TZ for one test and puts the old value back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    if (!saved_) {
      const char* old = std::getenv("TZ");
      saved_ = old ? std::optional<std::string>(old) : std::optional<std::string>(std::string("\x01"));
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      if (*saved_ == "\x01") {
        unsetenv("TZ");
      } else {
        setenv("TZ", saved_->c_str(), 1);
      }
      tzset();
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Time, FormatUTCWholeSecondsFloored) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-kSec - kSec / 2, "1969-12-31T23:59:58Z"},
      {2 * kSec - 1, "1970-01-01T00:00:01Z"},
      {kRef * kSec + 999'999'999, "2026-12-17T02:04:05Z"},
      {1709164800 * kSec, "2024-02-29T00:00:00Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339UTC(At(c.ns)), c.want) << c.ns;
}

TEST_F(ZoneTest, FormatLocalKeepsOffsetAndTrimsFraction) {
  const struct {
    const char* tz;
    int64_t ns;
    const char* want;
  } cases[] = {
      {"XXX-1", kRef * kSec + 120'000'000, "2026-12-17T03:04:05.12+01:00"},
      {"XXX-1", kRef * kSec, "2026-12-17T03:04:05+01:00"},
      {"XXX-1", kRef * kSec + 1, "2026-12-17T03:04:05.000000001+01:00"},
      {"XXX-1", kRef * kSec + 999'999'999, "2026-12-17T03:04:05.999999999+01:00"},
      {"UTC0", kRef * kSec + 500'000'000, "2026-12-17T02:04:05.5Z"},
      {"<+0530>-5:30", kRef * kSec, "2026-12-17T07:34:05+05:30"},
      {"<-0330>3:30", kRef * kSec, "2026-12-16T22:34:05-03:30"},
      {"XXX-1", -kSec / 2, "1970-01-01T00:59:59.5+01:00"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    const std::string got = FormatRFC3339LocalNano(At(c.ns));
    EXPECT_EQ(got, c.want) << c.tz;
    auto back = ParseRFC3339(got);
    ASSERT_TRUE(back) << got;
    EXPECT_EQ(back->time_since_epoch().count(), c.ns) << got;
  }
}

TEST(Time, ParseStrict) {
  const struct {
    const char* in;
    int64_t ns;
  } good[] = {
      {"2026-12-17T02:04:05Z", kRef * kSec},
      {"2026-12-17T03:04:05.12+01:00", kRef * kSec + 120'000'000},
      {"2026-12-16T22:34:05-03:30", kRef * kSec},
      {"2026-12-17T02:04:05-00:00", kRef * kSec},
      {"2026-12-17T02:04:05.1234567891234Z", kRef * kSec + 123'456'789},  // cut after nine digits
      {"1969-12-31T23:59:59.5Z", -kSec / 2},
      {"2024-02-29T00:00:00Z", 1709164800 * kSec},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : good) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->time_since_epoch().count(), c.ns) << c.in;
  }
  const char* bad[] = {
      "",
      "2026-12-17",
      "2026-12-17T02:04:05",
      "2026-12-17t02:04:05Z",
      "2026-12-17T02:04:05z",
      "2026-12-17 02:04:05Z",
      "26-12-17T02:04:05Z",
      "+2026-12-17T02:04:05Z",
      "2026-1-17T02:04:05Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-17T24:00:00Z",
      "2026-12-17T02:60:00Z",
      "2026-12-17T02:04:60Z",
      "2026-12-17T02:04:05.Z",
      "2026-12-17T02:04:05,5Z",
      "2026-12-17T02:04:05.5",
      "2026-12-17T02:04:05+0100",
      "2026-12-17T02:04:05+01",
      "2026-12-17T02:04:05+24:00",
      "2026-12-17T02:04:05+01:60",
      "2026-12-17T02:04:05Z ",
      " 2026-12-17T02:04:05Z",
      "2026-12-17T02:04:05ZZ",
      "2026-12-17T02:04:05.1e3Z",
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char* in : bad) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t) << in;
    EXPECT_TRUE(Is(t.error(), kBadTime)) << in;
  }
}

TEST(Time, SaturatingSecondsNeverOverflows) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t in;
    int64_t want;
  } cases[] = {
      {0, 0},
      {1, kSec},
      {-1, -kSec},
      {9223372036, 9223372036 * kSec},
      {-9223372036, -9223372036 * kSec},
      {9223372037, kMax},
      {-9223372037, kMin},
      {kMax, kMax},
      {kMin, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(SaturatingSeconds(c.in).count(), c.want) << c.in;
}

TEST(Time, CalendarTimesSpanYearsOneToNineThousandNineHundredNinetyNine) {
  const struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2262-04-12T00:00:00Z", "2262-04-12T00:00:00Z"},  // past the nanosecond clock
      {"1500-06-01T12:00:00+01:30", "1500-06-01T10:30:00Z"},
      {"9999-12-31T23:59:59-00:01", nullptr},  // year 10000 in UTC
      {"0001-01-01T00:00:00+00:01", nullptr},  // year 0 in UTC
      {"0000-06-01T00:00:00Z", nullptr},
      {"9999-12-31T24:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339Calendar(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(t) << c.in;
      EXPECT_TRUE(Is(t.error(), kBadTime)) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(FormatCalendarUTC(*t), c.want) << c.in;
  }
  // Between the clocks: a reading keeps its instant; a far time saturates.
  const SysTime now = *ParseRFC3339("2026-12-17T10:00:00.123456789Z");
  EXPECT_EQ(FormatCalendarUTC(ToCalendar(now)), "2026-12-17T10:00:00Z");
  EXPECT_EQ(SaturatingSysTime(ToCalendar(now)), now - std::chrono::nanoseconds(789));
  EXPECT_EQ(SaturatingSysTime(*ParseRFC3339Calendar("9999-12-31T23:59:59Z")), SysTime::max());
  EXPECT_EQ(SaturatingSysTime(*ParseRFC3339Calendar("0001-01-01T00:00:00Z")), SysTime::min());
  EXPECT_EQ(SaturatingAdd(now, std::chrono::nanoseconds::max()), SysTime::max());
  EXPECT_EQ(SaturatingAdd(SysTime::min() + std::chrono::seconds(1), -std::chrono::seconds(2)),
            SysTime::min());
  EXPECT_EQ(SaturatingAdd(now, std::chrono::nanoseconds::min()),
            now + std::chrono::nanoseconds::min());
  EXPECT_EQ(SaturatingAdd(now, std::chrono::seconds(1)), now + std::chrono::seconds(1));
}

TEST(Time, NowAgreesWithMillis) {
  const int64_t before = NowUnixMillis();
  const int64_t now = Now().time_since_epoch().count() / 1'000'000;
  const int64_t after = NowUnixMillis();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(before, int64_t{1'600'000'000'000});
}

}  // namespace
}  // namespace orv::base
