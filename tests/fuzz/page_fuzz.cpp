// The list routes' `page`: the input is a raw query string. The page must be what a checked
// decimal reading of the first `page` value gives, and the query reader's first value must be
// the first of all values.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "api/page.h"
#include "check.h"
#include "http/query.h"

namespace murvale::fuzz {
namespace {

// An optional sign, then one or more digits, within 64 bits; anything else is 0.
std::int64_t ExpectedPage(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  std::string_view s = *value;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulated as a negative number, which has room for the most negative value.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    if (v < (kMin + digit) / 10) return 0;
    v = v * 10 - digit;
  }
  if (negative) return v;
  if (v == kMin) return 0;
  return -v;
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view query = fuzz::AsText(data, size);

  auto first = http::QueryFirst(query, "page");
  auto all = http::QueryValues(query, "page");
  FUZZ_CHECK(first.has_value() == !all.empty(), query);
  if (first) FUZZ_CHECK(*first == all.front(), query);

  std::int64_t page = api::ReadPage(query);
  FUZZ_CHECK(page == fuzz::ExpectedPage(first), std::to_string(page));

  if (auto decoded = http::QueryUnescape(query)) {
    FUZZ_CHECK(decoded->size() <= query.size(), query);
    if (query.find_first_of("%+") == std::string_view::npos) FUZZ_CHECK(*decoded == query, query);
  }
  return 0;
}
