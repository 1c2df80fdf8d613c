/*
 * Checks that HttpDate and ParseHttpDate turn Unix seconds into HTTP date text and back.
 */
#include "http/dates.h"

#include <gtest/gtest.h>

namespace murvale::http {
namespace {

TEST(HttpDates, FormatsAndReadsHttpDatesInUtc) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One day before the epoch, so negative seconds have to work.
  EXPECT_EQ(HttpDate(-86400), "Wed, 31 Dec 1969 00:00:00 GMT");

  // The preferred form, the RFC 850 form with a two-digit year and the asctime form with a
  // blank-padded day all name the same second.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHttpDate(form), 784111777) << form;
  }
  // Near misses: hour 24, 31 November, a zone other than GMT, a trailing blank and a one-digit
  // day.
  for (const char* bad : {"Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "yesterday", ""}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace murvale::http
