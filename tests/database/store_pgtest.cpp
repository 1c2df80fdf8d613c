// What every store shares rather than one entity: the modes of writing nested rows, pages of
// rows written at the same time, loading relations, and client texts kept byte for byte.

#include <gtest/gtest.h>

#include "database/conversations.h"
#include "database/friend_requests.h"
#include "database/messages.h"
#include "database/store.h"
#include "database/stores_fixture.h"

namespace murvale::database {
namespace {

using models::Attachment;
using models::FriendRequest;
using models::Message;
using models::MessageData;
using models::User;
using models::UserConversation;
using util::Uuid;

// Each payload carries a nested attachment with the id of the stored one, so the mode decides the
// collision: kInsertIfAbsent and kClient leave "original" in place, kUpsert replaces it.
TEST_F(StoresTest, UpsertOverwritesACollidingNestedRowWhileInsertIfAbsentSkipsIt) {
  User u = makeUser("frank");
  Attachment existing;
  existing.ID = id("11111111-1111-4111-8111-111111111111");
  existing.FilePath = "original";
  ASSERT_TRUE(InsertRecord(conn(), existing, Mode::kUpsert));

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
  // Skipping the nested row does not drop the reference: the payload points to the attachment
  // already there.
  EXPECT_EQ(skip.AttachmentID, existing.ID);
  MessageData client = payloadWith("client");
  ASSERT_TRUE(CreateMessageData(conn(), client, Mode::kClient));
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments"), "original");
  MessageData over = payloadWith("overwritten");
  ASSERT_TRUE(CreateMessageData(conn(), over, Mode::kUpsert));
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments"), "overwritten");

  // The payload itself has no conflict clause: a duplicate id fails and writes nothing.
  MessageData dup = over;
  // `dup` has the id that creating `over` filled in. With no nested attachment to write, the
  // collision left is the payload's own.
  dup.Attachment = {};
  EXPECT_FALSE(CreateMessageData(conn(), dup, Mode::kUpsert));
  EXPECT_EQ(Scalar("SELECT count(*) FROM message_data"), "3");
}

TEST_F(StoresTest, ClientModeNeverWritesNestedUsers) {
  User u = makeUser("gina");
  FriendRequest r;
  r.UserID = u.ID;
  r.FriendID = "x";
  r.SymmetricKey = "k";
  r.User = u;
  // The nested user differs from the stored row in its password, so a write of it would show as
  // anything but "hash".
  r.User.Password = "plaintext";
  ASSERT_TRUE(CreateFriendRequest(conn(), r, Mode::kClient));
  EXPECT_EQ(Scalar("SELECT password FROM users"), "hash");

  FriendRequest invented = r;
  // A copied id would collide with the first request and fail for the wrong reason.
  invented.ID = {};
  invented.User = User{};
  invented.User.ID = *Uuid::NewV4();
  invented.User.Username = "invented";
  // UserID still names gina, so the foreign key can fail only if the nested user's id is what gets
  // stored; kClient does not write the user it would refer to.
  EXPECT_FALSE(CreateFriendRequest(conn(), invented, Mode::kClient));  // foreign key
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "1");
}

// All rows share one creation time, so only the id gives them a fixed order. Ordered by time
// alone, rows could change places between the queries of two pages and be shown twice or not at
// all.
TEST_F(StoresTest, FriendRequestAndConversationPagesOfTiedTimesShowEachRowOnce) {
  User owner = makeUser("owner");
  constexpr int kRows = 45;
  for (int i = 0; i < kRows; ++i) {
    FriendRequest request;
    request.UserID = owner.ID;
    request.CreatedAt = util::Time::Utc(1700000000, 0);
    ASSERT_TRUE(CreateFriendRequest(conn(), request));
    UserConversation entry;
    entry.UserID = owner.ID;
    entry.CreatedAt = util::Time::Utc(1700000000, 0);
    ASSERT_TRUE(CreateUserConversation(conn(), entry));
  }
  // The ids of one page that `read` gives.
  auto ids = [](auto read) {
    // The two reads give rows of different types; reduced to ids, both fit one table of cases.
    // `read` is captured by value because the returned function outlives the parameter.
    return [read](Conn& c, int page) -> Result<std::vector<std::string>> {
      auto got = read(c, page);
      if (!got) return Forward(got);
      std::vector<std::string> out;
      for (const auto& r : *got) out.push_back(r.ID.ToString());
      return out;
    };
  };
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
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> paged;
      // Stops before the first page that would start past the last row: if a page held 20, the 45
      // rows would take pages 0, 1 and 2.
      for (int page = 0; page * kPageSize < kRows; ++page) {
        // Every page gets a new connection, so the order cannot rest on what a session keeps.
        auto fresh = PgConn::Open(url());
        ASSERT_TRUE(fresh) << fresh.error().message;
        auto got = c.page(**fresh, page);
        ASSERT_TRUE(got) << got.error().message;
        paged.insert(paged.end(), got->begin(), got->end());
      }
      // Asserted before the loop below, which indexes `paged` up to kRows.
      ASSERT_EQ(paged.size(), static_cast<std::size_t>(kRows));
      for (int i = 0; i < kRows; ++i) EXPECT_EQ(paged[i], want->Text(i, 0)) << i;
    }
  }
}

