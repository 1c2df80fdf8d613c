#pragma once

#include <cstdint>
#include <string_view>

namespace murvale::api {

// The list routes' `page`: the first value of the query key, read as a signed decimal integer
// (an optional sign, then digits only, within 64 bits); anything else is page 0.
std::int64_t ReadPage(std::string_view rawQuery);

}  // namespace murvale::api
