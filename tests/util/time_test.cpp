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
}

TEST(Time, FormatsAndReadsHttpDatesInUtc) {
  EXPECT_EQ(Time::Utc(784111777, 0).HttpDate(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ((Time{784111777, 5, 3600}.HttpDate()), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(Time::Utc(-86400, 0).HttpDate(), "Wed, 31 Dec 1969 00:00:00 GMT");

  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto t = Time::ParseHttpDate(form);
    ASSERT_TRUE(t) << form;
    EXPECT_EQ(t->seconds, 784111777) << form;
  }
  for (const char* bad : {"Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "yesterday", ""}) {
    EXPECT_FALSE(Time::ParseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace murvale::util
