#pragma once

// The head of an answer as the server writes it: status line, the handler's fields, Date and the
// server's own framing. Pure, so that each of its decisions can be checked from a table.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace murvale::http {

// Whether an answer with this status may have a body: not 1xx, 204 or 304.
bool StatusAllowsBody(int status);

struct AnswerHeadFlags {
  // The body follows the head: false for a status without one, a headersOnly response and the
  // answer to a HEAD request.
  bool sendBody = true;
  std::uint64_t bodyLength = 0;  // of the response's body, even when it is not sent
  bool close = false;            // the connection ends after this answer
  unsigned version = 11;         // of the request: 10 for HTTP/1.0
};

struct AnswerHead {
  std::string text;    // up to and including the blank line that ends it
  bool close = false;  // flags.close, or the handler's Connection field said "close"
};

// The head for `response`, whose status must lie in 100..999, with `date` as its Date value
// unless the handler set one. Handler fields named
// Content-Length, Transfer-Encoding or Connection give way to the server's framing, and fields
// whose names are not tokens are left out. Content-Length is absent where no body is allowed;
// without the body it is the handler's own when that is a number (a HEAD answer), else the
// length of the body when there is one; with the body it is the body's length. HTTP/1.0 answers
// that keep the connection say "Connection: keep-alive".
AnswerHead WriteAnswerHead(const Response& response, const AnswerHeadFlags& flags,
                           std::string_view date);

// The current time as a Date value; formatted at most once a second on each thread.
const std::string& CurrentHttpDate();

}  // namespace murvale::http
