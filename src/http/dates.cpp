/*
 * Converts between Unix seconds and HTTP date text: writing produces one fixed form, while reading
 * accepts that form, the older one with a long weekday and two-digit year, and the asctime layout.
 */
#include "http/dates.h"

#include <cstdio>

#include "util/text_cursor.h"
#include "util/time.h"

namespace murvale::http {
namespace {

// Order matters in these tables, since a name's position is its number, with Monday at 0; the
// literals' terminating zeros let data() go to "%s".
constexpr std::string_view kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string HttpDate(std::int64_t unixSeconds) {
  const util::CivilTime t = util::ToCivil(unixSeconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                kShortDays[t.weekday].data(), t.day, kMonths[t.month - 1].data(),
                static_cast<long long>(t.year), t.hour, t.minute, t.second);
  return buf;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  util::TextCursor c{text};
  int weekday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  bool ok = false;
  if (c.OneOf(kLongDays, weekday) && c.Literal(", ")) {
    ok = c.Digits(2, day) && c.Eat('-') && c.OneOf(kMonths, month) && c.Eat('-') &&
         c.Digits(2, year) && c.Eat(' ') && c.Clock(h, m, s) && c.Literal(" GMT");
    // Two-digit years pivot at 70: 69 becomes 2069, 70 becomes 1970.
    year += year < 70 ? 2000 : 1900;
  } else {
    // A long name without its comma may have moved the cursor, so the short forms start over.
    c.pos = 0;
    if (!c.OneOf(kShortDays, weekday)) return std::nullopt;
    if (c.Literal(", ")) {
      ok = c.Digits(2, day) && c.Eat(' ') && c.OneOf(kMonths, month) && c.Eat(' ') &&
           c.Digits(4, year) && c.Eat(' ') && c.Clock(h, m, s) && c.Literal(" GMT");
    } else if (c.Eat(' ')) {
      ok = c.OneOf(kMonths, month) && c.Eat(' ');
      // Here a second space stands for the tens digit: "Nov  6" but "Nov 16".
      if (ok) ok = c.Eat(' ') ? c.Digits(1, day) : c.Digits(2, day);
      ok = ok && c.Eat(' ') && c.Clock(h, m, s) && c.Eat(' ') && c.Digits(4, year);
    }
  }
  // Text left over after a complete date rejects it.
  if (!ok || !c.Done()) return std::nullopt;
  return util::CivilSeconds(year, month + 1, day, h, m, s);
}

}  // namespace murvale::http
