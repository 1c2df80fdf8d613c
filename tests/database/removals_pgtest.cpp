// The operators' removals: a user with everything that names it, and sessions.

#include <gtest/gtest.h>

#include <string>

#include "database/conversations.h"
#include "database/friend_requests.h"
#include "database/messages.h"
#include "database/records/schema.h"
#include "database/records/timestamp_text.h"
#include "database/sessions.h"
#include "database/users.h"
#include "support/pg.h"
#include "support/users.h"

namespace murvale::database {
namespace {

using models::ConversationDetail;
using models::ConversationDetailUser;
using models::FriendRequest;
using models::MessageData;
using models::Session;
using models::User;
using models::UserConversation;

// Each helper stores one kind of row that can refer to a user. They check with EXPECT, so a failed
// insert is reported but the test goes on with too few rows.
class RemovalsTest : public testing::PgTest {
 protected:
  // `expiresIn` is in seconds from now; -3600 makes a session that ended an hour ago.
  void makeSession(const User& u, std::int64_t expiresIn) {
    Session s;
    s.UserID = u.ID;
    s.Expiry = util::Time::Now().AddSeconds(expiresIn);
    EXPECT_TRUE(CreateSession(conn(), s));
  }
  // `holder` keeps a friend row whose opaque friend id is `friendId`.
  void makeFriendRow(const User& holder, const std::string& friendId) {
    FriendRequest r;
    r.UserID = holder.ID;
    r.FriendID = friendId;
    r.SymmetricKey = "k";
    EXPECT_TRUE(CreateFriendRequest(conn(), r));
  }
  // The conversation id is text that matches no conversation, so the entry is tied to the user
  // alone.
  void makeIndexEntry(const User& u) {
    UserConversation e;
    e.UserID = u.ID;
    e.ConversationDetailID = "sealed";
    e.Admin = e.SymmetricKey = "k";
    EXPECT_TRUE(CreateUserConversation(conn(), e));
  }
  // A conversation whose member entries hold the given texts as their user ids.
  void makeConversation(const std::vector<std::string>& memberIds) {
    ConversationDetail d;
    d.Name = "n";
    d.TwoUser = "false";
    d.Users.emplace();
    for (const auto& id : memberIds) {
      ConversationDetailUser m;
      m.UserID = id;
      m.Username = m.Admin = m.AssociationKey = m.PublicKey = "k";
      d.Users->push_back(m);
    }
    EXPECT_TRUE(CreateConversationDetail(conn(), d));
  }
  // The number of rows of every table, as "table=count" in the schema's order.
  std::string counts() {
    // Comparing the whole string finds a change in the size of any table of the schema. A row
    // swapped for another does not show; that takes a query of its own.
    std::string out;
    for (const auto& t : Schema()) {
      const std::string table(t.name);
      out += (out.empty() ? "" : " ") + table + "=" + Scalar("SELECT count(*) FROM " + table);
    }
    return out;
  }
};

// Alice's world, with bob beside her: what names alice goes, what is only bob's stays, and so
// do the references the server cannot read (a sealed friend id, a message's sender).
TEST_F(RemovalsTest, DeletingAUserRemovesEveryRowThatNamesItAndNothingElse) {
  User alice = testing::StoreUser(conn(), "alice", "alicefile");
  User bob = testing::StoreUser(conn(), "bob", "bobfile");
  const std::string aliceId = alice.ID.ToString(), bobId = bob.ID.ToString();
  makeSession(alice, 3600);
  makeSession(alice, -3600);
  makeSession(bob, 3600);
  makeFriendRow(alice, bobId);
  // Of the three friend rows, alice's own and this one go. The sealed id below cannot be matched
  // to her, so that row stays.
  makeFriendRow(bob, aliceId);
  makeFriendRow(bob, "sealed-alice");
  makeIndexEntry(alice);
  makeIndexEntry(bob);
  makeConversation({aliceId, bobId});
  MessageData payload;
  payload.Data = payload.SymmetricKey = "k";
  // The payload stays although its sender is alice's id in plain text: a sender is not treated as
  // a reference.
  payload.SenderID = aliceId;
  ASSERT_TRUE(CreateMessageData(conn(), payload));

  auto deleted = DeleteUserByUsername(conn(), "alice");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->id, alice.ID);
  // The map is compared whole, so the deletion must not report other tables; the users row itself
  // has no entry. Both sessions count, the live one and the expired one.
  const std::map<std::string, std::int64_t, std::less<>> expected = {
      {"attachments", 1}, {"conversation_detail_users", 1}, {"friend_requests", 2},
      {"sessions", 2},    {"user_conversations", 1},        {"user_details", 1},
  };
  EXPECT_EQ(deleted->rows, expected);
  EXPECT_EQ(deleted->imageFile, "alicefile");

