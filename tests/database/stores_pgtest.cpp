/*
 * Runs the store functions against a live PostgreSQL connection and checks what a call returns,
 * what the tables then hold, and often how many statements went out. A typical test fills a
 * record, passes it to a create or update function that writes generated ids back into it, then
 * reads the row through a getter or through plain SQL. Statement counts come from one running
 * counter, so a test notes it before the call and compares the difference. Several checks count a
 * whole table or expect a single row in it, so they hold only when a test starts with empty
 * tables.
 */
#include <gtest/gtest.h>

#include "database/conversations.h"
#include "database/friend_requests.h"
#include "database/messages.h"
#include "database/sessions.h"
#include "database/store.h"
#include "database/users.h"
#include "support/pg.h"

namespace murvale::database {
namespace {

using models::Attachment;
using models::ConversationDetail;
using models::ConversationDetailUser;
using models::FriendRequest;
using models::Message;
using models::MessageData;
using models::Session;
using models::User;
using models::UserConversation;
using util::Uuid;

class StoresTest : public testing::PgTest {
 protected:
  // CreateUser fills in the id on `u`, so the returned record can serve as a foreign key at once.
  // The fixed texts matter: later tests expect "hash" and "sym" to be still in the row.
  User makeUser(const std::string& name) {
    User u;
    u.Username = name;
    u.Password = "hash";
    u.AsymmetricPrivateKey = "priv";
    u.AsymmetricPublicKey = "pub";
    u.SymmetricKey = "sym";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a User.
    EXPECT_TRUE(CreateUser(conn(), u));
    return u;
  }
  // The parse result is dereferenced unchecked, so pass only well-formed UUID literals.
  static Uuid id(const char* text) { return *Uuid::Parse(text); }
  // A running total that is not reset here, so only the difference between two readings says
  // anything about a call.
  std::uint64_t sent() const { return Conn::Hooks().sent.load(); }
  // Every row of a record's table, in the order the rows were written.
  template <class R>
  std::vector<R> stored() {
    // ctid is the physical place of a row version. It follows insertion order only while the table
    // has seen no updates or deletes, since an update stores a new version elsewhere.
    auto rows = conn().Exec("SELECT " + SelectList<R>() + " FROM " +
                            std::string(models::Describe<R>::table) + " ORDER BY ctid");
    // A failure is recorded and an empty list returned, so the caller's own size check stops the
    // test before it indexes into missing rows.
    if (!rows) {
      ADD_FAILURE() << rows.error().message;
      return {};
    }
    auto records = ReadRows<R>(*rows);
    if (!records) {
      ADD_FAILURE() << records.error().message;
      return {};
    }
    return std::move(*records);
  }
};

// The attachment has no id and no path, only data, and that alone must be enough for it to be
// inserted and linked to the user.
TEST_F(StoresTest, CreateUserAssignsIdAndDefaultExpiryAndLinksAnAttachmentWithOnlyData) {
  User u;
  u.Username = "alice";
  u.Password = "hash";
  u.AsymmetricPrivateKey = u.AsymmetricPublicKey = u.SymmetricKey = "k";
  u.Attachment.Data = "aGk=";
  ASSERT_TRUE(CreateUser(conn(), u));
  EXPECT_FALSE(u.ID.IsNil());
  // The high four bits of byte 6 hold the UUID version: a byte of 0x4a shifted right by 4 gives 4,
  // a random UUID.
  EXPECT_EQ(u.ID.bytes[6] >> 4, 4);
  ASSERT_TRUE(u.AttachmentID.has_value());
  EXPECT_EQ(*u.AttachmentID, u.Attachment.ID);
  // An equality test is not true for NULL, so a count of 1 also shows that the unset path was not
  // stored as NULL.
  EXPECT_EQ(Scalar("SELECT count(*) FROM attachments WHERE file_path = ''"), "1");

  auto loaded = GetUserByUsername(conn(), "alice");
  ASSERT_TRUE(loaded);
  // `u` never set an expiry, so this value was filled in on the way to the row.
  EXPECT_EQ(loaded->MessageExpiryDefault, models::MessageExpiry::kNoExpiry);
  EXPECT_EQ(loaded->Attachment.ID, u.Attachment.ID);
  // Lookup by name is case-sensitive, and so is the uniqueness check below: "alice" is taken while
  // "Alice" is still free.
  EXPECT_FALSE(GetUserByUsername(conn(), "ALICE").has_value());
  EXPECT_TRUE(GetUserByUsername(conn(), "ALICE").error().IsNotFound());
  EXPECT_EQ(CheckUniqueUsername(conn(), "alice").error().message, "Invalid username");
  EXPECT_TRUE(CheckUniqueUsername(conn(), "Alice"));
}

// The bad values are written with plain SQL because they have to reach the column without passing
// through the store. NULL reads as kUnset, while an unknown text makes the whole read fail instead
// of falling back to a default.
TEST_F(StoresTest, StoredExpiryOutsideTheNineValuesFailsEveryRead) {
  makeUser("bob");
  // RETURNING 1 yields "1" only when a row was updated, so this also proves that the setup took
  // effect.
  ASSERT_EQ(Scalar("UPDATE users SET message_expiry_default = NULL RETURNING 1"), "1");
  auto nullExpiry = GetUserByUsername(conn(), "bob");
  ASSERT_TRUE(nullExpiry);
  EXPECT_EQ(nullExpiry->MessageExpiryDefault, models::MessageExpiry::kUnset);
  ASSERT_EQ(Scalar("UPDATE users SET message_expiry_default = 'ONE_HOUR' RETURNING 1"), "1");
  auto bad = GetUserByUsername(conn(), "bob");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Invalid MessageExpiry value"), std::string::npos);
}

// UpdateUser writes the fields that are set, skips the username, and then refills the passed
// record from the row. That is why `change` can be checked directly afterwards without another
// read.
TEST_F(StoresTest, UpdateUserNeverWritesUsernameNorClearsAColumn) {
  User u = makeUser("carol");
  User change;
  change.ID = u.ID;
  change.Username = "mallory";
  change.Password = "newhash";
  // One set field makes the nested attachment count as present, so it is inserted and its new id
  // is linked to the user.
  change.Attachment.Mimetype = "image/png";
  ASSERT_TRUE(UpdateUser(conn(), u.ID.ToString(), change));
  EXPECT_EQ(change.Username, "carol");  // read back
  EXPECT_EQ(change.Password, "newhash");
  EXPECT_EQ(change.SymmetricKey, "sym");
  EXPECT_EQ(change.AttachmentID, change.Attachment.ID);

  // Its id is not set either: the row is named by the id argument, and the record only says what
  // to change.
  User nothing;
  auto before = sent();
  EXPECT_TRUE(UpdateUser(conn(), u.ID.ToString(), nothing));
  // BEGIN, COMMIT and the read-back: no UPDATE for a record without set fields.
  EXPECT_EQ(sent() - before, 3u);
  EXPECT_EQ(nothing.Password, "newhash");

  User ghost;
  ghost.Password = "x";
  // A fresh random id matches no row. The update must report that as not found instead of
  // succeeding with nothing changed.
  auto missing = UpdateUser(conn(), Uuid::NewV4()->ToString(), ghost);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

// CreateSession returns the cookie and leaves a different value, the row id, in `s.ID`. Lookups
// and deletes take the cookie and derive the row id from it, so someone who knows only the row id
// cannot use it to find the session.
TEST_F(StoresTest, SessionRowIdIsADigestOfTheCookie) {
  User u = makeUser("dave");
  Session s;
  s.UserID = u.ID;
  s.Expiry = util::Time::Now().AddSeconds(3600);
  auto cookie = CreateSession(conn(), s);
  ASSERT_TRUE(cookie);
  EXPECT_NE(*cookie, s.ID.ToString());
  // The cookie itself must not appear in the id column, which would make the stored value usable
  // as a cookie.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions WHERE id = '" + *cookie + "'"), "0");

  auto found = GetSessionByID(conn(), *cookie);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->ID, s.ID);
  EXPECT_EQ(found->User.Username, "dave");
  EXPECT_FALSE(found->IsExpired());
  EXPECT_FALSE(GetSessionByID(conn(), s.ID.ToString()));  // the row id is not a cookie
  EXPECT_FALSE(GetSessionByID(conn(), "not-a-uuid"));
  // A malformed cookie is a different error from an unknown one, so callers can tell the two apart
  // by IsNotFound.
  EXPECT_FALSE(GetSessionByID(conn(), "not-a-uuid").error().IsNotFound());

  EXPECT_FALSE(DeleteSessionByID(conn(), "not-a-uuid"));
  // Deleting by a well-formed cookie that matches nothing succeeds, which makes a repeated delete
  // harmless. Only the malformed text above is an error.
  EXPECT_TRUE(DeleteSessionByID(conn(), Uuid::NewV4()->ToString()));  // no such row
  EXPECT_TRUE(DeleteSessionByID(conn(), *cookie));
  EXPECT_TRUE(GetSessionByID(conn(), *cookie).error().IsNotFound());
  // A default Session carries no id, and the delete is refused rather than treated as a row that
  // is already gone.
  EXPECT_FALSE(DeleteSession(conn(), Session{}));
}

TEST_F(StoresTest, FriendRequestListsAreInsertedInOrderAndPagedNewestFirst) {
  User u = makeUser("erin");
  std::vector<FriendRequest> none;
  // An empty list is an error, not a successful call that does nothing.
  EXPECT_FALSE(CreateFriendRequests(conn(), none));

  // 45 rows make two full pages of 20 and a last one of 5. Creation times rise with `i`, so newest
  // first begins at f44.
  std::vector<FriendRequest> list(45);
  util::Time base = util::Time::Utc(1700000000, 0);
  for (int i = 0; i < 45; ++i) {
    list[i].UserID = u.ID;
    list[i].FriendID = "f" + std::to_string(i);
    list[i].SymmetricKey = "k";
    list[i].CreatedAt = base.AddSeconds(i);
  }
  auto before = sent();
  ASSERT_TRUE(CreateFriendRequests(conn(), list));
  EXPECT_EQ(sent() - before, 3u);  // BEGIN, one INSERT, COMMIT
  EXPECT_EQ(Scalar("SELECT string_agg(friend_id, ',' ORDER BY ctid) FROM (SELECT ctid, friend_id "
                   "FROM friend_requests LIMIT 3) x"),
            "f0,f1,f2");

  // Page 1 skips the 20 newest rows and starts at 44 - 20 = f24, page 2 starts at 44 - 40 = f4
  // with 5 rows left. A negative page reads as page 0. INT64_MAX times the page size does not fit
  // in 64 bits, yet the result must be an empty page and not an error.
  struct Case {
    std::int64_t page;
    std::size_t count;
    std::string first;
  } cases[] = {{0, 20, "f44"}, {-5, 20, "f44"}, {1, 20, "f24"}, {2, 5, "f4"}, {3, 0, ""},
               {INT64_MAX, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto page = GetFriendRequestsByUserID(conn(), u.ID.ToString(), c.page);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->size(), c.count);
    // An empty page has no front element to look at.
    if (c.count) {
      EXPECT_EQ(page->front().FriendID, c.first);
    }
  }

  // Lists of other lengths reuse the same prepared statement.
  for (std::size_t length : {2, 7}) {
    std::vector<FriendRequest> more(list.begin(), list.begin() + length);
    // The copies still carry the ids of rows already stored. Clearing them lets the insert assign
    // new ones instead of colliding.
    for (auto& r : more) r.ID = {};
    ASSERT_TRUE(CreateFriendRequests(conn(), more));
  }
  // This view lists the statements of the current session only, so it has to be read over the same
  // connection that did the inserts. Lists of 45, 2 and 7 rows leave one entry; a statement text
  // that grew with the row count would leave three.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE "
                   "'INSERT INTO friend_requests%'"),
            "1");
}

