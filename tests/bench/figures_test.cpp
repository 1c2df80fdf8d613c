#include "figures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::bench {
namespace {

TEST(FiguresTest, MedianKeepsTheMiddleTextAndAveragesAnEvenCount) {
  struct Case {
    std::vector<std::string> values;
    std::string median;
  };
  const Case cases[] = {
      // One round, as --quick runs: the driver's own text, not a reformatted one.
      {{"12345.678901"}, "12345.678901"},
      {{"1e3"}, "1e3"},
      // By value, not by text: "10" sorts after "9".
      {{"100", "9", "10"}, "10"},
      {{"0.5", "-2", "0.25"}, "0.25"},
      {{"3", "4"}, "3.5"},
      // A whole mean stays whole, even past six digits where %.6g would not.
      {{"1234567", "1234569"}, "1234568"},
      {{"0.123456789", "0.123456791"}, "0.123457"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.median);
    auto median = Median(c.values);
    ASSERT_TRUE(median) << median.error();
    EXPECT_EQ(*median, c.median);
  }
}

TEST(FiguresTest, BadInputIsAnErrorNotAZero) {
  const std::vector<std::string> empty;
  EXPECT_FALSE(Median(empty));
  for (const std::vector<std::string>& values :
       std::vector<std::vector<std::string>>{{""}, {"1", "x"}, {"12abc"}, {"inf"}, {"nan"}}) {
    SCOPED_TRACE(values.back());
    EXPECT_FALSE(Median(values));
  }
  EXPECT_FALSE(Ratio("1", "0"));
  EXPECT_FALSE(Ratio("", "2"));
  EXPECT_FALSE(ComposedLimit("0", "5"));
}

TEST(FiguresTest, RatiosAndLimitsHaveSixSignificantDigits) {
  EXPECT_EQ(Ratio("2", "3").value(), "0.666667");
  EXPECT_EQ(Ratio("207529", "766509").value(), "0.270746");
  EXPECT_EQ(Ratio("10000000", "1").value(), "1e+07");
  // Equal halves allow half of either; the rate observed in a real run.
  EXPECT_EQ(ComposedLimit("1000", "1000").value(), "500");
  EXPECT_EQ(ComposedLimit("482912", "766509").value(), "296262");
}

TEST(FiguresTest, PairedRoundsGiveTheMedianOfEachRoundsRatio) {
  // The second round ran while the machine was busy: both sides slowed, its ratio did not.
  // The ratio of the medians (150/300) would differ from the median of the ratios.
  const std::vector<Round> rounds = {{"100", "400", ""}, {"50", "100", ""}, {"200", "300", ""}};
  auto paired = SummarizeRounds(rounds);
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(PairedLine(*paired), "server=100 reference=300 ratio=0.5");
}

TEST(FiguresTest, ComposedRoundsMeasureTheServerAgainstEachRoundsLimit) {
  const std::vector<Round> rounds = {{"207529", "766509", "482912"}, {"250", "1000", "1000"}};
  auto paired = SummarizeRounds(rounds);
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->limit, "148381");  // the mean of 296262 and 500
  // 207529 / 296262 = 0.700491 and 250 / 500 = 0.5.
  EXPECT_EQ(paired->composed, "0.600245");
  EXPECT_EQ(PairedLine(*paired),
            "server=103890 reference=383754 ratio=0.260373 http=241956 limit=148381 "
            "composed=0.600245");

  EXPECT_FALSE(SummarizeRounds(std::vector<Round>{}));
  EXPECT_FALSE(SummarizeRounds(std::vector<Round>{{"1", "0", ""}}));
}

}  // namespace
}  // namespace murvale::bench
