#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::json {

// Nesting deeper than this is a decoding error rather than a risk to the stack.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses the first JSON value of `body` and ignores whatever follows it. An empty body or one
// that ends inside the first value is an error.
Result<boost::json::value> ParseFirstValue(std::string_view body);
// Parses `body` as exactly one JSON value followed by nothing but white space.
Result<boost::json::value> ParseWholeBody(std::string_view body);

// A string value's text with invalid UTF-8 replaced by U+FFFD.
std::string StringText(const boost::json::string& s);

// ASCII case-insensitive comparison, for matching object keys to field names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace murvale::json
