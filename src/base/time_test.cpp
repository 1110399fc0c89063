/*
 * Checks instants and their text forms against fixed values, many of them at second 1767323045,
 * which is 2026-01-02T03:04:05Z. Tables of cases drive the larger tests, and SCOPED_TRACE names
 * the row that failed. The RFC 3339 tests format and parse the same texts, and the arithmetic
 * tests probe carries between the two fields and the ends of the range. The log-line test runs in
 * a fixture that changes the process's TZ, because FormatLogTime takes its zone from the C library
 * and not from an argument.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zelmar {
namespace {

using std::chrono::nanoseconds;

// Time keeps its own copy of this number private, so the tests state it again; the two must agree.
constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

struct FormatCase {
  int64_t sec;
  int64_t nsec;
  std::string_view text;
};

// Each text is the canonical spelling of its instant, since the test compares in both directions.
// Trailing zeros are dropped, so 120'000'000 ns is .12, but leading ones stay, so 10 ns is
// .00000001. The last row goes back 366 days from year 1 because year 0000 counts as a leap year.
constexpr FormatCase kFormatCases[] = {
    {0, 0, "1970-01-01T00:00:00Z"},
    {1767323045, 0, "2026-01-02T03:04:05Z"},
    {1767323045, 500'000'000, "2026-01-02T03:04:05.5Z"},
    {1767323045, 120'000'000, "2026-01-02T03:04:05.12Z"},
    {1767323045, 1, "2026-01-02T03:04:05.000000001Z"},
    {1767323045, 123'456'789, "2026-01-02T03:04:05.123456789Z"},
    {1767323045, 10, "2026-01-02T03:04:05.00000001Z"},
    {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z"},
    {1709208000, 0, "2024-02-29T12:00:00Z"},
    {951782400, 0, "2000-02-29T00:00:00Z"},
    {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
    {kZeroUnix, 0, "0001-01-01T00:00:00Z"},
    {kZeroUnix - 366 * 86400, 0, "0000-01-01T00:00:00Z"},
};

TEST(Time, FormatsAndParsesBackInUTC) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.text);
    Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(FormatRFC3339(t), c.text);
    Result<Time> back = ParseRFC3339(c.text);
    // A failed parse ends the test here, since *back below needs a value. The text after << is
    // evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, t);
  }
}

TEST(Time, ParseShiftsOffsetsToTheInstant) {
  struct Case {
    std::string_view text;
    int64_t sec;
    int64_t nsec;
  };
  // The offset is subtracted from the written time: 04:04:05+01:00 is 03:04:05Z, and
  // 21:34:05-05:30 gains five and a half hours and crosses into January 2. The shift leaves the
  // fraction alone, so 00:00:00.5-00:01 is second 60 with 500'000'000 ns.
  constexpr Case kCases[] = {
      {"2026-01-02T04:04:05+01:00", 1767323045, 0},
      {"2026-01-01T21:34:05-05:30", 1767323045, 0},
      {"2026-01-02T03:04:05-00:00", 1767323045, 0},
      {"2026-01-02T03:04:05+00:00", 1767323045, 0},
      {"2026-01-03T03:03:05+23:59", 1767323045, 0},
      {"2026-01-02T03:04:05.1Z", 1767323045, 100'000'000},
      {"2026-01-02T03:04:05.000Z", 1767323045, 0},
      {"2026-01-02T03:04:05.120000000Z", 1767323045, 120'000'000},
      {"2026-01-02T05:04:05.999999999+02:00", 1767323045, 999'999'999},
      {"0001-01-01T01:00:00+01:00", kZeroUnix, 0},
      {"1970-01-01T00:00:00.5-00:01", 60, 500'000'000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Time> got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Unix(), c.sec);
    EXPECT_EQ(got->Nanosecond(), c.nsec);
  }
}

TEST(Time, ParseRejectsEverythingElse) {
  // T and Z must be capitals, fields have fixed widths, and nothing may come before or after the
  // text, not even a blank. The day is checked against month and year: 1900 has no February 29,
  // while 2000 has one in kFormatCases.
  constexpr std::string_view kRejected[] = {
      "",
      "2026-01-02",
      "2026-01-02 03:04:05Z",  // no T
      "2026-01-02t03:04:05Z",
      "2026-01-02T03:04:05",  // no zone
      "2026-01-02T03:04:05z",
      "2026-01-02T03:04:05UTC",
      "2026-01-02T03:04:05+0100",
      "2026-01-02T03:04:05+01",
      "2026-01-02T03:04:05+1:00",
      "2026-01-02T03:04:05+01:60",
      "2026-01-02T03:04:05+24:00",
      "2026-01-02T03:04:05.Z",  // empty fraction
      "2026-01-02T03:04:05.1234567890Z",
      "2026-01-02T03:04:05,5Z",
      "2026-01-02T03:04Z",
      "2026-1-02T03:04:05Z",
      "+2026-01-02T03:04:05Z",
      "-2026-01-02T03:04:05Z",
      "20260-01-02T03:04:05Z",
      " 2026-01-02T03:04:05Z",
      "2026-01-02T03:04:05Z ",
      "2026-01-02T03:04:05ZZ",
      "2026-00-10T00:00:00Z",  // month
      "2026-13-10T00:00:00Z",
      "2026-01-00T00:00:00Z",  // day
      "2026-01-32T00:00:00Z",
      "2026-04-31T00:00:00Z",  // 30-day month
      "2026-11-31T00:00:00Z",
      "2025-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century without leap day
      "2024-02-30T00:00:00Z",
      "2026-01-02T24:00:00Z",  // clock
      "2026-01-02T23:60:00Z",
      "2026-12-31T23:59:60Z",  // no leap second
      "2026-01-02T03:04:0aZ",
  };
  for (std::string_view text : kRejected) {
    SCOPED_TRACE(text);
    Result<Time> got = ParseRFC3339(text);
    // *got is read only if the parse wrongly succeeded, to show which instant came out.
    ASSERT_FALSE(got.has_value()) << FormatRFC3339(*got);
    EXPECT_TRUE(got.error().Message().starts_with("time: ")) << got.error().Message();
  }
}

TEST(Time, ZeroTimeIsTheDefault) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), kZeroUnix);
  EXPECT_EQ(zero.Nanosecond(), 0);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  Result<Time> parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());

  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
  EXPECT_LT(zero, Time::FromUnix(0, 0));
  // Its nanosecond count does not fit in 64 bits.
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min());
}

TEST(Time, FromUnixCarriesNanoseconds) {
  struct Case {
    int64_t sec;
    int64_t nsec;
    int64_t wantSec;
    int32_t wantNsec;
  };
  // Seconds round down and the remainder is never negative: -3'000'000'001 ns is -4 s plus
  // 999'999'999 ns, so 10 s becomes 6 s.
  constexpr Case kCases[] = {
      {5, 0, 5, 0},
      {0, -1, -1, 999'999'999},
      {0, 2'500'000'000, 2, 500'000'000},
      {10, -3'000'000'001, 6, 999'999'999},
      {0, 1'767'323'045'123'456'789, 1'767'323'045, 123'456'789},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.sec << "s " << c.nsec << "ns");
    Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.Unix(), c.wantSec);
    EXPECT_EQ(t.Nanosecond(), c.wantNsec);
  }
  EXPECT_EQ(Time::FromUnix(0, 1'767'323'045'123'456'789).UnixNano(), 1'767'323'045'123'456'789);
  EXPECT_EQ(Time::FromUnix(-1, 0).UnixNano(), -1'000'000'000);
}

TEST(Time, AddAndSubAreInverse) {
  const Time base = Time::FromUnix(1767323045, 900'000'000);
  // From .9 s, 99'999'999 ns still fits in the second and 100'000'000 is the smallest step that
  // carries; -900'000'001 borrows and ends at 999'999'999 ns of the second before. The last step
  // goes back about 95 years, past the epoch. No step may be INT64_MIN, which could not be negated
  // below.
  constexpr int64_t kSteps[] = {
      0, 1, 99'999'999, 100'000'000, -900'000'001, 86'400'000'000'000, -3'000'000'000'000'000'000};
  for (int64_t step : kSteps) {
    SCOPED_TRACE(step);
    Time later = base.Add(nanoseconds(step));
    EXPECT_EQ(later.Sub(base), nanoseconds(step));
    EXPECT_EQ(base.Sub(later), nanoseconds(-step));
    EXPECT_EQ(later.Add(nanoseconds(-step)), base);
    // Seconds are compared before nanoseconds, which gives the order in time only because the
    // nanoseconds are never negative.
    EXPECT_EQ(later <=> base, step <=> 0);
  }
  EXPECT_EQ(FormatRFC3339(base.Add(nanoseconds(100'000'000))), "2026-01-02T03:04:06Z");
}

TEST(Time, ArithmeticSaturatesInsteadOfWrapping) {
  const Time farFuture = Time::FromUnix(253402300799, 0);
  // Year 1 to year 9999 is about 3.2e20 ns, while a signed 64-bit count ends near 9.2e18.
  EXPECT_EQ(farFuture.Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(farFuture), nanoseconds::min());

  const Time last = Time::FromUnix(std::numeric_limits<int64_t>::max(), 999'999'999);
  EXPECT_EQ(last.Add(nanoseconds(1)), last);
  // The carry would overflow the seconds, so the result is the last instant, nanoseconds included.
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<int64_t>::max(), 1'000'000'000), last);
  const Time first = Time::FromUnix(std::numeric_limits<int64_t>::min(), 0);
  EXPECT_EQ(first.Add(nanoseconds(-1)), first);
  EXPECT_EQ(last.UnixNano(), std::numeric_limits<int64_t>::max());
}

TEST(Time, FromSystemClockAndNow) {
  using std::chrono::system_clock;
  Time before = Time::FromSystemClock(system_clock::time_point(nanoseconds(-1)));
  EXPECT_EQ(before.Unix(), -1);
  EXPECT_EQ(before.Nanosecond(), 999'999'999);
  Time known = Time::FromSystemClock(system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(1'767'323'045'500'000'000))));
  EXPECT_EQ(FormatRFC3339(known), "2026-01-02T03:04:05.5Z");

  // Two readings of system_clock bracket Now(), so no fixed value is needed; equality passes
  // because readings can share a tick.
  Time lo = Time::FromSystemClock(system_clock::now());
  Time now = Time::Now();
  Time hi = Time::FromSystemClock(system_clock::now());
  EXPECT_LE(lo, now);
  EXPECT_LE(now, hi);
}

// Sets TZ for one test and restores the process's zone afterwards.
class LogTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied, because the pointer from getenv need not survive the setenv in useZone.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that was absent is removed again, as an empty one may select a different zone.
      unsetenv("TZ");
    }
    tzset();
  }
  // Call this before FormatLogTime: setenv changes only the environment, and tzset makes the C
  // library load the zone from it.
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Holds no value if TZ was not set when the test began.
  std::optional<std::string> saved_;
};

TEST_F(LogTimeTest, LocalTimeWithMillisecondsAndOffset) {
  struct Case {
    const char* tz;  // POSIX rules, so no zone database is needed
    int64_t sec;
    int64_t nsec;
    std::string_view want;
  };
  // A POSIX offset is what must be added to local time to reach UTC, so CET, an hour ahead, is
  // written -1, and the zone written 3:30 prints as -03:30. Summer time runs from the last Sunday
  // of March to the last Sunday of October.
  constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";
  constexpr Case kCases[] = {
      {"UTC0", 1767323045, 0, "2026-01-02T03:04:05.000Z"},
      {"UTC0", 1767323045, 123'999'999, "2026-01-02T03:04:05.123Z"},  // truncated
      {kCET, 1797743511, 123'000'000, "2026-12-20T06:11:51.123+01:00"},
      {kCET, 1782907200, 0, "2026-07-01T14:00:00.000+02:00"},          // summer time
      {kCET, 1798759800, 5'000'000, "2027-01-01T00:30:00.005+01:00"},  // next day and year
      {"<-0330>3:30", 1767323045, 0, "2026-01-01T23:34:05.000-03:30"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    useZone(c.tz);
    EXPECT_EQ(FormatLogTime(Time::FromUnix(c.sec, c.nsec)), c.want);
  }
}

}  // namespace
}  // namespace zelmar