// The texts are ones that could be misread on the way: quotes, backslashes, braces, commas and
// NULL have a meaning in Postgres array literals, and empty or blank texts are easily lost.
TEST_F(StoresTest, ClientTextsAndNullsRoundTripByteForByteThroughAListInsert) {
  Attachment image;
  image.FilePath = "img";
  ASSERT_TRUE(InsertRecord(conn(), image, Mode::kUpsert));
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
    m.SymmetricKey = texts[i];
    // Shifts of one, two and three give a message's fields different texts, so that swapped
    // columns show. The index wraps: for row 20 of the 21 this is text 0.
    m.AssociationKey = texts[(i + 1) % n];
    m.ExpiryRaw = texts[(i + 2) % n];
    // Odd rows get an expiry and even ones none, mixing values and NULLs in one insert. 123000 ns
    // is a whole 123 µs, as Postgres timestamps hold nothing finer.
    if (i % 2) m.Expiry = util::Time::Utc(1800000000 + static_cast<std::int64_t>(i), 123000);
    // The rows lie one microsecond apart, so a loss of precision would show.
    m.CreatedAt = util::Time::Utc(1700000000, static_cast<std::int32_t>(i) * 1000);
    m.MessageData.Data = texts[(i + 3) % n];
    m.MessageData.SenderID = texts[i];
    m.MessageData.SymmetricKey = texts[(n - i) % n];
    if (i % 3 == 0) m.MessageData.AttachmentID = image.ID;
  }
  auto before = sent();
  ASSERT_TRUE(CreateMessages(conn(), rows, Mode::kUpsert));
  EXPECT_EQ(sent() - before, 4u);  // BEGIN, the payloads, the rows, COMMIT

  auto storedRows = stored<Message>();
  auto storedData = stored<MessageData>();
  ASSERT_EQ(storedRows.size(), n);
  ASSERT_EQ(storedData.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(::testing::Message() << "row " << i << ": " << texts[i]);
    const Message& want = rows[i];
    const Message& got = storedRows[i];
    EXPECT_EQ(got.ID, want.ID);
    EXPECT_EQ(got.MessageDataID, want.MessageData.ID);
    EXPECT_EQ(got.SymmetricKey, want.SymmetricKey);
    EXPECT_EQ(got.AssociationKey, want.AssociationKey);
    EXPECT_EQ(got.ExpiryRaw, want.ExpiryRaw);
    // Ends the test on a mismatch, since the lines below dereference both.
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
  // The even rows, 0 to 20, have no expiry: (21 + 1) / 2 = 11.
  EXPECT_EQ(Scalar("SELECT count(*) FROM messages WHERE expiry IS NULL"),
            std::to_string((n + 1) / 2));
}

// Every byte value, NUL too, through a stored file's chunk and back: the hex text both ways.
TEST_F(StoresTest, BinaryChunksRoundTripEveryByte) {
  models::StoredFile file;
  file.Name = "bytes";
  file.ModifiedAt = util::Time::Now();
  // The file goes first, since the chunk refers to the id this fills in.
  ASSERT_TRUE(InsertRecord(conn(), file, Mode::kClient));
  models::FileChunk chunk;
  chunk.FileID = file.ID;
  // Each value comes twice, with NUL at 0 and 256, so data cut at a NUL would come back empty.
  for (int i = 0; i < 512; ++i) chunk.Data.data.push_back(static_cast<char>(i % 256));
  ASSERT_TRUE(ExecInsertRecord(conn(), chunk));
  auto rows = conn().Exec("SELECT " + SelectList<models::FileChunk>() +
                          ", length(data) FROM attachment_chunks");
  ASSERT_TRUE(rows);
  models::FileChunk back;
  ASSERT_TRUE(ReadRow(*rows, 0, 0, back));
  EXPECT_TRUE(back.Data == chunk.Data);
  // length(data) follows the chunk's own columns, so its index is their number. The server counts
  // 512, so it holds the bytes and not their 1024 hex digits.
  EXPECT_EQ(rows->Text(0, static_cast<int>(ColumnCount<models::FileChunk>())), "512");
  // Text that is not bytea's hex form is refused, not read as bytes.
  auto bad = conn().Exec("SELECT 'not hex'::text, '\\x4g'::text");
  ASSERT_TRUE(bad);
  models::Bytes bytes;
  // The first text lacks the \x prefix; the second has it, but g is no hex digit.
  EXPECT_FALSE(Scan(*bad, 0, 0, bytes));
  EXPECT_FALSE(Scan(*bad, 0, 1, bytes));
}

TEST_F(StoresTest, LoadingRelationsOfRowsThatReferToNothingSendsNoQuery) {
  User u = makeUser("ivy");
  auto before = sent();
  auto loaded = GetUserByUsername(conn(), "ivy");
  ASSERT_TRUE(loaded);
  // The one statement is the lookup itself: ivy refers to no attachment, so the relation is left
  // zero without asking.
  EXPECT_EQ(sent() - before, 1u);
  EXPECT_TRUE(models::IsZero(loaded->Attachment));
}

}  // namespace
}  // namespace murvale::database
