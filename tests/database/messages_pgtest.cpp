#include <gtest/gtest.h>

#include "database/messages.h"
#include "database/store.h"
#include "database/stores_fixture.h"
#include "models/json_form.h"

namespace murvale::database {
namespace {

using models::Attachment;
using models::Message;
using models::MessageData;

TEST_F(StoresTest, MessagePageCarriesPayloadsAndAttachmentsInOneRoundTrip) {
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
  EXPECT_EQ(sent() - before, 1u);
  ASSERT_EQ(page->size(), 20u);
  EXPECT_EQ(page->front().CreatedAt.seconds, 1700000024);
  EXPECT_EQ(page->front().MessageData.SenderID, "own24");
  EXPECT_FALSE(page->front().MessageData.AttachmentID.has_value());
  EXPECT_EQ((*page)[1].MessageData.Attachment.FilePath, "abc");
  auto second = GetMessagesByAssociationKey(conn(), "key", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 5u);
  EXPECT_TRUE(GetMessagesByAssociationKey(conn(), "nobody", 0)->empty());

  Message orphan;
  orphan.AssociationKey = "key";
  orphan.SymmetricKey = "k";
  EXPECT_FALSE(CreateMessage(conn(), orphan));  // all-zero message_data_id names no payload
}

// The page written straight from the result must be the very text the records would give, for
// every shape a row takes: a payload with an attachment or none, a message with an expiry or
// none, texts that need escaping, an empty page.
TEST_F(StoresTest, MessagePageJsonIsTheJsonOfThePageRecords) {
  MessageData withImage;
  withImage.SenderID = "s\"<&>";
  withImage.SymmetricKey = "k\\\u00e9\u2028";
  withImage.Data = "line\nbreak\t\x01";
  withImage.Attachment.FilePath = "stored-name";
  withImage.Attachment.Mimetype = "image/png";
  withImage.Attachment.Extension = "png";
  ASSERT_TRUE(CreateMessageData(conn(), withImage));
  std::vector<Message> rows(23);
  for (int i = 0; i < 23; ++i) {
    rows[i].AssociationKey = "json";
    rows[i].SymmetricKey = "key" + std::to_string(i);
    rows[i].CreatedAt = util::Time::Utc(1700000000 + i, 123456000);
    if (i % 3 == 0) {
      rows[i].MessageDataID = withImage.ID;
    } else {
      rows[i].MessageData.SenderID = "own" + std::to_string(i);
      rows[i].MessageData.SymmetricKey = "k";
    }
    if (i % 2) {
      rows[i].ExpiryRaw = "one_day";
      rows[i].Expiry = util::Time::Utc(1700086400 + i, 0);
    }
  }
  ASSERT_TRUE(CreateMessages(conn(), rows));

  auto show = [](Attachment& a) { a.ImageLink = a.FilePath; };
  struct Case {
    const char* key;
    int page;
  };
  for (auto [key, page] : {Case{"json", 0}, Case{"json", 1}, Case{"nobody", 0}}) {
    SCOPED_TRACE(std::string(key) + " page " + std::to_string(page));
    auto records = GetMessagesByAssociationKey(conn(), key, page);
    ASSERT_TRUE(records) << records.error().message;
    for (auto& m : *records) {
      if (m.MessageData.AttachmentID) show(m.MessageData.Attachment);
    }
    auto written = GetMessagePageJson(conn(), key, page, show);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, models::ToJson(*records));
  }
  // The attachment's stored name shows only where the caller put it.
  auto page = GetMessagePageJson(conn(), "json", 0, [](Attachment&) {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("stored-name"), std::string::npos);
  EXPECT_NE(page->find("\"mimetype\": \"image/png\""), std::string::npos);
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
  std::vector<Message> rows(11 * kRows);
  for (int i = 0; i < 11 * kRows; ++i) {
    rows[i].AssociationKey = i < kRows ? "tied" : "other" + std::to_string(i % 100);
    rows[i].SymmetricKey = "k";
    rows[i].MessageDataID = shared.ID;
    rows[i].CreatedAt = util::Time::Utc(1700000000 + i / 3, 0);
  }
  ASSERT_TRUE(CreateMessages(conn(), rows));
  // With statistics that show how large the conversation is, the planner would sort the rows
  // of a deep page rather than walk the index to it.
  ASSERT_TRUE(conn().Exec("ANALYZE messages"));

  std::vector<std::string> paged;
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
  auto stored = conn().Exec(
      "SELECT id FROM messages WHERE association_key = 'tied' ORDER BY created_at DESC, id DESC");
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), kRows);
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(paged[static_cast<std::size_t>(i)], stored->Text(i, 0))
        << "row " << i % kPageSize << " of page " << i / kPageSize;
  }
}

// Friend requests and conversation entries of tied creation times: each on exactly one page,
// in the order of the id after the time, whichever connection reads which page.

}  // namespace
}  // namespace murvale::database
