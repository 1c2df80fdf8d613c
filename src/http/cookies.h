#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace murvale::http {

// The value of the cookie `name` (compared exactly) sent with the request, read from every
// Cookie header in order. Each header is split at ";" into pairs, blanks (space, tab) around a
// pair and around its name are trimmed, and the pair is split at its first "=". Pairs without
// "=", with a name that is not an HTTP token, or with a value holding a control byte, a non-ASCII
// byte, '"', ';' or '\\' (after one pair of surrounding double quotes is removed) are ignored.
// The first remaining pair of that name wins; its value is returned without the quotes. Runs in
// time linear in the size of the headers.
std::optional<std::string> CookieValue(const Request& request, std::string_view name);

}  // namespace murvale::http
