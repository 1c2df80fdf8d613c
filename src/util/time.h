#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murvale::util {

// An instant with the zone offset it is shown in. Seconds are counted from the Unix epoch, so
// the zero time (0001-01-01T00:00:00Z, "never set") fits, which 64-bit nanoseconds would not.
struct Time {
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  std::int64_t seconds = kZeroSeconds;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;  // seconds east of UTC

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }

  // The current instant in the server's local zone, at full precision.
  static Time Now();
  // The given instant shown in the server's local zone.
  static Time Local(std::int64_t seconds, std::int32_t nanos);
  static Time Utc(std::int64_t seconds, std::int32_t nanos) { return Time{seconds, nanos, 0}; }

  Time AddSeconds(std::int64_t s) const { return Time{seconds + s, nanos, offset}; }

  // RFC 3339 with as many fraction digits as needed and "Z" for a zero offset.
  std::string Rfc3339() const;
  void AppendRfc3339(std::string& out) const;
  // IMF-fixdate in UTC, as cookies and HTTP dates use: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string HttpDate() const;
  // An HTTP date in any of its three forms, in UTC: IMF-fixdate, the obsolete RFC 850 form
  // ("Sunday, 06-Nov-94 08:49:37 GMT") and the C asctime form ("Sun Nov  6 08:49:37 1994").
  // The weekday name is checked for form only.
  static std::optional<Time> ParseHttpDate(std::string_view text);

  // RFC 3339 as JSON input: date, "T", two-digit time with optional "." fraction, "Z" or an
  // offset; letters upper case only.
  static std::optional<Time> ParseRfc3339(std::string_view text);
  // The text form of a PostgreSQL timestamptz ("2026-01-02 03:04:05.123456+00", ISO style),
  // shown in the server's local zone.
  static std::optional<Time> ParsePostgres(std::string_view text);
  // The message expiry grammar: YYYY-MM-DDTH:MM:SS or THH:MM:SS, optional "." or "," fraction,
  // then "Z" only; read as UTC.
  static std::optional<Time> ParseExpiry(std::string_view text);

  // Strict ordering by instant; the offset does not count.
  bool Before(const Time& other) const {
    return seconds < other.seconds || (seconds == other.seconds && nanos < other.nanos);
  }
  bool SameInstant(const Time& other) const {
    return seconds == other.seconds && nanos == other.nanos;
  }
  bool operator==(const Time&) const = default;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace murvale::util
