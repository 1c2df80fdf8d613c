/*
 * Runs ParseExpiryText over a table of texts, each with the time it must give or nullopt where it
 * must be refused. The hour may have a single digit and the fraction may follow a dot or a comma,
 * but other fields keep their full width and the text must end in "Z".
 */
#include "models/expiry_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace murvale::models {
namespace {

using util::Time;

// A message row keeps its expiry text as sent; only text of this exact form becomes a time.
TEST(ExpiryTextTest, ReadsOnlyUtcTimesOfTheMessageForm) {
  constexpr std::int64_t k2030 = 1893553445;  // 2030-01-02T03:04:05Z
  // February 29 is accepted in 2024 and in 2000, which 400 divides, but not in 2023 or 1900.
  struct Case {
    std::string text;
    std::optional<Time> want;
  } cases[] = {
      {"2030-01-02T03:04:05Z", Time::Utc(k2030, 0)},
      {"2030-01-02T3:04:05Z", Time::Utc(k2030, 0)},
      {"2030-01-02T03:04:05.250Z", Time::Utc(k2030, 250000000)},
      {"2030-01-02T03:04:05,5Z", Time::Utc(k2030, 500000000)},
      {"2030-01-02T03:04:05.0000000019Z", Time::Utc(k2030, 1)},  // digits after nine are ignored
      {"2024-02-29T00:00:00Z", Time::Utc(1709164800, 0)},
      {"2000-02-29T23:59:59Z", Time::Utc(951868799, 0)},
      // Unreadable: other zones, other separators, out-of-range fields, extra or missing text.
      {"2030-01-02T03:04:05+00:00", std::nullopt},
      {"2030-01-02T03:04:05.250+01:00", std::nullopt},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-01-02T03:04:05z", std::nullopt},
      {"2030-01-02t03:04:05Z", std::nullopt},
      {"2030-01-02 03:04:05Z", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-00-01T00:00:00Z", std::nullopt},
      {"2030-01-00T00:00:00Z", std::nullopt},
      {"2030-01-02T24:00:00Z", std::nullopt},
      {"2030-01-02T03:60:00Z", std::nullopt},
      {"2030-01-02T03:04:60Z", std::nullopt},
      {"2030-01-02T003:04:05Z", std::nullopt},
      {"2030-01-02T:04:05Z", std::nullopt},
      {"2030-01-02T03:4:05Z", std::nullopt},
      {"2030-1-02T03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05.Z", std::nullopt},
      {"2030-01-02T03:04:05.5.5Z", std::nullopt},
      {" 2030-01-02T03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05Z ", std::nullopt},
      {"2030-01-02T03:04:05ZZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseExpiryText(c.text);
    // This must stop the case on a mismatch: below, `want` is read whenever `got` holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->seconds, c.want->seconds);
      // The fraction is cut, not rounded: of ".0000000019" the first nine digits count, which
      // gives 1 nanosecond and not 2.
      EXPECT_EQ(got->nanos, c.want->nanos);
      EXPECT_EQ(got->offset, 0);
    }
  }
}

}  // namespace
}  // namespace murvale::models
