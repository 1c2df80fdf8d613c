#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace murvale::database {

// A time as a bound parameter: RFC 3339, which PostgreSQL reads as timestamptz without loss.
inline std::string TimestampText(const util::Time& t) { return t.Rfc3339(); }

// The time PostgreSQL gives back for `t` once stored: rounded to microseconds (half to even, as
// it reads fractions) and shown in the server's local zone, as ParseTimestamp reads it.
util::Time AsStored(const util::Time& t);

// A timestamptz as PostgreSQL writes it in the ISO date style ("2026-01-02 03:04:05.123456+00",
// an offset of hours and optionally minutes and seconds, " BC" for years before 1), shown in the
// server's local zone. Nothing for any other text, including a date or clock out of range.
std::optional<util::Time> ParseTimestamp(std::string_view text);

}  // namespace murvale::database
