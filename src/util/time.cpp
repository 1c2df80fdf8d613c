#include "util/time.h"

#include <time.h>

#include <chrono>
#include <climits>
#include <cstdio>

#include "util/text_cursor.h"

namespace murvale::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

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
  if (quarter == cachedQuarter) return cachedOffset;
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  std::int32_t offset =
      localtime_r(&t, &tm) == nullptr ? 0 : static_cast<std::int32_t>(tm.tm_gmtoff);
  cachedQuarter = quarter;
  cachedOffset = offset;
  return offset;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

constexpr std::string_view kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool validDate(int y, int mo, int d) {
  return mo >= 1 && mo <= 12 && d >= 1 && static_cast<unsigned>(d) <= daysInMonth(y, mo);
}

std::int64_t toSeconds(int y, int mo, int d, int h, int mi, int se) {
  return DaysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + se;
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return Local(floorDiv(ns, 1000000000),
               static_cast<std::int32_t>(ns - floorDiv(ns, 1000000000) * 1000000000));
}

Time Time::Local(std::int64_t seconds, std::int32_t nanos) {
  return Time{seconds, nanos, localOffset(seconds)};
}

void Time::AppendRfc3339(std::string& out) const {
  std::int64_t local = seconds + offset;
  std::int64_t days = floorDiv(local, kSecondsPerDay);
  std::int64_t rem = local - days * kSecondsPerDay;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), m, d, static_cast<int>(rem / 3600),
                        static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  out.append(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    std::size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    int off = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', off / 3600,
                      off / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Time::Rfc3339() const {
  std::string out;
  AppendRfc3339(out);
  return out;
}

std::string Time::HttpDate() const {
  std::int64_t days = floorDiv(seconds, kSecondsPerDay);
  std::int64_t rem = seconds - days * kSecondsPerDay;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // 1970-01-01 was a Thursday.
  int wd = static_cast<int>((((days + 3) % 7) + 7) % 7);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kShortDays[wd].data(),
                d, kMonths[m - 1].data(), static_cast<long long>(y), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

std::optional<Time> Time::ParseHttpDate(std::string_view text) {
  TextCursor c{text};
  int weekday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  bool ok = false;
  if (c.OneOf(kLongDays, weekday) && c.Literal(", ")) {
    ok = c.Digits(2, day) && c.Eat('-') && c.OneOf(kMonths, month) && c.Eat('-') &&
         c.Digits(2, year) && c.Eat(' ') && c.Clock(h, m, s) && c.Literal(" GMT");
    // Two-digit years pivot at 1970.
    year += year < 70 ? 2000 : 1900;
  } else {
    c.pos = 0;
    if (!c.OneOf(kShortDays, weekday)) return std::nullopt;
    if (c.Literal(", ")) {
      ok = c.Digits(2, day) && c.Eat(' ') && c.OneOf(kMonths, month) && c.Eat(' ') &&
           c.Digits(4, year) && c.Eat(' ') && c.Clock(h, m, s) && c.Literal(" GMT");
    } else if (c.Eat(' ')) {
      ok = c.OneOf(kMonths, month) && c.Eat(' ');
      if (ok) ok = c.Eat(' ') ? c.Digits(1, day) : c.Digits(2, day);
      ok = ok && c.Eat(' ') && c.Clock(h, m, s) && c.Eat(' ') && c.Digits(4, year);
    }
  }
  ++month;
  if (!ok || !c.Done() || !validDate(year, month, day) || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  return Utc(toSeconds(year, month, day, h, m, s), 0);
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
  if (!c.Done() || !validDate(y, mo, d) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return Time{toSeconds(y, mo, d, h, mi, se) - offset, nanos, offset};
}

std::optional<Time> Time::ParsePostgres(std::string_view text) {
  TextCursor c{text};
  int y, mo, d, h, mi, se;
  if (!c.IsoDate(y, mo, d) || !c.Eat(' ') || !c.Clock(h, mi, se)) return std::nullopt;
  std::int32_t nanos = 0;
  if (c.Eat('.') && !c.Fraction(nanos)) return std::nullopt;
  bool neg;
  int oh = 0, om = 0, os = 0;
  if (!c.Sign(neg) || !c.Digits(2, oh)) return std::nullopt;
  if (c.Eat(':') && !c.Digits(2, om)) return std::nullopt;
  if (c.Eat(':') && !c.Digits(2, os)) return std::nullopt;
  bool bc = false;
  if (!c.Done()) {
    if (c.Rest() != " BC") return std::nullopt;
    bc = true;
  }
  if (bc) y = 1 - y;
  int offset = (oh * 3600 + om * 60 + os) * (neg ? -1 : 1);
  return Local(toSeconds(y, mo, d, h, mi, se) - offset, nanos);
}

std::optional<Time> Time::ParseExpiry(std::string_view text) {
  TextCursor c{text};
  int y, mo, d, h, mi, se;
  if (!c.IsoDate(y, mo, d) || !c.Eat('T')) return std::nullopt;
  if (!c.Digits(2, h) && !c.Digits(1, h)) return std::nullopt;
  if (!c.Eat(':') || !c.Digits(2, mi) || !c.Eat(':') || !c.Digits(2, se)) return std::nullopt;
  std::int32_t nanos = 0;
  if ((c.Eat('.') || c.Eat(',')) && !c.Fraction(nanos)) return std::nullopt;
  if (!c.Eat('Z') || !c.Done()) return std::nullopt;
  if (!validDate(y, mo, d) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return Utc(toSeconds(y, mo, d, h, mi, se), nanos);
}

}  // namespace murvale::util