  // What was stored less what was removed: three sessions less 2, three friend rows less 2, two
  // members less 1. The conversation stays, with bob as its one member.
  EXPECT_EQ(counts(),
            "attachments=1 users=1 sessions=1 friend_requests=1 message_data=1 messages=0 "
            "conversation_details=1 conversation_detail_users=1 user_conversations=1 "
            "session_details=1 user_details=1 invitations=0 schema_versions=1 attachment_files=0 "
            "attachment_chunks=0");
  // The counts do not tell whose rows are left; these queries do.
  EXPECT_EQ(Scalar("SELECT username FROM users"), "bob");
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments"), "bobfile");
  EXPECT_EQ(Scalar("SELECT friend_id FROM friend_requests"), "sealed-alice");
  EXPECT_EQ(Scalar("SELECT user_id FROM conversation_detail_users"), bobId);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions WHERE user_id = '" + bobId + "'"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_conversations WHERE user_id = '" + bobId + "'"), "1");
}

// The row and the file are released separately. The row goes only if no user, message or
// conversation refers to it, and `imageFile` is set only if no other row holds the same path: with
// a second row naming "alicefile", one row is removed but the name comes back empty.
TEST_F(RemovalsTest, AnImageThatStillServesOthersKeepsItsRowOrItsFile) {
  struct Case {
    std::string name;
    std::string share;  // SQL that makes something else use alice's image; $1 is its row id
    std::int64_t rowsRemoved;
    std::string file;
  } cases[] = {
      {"another user shows it", "UPDATE users SET attachment_id = $1 WHERE username = 'bob'", 0,
       ""},
      {"a message carries it",
       "INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key) "
       "VALUES (gen_random_uuid(), 'd', $1, 's', 'k')",
       0, ""},
      {"a conversation shows it",
       "INSERT INTO conversation_details (id, name, two_user, attachment_id) "
       "VALUES (gen_random_uuid(), 'n', 'false', $1)",
       0, ""},
      {"another row names the same file",
       "INSERT INTO attachments (id, file_path, mimetype, extension) SELECT gen_random_uuid(), "
       "file_path, mimetype, extension FROM attachments WHERE id = $1",
       1, ""},
      {"nothing else uses it", "SELECT $1::uuid", 1, "alicefile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bob and whatever the last case added are still stored, so each case starts from emptied
    // tables. CASCADE also empties the tables with foreign keys to those listed.
    ASSERT_TRUE(
        conn().ExecSimple("TRUNCATE users, attachments, message_data, sessions, "
                          "conversation_details, conversation_detail_users CASCADE"));
    User alice = testing::StoreUser(conn(), "alice", "alicefile");
    testing::StoreUser(conn(), "bob");
    Params p;
    p.Add(alice.AttachmentID->ToString());
    // Postgres refuses more values than a statement has parameters, so even the case that shares
    // nothing has to mention $1.
    ASSERT_TRUE(conn().Exec(c.share, p));

    auto deleted = DeleteUserByUsername(conn(), "alice");
    ASSERT_TRUE(deleted) << deleted.error().message;
    // at() throws on a missing key, so a row that stays must still be reported, as 0.
    EXPECT_EQ(deleted->rows.at("attachments"), c.rowsRemoved);
    EXPECT_EQ(deleted->imageFile, c.file);
    EXPECT_EQ(Scalar("SELECT count(*) FROM attachments WHERE id = '" +
                     alice.AttachmentID->ToString() + "'"),
              c.rowsRemoved ? "0" : "1");
  }
}

// Repeats the deletion with the failure one statement later each time, until a round gets through.
// A failed round must leave the counts unchanged, which also gives the next round the same rows to
// start from.
TEST_F(RemovalsTest, AFailureAnywhereInTheDeletionLeavesEverythingAsItWas) {
  User alice = testing::StoreUser(conn(), "alice", "alicefile");
  User bob = testing::StoreUser(conn(), "bob");
  makeSession(alice, 3600);
  makeFriendRow(bob, alice.ID.ToString());
  makeIndexEntry(alice);
  makeConversation({alice.ID.ToString()});
  const std::string before = counts();

  auto& hooks = Conn::Hooks();
  int failures = 0;
  for (std::int64_t step = 0;; ++step) {
    SCOPED_TRACE("statement " + std::to_string(step));
    // The count of sent statements includes those of counts(), so the point of failure is set anew
    // from the current number: with 120 sent, step 2 sets it to 122.
    hooks.failAt = static_cast<std::int64_t>(hooks.sent.load()) + step;
    auto deleted = DeleteUserByUsername(conn(), "alice");
    if (deleted) break;  // past the last statement
    // Disarmed first, so that the queries of counts() cannot be hit.
    hooks.failAt = -1;
    ++failures;
    // A failure must not look like an unknown user, or a caller would believe there was nothing to
    // delete.
    EXPECT_FALSE(deleted.error().IsNotFound());
    EXPECT_EQ(counts(), before);
  }
  // The round that succeeds leaves the loop with the hook still armed.
  hooks.failAt = -1;
  // The lock, five deletions by reference, the user, its image and the commit.
  EXPECT_GE(failures, 9);
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE username = 'alice'"), "0");
}

TEST_F(RemovalsTest, NoSuchUserIsNotFoundAndChangesNothing) {
  User alice = testing::StoreUser(conn(), "alice", "alicefile");
  makeSession(alice, 3600);
  const std::string before = counts();
  // Names are matched exactly: another case, a trailing blank and the empty name all miss alice.
  for (const char* name : {"Alice", "alice ", ""}) {
    SCOPED_TRACE(name);
    auto deleted = DeleteUserByUsername(conn(), name);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().IsNotFound());
    auto revoked = DeleteSessionsOfUser(conn(), name);
    ASSERT_FALSE(revoked);
    EXPECT_TRUE(revoked.error().IsNotFound());
  }
  EXPECT_EQ(counts(), before);
}

