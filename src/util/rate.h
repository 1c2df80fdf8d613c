#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace murvale::util {

// How fast one client may go: `count` requests per `period` on average, and up to `burst` at
// once after a quiet spell (a token bucket that holds `burst` tokens and refills `count` of
// them per `period`).
struct Rate {
  std::uint64_t count = 0;
  std::chrono::seconds period{0};
  std::uint64_t burst = 0;

  bool operator==(const Rate&) const = default;
};

// Reads "N/PERIOD,BURST" (as in "10/1m,5": ten a minute, five at once), where PERIOD is a whole
// number followed by s, m, h or d, or "off" (nullopt). N and BURST are whole numbers from 1 to
// 10^9, PERIOD at most 366 days. The error says what is wrong, not where the text came from.
Result<std::optional<Rate>> ParseRate(std::string_view text);

// Reads a length of time as a whole number followed by s, m, h or d ("90s", "1h"), zero
// included, at most 366 days; nothing for any other text.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace murvale::util
