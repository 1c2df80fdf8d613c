#include "util/rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::util {
namespace {

using std::chrono::seconds;

TEST(Rate, ReadsCountPeriodAndBurst) {
  struct Case {
    std::string text;
    Rate rate;
  };
  // The last row sits on the upper limits, 1000000000 for count and burst and 366d for the period;
  // the refusal table below goes one past each with 1000000001 and 367d. Periods compare in
  // seconds, so 2d must give 172800.
  const std::vector<Case> cases = {
      {"10/1m,5", {10, seconds(60), 5}},
      {"60/1m,20", {60, seconds(60), 20}},
      {"30/1h,10", {30, seconds(3600), 10}},
      {"6000/1m,600", {6000, seconds(60), 600}},
      {"1/30s,1", {1, seconds(30), 1}},
      {"5/2d,100", {5, seconds(2 * 86400), 100}},
      {"1000000000/366d,1000000000", {1000000000, seconds(366 * 86400), 1000000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rate = ParseRate(c.text);
    ASSERT_TRUE(rate) << rate.error().message;
    ASSERT_TRUE(rate->has_value());
    EXPECT_EQ(**rate, c.rate);
  }
  auto off = ParseRate("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
}

TEST(Rate, RefusesAnythingElseWithTheFormInTheMessage) {
  // Signs and blanks are refused rather than skipped, and zero is refused in each position.
  for (const char* text : {"",
                           "10",
                           "10/1m",
                           "10/m,5",
                           "10/1,5",
                           "10/1w,5",
                           "0/1m,5",
                           "10/1m,0",
                           "10/0m,5",
                           "-1/1m,5",
                           "+1/1m,5",
                           "10/1m,5 ",
                           " 10/1m,5",
                           "10,5/1m",
                           "10/1m,5,5",
                           "1000000001/1m,1",
                           "1/1m,1000000001",
                           "1/367d,1",
                           "1/99999999999m,1",
                           "OFF",
                           "on",
                           "1/1m,x"}) {
    SCOPED_TRACE(text);
    auto rate = ParseRate(text);
    ASSERT_FALSE(rate);
    EXPECT_EQ(rate.error().message,
              "must be N/PERIOD,BURST (as in 10/1m,5: ten a minute, five at once) or off");
  }
}

TEST(Duration, ReadsWholeUnitsFromZeroToAYear) {
  struct Case {
    std::string text;
    std::optional<seconds> duration;
  };
  const std::vector<Case> cases = {
      {"0s", seconds(0)},
      {"90s", seconds(90)},
      {"1h", seconds(3600)},
      {"366d", seconds(366 * 86400)},
      {"367d", {}},
      {"8785h", {}},
      {"1", {}},
      {"h", {}},
      {"-1h", {}},
      {"+1h", {}},
      {"1 h", {}},
      {"1w", {}},
      {"1.5h", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.duration);
  }
}

}  // namespace
}  // namespace murvale::util
