/*
 * Checks creating, reading and updating users against a live PostgreSQL connection, using the
 * shared fixture for the connection, a ready-made user and the statement counter. Records are
 * passed by reference and come back filled in, so the tests inspect the record itself as well as
 * the row.
 */
#include <gtest/gtest.h>

#include "database/stores_fixture.h"
#include "database/users.h"

namespace murvale::database {
namespace {

using models::Attachment;
using models::User;
using util::Uuid;

TEST_F(StoresTest, CreateUserAssignsIdAndDefaultExpiryAndLinksAnAttachmentWithOnlyData) {
  User u;
  u.Username = "alice";
  u.Password = "hash";
  u.AsymmetricPrivateKey = u.AsymmetricPublicKey = u.SymmetricKey = "k";
  u.Attachment.Data = "aGk=";
  ASSERT_TRUE(CreateUser(conn(), u));
  EXPECT_FALSE(u.ID.IsNil());
  // Byte 6 carries the UUID version in its upper half, so 0x4f gives 4.
  EXPECT_EQ(u.ID.bytes[6] >> 4, 4);
  ASSERT_TRUE(u.AttachmentID.has_value());
  EXPECT_EQ(*u.AttachmentID, u.Attachment.ID);
  EXPECT_EQ(Scalar("SELECT count(*) FROM attachments WHERE file_path = ''"), "1");

  auto loaded = GetUserByUsername(conn(), "alice");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->MessageExpiryDefault, models::MessageExpiry::kNoExpiry);
  EXPECT_EQ(loaded->Attachment.ID, u.Attachment.ID);
  EXPECT_FALSE(GetUserByUsername(conn(), "ALICE").has_value());
  EXPECT_TRUE(GetUserByUsername(conn(), "ALICE").error().IsNotFound());
  EXPECT_EQ(CheckUniqueUsername(conn(), "alice").error().message, "Invalid username");
  EXPECT_TRUE(CheckUniqueUsername(conn(), "Alice"));
}

TEST_F(StoresTest, StoredExpiryOutsideTheNineValuesFailsEveryRead) {
  makeUser("bob");
  // Plain SQL puts the value in the column without the store's involvement; "1" confirms that a
  // row was changed.
  ASSERT_EQ(Scalar("UPDATE users SET message_expiry_default = NULL RETURNING 1"), "1");
  auto nullExpiry = GetUserByUsername(conn(), "bob");
  ASSERT_TRUE(nullExpiry);
  EXPECT_EQ(nullExpiry->MessageExpiryDefault, models::MessageExpiry::kUnset);
  ASSERT_EQ(Scalar("UPDATE users SET message_expiry_default = 'ONE_HOUR' RETURNING 1"), "1");
  auto bad = GetUserByUsername(conn(), "bob");
  ASSERT_FALSE(bad);
  // The failure must name the bad value's type, not look like a missing user.
  EXPECT_NE(bad.error().message.find("Invalid MessageExpiry value"), std::string::npos);
}

TEST_F(StoresTest, UpdateUserNeverWritesUsernameNorClearsAColumn) {
  User u = makeUser("carol");
  User change;
  change.ID = u.ID;
  change.Username = "mallory";
  change.Password = "newhash";
  change.Attachment.Mimetype = "image/png";
  ASSERT_TRUE(UpdateUser(conn(), u.ID.ToString(), change));
  EXPECT_EQ(change.Username, "carol");  // read back
  EXPECT_EQ(change.Password, "newhash");
  EXPECT_EQ(change.SymmetricKey, "sym");
  // The attachment had no id before the call; inserting it assigned one and linked it.
  EXPECT_EQ(change.AttachmentID, change.Attachment.ID);

  // With nothing set, the call still succeeds and fills the record from the row.
  User nothing;
  auto before = sent();
  EXPECT_TRUE(UpdateUser(conn(), u.ID.ToString(), nothing));
  // BEGIN, COMMIT and the read-back: no UPDATE for a record without set fields.
  EXPECT_EQ(sent() - before, 3u);
  EXPECT_EQ(nothing.Password, "newhash");

  User ghost;
  ghost.Password = "x";
  // No row has this new id, so the update must fail as not found.
  auto missing = UpdateUser(conn(), Uuid::NewV4()->ToString(), ghost);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

}  // namespace
}  // namespace murvale::database
