/*
 * Sends requests to the app and checks what surrounds the handlers: the answers for wrong methods,
 * unknown paths and unclean paths, the logging of request lines, and the serving of stored
 * attachments. The tests compare two results of a request, the reply that comes back and the lines
 * the app logged for it. One fixture keeps the request log on, while the other turns it off and
 * expects the same refusal with no line written.
 */
#include <gtest/gtest.h>

#include "support/app_server.h"

namespace murvale {
namespace {

class RoutesTest : public testing::AppTest {};

// A doubled slash collapses and the query survives, so /api/v1//login?x=1 redirects to
// /api/v1/login?x=1. A trailing slash is not cleaned away: /api/v1/login/ is a plain 404.
TEST_F(RoutesTest, UnmatchedMethodsPathsAndUncleanPathsAnswerWithoutMiddleware) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/api/v1/signup", 405, "", ""},
      {"PUT", "/api/v1/auth/check", 405, "", ""},
      {"GET", "/api/v1/auth/nothing_here", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/login/", 404, "404 page not found\n", ""},
      {"POST", "/api/v1//login?x=1", 301, "", "/api/v1/login?x=1"},
      {"GET", "/api/v1/./auth/../signup", 301, "", "/api/v1/signup"},
      {"GET", "/files", 404, "404 page not found\n", ""},
      {"GET", "/files/", 403, "403 Forbidden\n", ""},
      {"GET", "/files/doesnotexist", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_FALSE(r.hasHeader("Allow"));
  }
  // None of the nine requests may leave a request line, not even the 405s on paths that exist for
  // another method.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RoutesTest, TheGateLogsTheRequestLineThenRefusesWithoutACookie) {
  auto r = Send("GET", "/api/v1/auth/check?a=%41");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Forbidden\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  ASSERT_EQ(LogLines().size(), 1u);
  // The target is logged as it was sent: %41 stays encoded and the query is kept.
  EXPECT_EQ(LogLines()[0], "GET /api/v1/auth/check?a=%41, Content Length: 0");

  ClearLog();
  // A chunked body declares no length up front, which the log shows as -1 rather than 0.
  SendRaw("POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_EQ(LogLines()[0], "POST /api/v1/login, Content Length: -1");
}

// REQUEST_LOG=off: the request line, whose target may be a capability, is left out; nothing
// else of the request changes.
class RequestLogOffTest : public testing::AppTest {
  void ConfigureApp(api::App& app) override { app.requestLog = false; }
};

TEST_F(RequestLogOffTest, NoRouteWritesTheRequestLineAndTheAnswersStayTheSame) {
  std::string cookie = SignupAndLogin("quiet");
  auto refused = Send("GET", "/api/v1/auth/check?a=%41");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Forbidden\n");
  auto page = Send("GET", "/api/v1/auth/messages/some-association-key", "", {cookie});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "[]");
  SendRaw(
      "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  // The streamed front() is evaluated only when the expectation fails, so it never runs on an
  // empty list.
  EXPECT_TRUE(LogLines().empty()) << LogLines().front();
}

TEST_F(RoutesTest, StoredAttachmentsAreServedByName) {
  std::string cookie = SignupAndLogin("filer");
  auto upload = Send("POST", "/api/v1/auth/image",
                     R"({"data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==","mimetype":"image/png","extension":"png"})",
                     {cookie});
  ASSERT_EQ(upload.status, 204) << upload.body;
  // The query has no WHERE, so it relies on this upload being the only attachment.
  std::string name = Scalar("SELECT file_path FROM attachments");
  auto file = Send("GET", "/files/" + name);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "image/png");
  EXPECT_EQ(file.header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(file.hasHeader("Last-Modified"));
  EXPECT_EQ(Send("GET", "/files/../" + name).status, 301);
}

}  // namespace
}  // namespace murvale
