/*
 * Hands byte strings straight to ParseRequest and checks its verdict, with no server or connection
 * involved. A table pins the status for accepted, unfinished and refused requests, then one longer
 * request pins how the parsed fields are filled.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

// ParseRequest: the connection's checks over bytes in memory.

namespace murvale::http {
namespace {

TEST(ParseRequestTest, SameChecksWithoutASocket) {
  struct Case {
    std::string bytes;
    // Zero means not refused, which is also the result for a request cut short, such as two of
    // four declared body bytes; complete tells them apart.
    int errorStatus;
    bool complete;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 0, true},
      {"GET / HTTP/1.1\r\nHost: t\r\n", 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413, false},
      {"GET / HTTP/1.1\r\nX: " + std::string(200, 'x') + "\r\n\r\n", 431, false},
      {"GET /%x HTTP/1.1\r\n\r\n", 400, false},
      {"GET x HTTP/1.1\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, false},
      {"GET / HTTP/0.9\r\n\r\n", 505, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400, false},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\t1\r\n\r\na", 400, false},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 0, true},
      // A request names one host: two Host fields, equal or not, are refused.
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // With at most 10 body bytes and 128 header bytes, a declared length of 11 gives 413 before
    // any body arrives.
    ParsedRequest p = ParseRequest(c.bytes, 10, 128);
    EXPECT_EQ(p.errorStatus, c.errorStatus);
    EXPECT_EQ(p.complete, c.complete);
  }
}

TEST(ParseRequestTest, FillsTheRequest) {
  std::string bytes =
      "PATCH http://example.com/x%2Fy/z?q=%41 HTTP/1.1\r\nHost: example.com\r\n"
      "Transfer-Encoding: chunked\r\nX-Two: 1\r\nx-two: 2\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /next";
  ParsedRequest p = ParseRequest(bytes, 100, 1024);
  ASSERT_TRUE(p.complete);
  // The trailing nine bytes begin another request and must stay unconsumed.
  EXPECT_EQ(p.consumed, bytes.size() - std::string("GET /next").size());
  const Request& r = p.request;
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "http://example.com/x%2Fy/z?q=%41");
  EXPECT_EQ(r.rawPath, "/x%2Fy/z");
  // Only path is decoded: %2F becomes a slash here, while rawPath and rawQuery keep their escapes.
  EXPECT_EQ(r.path, "/x/y/z");
  EXPECT_EQ(r.rawQuery, "q=%41");
  // Chunked framing declares no length, hence -1 despite three body bytes.
  EXPECT_EQ(r.declaredLength, -1);
  EXPECT_EQ(r.body, "abc");
  ASSERT_EQ(r.headers.size(), 4u);
  // Repeated fields stay separate, in order and with their case as sent.
  EXPECT_EQ(r.headers[2].name, "X-Two");
  EXPECT_EQ(r.headers[3].name, "x-two");
  EXPECT_EQ(r.headers[3].value, "2");
}

}  // namespace
}  // namespace murvale::http
