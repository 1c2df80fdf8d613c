/*
 * Checks storing and loading conversations and their members against a real database through the
 * connection of the StoresTest fixture. Tests write through the store functions, then read the
 * tables with plain SQL, so a wrong write cannot be hidden by a matching wrong read. Creating a
 * record fills in its ID in the caller's object, and later steps use those IDs to address existing
 * rows.
 */
#include <gtest/gtest.h>

#include "database/conversations.h"
#include "database/stores_fixture.h"

namespace murvale::database {
namespace {

using models::ConversationDetail;
using models::ConversationDetailUser;
using models::User;
using models::UserConversation;
using util::Uuid;

TEST_F(StoresTest, ClientModeRefusesMemberEntriesOfAnotherConversation) {
  ConversationDetail theirs;
  theirs.Name = "theirs";
  theirs.TwoUser = "t";
  theirs.Users = std::vector<ConversationDetailUser>(1);
  (*theirs.Users)[0].Username = "victim";
  ASSERT_TRUE(CreateConversationDetail(conn(), theirs, Mode::kClient));
  Uuid victimMember = (*theirs.Users)[0].ID;

  ConversationDetail mine;
  mine.Name = "mine";
  mine.TwoUser = "t";
  // The first member is new and the second carries the ID of a member of the other conversation,
  // so a valid entry comes before the refused one.
  mine.Users = std::vector<ConversationDetailUser>(2);
  (*mine.Users)[0].Username = "me";
  (*mine.Users)[1].ID = victimMember;
  (*mine.Users)[1].Username = "stolen";
  EXPECT_FALSE(CreateConversationDetail(conn(), mine, Mode::kClient));
  EXPECT_EQ(Scalar("SELECT username FROM conversation_detail_users"), "victim");
  // The refused create must leave no header behind either, so the count stays at the one
  // conversation made first.
  EXPECT_EQ(Scalar("SELECT count(*) FROM conversation_details"), "1");

  // A member of the same conversation is rewritten.
  ConversationDetail update;
  update.ID = theirs.ID;
  update.Users = std::vector<ConversationDetailUser>(1);
  (*update.Users)[0].ID = victimMember;
  (*update.Users)[0].Username = "renamed";
  ASSERT_TRUE(UpdateConversationDetail(conn(), update, Mode::kClient));
  EXPECT_EQ(Scalar("SELECT username FROM conversation_detail_users"), "renamed");
  // The update left Name empty, which keeps the stored name instead of clearing it.
  EXPECT_EQ(Scalar("SELECT name FROM conversation_details"), "theirs");
}

TEST_F(StoresTest, ConversationDetailsByIdsLoadRelationsOncePerLevel) {
  ConversationDetail withMembers;
  withMembers.Name = "a";
  withMembers.TwoUser = "t";
  withMembers.Users = std::vector<ConversationDetailUser>(2);
  ASSERT_TRUE(CreateConversationDetail(conn(), withMembers));
  ConversationDetail empty;
  empty.Name = "b";
  empty.TwoUser = "t";
  ASSERT_TRUE(CreateConversationDetail(conn(), empty));

  auto none = GetConversationDetailsByIds(conn(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One malformed ID fails the whole call, even beside a valid one; a leading space is enough.
  EXPECT_FALSE(GetConversationDetailsByIds(conn(), {withMembers.ID.ToString(), ""}));
  EXPECT_FALSE(GetConversationDetailsByIds(conn(), {" " + withMembers.ID.ToString()}));

  auto before = sent();
  // The repeated ID must give one result, hence two conversations for three IDs.
  auto both = GetConversationDetailsByIds(
      conn(), {withMembers.ID.ToString(), withMembers.ID.ToString(), empty.ID.ToString()});
  ASSERT_TRUE(both) << both.error().message;
  // The headers and their members; no attachment query since none has an image.
  EXPECT_EQ(sent() - before, 2u);
  ASSERT_EQ(both->size(), 2u);
  for (const auto& d : *both) {
    // A conversation without members gets an empty list, not an unset one.
    ASSERT_TRUE(d.Users.has_value());
    EXPECT_EQ(d.Users->size(), d.ID == withMembers.ID ? 2u : 0u);
  }
}

TEST_F(StoresTest, UpdateOrCreateUserConversationsChangesOnlyAdminOfExistingEntries) {
  User u = makeUser("hank");
  std::vector<UserConversation> entries(1);
  entries[0].UserID = u.ID;
  entries[0].ConversationDetailID = "c";
  entries[0].Admin = "false";
  entries[0].SymmetricKey = "k1";
  ASSERT_TRUE(CreateUserConversations(conn(), entries));
  // Copied after the create, so the entry keeps its stored ID and is matched by it despite the
  // changed conversation.
  std::vector<UserConversation> update = entries;
  update[0].Admin = "true";
  update[0].SymmetricKey = "k2";
  update[0].ConversationDetailID = "other";
  UserConversation fresh;
  fresh.UserID = u.ID;
  fresh.ConversationDetailID = "d";
  fresh.Admin = "a";
  fresh.SymmetricKey = "k3";
  update.push_back(fresh);
  ASSERT_TRUE(UpdateOrCreateUserConversations(conn(), update));
  // Joined columns show what changed: "c", "true", "k1" keeps the old conversation and key, while
  // "d", "a", "k3" is the entry without an ID, inserted whole.
  EXPECT_EQ(Scalar("SELECT string_agg(conversation_detail_id || admin || symmetric_key, ',' ORDER "
                   "BY symmetric_key) FROM user_conversations"),
            "ctruek1,dak3");
  std::vector<UserConversation> empty;
  // Creating from an empty list is an error, unlike loading by an empty list of IDs.
  EXPECT_FALSE(CreateUserConversations(conn(), empty));
}

}  // namespace
}  // namespace murvale::database
