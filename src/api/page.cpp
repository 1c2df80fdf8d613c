/*
 * Turns the query's page text into a number, falling back to page 0 instead of reporting an error.
 */
#include "api/page.h"

#include <charconv>

#include "http/query.h"

namespace murvale::api {

std::int64_t ReadPage(std::string_view rawQuery) {
  auto value = http::QueryFirst(rawQuery, "page");
  if (!value || value->empty()) return 0;
  std::string_view text = *value;
  // from_chars takes "-" but not "+"; a "+" is allowed before digits only.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return 0;
  }
  std::int64_t page = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  // Both checks are needed: "12x" parses as 12 but stops early, and a number beyond 64 bits sets
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return page;
}

}  // namespace murvale::api
