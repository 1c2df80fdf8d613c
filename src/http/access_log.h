#pragma once

#include <chrono>
#include <string>

#include "http/server.h"

namespace murvale::http {

// One access-log line for an answered request, a JSON object and a newline:
//   {"time":"2026-12-21T07:42:50.123456Z","method":"GET","route":"/api/v1/auth/check",
//    "status":200,"bytes_in":95,"bytes_out":180,"duration_us":412,"client":"192.0.2.7",
//    "request_id":"4bf92f3577b34da6a3ce929d0e0e4736","complete":true}
// `time` is when the request's first byte came (`now`, the end of its answer, less its
// duration), in UTC; `route` is the route pattern, null when no route answered: never the path
// or query, which carry capabilities.
std::string AccessLogLine(const Answered& answered, std::chrono::system_clock::time_point now);

// Writes AccessLogLine(answered, now) to standard output in one write(2), so that lines of
// concurrent requests never mix. Failures are ignored.
void WriteAccessLog(const Answered& answered);

}  // namespace murvale::http
