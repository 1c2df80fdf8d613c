/*
 * Pins the exact text of an access log line by passing AccessLogLine a filled Answered and a fixed
 * end time and comparing the whole JSON line, newline included.
 */
#include "http/access_log.h"

#include <gtest/gtest.h>

namespace murvale::http {
namespace {

using namespace std::chrono_literals;

// 2026-12-21T07:42:50.250000Z
const auto kEnd = std::chrono::system_clock::time_point(1797838970s + 250ms);

TEST(AccessLog, OneJsonLinePerRequestDatedAtItsFirstByte) {
  struct Case {
    Answered answered;
    // The printed time is kEnd less the duration: 07:42:50.250000 less 1500us gives
    // 07:42:50.248500, and less 3s gives 07:42:47.250000. Fields a case leaves out print as 0 for
    // the byte counts, "" for the request id and false for `complete`.
    std::string line;
  } cases[] = {
      {{.method = "GET",
        .route = "/api/v1/auth/messages/{associationKey}",
        .status = 200,
        .complete = true,
        .bytesIn = 95,
        .bytesOut = 1804,
        .duration = 1500us,
        .peer = "192.0.2.7",
        .requestId = "abc-1"},
       R"({"time":"2026-12-21T07:42:50.248500Z","method":"GET",)"
       R"("route":"/api/v1/auth/messages/{associationKey}","status":200,"bytes_in":95,)"
       R"("bytes_out":1804,"duration_us":1500,"client":"192.0.2.7","request_id":"abc-1",)"
       R"("complete":true})"
       "\n"},
      // No route: null, never the path. A method the parser let through is still escaped.
      {{.method = "G\"\\\x01", .status = 400, .duration = 3s, .peer = "2001:db8::1"},
       R"({"time":"2026-12-21T07:42:47.250000Z","method":"G\"\\\u0001","route":null,)"
       R"("status":400,"bytes_in":0,"bytes_out":0,"duration_us":3000000,)"
       R"("client":"2001:db8::1","request_id":"","complete":false})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AccessLogLine(c.answered, kEnd), c.line);
  }
}

}  // namespace
}  // namespace murvale::http
