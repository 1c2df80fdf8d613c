/*
 * Checks that the cookie returned by CreateSession is what finds and deletes a session, while the
 * id of its row, a digest of the cookie, does not.
 */
#include <gtest/gtest.h>

#include "database/sessions.h"
#include "database/stores_fixture.h"

namespace murvale::database {
namespace {

using models::Session;
using models::User;
using util::Uuid;

TEST_F(StoresTest, SessionRowIdIsADigestOfTheCookie) {
  User u = makeUser("dave");
  Session s;
  s.UserID = u.ID;
  s.Expiry = util::Time::Now().AddSeconds(3600);
  auto cookie = CreateSession(conn(), s);
  ASSERT_TRUE(cookie);
  EXPECT_NE(*cookie, s.ID.ToString());
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions WHERE id = '" + *cookie + "'"), "0");

  auto found = GetSessionByID(conn(), *cookie);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->ID, s.ID);
  EXPECT_EQ(found->User.Username, "dave");
  EXPECT_FALSE(found->IsExpired());
  EXPECT_FALSE(GetSessionByID(conn(), s.ID.ToString()));  // the row id is not a cookie
  EXPECT_FALSE(GetSessionByID(conn(), "not-a-uuid"));
  // Malformed text fails with another error than a session that is gone, so a caller can tell the
  // two apart by IsNotFound().
  EXPECT_FALSE(GetSessionByID(conn(), "not-a-uuid").error().IsNotFound());

  EXPECT_FALSE(DeleteSessionByID(conn(), "not-a-uuid"));
  EXPECT_TRUE(DeleteSessionByID(conn(), Uuid::NewV4()->ToString()));  // no such row
  EXPECT_TRUE(DeleteSessionByID(conn(), *cookie));
  EXPECT_TRUE(GetSessionByID(conn(), *cookie).error().IsNotFound());
  // A default session has no id set, and deleting by it is refused.
  EXPECT_FALSE(DeleteSession(conn(), Session{}));
}

}  // namespace
}  // namespace murvale::database
