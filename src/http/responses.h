#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace murvale::http {

// A plain-text error answer: the given status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the body `message` followed by "\n".
Response ErrorResponse(int status, std::string_view message);

// The standard reason phrase of a status code ("Not Found"); "" for a code without one.
std::string_view ReasonPhrase(int status);

}  // namespace murvale::http