// Three payloads point at the same existing attachment, one for each mode. The nested row keeps
// its path under kInsertIfAbsent and kClient and changes only under kUpsert, while the payload row
// is inserted each time.
TEST_F(StoresTest, UpsertOverwritesACollidingNestedRowWhileInsertIfAbsentSkipsIt) {
  User u = makeUser("frank");
  Attachment existing;
  existing.ID = id("11111111-1111-4111-8111-111111111111");
  existing.FilePath = "original";
  ASSERT_TRUE(InsertRecord(conn(), existing, Mode::kUpsert));

  // Leaves the payload's own id unset so that each payload becomes a new row. Only the nested
  // attachment collides.
  auto payloadWith = [&](const char* path) {
    MessageData d;
    d.SenderID = "s";
    d.SymmetricKey = "k";
    d.Attachment.ID = existing.ID;
    d.Attachment.FilePath = path;
    return d;
  };
  MessageData skip = payloadWith("skipped");
  ASSERT_TRUE(CreateMessageData(conn(), skip, Mode::kInsertIfAbsent));
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments"), "original");
  // Skipping the attachment must not lose the link: the payload still refers to the row that was
  // there.
  EXPECT_EQ(skip.AttachmentID, existing.ID);
  MessageData client = payloadWith("client");
  ASSERT_TRUE(CreateMessageData(conn(), client, Mode::kClient));
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments"), "original");
  MessageData over = payloadWith("overwritten");
  ASSERT_TRUE(CreateMessageData(conn(), over, Mode::kUpsert));
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments"), "overwritten");

  // The payload itself has no conflict clause: a duplicate id fails and writes nothing.
  MessageData dup = over;
  // With the attachment cleared, the repeated payload id is the only thing left that can make the
  // insert fail.
  dup.Attachment = {};
  EXPECT_FALSE(CreateMessageData(conn(), dup, Mode::kUpsert));
  // The three rows are `skip`, `client` and `over`; the duplicate added none.
  EXPECT_EQ(Scalar("SELECT count(*) FROM message_data"), "3");
}

