// Rate-limit settings text ("10/1m,5", "off"). A reader written from the grammar says which
// texts are valid and what they mean; the parser must agree.

#include <cstdint>
#include <optional>
#include <string_view>

#include "check.h"
#include "util/rate.h"

namespace murvale::fuzz {
namespace {

// Digits only, at most ten of them; their value.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// nullopt: invalid; a rate with count 0: "off".
std::optional<util::Rate> expected(std::string_view text) {
  if (text == "off") return util::Rate{};
  std::size_t slash = text.find('/'), comma = text.find(',');
  if (slash == std::string_view::npos || comma == std::string_view::npos || comma < slash + 3) {
    return std::nullopt;
  }
  auto count = number(text.substr(0, slash));
  std::string_view period = text.substr(slash + 1, comma - slash - 1);
  auto amount = number(period.substr(0, period.size() - 1));
  auto burst = number(text.substr(comma + 1));
  std::uint64_t unit = 0;
  switch (period.back()) {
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
  }
  constexpr std::uint64_t kMax = 1000000000;
  if (!count || !amount || !burst || unit == 0 || *count < 1 || *count > kMax || *burst < 1 ||
      *burst > kMax || *amount < 1 || *amount * unit > 366u * 86400) {
    return std::nullopt;
  }
  return util::Rate{*count, std::chrono::seconds(static_cast<std::int64_t>(*amount * unit)),
                    *burst};
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view text = fuzz::AsText(data, size);
  auto parsed = util::ParseRate(text);
  auto want = fuzz::expected(text);
  FUZZ_CHECK(parsed.has_value() == want.has_value(), text);
  if (parsed) {
    if (want->count == 0) {
      FUZZ_CHECK(!parsed->has_value(), text);
    } else {
      FUZZ_CHECK(parsed->has_value() && **parsed == *want, text);
    }
  }
  return 0;
}
