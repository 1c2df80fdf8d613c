#include "util/time.h"

#include <gtest/gtest.h>

namespace murvale::util {
namespace {

TEST(Time, ReadsRfc3339AndKeepsItsOffset) {
  struct Case {
    std::string text;
    bool ok;
    std::string written;  // Rfc3339() of the result
  } cases[] = {
      {"2020-01-02T03:04:05Z", true, "2020-01-02T03:04:05Z"},
      {"2020-01-02T03:04:05.120Z", true, "2020-01-02T03:04:05.12Z"},
      {"2020-01-02T03:04:05.123456789Z", true, "2020-01-02T03:04:05.123456789Z"},
      {"2020-01-02T03:04:05+02:00", true, "2020-01-02T03:04:05+02:00"},
      {"2020-01-02T03:04:05-00:30", true, "2020-01-02T03:04:05-00:30"},
      {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
      {"2020-02-29T00:00:00Z", true, "2020-02-29T00:00:00Z"},
      {"2021-02-29T00:00:00Z", false, ""},
      {"2020-01-02 03:04:05Z", false, ""},
      {"2020-01-02T3:04:05Z", false, ""},
      {"2020-01-02T03:04:05", false, ""},
      {"2020-01-02T03:04:05.Z", false, ""},
      {"2020-01-02t03:04:05z", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseRfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(t->Rfc3339(), c.written);
    }
  }
  EXPECT_TRUE(Time::ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  // What no text above reads: a year past four digits, the shortest and longest fractions.
  EXPECT_EQ(Time::Utc(253402300800, 1).Rfc3339(), "10000-01-01T00:00:00.000000001Z");
  EXPECT_EQ(Time::Utc(0, 100000000).Rfc3339(), "1970-01-01T00:00:00.1Z");
}

}  // namespace
}  // namespace murvale::util
