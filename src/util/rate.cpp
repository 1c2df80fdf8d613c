/*
 * Turns the text of durations and request rates into numbers, refusing text that is not exactly in
 * form. ParseRate cuts its text at the slash and the comma and sends the middle through
 * ParseDuration, so a period obeys the same units and limit as a plain duration. wholeNumber
 * bounds just the digits; its callers apply their own ranges.
 */
#include "util/rate.h"

#include <charconv>

namespace murvale::util {
namespace {

constexpr std::uint64_t kMaxCount = 1'000'000'000;
constexpr std::int64_t kMaxPeriodSeconds = 366LL * 24 * 3600;

// A whole number of 1 to kMaxCount digits' worth that takes the whole of `text`.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  // Ten characters hold kMaxCount, and the largest such value, 9999999999, fits 64 bits, signed or
  // not, so neither from_chars nor the callers' casts overflow.
  if (text.empty() || text.size() > 10 || text.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  auto n = wholeNumber(text.substr(0, text.size() - 1));
  // Dividing the limit avoids multiplying an unchecked number: for 'd' it is 31622400 / 86400 =
  // 366, so "366d" passes and "367d" does not.
  if (!n || static_cast<std::int64_t>(*n) > kMaxPeriodSeconds / unit) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(*n) * unit);
}

namespace {

// A rate's period: a duration that is not zero.
std::optional<std::chrono::seconds> period(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d || d->count() == 0) return std::nullopt;
  return d;
}

}  // namespace

Result<std::optional<Rate>> ParseRate(std::string_view text) {
  if (text == "off") return std::optional<Rate>();
  auto bad = [] {
    return Fail("must be N/PERIOD,BURST (as in 10/1m,5: ten a minute, five at once) or off");
  };
  std::size_t slash = text.find('/');
  std::size_t comma = text.find(',');
  // With the comma after the slash, the length taken for the period below cannot wrap around.
  if (slash == std::string_view::npos || comma == std::string_view::npos || comma < slash) {
    return bad();
  }
  auto count = wholeNumber(text.substr(0, slash));
  auto per = period(text.substr(slash + 1, comma - slash - 1));
  auto burst = wholeNumber(text.substr(comma + 1));
  if (!count || !per || !burst || *count < 1 || *count > kMaxCount || *burst < 1 ||
      *burst > kMaxCount) {
    return bad();
  }
  return std::optional<Rate>(Rate{*count, *per, *burst});
}

}  // namespace murvale::util
