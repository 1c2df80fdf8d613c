/*
 * Converts between PostgreSQL's timestamptz text and util::Time, and predicts the value a time has
 * after storage. ParseTimestamp consumes the text strictly left to right and gives nothing at the
 * first mismatch.
 */
#include "database/records/timestamp_text.h"

#include "util/text_cursor.h"

namespace murvale::database {

std::optional<util::Time> ParseTimestamp(std::string_view text) {
  util::TextCursor c{text};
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
  // Astronomical numbering has a year 0: 1 BC becomes 0 and 44 BC becomes -43.
  if (bc) y = 1 - y;
  // PostgreSQL writes only real dates and times; anything else is not its text.
  auto at = util::CivilSeconds(y, mo, d, h, mi, se);
  if (!at) return std::nullopt;
  int offset = (oh * 3600 + om * 60 + os) * (neg ? -1 : 1);
  return util::Time::Local(*at - offset, nanos);
}

util::Time AsStored(const util::Time& t) {
  std::int64_t seconds = t.seconds;
  std::int32_t micros = t.nanos / 1000;
  std::int32_t rest = t.nanos % 1000;
  // A tie moves only an odd count: 2500 ns stays at 2 microseconds, 3500 ns becomes 4. Rounding up
  // from 999999 carries into the seconds below.
  if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
  if (micros == 1'000'000) {
    micros = 0;
    ++seconds;
  }
  return util::Time::Local(seconds, micros * 1000);
}

}  // namespace murvale::database