TEST_F(StoresTest, ClientModeNeverWritesNestedUsers) {
  User u = makeUser("gina");
  FriendRequest r;
  r.UserID = u.ID;
  r.FriendID = "x";
  r.SymmetricKey = "k";
  r.User = u;
  // The nested user has the id of a stored row but another password. Had the mode written nested
  // users, the stored "hash" would have been replaced.
  r.User.Password = "plaintext";
  ASSERT_TRUE(CreateFriendRequest(conn(), r, Mode::kClient));
  EXPECT_EQ(Scalar("SELECT password FROM users"), "hash");

  FriendRequest invented = r;
  // The first create gave `r` an id, so the copy needs a cleared one to count as a new request.
  invented.ID = {};
  invented.User = User{};
  invented.User.ID = *Uuid::NewV4();
  invented.User.Username = "invented";
  // `invented.UserID` still names an existing user, so a foreign key failure means that the nested
  // user's id takes its place. As that user is not inserted, the reference has no target.
  EXPECT_FALSE(CreateFriendRequest(conn(), invented, Mode::kClient));  // foreign key
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "1");
}

// A member id supplied by a client is honoured only within the conversation it already belongs to.
// Otherwise a new conversation could take over a member row of someone else's.
TEST_F(StoresTest, ClientModeRefusesMemberEntriesOfAnotherConversation) {
  ConversationDetail theirs;
  theirs.Name = "theirs";
  theirs.TwoUser = "t";
  theirs.Users = std::vector<ConversationDetailUser>(1);
  (*theirs.Users)[0].Username = "victim";
  ASSERT_TRUE(CreateConversationDetail(conn(), theirs, Mode::kClient));
  // Create wrote the generated member id back into the nested list, which is where the test gets
  // it from.
  Uuid victimMember = (*theirs.Users)[0].ID;

  ConversationDetail mine;
  mine.Name = "mine";
  mine.TwoUser = "t";
  mine.Users = std::vector<ConversationDetailUser>(2);
  (*mine.Users)[0].Username = "me";
  (*mine.Users)[1].ID = victimMember;
  (*mine.Users)[1].Username = "stolen";
  EXPECT_FALSE(CreateConversationDetail(conn(), mine, Mode::kClient));
  EXPECT_EQ(Scalar("SELECT username FROM conversation_detail_users"), "victim");
  // Only "theirs" is left, so the refused member also undid the header of "mine" and its valid
  // first member.
  EXPECT_EQ(Scalar("SELECT count(*) FROM conversation_details"), "1");

  // A member of the same conversation is rewritten.
  ConversationDetail update;
  // Name is left unset here, and the update must keep the stored "theirs" instead of clearing it.
  update.ID = theirs.ID;
  update.Users = std::vector<ConversationDetailUser>(1);
  (*update.Users)[0].ID = victimMember;
  (*update.Users)[0].Username = "renamed";
  ASSERT_TRUE(UpdateConversationDetail(conn(), update, Mode::kClient));
  EXPECT_EQ(Scalar("SELECT username FROM conversation_detail_users"), "renamed");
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

  // No ids is a valid request with an empty answer, unlike the empty lists given to the create
  // functions.
  auto none = GetConversationDetailsByIds(conn(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One bad id fails the whole call, even beside a good one. The next line shows that a leading
  // blank is not trimmed away.
  EXPECT_FALSE(GetConversationDetailsByIds(conn(), {withMembers.ID.ToString(), ""}));
  EXPECT_FALSE(GetConversationDetailsByIds(conn(), {" " + withMembers.ID.ToString()}));

  // Three ids with one repeated must give two conversations, not three.
  auto before = sent();
  auto both = GetConversationDetailsByIds(
      conn(), {withMembers.ID.ToString(), withMembers.ID.ToString(), empty.ID.ToString()});
  ASSERT_TRUE(both) << both.error().message;
  // The headers and their members; no attachment query since none has an image.
  EXPECT_EQ(sent() - before, 2u);
  ASSERT_EQ(both->size(), 2u);
  for (const auto& d : *both) {
    // A conversation without members comes back with an empty list, not an absent one, so loaded
    // relations can be told from ones that were not loaded.
    ASSERT_TRUE(d.Users.has_value());
    EXPECT_EQ(d.Users->size(), d.ID == withMembers.ID ? 2u : 0u);
  }
}

// An entry whose id exists has only its Admin column rewritten, whatever else the record says; an
// entry without an id is inserted whole.
TEST_F(StoresTest, UpdateOrCreateUserConversationsChangesOnlyAdminOfExistingEntries) {
  User u = makeUser("hank");
  std::vector<UserConversation> entries(1);
  entries[0].UserID = u.ID;
  entries[0].ConversationDetailID = "c";
  entries[0].Admin = "false";
  entries[0].SymmetricKey = "k1";
  ASSERT_TRUE(CreateUserConversations(conn(), entries));
  // Copied after the create, so `update[0]` carries the id of the stored row and is taken as an
  // update.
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
  // Each row is joined into one text: "c", "true", "k1" gives ctruek1, so the new key and
  // conversation id were ignored. The fresh row gives "d", "a", "k3".
  EXPECT_EQ(Scalar("SELECT string_agg(conversation_detail_id || admin || symmetric_key, ',' ORDER "
                   "BY symmetric_key) FROM user_conversations"),
            "ctruek1,dak3");
  std::vector<UserConversation> empty;
  EXPECT_FALSE(CreateUserConversations(conn(), empty));
}

TEST_F(StoresTest, MessagePageCarriesPayloadsAndAttachmentsInOneRoundTrip) {
  // One stored payload is shared by the 12 odd rows; the 13 even rows each bring a payload of
  // their own.
  MessageData withImage;
  withImage.SenderID = "s";
  withImage.SymmetricKey = "k";
  withImage.Attachment.FilePath = "abc";
  ASSERT_TRUE(CreateMessageData(conn(), withImage));
  std::vector<Message> rows(25);
  for (int i = 0; i < 25; ++i) {
    rows[i].AssociationKey = "key";
    rows[i].SymmetricKey = "k";
    rows[i].CreatedAt = util::Time::Utc(1700000000 + i, 0);
    // Odd rows refer to the payload by id alone, even rows carry it nested and have it inserted
    // with them. The list insert must handle both in one call.
    if (i % 2) {
      rows[i].MessageDataID = withImage.ID;
    } else {
      rows[i].MessageData.SenderID = "own" + std::to_string(i);
      rows[i].MessageData.SymmetricKey = "k";
    }
  }
  ASSERT_TRUE(CreateMessages(conn(), rows));
  std::vector<Message> empty;
  EXPECT_FALSE(CreateMessages(conn(), empty));

  auto before = sent();
  auto page = GetMessagesByAssociationKey(conn(), "key", 0);
  ASSERT_TRUE(page) << page.error().message;
  // Messages, payloads and attachments have to arrive with a single statement; separate loading of
  // relations would raise the count.
  EXPECT_EQ(sent() - before, 1u);
  ASSERT_EQ(page->size(), 20u);
  // The newest row is i = 24, an even one with its own payload and no attachment. Next comes i =
  // 23, an odd one, which shows the shared payload with its attachment path.
  EXPECT_EQ(page->front().CreatedAt.seconds, 1700000024);
  EXPECT_EQ(page->front().MessageData.SenderID, "own24");
  EXPECT_FALSE(page->front().MessageData.AttachmentID.has_value());
  EXPECT_EQ((*page)[1].MessageData.Attachment.FilePath, "abc");
  auto second = GetMessagesByAssociationKey(conn(), "key", 1);
  ASSERT_TRUE(second);
  // 25 rows less the first 20.
  EXPECT_EQ(second->size(), 5u);
  EXPECT_TRUE(GetMessagesByAssociationKey(conn(), "nobody", 0)->empty());

  Message orphan;
  orphan.AssociationKey = "key";
  orphan.SymmetricKey = "k";
  EXPECT_FALSE(CreateMessage(conn(), orphan));  // all-zero message_data_id names no payload
}

// Messages sent within one clock tick share created_at. Every page must be cut from one order
// of the conversation, ties in the order the rows were stored, however the planner would like
// to read a deep page: a sort of a heap scan leaves ties in no fixed order, and then one page
// repeats a message that the next one never shows.
TEST_F(StoresTest, MessagePagesOfTiedCreationTimesShowEveryMessageOnceInIdOrder) {
  MessageData shared;
  shared.SenderID = "s";
  shared.SymmetricKey = "k";
  ASSERT_TRUE(CreateMessageData(conn(), shared));
  // The conversation among a hundred others of a tenth its size, as a table holds it.
  constexpr int kRows = 1000;
  // The first 1000 rows form the conversation under test. The other 10000 are spread by i % 100
  // over a hundred keys, 100 rows each.
  std::vector<Message> rows(11 * kRows);
  for (int i = 0; i < 11 * kRows; ++i) {
    rows[i].AssociationKey = i < kRows ? "tied" : "other" + std::to_string(i % 100);
    rows[i].SymmetricKey = "k";
    rows[i].MessageDataID = shared.ID;
    // Integer division gives three neighbouring rows the same second. Among the tied rows the
    // newest second holds only row 999, so a first page of 20 takes that one, six full groups and
    // one row of the next: the cut falls inside a tie.
    rows[i].CreatedAt = util::Time::Utc(1700000000 + i / 3, 0);
  }
  ASSERT_TRUE(CreateMessages(conn(), rows));
  // With statistics that show how large the conversation is, the planner would sort the rows
  // of a deep page rather than walk the index to it.
  ASSERT_TRUE(conn().Exec("ANALYZE messages"));

  std::vector<std::string> paged;
  // Runs until the pages cover kRows. Every page is required to be full below, so kRows has to
  // stay a multiple of kPageSize.
  for (int page = 0; page * kPageSize < kRows; ++page) {
    // A connection of its own for each page, as a pool connection that has not run the read
    // before plans it for the values at hand.
    auto fresh = PgConn::Open(url());
    ASSERT_TRUE(fresh) << fresh.error().message;
    auto got = GetMessagesByAssociationKey(**fresh, "tied", page);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), static_cast<std::size_t>(kPageSize)) << "page " << page;
    for (const auto& m : *got) paged.push_back(m.ID.ToString());
  }
  // The expected order, computed in one go without paging; the id settles ties in the time.
  auto stored = conn().Exec(
      "SELECT id FROM messages WHERE association_key = 'tied' ORDER BY created_at DESC, id DESC");
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), kRows);
  for (int i = 0; i < kRows; ++i) {
    // Comparing position by position catches a repeated, a missing and a misplaced message alike.
    ASSERT_EQ(paged[static_cast<std::size_t>(i)], stored->Text(i, 0))
        << "row " << i % kPageSize << " of page " << i / kPageSize;
  }
}

