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

  // RFC 3339 as JSON input: date, "T", two-digit time with optional "." fraction, "Z" or an
  // offset; letters upper case only.
  static std::optional<Time> ParseRfc3339(std::string_view text);

  // Strict ordering by instant; the offset does not count.
  bool Before(const Time& other) const {
    return seconds < other.seconds || (seconds == other.seconds && nanos < other.nanos);
  }
  bool SameInstant(const Time& other) const {
    return seconds == other.seconds && nanos == other.nanos;
  }
  bool operator==(const Time&) const = default;
};

// The UTC date and clock time of an instant in seconds from the Unix epoch, in the proleptic
// Gregorian calendar; any 64-bit instant has one.
struct CivilTime {
  std::int64_t year;
  unsigned month;    // 1 to 12
  unsigned day;      // 1 to 31
  unsigned weekday;  // 0 (Monday) to 6 (Sunday)
  int hour, minute, second;
};
CivilTime ToCivil(std::int64_t seconds);

// Seconds from the Unix epoch to a UTC date and time given as the non-negative fields a parser
// read (the year within ±32767), or nothing when the date is not in the calendar or the time is
// not within 00:00:00 to 23:59:59.
std::optional<std::int64_t> CivilSeconds(int year, int month, int day, int hour, int minute,
                                         int second);

}  // namespace murvale::util
