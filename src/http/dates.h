#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murvale::http {

// An instant in seconds from the Unix epoch as an IMF-fixdate, the form HTTP and cookies send:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::int64_t unixSeconds);

// An HTTP date in any of its three forms, as seconds from the Unix epoch: IMF-fixdate, the
// obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit years pivoting at 1970)
// and the C asctime form ("Sun Nov  6 08:49:37 1994"). The weekday name is checked for form
// only. Nothing for any other text or a date or time out of range.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace murvale::http
