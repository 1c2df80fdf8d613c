#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::models {

// A user's default message expiry: one of the nine values below, or empty when never set.
struct MessageExpiry {
  std::string value;

  const std::string& String() const { return value; }
  bool empty() const { return value.empty(); }
  bool operator==(const MessageExpiry&) const = default;

  // Accepts the column text on read; anything but the nine values fails.
  static Result<MessageExpiry> Scan(std::string_view text);
};

inline constexpr std::array<std::string_view, 9> MessageExpiryValues = {
    "fifteen_min", "thirty_min", "one_hour",  "three_hour", "six_hour",
    "twelve_hour", "one_day",    "three_day", "no_expiry"};

inline constexpr std::string_view kDefaultMessageExpiry = "no_expiry";

bool IsMessageExpiryValue(std::string_view text);

}  // namespace murvale::models
