/*
 * Checks that Postgres timestamp text is read as the instant it denotes, across offsets and eras,
 * and that text naming no real date is refused.
 */
#include "database/records/timestamp_text.h"

#include <gtest/gtest.h>

namespace murvale::database {
namespace {

using util::Time;

TEST(TimestampText, ReadsPostgresTimestampsAsTheSameInstant) {
  auto a = ParseTimestamp("2026-12-20 23:07:31.123456+00");
  // 00:37:31 at +01:30 is 23:07:31 UTC on the day before.
  auto b = ParseTimestamp("2026-12-21 00:37:31.123456+01:30");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->SameInstant(*b));
  EXPECT_EQ(Time::Utc(a->seconds, a->nanos).Rfc3339(), "2026-12-20T23:07:31.123456Z");
  EXPECT_TRUE(ParseTimestamp("0001-01-01 00:00:00+00")->IsZero());
  EXPECT_EQ(ParseTimestamp("0001-12-31 23:59:59+00 BC")->seconds, Time::kZeroSeconds - 1);
  EXPECT_FALSE(ParseTimestamp("yesterday").has_value());
  EXPECT_FALSE(ParseTimestamp("2026-02-30 00:00:00+00").has_value());
}

}  // namespace
}  // namespace murvale::database