TEST_F(RemovalsTest, RevokingSessionsTakesAllOfOneUsersAndNoneOfAnothers) {
  User alice = testing::StoreUser(conn(), "alice");
  User bob = testing::StoreUser(conn(), "bob");
  makeSession(alice, 3600);
  makeSession(alice, -3600);
  makeSession(bob, 3600);
  auto revoked = DeleteSessionsOfUser(conn(), "alice");
  ASSERT_TRUE(revoked) << revoked.error().message;
  // The expired session is counted along with the live one.
  EXPECT_EQ(*revoked, 2);
  auto again = DeleteSessionsOfUser(conn(), "alice");
  ASSERT_TRUE(again) << "a user without sessions exists all the same";
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions WHERE user_id = '" + bob.ID.ToString() + "'"),
            "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "2");
}

TEST_F(RemovalsTest, TheSweepDeletesInBatchesWhatExpiredBeforeTheCutOffAndNothingAfter) {
  User alice = testing::StoreUser(conn(), "alice");
  // A day before now, so that a session can have expired and still be kept: the one at offset 1
  // ended almost a day ago. An expiry equal to the cut-off is kept too.
  const util::Time cutOff = util::Time::Now().AddSeconds(-86400);
  // Expiries relative to the cut-off: four before it, one at it and two after.
  for (std::int64_t offset : {-3 * 86400, -86400, -60, -1, 0, 1, 2 * 86400}) {
    Session s;
    s.UserID = alice.ID;
    s.Expiry = cutOff.AddSeconds(offset);
    ASSERT_TRUE(CreateSession(conn(), s));
  }
  const auto sent = Conn::Hooks().sent.load();
  // A full batch does not tell whether more rows follow, so four rows take rounds of 2, 2 and 0.
  auto swept = DeleteExpiredSessions(conn(), cutOff, 2);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(*swept, 4);
  // Two full batches and the one that found nothing more.
  EXPECT_EQ(Conn::Hooks().sent.load() - sent, 3u);
  Params p;
  p.Add(TimestampText(cutOff));
  // Three at or after the cut-off here and three in all below: those kept are exactly the offsets
  // 0, 1 and two days.
  auto left = conn().Exec("SELECT count(*) FROM sessions WHERE expiry >= $1", p);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Text(0, 0), "3");
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions"), "3");

  // Batches of no rows would make no headway, so a size of 0 is an invalid input and not a sweep
  // that removed nothing.
  auto refused = DeleteExpiredSessions(conn(), cutOff, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Error::Kind::kInvalidInput));
}

}  // namespace
}  // namespace murvale::database
