/*
 * Checks the exact header block that WriteAnswerHead produces, with no server or socket involved.
 * Each table row pairs a status, the handler's header fields and the framing flags with the
 * expected text and the expected decision to close. One loop turns each row into a Response, calls
 * the writer with a fixed date and compares both results. The expected texts also pin the order:
 * status line, surviving handler fields, Date, Content-Length, Connection, blank line.
 */
#include "http/answer_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::http {
namespace {

// Passed in as an argument, so the expected text doesn't depend on the clock.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(AnswerHead, WritesStatusFieldsDateAndFraming) {
  struct Case {
    const char* name;
    int status;
    std::vector<Header> headers;
    // Rows name just the flags they care about; the rest keep their defaults, so a row with
    // sendBody alone expects Content-Length: 0 and no keep-alive field.
    AnswerHeadFlags flags;
    std::string head;
    // True when the flags ask for it or when the handler's Connection list holds close in any
    // letter case, as in "keep-alive, Close".
    bool close;
  };
  // The row where the handler sets its own date leaves this line out, since a second Date field
  // must not appear.
  const std::string date = "Date: " + std::string(kDate) + "\r\n";
  // The X-Note value needs its explicit length of 18, or the string would end at the embedded NUL.
  // CR and LF turn into one space each, which is why two spaces follow the "a" in the expected
  // text.
  const Case cases[] = {
      {"a body gets its length",
       200,
       {{"Content-Type", "text/plain"}},
       {.sendBody = true, .bodyLength = 5},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + date + "Content-Length: 5\r\n\r\n",
       false},
      {"an empty body is Content-Length: 0",
       200,
       {},
       {.sendBody = true, .bodyLength = 0},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n",
       false},
      {"HEAD keeps the handler's length",
       200,
       {{"content-length", " 42 "}},
       {.sendBody = false, .bodyLength = 0},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 42\r\n\r\n",
       false},
      {"HEAD without a length of its own tells the body's",
       200,
       {},
       {.sendBody = false, .bodyLength = 7},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 7\r\n\r\n",
       false},
      {"HEAD with a length that is no number and no body has none",
       200,
       {{"Content-Length", "abc"}},
       {.sendBody = false, .bodyLength = 0},
       "HTTP/1.1 200 OK\r\n" + date + "\r\n",
       false},
      {"the body's length replaces the handler's",
       200,
       {{"Content-Length", "99"}},
       {.sendBody = true, .bodyLength = 3},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\n\r\n",
       false},
      {"204 carries no length",
       204,
       {{"Content-Length", "3"}},
       {.sendBody = false, .bodyLength = 3},
       "HTTP/1.1 204 No Content\r\n" + date + "\r\n",
       false},
      {"304 carries no length",
       304,
       {{"Content-Length", "10"}},
       {.sendBody = false, .bodyLength = 10},
       "HTTP/1.1 304 Not Modified\r\n" + date + "\r\n",
       false},
      {"1xx carries no length",
       103,
       {},
       {.sendBody = false},
       "HTTP/1.1 103 Early Hints\r\n" + date + "\r\n",
       false},
      {"closing adds Connection: close",
       200,
       {},
       {.sendBody = true, .close = true},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"the handler's Connection: close closes, its field gives way",
       200,
       {{"Connection", "keep-alive, Close"}},
       {.sendBody = true},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"other Connection and Transfer-Encoding fields are dropped",
       200,
       {{"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
       {.sendBody = true},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.0 kept open says keep-alive",
       200,
       {},
       {.sendBody = true, .version = 10},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       false},
      {"HTTP/1.0 closed says close",
       200,
       {},
       {.sendBody = true, .close = true, .version = 10},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"invalid header names are dropped",
       200,
       {{"Bad Name", "x"}, {"", "y"}, {"X:Y", "z"}, {"X-Ok", "1"}},
       {.sendBody = true},
       "HTTP/1.1 200 OK\r\nX-Ok: 1\r\n" + date + "Content-Length: 0\r\n\r\n",
       false},
      {"line breaks and NULs in values become spaces, other low bytes stay",
       200,
       {{"X-Note", std::string("a\r\nSet-Cookie: b\0c", 18)}, {"X-Tab", "a\tb\x0b"}},
       {.sendBody = true},
       "HTTP/1.1 200 OK\r\nX-Note: a  Set-Cookie: b c\r\nX-Tab: a\tb\x0b\r\n" + date +
           "Content-Length: 0\r\n\r\n",
       false},
      {"the handler's Date is kept",
       200,
       {{"date", "Mon, 07 Nov 1994 00:00:00 GMT"}},
       {.sendBody = true},
       "HTTP/1.1 200 OK\r\ndate: Mon, 07 Nov 1994 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
       false},
      {"a status without a reason phrase",
       599,
       {},
       {.sendBody = true},
       "HTTP/1.1 599 status code 599\r\n" + date + "Content-Length: 0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body stays unset: the expected lengths come from the row's bodyLength or the handler's
    // own Content-Length.
    Response response;
    response.status = c.status;
    response.headers = c.headers;
    AnswerHead head = WriteAnswerHead(response, c.flags, kDate);
    // Comparing the whole text also catches reordered, repeated or extra fields and a missing
    // final blank line.
    EXPECT_EQ(head.text, c.head);
    EXPECT_EQ(head.close, c.close);
  }
}

}  // namespace
}  // namespace murvale::http
