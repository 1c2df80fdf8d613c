/*
 * Checks how a user lists and ends login sessions over HTTP, and that one user's requests leave
 * another's sessions alone. The fixture opens one session for alice and one for bob, and tests add
 * further alice logins told apart by their user agent. Cookies identify the caller, while ids
 * taken from the list name the session to end. Whether a session still lives is then read from the
 * auth check, which answers 200 or 401.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "support/app_server.h"

namespace murvale {
namespace {

class SessionsTest : public testing::AppTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the signups below already send requests to the app.
    AppTest::SetUp();
    first_ = SignupAndLogin("alice");
    bobs_ = SignupAndLogin("bob");
  }

  // Another login of alice with this user agent; returns its cookie header.
  std::string Login(const std::string& userAgent) {
    auto r = Send("POST", "/api/v1/login", R"({"username":"alice","password":"pw"})",
                  {"User-Agent: " + userAgent});
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.header("Set-Cookie");
    // Keeps the name=value pair and drops the attributes, since a request's Cookie header carries
    // just the pair.
    return "Cookie: " + cookie.substr(0, cookie.find(';'));
  }
  boost::json::array List(const std::string& cookie) {
    auto r = Send("GET", "/api/v1/auth/sessions", "", {cookie});
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_array();
  }
  static std::string Text(const boost::json::value& entry, const char* key) {
    return std::string(entry.at(key).as_string());
  }
  int Check(const std::string& cookie) {
    return Send("GET", "/api/v1/auth/check", "", {cookie}).status;
  }

  std::string first_;
  std::string bobs_;
};

TEST_F(SessionsTest, ListShowsTheUsersLiveSessionsNewestFirstWithoutTheirCookies) {
  std::string second = Login("phone/1.0");
  // A byte the column could not take arrives as a stand-in rather than failing the login.
  std::string third = Login("tablet \xff 2.0");
  std::string expired = Login("old");
  // RETURNING 1 makes the statement yield a value when a row matched, so the assertion fails if
  // the update touched nothing. Of alice's four sessions this one must drop out, leaving the three
  // counted below.
  ASSERT_EQ(Scalar("UPDATE sessions SET expiry = now() - interval '1 minute' WHERE id = "
                   "(SELECT id FROM session_details WHERE user_agent = 'old') RETURNING 1"),
            "1");
  // A session opened before details were kept has none: it comes last.
  ASSERT_EQ(Scalar("DELETE FROM session_details WHERE user_agent = '' RETURNING 1"), "1");

  auto r = Send("GET", "/api/v1/auth/sessions", "", {second});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  auto entries = boost::json::parse(r.body).as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(Text(entries[0], "user_agent"), "tablet ? 2.0");
  EXPECT_EQ(Text(entries[1], "user_agent"), "phone/1.0");
  EXPECT_EQ(Text(entries[2], "user_agent"), "");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = entries[i].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : e) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "expiry", "user_agent",
                                              "client_address", "current"}));
    // Entry 2 is the session whose detail row was deleted, so it has no address to show. Entry 1
    // is the phone login, whose cookie made this request, so it alone is current.
    EXPECT_EQ(Text(e, "client_address"), i == 2 ? "" : "127.0.0.1");
    EXPECT_EQ(e.at("current").as_bool(), i == 1);
    // The id is the stored row id, never a cookie.
    EXPECT_EQ(Scalar("SELECT count(*) FROM sessions s JOIN users u ON u.id = s.user_id "
                     "WHERE u.username = 'alice' AND s.id = '" +
                     Text(e, "id") + "'"),
              "1");
    for (const std::string* cookie : {&first_, &second, &third}) {
      EXPECT_EQ(cookie->find(Text(e, "id")), std::string::npos);
    }
  }
  // The timestamps are compared as text, which follows time order as long as both share one format
  // and offset. The tablet login came after the phone login, so entry 0 must be the greater.
  EXPECT_LT(Text(entries[1], "created_at"), Text(entries[0], "created_at"));
  // With no detail row to supply a creation time, the entry carries a year 1 timestamp instead of
  // leaving the key out.
  EXPECT_TRUE(Text(entries[2], "created_at").starts_with("0001-01-01T00:00:00")) << r.body;
}

TEST_F(SessionsTest, EndingOneSessionReachesOnlyTheCallersOwn) {
  std::string second = Login("phone");
  // Bob has logged in once, so his first entry is his only session.
  std::string bobsId = Text(List(bobs_)[0], "id");
  std::string secondId;
  for (const auto& e : List(first_)) {
    // The list reveals no cookies, so the user agent is what links an entry to the second login.
    // If none matches, the id stays empty and the assertion below stops the test.
    if (Text(e, "user_agent") == "phone") secondId = Text(e, "id");
  }
  ASSERT_FALSE(secondId.empty());

  // Another user's real id, a malformed id and a well-formed but unknown id get the same answer,
  // so a caller cannot learn from it that someone else's session exists.
  for (const std::string& id :
       {bobsId, std::string("not-a-uuid"), std::string("00000000-0000-4000-8000-000000000000")}) {
    SCOPED_TRACE(id);
    auto r = Send("DELETE", "/api/v1/auth/sessions/" + id, "", {first_});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found\n");
  }
  EXPECT_EQ(Check(bobs_), 200);

  auto ended = Send("DELETE", "/api/v1/auth/sessions/" + secondId, "", {first_});
  EXPECT_EQ(ended.status, 204);
  // The caller's own session goes on, so its cookie must not be cleared.
  EXPECT_FALSE(ended.hasHeader("Set-Cookie"));
  EXPECT_EQ(Check(second), 401);
  EXPECT_EQ(Check(first_), 200);
  // The detail row went with the session.
  EXPECT_EQ(Scalar("SELECT count(*) FROM session_details WHERE id = '" + secondId + "'"), "0");

  // Ending the caller's own session is a logout.
  std::string ownId = Text(List(first_)[0], "id");
  auto own = Send("DELETE", "/api/v1/auth/sessions/" + ownId, "", {first_});
  EXPECT_EQ(own.status, 204);
  // An empty token value replaces the cookie in the client.
  EXPECT_TRUE(own.header("Set-Cookie").starts_with("session_token=;"));
  EXPECT_EQ(Check(first_), 401);
}

TEST_F(SessionsTest, EndingTheOthersKeepsTheCurrentSessionAndOtherUsers) {
  std::string second = Login("phone");
  std::string third = Login("tablet");
  // The caller is the middle of alice's three logins, so both an older and a newer session have to
  // end.
  auto r = Send("DELETE", "/api/v1/auth/sessions", "", {second});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Check(second), 200);
  EXPECT_EQ(Check(first_), 401);
  EXPECT_EQ(Check(third), 401);
  EXPECT_EQ(Check(bobs_), 200);
  auto left = List(second);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].at("current").as_bool());
}

TEST_F(SessionsTest, RoutesNeedASession) {
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = Send(method, "/api/v1/auth/sessions");
    EXPECT_EQ(r.status, 401);
  }
}

}  // namespace
}  // namespace murvale
