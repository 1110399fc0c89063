/*
 * Keeps a time as whole seconds since the epoch plus nanoseconds, and converts it to and from
 * text. FromUnix brings the nanoseconds into 0 to 999,999,999, and the clock, arithmetic and
 * parsing paths go through it. Arithmetic that leaves the int64 range stops at the nearest end
 * instead of wrapping. Both formatters share appendDateTime, which works on plain seconds; local
 * time is made by shifting those seconds first.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

namespace zelmar {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Division rounding toward minus infinity, where C++ rounds toward zero. Times before 1970 depend
// on it: -1 second over 86,400 must be day -1, not day 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// The proleptic Gregorian date `days` after 1970-01-01, for any int64 day
// count (std::chrono's year stops at 32767). H. Hinnant's civil_from_days.
Civil civilFromDays(int64_t days) {
  // Counts from 0000-03-01, so that the leap day ends the year, in eras of 400 years or 146,097
  // days. Day 0 becomes 719,468: era 4, day 135,080 of the era, year 369 of it, day 306 from
  // March. That gives mp = 10, so January 1, and January and February add one to the year: 1600 +
  // 369 + 1 = 1970.
  days += 719468;
  int64_t era = floorDiv(days, 146097);
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Pads to at least `width` digits and does not cut longer values, so year 12345 prints in full.
// Callers pass the sign separately, since padding would go in front of it.
void appendDigits(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (digits.size() < static_cast<size_t>(width)) out.append(width - digits.size(), '0');
  out += digits;
}

// "YYYY-MM-DDTHH:MM:SS" of `sec` seconds after the epoch, on the clock the
// caller has already shifted to.
void appendDateTime(std::string& out, int64_t sec) {
  int64_t days = floorDiv(sec, kSecondsPerDay);
  // Floored days keep this within 0 to 86,399: sec = -1 gives day -1 and 86,399, which prints as
  // 23:59:59.
  int64_t secOfDay = sec - days * kSecondsPerDay;
  Civil c = civilFromDays(days);
  if (c.year < 0) out += '-';
  appendDigits(out, c.year < 0 ? -c.year : c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += 'T';
  appendDigits(out, secOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secOfDay % 60, 2);
}

Time saturatedTime(bool high) {
  return high ? Time::FromUnix(kMax, kNanosPerSecond - 1) : Time::FromUnix(kMin, 0);
}

// A parsed run of exactly `n` digits at `pos`, or -1.
int64_t fixedDigits(std::string_view s, size_t pos, size_t n) {
  // Checking the length here lets the parser probe positions beyond the end of a short text and
  // simply get -1.
  if (pos + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Time Time::Now() {
  return FromSystemClock(std::chrono::system_clock::now());
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Whole seconds move out of nsec, downward for negatives: nsec = -1 gives carry -1 and leaves
  // 999,999,999.
  int64_t carry = floorDiv(nsec, kNanosPerSecond);
  Time t;
  if (__builtin_add_overflow(sec, carry, &t.sec_)) {
    // The builtin has already stored the wrapped sum in sec_, so both fields are overwritten with
    // the limit.
    t.sec_ = carry > 0 ? kMax : kMin;
    t.nsec_ = carry > 0 ? static_cast<int32_t>(kNanosPerSecond - 1) : 0;
    return t;
  }
  t.nsec_ = static_cast<int32_t>(nsec - carry * kNanosPerSecond);
  return t;
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  using std::chrono::duration_cast;
  auto since = tp.time_since_epoch();
  // floor, not duration_cast, so half a second before the epoch becomes second -1 plus 500,000,000
  // ns.
  auto sec = std::chrono::floor<std::chrono::seconds>(since);
  return FromUnix(sec.count(), duration_cast<std::chrono::nanoseconds>(since - sec).count());
}

int64_t Time::UnixNano() const {
  int64_t ns;
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nsec_}, &ns)) {
    return sec_ < 0 ? kMin : kMax;
  }
  return ns;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t sec = d.count() / kNanosPerSecond;
  // The remainder has the sign of d, so the sum may be negative or exceed a second; FromUnix folds
  // it back.
  int64_t nsec = d.count() % kNanosPerSecond + nsec_;
  int64_t total;
  // An overflow needs a nonzero sec, so its sign tells which end was passed.
  if (__builtin_add_overflow(sec_, sec, &total)) return saturatedTime(sec > 0);
  return FromUnix(total, nsec);
}

std::chrono::nanoseconds Time::Sub(Time u) const {
  using std::chrono::nanoseconds;
  int64_t sec;
  int64_t ns;
  // Seconds and nanoseconds are subtracted separately: 5.1 s minus 3.9 s is 2 s plus -800,000,000
  // ns, or 1.2 s. An overflow at any step yields the limit on the side given by the order of the
  // two times.
  if (__builtin_sub_overflow(sec_, u.sec_, &sec) ||
      __builtin_mul_overflow(sec, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nsec_} - u.nsec_, &ns)) {
    return *this < u ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(ns);
}

std::string FormatRFC3339(Time t) {
  std::string out;
  appendDateTime(out, t.Unix());
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::string frac = std::to_string(ns);
    // Leading zeros must be restored before trailing ones are dropped: 5,000,000 ns becomes
    // "005000000", then "005".
    frac.insert(0, 9 - frac.size(), '0');
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Fail(Errorf("time: invalid RFC 3339 time %q: %s", text, why));
  };
  constexpr std::string_view kLayout =
      "want YYYY-MM-DDTHH:MM:SS with optional fraction and Z or +hh:mm";
  int64_t year = fixedDigits(text, 0, 4);
  int64_t month = fixedDigits(text, 5, 2);
  int64_t day = fixedDigits(text, 8, 2);
  int64_t hour = fixedDigits(text, 11, 2);
  int64_t minute = fixedDigits(text, 14, 2);
  int64_t second = fixedDigits(text, 17, 2);
  // The order matters: a non-negative second proves that the text has 19 characters, so the
  // separators after it can be indexed.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return invalid(kLayout);
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n < 1 || n > 9) return invalid("want 1 to 9 fractional digits");
    nsec = fixedDigits(text, start, n);
    // Scales the fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times.
    for (size_t i = n; i < 9; ++i) nsec *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh = fixedDigits(text, pos + 1, 2);
    int64_t om = fixedDigits(text, pos + 4, 2);
    // om covers the two positions after the colon, so once it is non-negative, pos + 3 is within
    // the text.
    if (oh < 0 || om < 0 || text[pos + 3] != ':') return invalid(kLayout);
    if (oh > 23 || om > 59) return invalid("zone offset out of range");
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalid(kLayout);
  }
  if (pos != text.size()) return invalid(kLayout);

  if (month < 1 || month > 12) return invalid("month out of range");
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused while 2024-02-29 passes.
  if (!date.ok()) return invalid("day out of range");
  if (hour > 23) return invalid("hour out of range");
  if (minute > 59) return invalid("minute out of range");
  if (second > 59) return invalid("second out of range");
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The text gives local time, so the offset is subtracted: 02:00:00+02:00 on 1970-01-01 is 7200 -
  // 7200 = 0.
  int64_t sec = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(sec, nsec);
}

std::string FormatLogTime(Time t) {
  // Outside the C library's range (years beyond int) the line falls back to UTC.
  long offset = 0;
  std::time_t sec = static_cast<std::time_t>(t.Unix());
  std::tm local{};
  if (localtime_r(&sec, &local) != nullptr) offset = local.tm_gmtoff;
  std::string out;
  // Shifting the seconds by the offset makes the UTC formatter print the local clock.
  appendDateTime(out, t.Unix() + offset);
  out += '.';
  // Milliseconds are cut, not rounded, so 999,999,999 ns prints as 999 and cannot spill into the
  // next second.
  appendDigits(out, t.Nanosecond() / 1'000'000, 3);
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Offsets with seconds (old local mean times) show their whole minutes.
  long minutes = (offset < 0 ? -offset : offset) / 60;
  // The sign is written apart from the absolute minutes: an offset of 19,800 seconds is 330
  // minutes and prints as +05:30.
  out += offset < 0 ? '-' : '+';
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
  return out;
}

}  // namespace zelmar
