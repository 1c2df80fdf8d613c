#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace murvale::models {

// A user's default message expiry: one of the nine values the clients offer, or kUnset when none
// was ever set (the column is NULL, or a new record has not had its default yet).
enum class MessageExpiry : std::uint8_t {
  kUnset,
  kFifteenMin,
  kThirtyMin,
  kOneHour,
  kThreeHour,
  kSixHour,
  kTwelveHour,
  kOneDay,
  kThreeDay,
  kNoExpiry,
};

// The texts of the nine values, in the order of the enumeration after kUnset.
inline constexpr std::array<std::string_view, 9> MessageExpiryValues = {
    "fifteen_min", "thirty_min", "one_hour",  "three_hour", "six_hour",
    "twelve_hour", "one_day",    "three_day", "no_expiry"};

inline constexpr MessageExpiry kDefaultMessageExpiry = MessageExpiry::kNoExpiry;

// The value's text, as stored and as the clients get it; "" for kUnset.
std::string_view String(MessageExpiry value);

// The value whose text is exactly `text` (letter case counts); nothing for any other text,
// the empty one included.
std::optional<MessageExpiry> ParseMessageExpiry(std::string_view text);

// Accepts the column text on read; anything but the nine values fails with
// "Invalid MessageExpiry value".
Result<MessageExpiry> ScanMessageExpiry(std::string_view text);

}  // namespace murvale::models
