/*
 * Reads the text left to right with one cursor, giving nullopt at the first mismatch, and only
 * then checks that the parsed numbers form a real UTC time.
 */
#include "models/expiry_text.h"

#include "util/text_cursor.h"

namespace murvale::models {

std::optional<util::Time> ParseExpiryText(std::string_view text) {
  util::TextCursor c{text};
  int y, mo, d, h, mi, se;
  if (!c.IsoDate(y, mo, d) || !c.Eat('T')) return std::nullopt;
  // Two digits go first: a single one would leave the 2 of "12" where the colon belongs.
  if (!c.Digits(2, h) && !c.Digits(1, h)) return std::nullopt;
  if (!c.Eat(':') || !c.Digits(2, mi) || !c.Eat(':') || !c.Digits(2, se)) return std::nullopt;
  std::int32_t nanos = 0;
  if ((c.Eat('.') || c.Eat(',')) && !c.Fraction(nanos)) return std::nullopt;
  if (!c.Eat('Z') || !c.Done()) return std::nullopt;
  auto at = util::CivilSeconds(y, mo, d, h, mi, se);
  if (!at) return std::nullopt;
  return util::Time::Utc(*at, nanos);
}

}  // namespace murvale::models
