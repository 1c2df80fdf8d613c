/*
 * Checks that each listed expiry text and its enum value lead to each other, through both the
 * parse and the scan function, and that other texts are refused.
 */
#include "models/message_expiry.h"

#include <gtest/gtest.h>

#include <string>

namespace murvale::models {
namespace {

TEST(MessageExpiryTest, EachTextNamesOneValueAndReadsBackAsItself) {
  for (std::string_view text : MessageExpiryValues) {
    SCOPED_TRACE(std::string(text));
    auto value = ParseMessageExpiry(text);
    ASSERT_TRUE(value);
    EXPECT_NE(*value, MessageExpiry::kUnset);
    EXPECT_EQ(String(*value), text);
    auto scanned = ScanMessageExpiry(text);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(*scanned, *value);
  }
  EXPECT_EQ(String(MessageExpiry::kUnset), "");
  EXPECT_EQ(String(kDefaultMessageExpiry), "no_expiry");
  // Matching is exact in letter case and blanks. The empty text is refused although String gives
  // it for kUnset, so that value does not read back.
  for (std::string_view other : {"", "ONE_HOUR", "one_hour ", "two_day"}) {
    SCOPED_TRACE(std::string(other));
    EXPECT_FALSE(ParseMessageExpiry(other));
    auto scanned = ScanMessageExpiry(other);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().message, "Invalid MessageExpiry value");
  }
}

}  // namespace
}  // namespace murvale::models
