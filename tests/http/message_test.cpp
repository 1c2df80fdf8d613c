/*
 * Checks the header and parameter lookups on requests and responses, and the plain-text error
 * answer built from a status and a message. Field names compare without regard to case.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include "http/responses.h"

namespace murvale::http {
namespace {

TEST(ResponseHeadersTest, SetReplacesEveryFieldOfThatNameInPlace) {
  Response r;
  r.Add("A", "1");
  r.Add("Set-Cookie", "x=1");
  r.Add("set-cookie", "y=2");
  r.Add("B", "2");
  // Two fields match whatever their case: the first is overwritten at index 1, the second is
  // erased, so four fields become three and B moves from index 3 to 2.
  r.Set("SET-COOKIE", "z=3");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[1].name, "SET-COOKIE");
  EXPECT_EQ(r.headers[1].value, "z=3");
  EXPECT_EQ(r.headers[2].name, "B");
  r.Set("C", "3");
  EXPECT_EQ(r.HeaderValue("c"), std::optional<std::string_view>("3"));
  EXPECT_EQ(r.HeaderValue("missing"), std::nullopt);
}

TEST(RequestTest, HeaderValueIsFirstOfNameAndParamDefaultsToEmpty) {
  Request r;
  r.headers = {{"X-A", "1"}, {"x-a", "2"}};
  r.params = {{"id", "42"}};
  EXPECT_EQ(r.HeaderValue("x-A"), std::optional<std::string_view>("1"));
  EXPECT_EQ(r.Param("id"), "42");
  EXPECT_EQ(r.Param("other"), "");
  EXPECT_TRUE(NameEquals("Content-Type", "content-type"));
  EXPECT_FALSE(NameEquals("Content-Type", "Content-Typ"));
}

TEST(ErrorResponseTest, PlainTextWithNewline) {
  Response r = ErrorResponse(403, "403 Forbidden");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden\n");
  EXPECT_EQ(r.HeaderValue("Content-Type"),
            std::optional<std::string_view>("text/plain; charset=utf-8"));
  EXPECT_EQ(r.HeaderValue("X-Content-Type-Options"), std::optional<std::string_view>("nosniff"));
  EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
  // A code with no known phrase, such as 299, gives an empty string rather than a failure.
  EXPECT_EQ(ReasonPhrase(299), "");
}

}  // namespace
}  // namespace murvale::http