// Friend requests and conversation entries of tied creation times: each on exactly one page,
// in the order of the id after the time, whichever connection reads which page.
TEST_F(StoresTest, FriendRequestAndConversationPagesOfTiedTimesShowEachRowOnce) {
  // The only user, which is why the reference query further down can read a whole table without
  // filtering by user.
  User owner = makeUser("owner");
  constexpr int kRows = 45;
  for (int i = 0; i < kRows; ++i) {
    FriendRequest request;
    request.UserID = owner.ID;
    // The time is the same for all rows, so the id alone decides the order.
    request.CreatedAt = util::Time::Utc(1700000000, 0);
    ASSERT_TRUE(CreateFriendRequest(conn(), request));
    UserConversation entry;
    entry.UserID = owner.ID;
    entry.CreatedAt = util::Time::Utc(1700000000, 0);
    ASSERT_TRUE(CreateUserConversation(conn(), entry));
  }
  // The ids of one page that `read` gives.
  auto ids = [](auto read) {
    // Turns a getter of either record type into one signature that yields ids, so both tables can
    // share the loop below. `read` is captured by copy because the returned lambda outlives this
    // call.
    return [read](Conn& c, int page) -> Result<std::vector<std::string>> {
      auto got = read(c, page);
      if (!got) return Forward(got);
      std::vector<std::string> out;
      for (const auto& r : *got) out.push_back(r.ID.ToString());
      return out;
    };
  };
  // The lambdas in `cases` hold this by reference, so it must be declared before them and live as
  // long as they do.
  const std::string user = owner.ID.ToString();
  struct Case {
    std::string table;
    std::function<Result<std::vector<std::string>>(Conn&, int)> page;
  } cases[] = {
      {"friend_requests",
       ids([&](Conn& c, int page) { return GetFriendRequestsByUserID(c, user, page); })},
      {"user_conversations",
       ids([&](Conn& c, int page) { return GetUserConversationsByUserId(c, user, page); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto want = conn().Exec("SELECT id FROM " + c.table + " ORDER BY created_at DESC, id DESC");
    ASSERT_TRUE(want) << want.error().message;
    // The second round reads everything again over new connections and must see the same cut.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> paged;
      // Pages 0, 1 and 2 start at rows 0, 20 and 40. The last is short, so the total is checked
      // rather than each page's size.
      for (int page = 0; page * kPageSize < kRows; ++page) {
        auto fresh = PgConn::Open(url());
        ASSERT_TRUE(fresh) << fresh.error().message;
        auto got = c.page(**fresh, page);
        ASSERT_TRUE(got) << got.error().message;
        paged.insert(paged.end(), got->begin(), got->end());
      }
      ASSERT_EQ(paged.size(), static_cast<std::size_t>(kRows));
      for (int i = 0; i < kRows; ++i) EXPECT_EQ(paged[i], want->Text(i, 0)) << i;
    }
  }
}

TEST_F(StoresTest, ClientTextsAndNullsRoundTripByteForByteThroughAListInsert) {
  Attachment image;
  image.FilePath = "img";
  ASSERT_TRUE(InsertRecord(conn(), image, Mode::kUpsert));
  // Texts that are easily mangled on the way into a list insert: quotes, backslashes, commas,
  // braces and a bare NULL all have a meaning in PostgreSQL's array syntax, and blanks at the ends
  // may be trimmed.
  const std::string texts[] = {"plain",
                               "",
                               " ",
                               "  blanks around  ",
                               "\t\n\r\v\f",
                               "\"",
                               "\\",
                               "\\\"",
                               "\"\\",
                               "\"quoted\"",
                               "back\\slash\\\\",
                               "a,b",
                               "{}",
                               "{a,\"b\"}",
                               "}{",
                               "NULL",
                               "null",
                               "\\N",
                               "'single' $1 ::text[] ()",
                               "ünïcödé ✓ 😀",
                               "\x7f\x01"};
  const std::size_t n = std::size(texts);
  std::vector<Message> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    Message& m = rows[i];
    // Each column takes the list at another offset: row 0 gets texts 0, 1, 2 and 3 in its key,
    // association key, raw expiry and data. Every text thus passes through every column, and a
    // swap of two columns shows up. The modulo keeps the index below n.
    m.SymmetricKey = texts[i];
    m.AssociationKey = texts[(i + 1) % n];
    m.ExpiryRaw = texts[(i + 2) % n];
    // Only odd rows have an expiry, so set values and NULLs alternate within one insert.
    if (i % 2) m.Expiry = util::Time::Utc(1800000000 + static_cast<std::int64_t>(i), 123000);
    m.CreatedAt = util::Time::Utc(1700000000, static_cast<std::int32_t>(i) * 1000);
    m.MessageData.Data = texts[(i + 3) % n];
    m.MessageData.SenderID = texts[i];
    m.MessageData.SymmetricKey = texts[(n - i) % n];
    if (i % 3 == 0) m.MessageData.AttachmentID = image.ID;
  }
  auto before = sent();
  ASSERT_TRUE(CreateMessages(conn(), rows, Mode::kUpsert));
  EXPECT_EQ(sent() - before, 4u);  // BEGIN, the payloads, the rows, COMMIT

  // Both tables are read in insertion order, so row i of each belongs to `rows[i]`.
  auto storedRows = stored<Message>();
  auto storedData = stored<MessageData>();
  ASSERT_EQ(storedRows.size(), n);
  ASSERT_EQ(storedData.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    // The qualified name is needed because plain `Message` means the record type here.
    SCOPED_TRACE(::testing::Message() << "row " << i << ": " << texts[i]);
    const Message& want = rows[i];
    const Message& got = storedRows[i];
    EXPECT_EQ(got.ID, want.ID);
    EXPECT_EQ(got.MessageDataID, want.MessageData.ID);
    EXPECT_EQ(got.SymmetricKey, want.SymmetricKey);
    EXPECT_EQ(got.AssociationKey, want.AssociationKey);
    EXPECT_EQ(got.ExpiryRaw, want.ExpiryRaw);
    // Must stop the test on a mismatch, since the next lines dereference both optionals.
    ASSERT_EQ(got.Expiry.has_value(), want.Expiry.has_value());
    if (want.Expiry) {
      EXPECT_TRUE(got.Expiry->SameInstant(*want.Expiry));
    }
    EXPECT_TRUE(got.CreatedAt.SameInstant(want.CreatedAt));
    const MessageData& data = storedData[i];
    EXPECT_EQ(data.ID, want.MessageData.ID);
    EXPECT_EQ(data.Data, want.MessageData.Data);
    EXPECT_EQ(data.SenderID, want.MessageData.SenderID);
    EXPECT_EQ(data.SymmetricKey, want.MessageData.SymmetricKey);
    EXPECT_EQ(data.AttachmentID, want.MessageData.AttachmentID);
  }
  // Empty texts stay texts; only absent values are NULL.
  EXPECT_EQ(Scalar("SELECT count(*) FROM messages WHERE expiry_raw IS NULL"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM message_data WHERE data IS NULL"), "0");
  // With 21 texts the even rows 0 to 20 have no expiry: (21 + 1) / 2 = 11.
  EXPECT_EQ(Scalar("SELECT count(*) FROM messages WHERE expiry IS NULL"),
            std::to_string((n + 1) / 2));
}

TEST_F(StoresTest, LoadingRelationsOfRowsThatReferToNothingSendsNoQuery) {
  User u = makeUser("ivy");
  auto before = sent();
  auto loaded = GetUserByUsername(conn(), "ivy");
  ASSERT_TRUE(loaded);
  // The user row alone: with no attachment id there is nothing to look up, and the nested record
  // stays zero.
  EXPECT_EQ(sent() - before, 1u);
  EXPECT_TRUE(models::IsZero(loaded->Attachment));
}

}  // namespace
}  // namespace murvale::database
