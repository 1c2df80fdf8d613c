#include "util/time.h"

#include <time.h>

#include <chrono>
#include <climits>
#include <cstdio>

#include "util/text_cursor.h"

namespace murvale::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division rounds toward zero, so that instants before 1970 fall on the
// right day: -1 / 86400 is 0, but floorDiv gives -1, the day before the epoch.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t localOffset(std::int64_t seconds) {
  // Zone offsets only change on quarter-hour boundaries, so one look-up serves a whole quarter
  // hour; localtime_r takes a process-wide lock that every request would otherwise contend for.
  thread_local std::int64_t cachedQuarter = INT64_MIN;
  thread_local std::int32_t cachedOffset = 0;
  std::int64_t quarter = floorDiv(seconds, 900);
  // The starting INT64_MIN is no possible quotient by 900, so a thread's first call always looks
  // the offset up.
  if (quarter == cachedQuarter) return cachedOffset;
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  // If localtime_r cannot represent the instant, the offset falls back to 0, which shows the time
  // in UTC; that answer is cached like any other.
  std::int32_t offset =
      localtime_r(&t, &tm) == nullptr ? 0 : static_cast<std::int32_t>(tm.tm_gmtoff);
  cachedQuarter = quarter;
  cachedOffset = offset;
  return offset;
}

}  // namespace

CivilTime ToCivil(std::int64_t seconds) {
  namespace chr = std::chrono;
  // Four hundred Gregorian years are 146097 days, a whole number of weeks, so the calendar
  // repeats after them: whole eras taken off keep the date within chrono's 16-bit years.
  constexpr std::int64_t kDaysPerEra = 146097;
  const std::int64_t days = floorDiv(seconds, kSecondsPerDay);
  const std::int64_t era = floorDiv(days, kDaysPerEra);
  // For second -1, days and era are both -1, which leaves day 146096, or 2369-12-31; adding era *
  // 400 to the year below gives 1969.
  const chr::sys_days day{chr::days{days - era * kDaysPerEra}};
  const chr::year_month_day date{day};
  const chr::hh_mm_ss clock{chr::seconds{seconds - days * kSecondsPerDay}};
  CivilTime t;
  t.year = static_cast<int>(date.year()) + era * 400;
  t.month = static_cast<unsigned>(date.month());
  t.day = static_cast<unsigned>(date.day());
  t.weekday = chr::weekday{day}.iso_encoding() - 1;
  t.hour = static_cast<int>(clock.hours().count());
  t.minute = static_cast<int>(clock.minutes().count());
  t.second = static_cast<int>(clock.seconds().count());
  return t;
}

std::optional<std::int64_t> CivilSeconds(int year, int month, int day, int hour, int minute,
                                         int second) {
  namespace chr = std::chrono;
  const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                 chr::day{static_cast<unsigned>(day)}};
  // The date must be checked before sys_days converts it, since a date that is not ok has no
  // dependable day count. A leap second, 60, is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const chr::sys_seconds at =
      chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
  return at.time_since_epoch().count();
}

Time Time::Now() {
  namespace chr = std::chrono;
  const auto now = chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now());
  // Rounding down, not toward zero, keeps the nanoseconds within 0 to 999999999 even for a clock
  // set before 1970.
  const auto whole = chr::floor<chr::seconds>(now);
  return Local(whole.time_since_epoch().count(), static_cast<std::int32_t>((now - whole).count()));
}

Time Time::Local(std::int64_t seconds, std::int32_t nanos) {
  return Time{seconds, nanos, localOffset(seconds)};
}

namespace {

// Appends `value` (0 <= value < 10^width) in `width` digits, leading zeros included.
void appendDigits(std::string& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

// Written digit by digit: a page of messages writes twenty of these, and snprintf cost more
// than all else the page's JSON took but its strings.
void Time::AppendRfc3339(std::string& out) const {
  const CivilTime t = ToCivil(seconds + offset);
  if (t.year >= 0 && t.year <= 9999) {
    appendDigits(out, static_cast<unsigned>(t.year), 4);
  } else {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(t.year));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('-');
  appendDigits(out, t.month, 2);
  out.push_back('-');
  appendDigits(out, t.day, 2);
  out.push_back('T');
  appendDigits(out, static_cast<unsigned>(t.hour), 2);
  out.push_back(':');
  appendDigits(out, static_cast<unsigned>(t.minute), 2);
  out.push_back(':');
  appendDigits(out, static_cast<unsigned>(t.second), 2);
  if (nanos != 0) {
    // The fraction without its trailing zeros.
    unsigned fraction = static_cast<unsigned>(nanos);
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    out.push_back('.');
    appendDigits(out, fraction, width);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    int off = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    appendDigits(out, static_cast<unsigned>(off / 3600 % 100), 2);
    out.push_back(':');
    appendDigits(out, static_cast<unsigned>(off / 60 % 60), 2);
  }
}

std::string Time::Rfc3339() const {
  std::string out;
  AppendRfc3339(out);
  return out;
}

std::optional<Time> Time::ParseRfc3339(std::string_view text) {
  TextCursor c{text};
  int y, mo, d, h, mi, se;
  if (!c.IsoDate(y, mo, d) || !c.Eat('T') || !c.Clock(h, mi, se)) return std::nullopt;
  std::int32_t nanos = 0;
  if (c.Eat('.') && !c.Fraction(nanos)) return std::nullopt;
  std::int32_t offset = 0;
  if (!c.Eat('Z')) {
    bool neg;
    int oh, om;
    if (!c.Sign(neg) || !c.Digits(2, oh) || !c.Eat(':') || !c.Digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  if (!c.Done()) return std::nullopt;
  auto at = CivilSeconds(y, mo, d, h, mi, se);
  if (!at) return std::nullopt;
  // Undoes the shift made when formatting: 1970-01-01T01:00:00+01:00 reads as 3600, less the
  // offset of 3600, giving instant 0.
  return Time{*at - offset, nanos, offset};
}

}  // namespace murvale::util
