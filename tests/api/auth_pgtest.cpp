/*
 * Sends sign-up, login, session-check and logout requests to a server backed by PostgreSQL, and
 * checks both the reply and what the request left in the tables. A session travels as the cookie
 * pair that login sets: tests hand it back as a Cookie header and expect the check to accept it
 * until it expires, is logged out or its user is locked. Some tests change rows directly or cut
 * off the database between requests, so the order of steps inside a test matters. The exact status
 * and text are compared because clients tell a refused login from an unavailable server by them.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "database/pg/pg.h"
#include "database/user_details.h"
#include "support/app_server.h"
#include "support/faults.h"
#include "util/uuid.h"

namespace murvale {
namespace {

class AuthTest : public testing::AppTest {
 protected:
  // Appends the overrides after the complete base fields instead of replacing them, so an
  // overridden key stands twice in the object and the later one has to win. With "username":"NEO"
  // the body carries neo first and NEO last, and NEO is the name that gets registered. The
  // overrides must be written as JSON members without a leading comma.
  static std::string SignupBody(const std::string& overrides) {
    std::string base =
        R"("username":"neo","password":"pw","confirm_password":"pw",)"
        R"("asymmetric_private_key":"priv","asymmetric_public_key":"pub","symmetric_key":"sym")";
    return "{" + base + (overrides.empty() ? "" : "," + overrides) + "}";
  }
  // Keeps the name=value pair before the first semicolon and drops attributes such as Expires, so
  // the result can follow "Cookie: " unchanged. It still includes the "session_token=" prefix,
  // which a test that wants the bare token has to cut off.
  std::string CookieValue(const testing::HttpReply& login) {
    std::string c = login.header("Set-Cookie");
    return c.substr(0, c.find(';'));
  }
};

// The cases share one database and run in order. The body with trailing data is accepted and
// registers neo, so the plain body after it is refused as taken, while NEO succeeds because names
// differ by case. Moving a case can therefore change the status of another.
TEST_F(AuthTest, SignupRefusesIncompleteOrMismatchedBodiesWithInvalidData) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {SignupBody(R"("username":"")"), 422},
      {SignupBody(R"("password":"")"), 422},
      {SignupBody(R"("confirm_password":null)"), 422},
      {SignupBody(R"("asymmetric_private_key":"")"), 422},
      {SignupBody(R"("asymmetric_public_key":"")"), 422},
      {SignupBody(R"("symmetric_key":"")"), 422},
      {SignupBody(R"("confirm_password":"PW")"), 422},
      {SignupBody(R"("username":5)"), 422},
      {"null", 422},
      {"", 422},
      {SignupBody(R"("message_expiry_default":"one_hour")") + " trailing data", 204},
      {SignupBody(""), 422},  // taken now
      {SignupBody(R"("username":"NEO")"), 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Send("POST", "/api/v1/signup", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 422 ? "Invalid Data\n" : "");
  }
  // The accepted sign-up asked for one_hour, yet the row holds no_expiry: the field in the request
  // is ignored.
  EXPECT_EQ(Scalar("SELECT message_expiry_default FROM users WHERE username = 'neo'"),
            "no_expiry");
  // The first seven characters of a bcrypt hash give its variant and cost, here 2a and 4, so this
  // shows that a hash was stored instead of the password.
  EXPECT_EQ(Scalar("SELECT substr(password, 1, 7) FROM users WHERE username = 'neo'"), "$2a$04$");
}

// An unknown name, a password wrong only in case and a body that is not JSON must give the same
// reply, or a caller could find out which names exist. Unlike sign-up, login does not answer 422
// to an unreadable body.
TEST_F(AuthTest, LoginAnswersUnknownUsersAndWrongPasswordsAlike) {
  SignupAndLogin("trinity", "secret");
  auto unknown = Send("POST", "/api/v1/login", R"({"username":"nobody","password":"secret"})");
  auto wrong = Send("POST", "/api/v1/login", R"({"username":"trinity","password":"Secret"})");
  auto garbage = Send("POST", "/api/v1/login", "not json");
  for (const auto* r : {&unknown, &wrong, &garbage}) {
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "Unauthorized\n");
    EXPECT_FALSE(r->hasHeader("Set-Cookie"));
  }
}

TEST_F(AuthTest, LoginOpensADistinctSessionEachTimeAndAnswersTheStoredKeys) {
  SignupAndLogin("morpheus", "pw");
  auto first = Send("POST", "/api/v1/login", R"({"username":"morpheus","password":"pw"})");
  auto second = Send("POST", "/api/v1/login", R"({"username":"morpheus","password":"pw"})");
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(CookieValue(first), CookieValue(second));
  EXPECT_EQ(first.header("Content-Type"), "text/plain; charset=utf-8");
  // The whole text is compared, so the order of the keys, the two-blank indent and the missing
  // final newline are all part of what is checked.
  EXPECT_EQ(first.body, "{\n  \"user_id\": \"" + UserId("morpheus") +
                            "\",\n  \"username\": \"morpheus\",\n"
                            "  \"asymmetric_public_key\": \"pub\",\n"
                            "  \"asymmetric_private_key\": \"priv\",\n"
                            "  \"symmetric_key\": \"sym\",\n"
                            "  \"message_expiry_default\": \"no_expiry\",\n"
                            "  \"image_link\": \"\"\n}");
  std::string setCookie = first.header("Set-Cookie");
  EXPECT_EQ(setCookie.rfind("session_token=", 0), 0u);
  EXPECT_NE(setCookie.find("; Expires="), std::string::npos);
  EXPECT_NE(setCookie.find(" GMT; HttpOnly; SameSite=Lax"), std::string::npos);
  // Both cookies must pass: a second login does not end the first session.
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {"Cookie: " + CookieValue(*r)}).status, 200);
  }
  // The database holds digests, not the cookies.
  std::string token = CookieValue(first).substr(std::string("session_token=").size());
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions WHERE id::text = '" + token + "'"), "0");
  // One session comes from SignupAndLogin and two from the logins above; the checks in between add
  // none.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions"), "3");
}

// A locked account's sessions end and its right password is answered like a wrong one; the
// sign-up and each login are noted for the operators.
TEST_F(AuthTest, ALockedUserCannotLogInUntilUnlockedAndLoginsAreNoted) {
  const std::string cookie = SignupAndLogin("switch", "pw");
  const std::string id = UserId("switch");
  EXPECT_EQ(Scalar("SELECT created_at IS NOT NULL AND last_login_at IS NOT NULL AND "
                   "locked_at IS NULL FROM user_details WHERE id = '" +
                   id + "'"),
            "t");

  // The value returned is the number of sessions ended, here the one opened by SignupAndLogin.
  auto ended = database::LockUser(conn(), "switch", true);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, 1);
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {cookie}).status, 401);
  const std::string body = R"({"username":"switch","password":"pw"})";
  auto refused = Send("POST", "/api/v1/login", body);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized\n");
  EXPECT_FALSE(refused.hasHeader("Set-Cookie"));
  EXPECT_EQ(Count("sessions"), "0");

  // Unlocking lets the same body that was just refused log in again, so the 401 came from the lock
  // and not from the password.
  ASSERT_TRUE(database::LockUser(conn(), "switch", false));
  EXPECT_EQ(Send("POST", "/api/v1/login", body).status, 200);
  EXPECT_EQ(database::LockUser(conn(), "nobody", true).error().kind, Error::Kind::kNotFound);
}

// The first check finds the outdated row, deletes it and refuses; the second finds no row and
// refuses too. Counting the rows between the two shows that the check itself does the deleting.
TEST_F(AuthTest, AnExpiredSessionIsDeletedAndThenNotFound) {
  std::string cookie = SignupAndLogin("cypher");
  // RETURNING 1 makes the statement yield a value only if a row was changed, so a missing session
  // fails here and not later as a misleading 401.
  ASSERT_EQ(Scalar("UPDATE sessions SET expiry = now() - interval '1 second' RETURNING 1"), "1");
  auto expired = Send("GET", "/api/v1/auth/check", "", {cookie});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "Forbidden\n");
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions"), "0");
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {cookie}).status, 401);
}

// Three inputs are told apart: no cookie gives 401 with an empty body, a cookie that is no UUID
// gives 200 and is cleared, and a valid cookie gives 200 and stops working.
TEST_F(AuthTest, LogoutClearsTheCookieAndTheSession) {
  auto none = Send("GET", "/api/v1/logout");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "");

  // Empties the log so that the count of two lines below covers the bogus logout alone.
  ClearLog();
  auto bogus = Send("GET", "/api/v1/logout", "", {"Cookie: session_token=not-a-uuid"});
  EXPECT_EQ(bogus.status, 200);
  EXPECT_EQ(bogus.header("Content-Length"), "0");
  EXPECT_EQ(bogus.header("Set-Cookie").rfind("session_token=; Expires=", 0), 0u);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Could not delete session cookie");

  std::string cookie = SignupAndLogin("switch");
  EXPECT_EQ(Send("GET", "/api/v1/logout", "", {cookie}).status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {cookie}).status, 401);
}

// bcrypt reads at most 72 bytes. The account is made with 76, 72 times a and then "tail", and the
// first 72 alone must log in.
TEST_F(AuthTest, OnlyTheFirst72BytesOfAPasswordCount) {
  std::string longPassword(72, 'a');
  SignupAndLogin("tank", longPassword + "tail");
  auto r = Send("POST", "/api/v1/login", R"({"username":"tank","password":")" + longPassword + R"("})");
  EXPECT_EQ(r.status, 200);
}

TEST_F(AuthTest, EveryByteOfAPasswordCountsANulByteIncluded) {
  ASSERT_EQ(Send("POST", "/api/v1/signup",
                 SignupBody(R"("username":"nul","password":"abc\u0000def",)"
                            R"("confirm_password":"abc\u0000def")"))
                .status,
            204);
  // Each guess would pass under a particular mistake: the first three if hashing or comparing
  // stopped at the NUL byte, the last if that byte were dropped. The doubled backslash puts the
  // JSON escape, not a raw NUL, into the body.
  for (const char* password : {"abc", "abc\\u0000", "abc\\u0000xyz", "abcdef"}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(Send("POST", "/api/v1/login",
                   std::string(R"({"username":"nul","password":")") + password + R"("})")
                  .status,
              401);
  }
  EXPECT_EQ(Send("POST", "/api/v1/login", R"({"username":"nul","password":"abc\u0000def"})").status,
            200);
}

// A database that fails to answer must not look like a bad cookie or a wrong password: clients
// log their user out on those. What names nothing is answered as before, outage or not.
TEST_F(AuthTest, AnOutageAnswersServiceUnavailableNotBadCredentials) {
  std::string cookie = SignupAndLogin("dozer", "pw");
  const std::string login = R"({"username":"dozer","password":"pw"})";
  // Each statement of a check, then of a login, failed in turn until the request gets through.
  for (const auto& [method, target, body, ok] :
       {std::tuple{"GET", "/api/v1/auth/check", std::string(), 200},
        std::tuple{"POST", "/api/v1/login", login, 200}}) {
    SCOPED_TRACE(target);
    int failures = testing::FailEachStatementInTurn(
        10, [&] { return Send(method, target, body, {cookie}); },
        [](int, const testing::HttpReply& r) {
          EXPECT_EQ(r.status, 503);
          EXPECT_EQ(r.body, "Service Unavailable\n");
          EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
          EXPECT_FALSE(r.hasHeader("Set-Cookie"));
        },
        [ok = ok](const testing::HttpReply& r) { EXPECT_EQ(r.status, ok); });
    // Guards against an empty pass: if no statement had been failed, the 503 checks would never
    // have run.
    EXPECT_GE(failures, 1);
  }

  // A real outage: the pool's connections are cut and no new one is let in.
  auto admin = database::PgConn::Open(testing::AdminUrl());
  ASSERT_TRUE(admin) << admin.error().message;
  const std::string db = Scalar("SELECT current_database()");
  auto allowConnections = [&](bool allow) {
    ASSERT_TRUE((*admin)->ExecSimple("ALTER DATABASE \"" + db + "\" ALLOW_CONNECTIONS " +
                                     (allow ? "true" : "false")));
  };
  // New connections are barred before the existing ones are ended; in the other order the pool
  // could reconnect in between. Barring alone does not end connections already open.
  allowConnections(false);
  // Spares the connection that runs this query. The time limit makes each call wait up to five
  // seconds for the backend to be gone, so the requests below do not meet one that is still
  // ending.
  Scalar(
      "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // The split is whether an answer needs the database. A well-formed token or a readable login
  // does and gets 503; a missing or malformed cookie and an unreadable body are refused with 401
  // without it.
  struct Case {
    std::string target, body, cookie;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/v1/auth/check", "", cookie, 503, "Service Unavailable\n"},
      {"/api/v1/auth/check", "", "Cookie: session_token=" + util::Uuid{}.ToString(), 503,
       "Service Unavailable\n"},
      {"/api/v1/auth/check", "", "", 401, "Forbidden\n"},
      {"/api/v1/auth/check", "", "Cookie: session_token=not-a-uuid", 401, "Forbidden\n"},
      {"/api/v1/login", login, "", 503, "Service Unavailable\n"},
      {"/api/v1/login", "not json", "", 401, "Unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.cookie + " " + c.body);
    auto r = Send(c.body.empty() ? "GET" : "POST", c.target, c.body,
                  c.cookie.empty() ? std::vector<std::string>{} : std::vector{c.cookie});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // The cookie from before the outage works again, so the failed checks did not delete its
  // session, and a wrong password is once more a 401.
  allowConnections(true);
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {cookie}).status, 200);
  EXPECT_EQ(Send("POST", "/api/v1/login", login).status, 200);
  EXPECT_EQ(Send("POST", "/api/v1/login", R"({"username":"dozer","password":"no"})").status, 401);
}

}  // namespace
}  // namespace murvale
