// The answer parser of the tests' HTTP client: every framing it must read, cut anywhere.

#include <gtest/gtest.h>

#include <string>

#include "support/http_client.h"

namespace murvale::testing {
namespace {

// Feeds each sample answer to the parser at every shorter length, then whole. Each proper prefix
// must be reported as incomplete, never as finished or invalid, since a socket may deliver an
// answer cut at any byte.
TEST(TestClientParseAnswer, ReadsEachFramingAndWaitsForEveryCut) {
  struct Case {
    const char* name;
    // The extra "NEXT" plays the start of a following answer, which the parser must leave
    // unconsumed.
    std::string bytes;  // one answer, then "NEXT"
    bool headOnly;
    bool needsClose;  // framed by the end of the connection
    int status;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", false, false, 200,
       "hello"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nNEXT", false, false,
       204, ""},
      {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nNEXT", true, false, 200,
       ""},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nNEXT", false, false, 100, ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n"
       "0\r\nX-Trailer: t\r\n\r\nNEXT",
       false, false, 200, "abc0123456789"},
      {"until close", "HTTP/1.1 200 OK\r\nX-A:  spaced\r\n\r\nto the endNEXT", false, true, 200,
       "to the endNEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 4 bytes of "NEXT" lie outside the answer, except when only the close ends it: then they
    // belong to the body.
    const std::size_t end = c.bytes.size() - (c.needsClose ? 0 : 4);
    for (std::size_t cut = 0; cut < end; ++cut) {
      SCOPED_TRACE(cut);
      // Passes false for the end of the connection, so an answer framed by close stays incomplete
      // however much of it has arrived.
      EXPECT_EQ(ParseAnswer(std::string_view(c.bytes).substr(0, cut), false, c.headOnly).state,
                AnswerState::kIncomplete);
    }
    ParsedAnswer whole = ParseAnswer(c.bytes, c.needsClose, c.headOnly);
    ASSERT_EQ(whole.state, AnswerState::kComplete);
    EXPECT_EQ(whole.consumed, end);
    EXPECT_EQ(whole.reply.status, c.status);
    EXPECT_EQ(whole.reply.body, c.body);
  }
  ParsedAnswer spaced = ParseAnswer("HTTP/1.1 200 OK\r\nX-A:  v \r\n\r\n", true);
  // Both spaces before the value are dropped but the one after it is kept, and the lookup ignores
  // the case of the name.
  EXPECT_EQ(spaced.reply.header("x-a"), "v ");
  EXPECT_EQ(spaced.reply.statusLine, "HTTP/1.1 200 OK");
}

// The last sample declares a chunk of 1 byte, so a line break must follow the "a" where "b"
// stands.
TEST(TestClientParseAnswer, RefusesWhatIsNoAnswer) {
  for (const std::string bytes :
       {"GET / HTTP/1.1\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(ParseAnswer(bytes, true).state, AnswerState::kInvalid);
  }
}

// A GET without a body gets no Content-Length, a POST without one states 0, and a DELETE is given
// a length because it has a body: 2 for "xy".
TEST(TestClientFormatRequest, AddsHostHeadersAndALengthWhereABodyGoes) {
  const std::string headers[] = {"Cookie: a=b", "X-Y: z"};
  EXPECT_EQ(FormatRequest("GET", "/p?q", "h", headers),
            "GET /p?q HTTP/1.1\r\nHost: h\r\nCookie: a=b\r\nX-Y: z\r\n\r\n");
  EXPECT_EQ(FormatRequest("POST", "/p", "h"),
            "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(FormatRequest("DELETE", "/p", "h", {}, "xy"),
            "DELETE /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy");
}

}  // namespace
}  // namespace murvale::testing
