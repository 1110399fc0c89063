// Wall-clock instants and their text forms: RFC 3339 for records and the
// wire, the local form with milliseconds for log lines.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar {

// An instant with nanosecond precision: seconds since the Unix epoch
// (1970-01-01T00:00:00Z) and the nanoseconds within that second. It reaches
// far past the years 1678 to 2262 of a 64-bit nanosecond count, so it holds
// the zero time 0001-01-01T00:00:00Z that stands for "no time". Arithmetic
// saturates at the ends of its range instead of wrapping. A plain value.
class Time {
 public:
  // The zero time.
  Time() = default;

  static Time Now();
  // `nsec` outside [0, 1e9) carries into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  // Seconds since the Unix epoch, rounded down.
  int64_t Unix() const { return sec_; }
  // Nanoseconds since the Unix epoch; saturates outside the years 1678 to
  // 2262, so the zero time gives INT64_MIN.
  int64_t UnixNano() const;
  // The nanoseconds within the second, 0 to 999999999.
  int32_t Nanosecond() const { return nsec_; }

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  Time Add(std::chrono::nanoseconds d) const;
  // *this - u, saturated to the range of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(Time u) const;

  auto operator<=>(const Time&) const = default;

 private:
  // 0001-01-01T00:00:00Z in Unix seconds.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;  // 0 to 999999999
};

// UTC, with as many fractional digits as the nanoseconds need and none for
// a whole second: "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5Z". Only the
// years 0000 to 9999 have an RFC 3339 form; others are written with a sign
// or more digits and do not parse back.
std::string FormatRFC3339(Time t);

// "YYYY-MM-DDTHH:MM:SS", optionally "." and 1 to 9 fractional digits, then
// "Z" or a "+hh:mm"/"-hh:mm" offset, which shifts the text to the instant it
// names. Calendar dates only (leap years included); no leap second.
Result<Time> ParseRFC3339(std::string_view text);

// The time of a log line in the process's local time zone, with
// milliseconds and the numeric offset: "2026-12-20T06:11:51.123+01:00", or
// "...Z" where the offset is zero. The zone is the one the C library last
// loaded (tzset).
std::string FormatLogTime(Time t);

}  // namespace zelmar
