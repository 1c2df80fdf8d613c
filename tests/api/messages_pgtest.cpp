#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <set>
#include <thread>
#include <vector>

#include "support/app_server.h"
#include "support/faults.h"

namespace murvale {
namespace {

// Ids are supplied by the client in the request, which lets a test look up a given record with SQL
// afterwards.
constexpr char kPayload1[] = "dddddddd-0000-4000-8000-000000000001";
constexpr char kPayload2[] = "dddddddd-0000-4000-8000-000000000002";
constexpr char kPayload3[] = "dddddddd-0000-4000-8000-000000000003";
constexpr char kRow1[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kRow2[] = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr char kRow3[] = "aaaaaaaa-0000-4000-8000-000000000003";

class MessagesTest : public testing::SignedInTest {
 protected:
  // One array item: a payload with `extra` members (text, attachment) and its rows.
  static std::string Item(const std::string& payloadId, const std::string& extra,
                          const std::string& rows) {
    return R"({"message_data":{"id":")" + payloadId +
           R"(","sender_id":"enc-sender","symmetric_key":"enc-key")" +
           (extra.empty() ? "" : "," + extra) + R"(},"message":)" + rows + "}";
  }
  static std::string Row(const std::string& payloadId, const std::string& key,
                         const std::string& extra = "") {
    return R"({"message_data_id":")" + payloadId + R"(","symmetric_key":"rk","association_key":")" +
           key + "\"" + (extra.empty() ? "" : "," + extra) + "}";
  }
};

TEST_F(MessagesTest, CreateStoresPayloadsRowsExpiriesAndFilesAndReadsThemBack) {
  std::string body =
      "[" +
      Item(kPayload1, R"("data":"enc-text")",
           "[" +
               Row(kPayload1, "ak-a",
                   R"("id":")" + std::string(kRow1) + R"(","expiry":"2030-01-02T03:04:05Z")") +
               "," +
               Row(kPayload1, "ak-b",
                   R"("id":")" + std::string(kRow2) + R"(","expiry":"2030-01-02T03:04:05+00:00")") +
               "]") +
      "," +
      Item(kPayload2,
           R"("data":"","attachment":{"mimetype":"image/png","extension":"png","data":"aGVsbG8="})",
           "[" +
               Row(kPayload2, "ak-a",
                   R"("id":")" + std::string(kRow3) + R"(","expiry":"2030-01-02T3:04:05.250Z")") +
               "]") +
      "," +
      // Without text a payload is a file message, even with no attachment: its file is empty.
      Item(kPayload3, "", "[" + Row(kPayload3, "ak-a") + "]") + "]";
  auto r = Call("POST", "/message", body);
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");

  EXPECT_EQ(Count("message_data"), "3");
  EXPECT_EQ(Count("messages"), "4");
  EXPECT_EQ(
      Scalar(std::string("SELECT attachment_id FROM message_data WHERE id = '") + kPayload1 + "'"),
      "NULL");
  auto fileOf = [&](const char* payload) {
    return Scalar(std::string("SELECT a.file_path FROM message_data d JOIN attachments a ON a.id "
                              "= d.attachment_id WHERE d.id = '") +
                  payload + "'");
  };
  const std::string image = fileOf(kPayload2), empty = fileOf(kPayload3);
  std::vector<std::string> want = {image, empty};
  std::sort(want.begin(), want.end());
  ASSERT_EQ(Files(), want);
  EXPECT_EQ(FileText(image), "hello");
  EXPECT_EQ(FileText(empty), "");

  auto expiry = [&](const char* id) {
    return Scalar(std::string("SELECT coalesce(to_char(expiry AT TIME ZONE 'UTC', "
                              "'YYYY-MM-DD HH24:MI:SS.MS'), 'none') || ' ' || expiry_raw FROM "
                              "messages WHERE id = '") +
                  id + "'");
  };
  EXPECT_EQ(expiry(kRow1), "2030-01-02 03:04:05.000 2030-01-02T03:04:05Z");
  EXPECT_EQ(expiry(kRow2), "none 2030-01-02T03:04:05+00:00");
  EXPECT_EQ(expiry(kRow3), "2030-01-02 03:04:05.250 2030-01-02T3:04:05.250Z");

  r = Call("GET", "/messages/ak-a");
  ASSERT_EQ(r.status, 200);
  auto list = boost::json::parse(r.body);
  ASSERT_EQ(list.as_array().size(), 3u);
  for (const auto& m : list.as_array()) {
    const auto& payload = m.at("message_data");
    const auto& id = payload.at("id").as_string();
    SCOPED_TRACE(id.c_str());
    EXPECT_EQ(m.at("association_key").as_string(), "ak-a");
    EXPECT_EQ(payload.at("attachment").at("image_link").as_string(), id == kPayload2   ? image
                                                                     : id == kPayload3 ? empty
                                                                                       : "");
  }
}

TEST_F(MessagesTest, AFailingItemStoresNothingOfTheWholeArrayAndLeavesNoFile) {
  const std::string file = R"("data":"","attachment":{"data":"aGVsbG8="})";
  const std::string good = Item(kPayload1, file, "[" + Row(kPayload1, "ak") + "]");
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      // The second row names no payload, so the store refuses it after the first file is out.
      {"[" + good + "," + Item(kPayload2, file, "[" + Row(kPayload3, "ak") + "]") + "]", 500},
      {"[" + good + "," + Item(kPayload1, R"("data":"x")", "[" + Row(kPayload1, "ak") + "]") + "]",
       500},
      {"[" + good + "," + Item(kPayload2, R"("data":"","attachment":{"data":"aGVsbG8"})", "[]") +
           "]",
       500},
      {"[" + good + "," +
           Item(kPayload2, R"("data":"","attachment":{"data":"aGV*bG8="})",
                "[" + Row(kPayload2, "ak") + "]") +
           "]",
       500},
      {"[" + good + "," + Item(kPayload2, R"("data":"x")", "[]") + "]", 500},
      {"[" + Item(kPayload2, R"("data":"x")", "null") + "]", 500},
      {good, 500},  // an object, not an array
      {"[" + good + ",5]", 500},
      {"[]", 204},
      {"null", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/message", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 500 ? "Error\n" : "");
  }
  EXPECT_EQ(Count("message_data"), "0");
  EXPECT_EQ(Count("messages"), "0");
  EXPECT_EQ(Count("attachments"), "0");
  EXPECT_TRUE(Files().empty());
}

// A send's transaction travels whole, as one batch: whichever of its statements fails (the
// gate's look-up, a payload's insert, a row's, the attachments', the commit), nothing of it is
// stored and no file stays.
TEST_F(MessagesTest, ASendWhoseStatementsFailInTurnStoresNothingUntilItGetsThrough) {
  const std::string file = R"("data":"","attachment":{"data":"aGVsbG8="})";
  const std::string body = "[" + Item(kPayload1, file, "[" + Row(kPayload1, "ak") + "]") + "]";
  int failures = testing::FailEachStatementInTurn(
      20, [&] { return Call("POST", "/message", body); },
      [&](int, const testing::HttpReply& r) {
        EXPECT_NE(r.status, 204);
        EXPECT_EQ(Count("message_data"), "0");
        EXPECT_EQ(Count("messages"), "0");
        EXPECT_EQ(Count("attachments"), "0");
        EXPECT_TRUE(Files().empty());
      },
      [](const testing::HttpReply& r) { EXPECT_EQ(r.status, 204); });
  EXPECT_GE(failures, 4);
  EXPECT_EQ(Count("messages"), "1");
  EXPECT_EQ(Files().size(), 1u);
}

// A send whose transaction the database refuses at its commit (a deferred trigger): the send
// gets its answer, nothing of it stays, and the requests after it on the same threads are
// served.
TEST_F(MessagesTest, ASendRefusedAtItsCommitAnswersAndTheNextRequestsAreServed) {
  ASSERT_TRUE(
      conn().ExecSimple("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$;"
                        "CREATE CONSTRAINT TRIGGER refuse_commit AFTER INSERT ON messages "
                        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()"));
  const std::string body =
      "[" + Item(kPayload1, R"("data":"t")", "[" + Row(kPayload1, "ak") + "]") + "]";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto refused = Call("POST", "/message", body);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Error\n");
    // Both I/O threads of the test server serve the next requests.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Call("GET", "/check").status, 200);
    EXPECT_EQ(Call("GET", "/messages/ak").body, "[]");
  }
  EXPECT_EQ(Count("message_data"), "0");
  EXPECT_EQ(Count("messages"), "0");
  ASSERT_TRUE(conn().ExecSimple("DROP TRIGGER refuse_commit ON messages"));
  EXPECT_EQ(Call("POST", "/message", body).status, 204);
}

// A client that goes away while its page read waits for a lock: the server stops the read
// rather than let it hold the shared connection until its deadline.
TEST_F(MessagesTest, APageReadWhoseClientWentAwayIsCancelled) {
  auto locker = database::PgConn::Open(url());
  ASSERT_TRUE(locker) << locker.error().message;
  ASSERT_TRUE((*locker)->ExecSimple("BEGIN; LOCK TABLE messages IN ACCESS EXCLUSIVE MODE"));
  auto waitingReads = [&] {
    return Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query LIKE '%FROM messages%'");
  };
  auto client = testing::ConnectTo(Port());
  ASSERT_TRUE(
      client->Send("GET /api/v1/auth/messages/ak HTTP/1.1\r\nHost: t\r\n" + Cookie() + "\r\n\r\n"));
  bool blocked = false;
  for (int i = 0; i < 250 && !blocked; ++i) {
    blocked = waitingReads() == "1";
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(blocked);
  client->Close();
  bool cancelled = false;
  for (int i = 0; i < 250 && !cancelled; ++i) {
    cancelled = waitingReads() == "0";
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE((*locker)->ExecSimple("ROLLBACK"));
  EXPECT_EQ(Call("GET", "/check").status, 200);
}

// Rows of one creation time, as a client's send gives them. Read page by page, on several
// connections at once and again and again, every row is on exactly one page, in the same order each
// time.
TEST_F(MessagesTest, EveryRowOfOneSendIsOnExactlyOnePageInOneOrder) {
  constexpr int kRows = 400;
  std::string rows = "[";
  for (int i = 0; i < kRows; ++i) {
    rows += (i ? "," : "") + Row(kPayload1, "ak", R"("created_at":"2030-01-01T00:00:00Z")");
  }
  rows += "]";
  ASSERT_EQ(Call("POST", "/message", "[" + Item(kPayload1, R"("data":"t")", rows) + "]").status,
            204);
  ASSERT_EQ(Scalar("SELECT count(DISTINCT created_at) FROM messages"), "1");
  constexpr int kReaders = 4;
  std::vector<std::vector<std::string>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int reader = 0; reader < kReaders; ++reader) {
    readers.emplace_back([&, reader] {
      for (int page = 0; page * 20 < kRows; ++page) {
        auto r = Call("GET", "/messages/ak?page=" + std::to_string(page));
        if (r.status != 200) {
          ADD_FAILURE() << "page " << page << ": " << r.status;
          return;
        }
        const auto list = boost::json::parse(r.body);
        for (const auto& m : list.as_array()) seen[reader].emplace_back(m.at("id").as_string());
      }
    });
  }
  for (auto& t : readers) t.join();
  const std::set<std::string> distinct(seen[0].begin(), seen[0].end());
  EXPECT_EQ(seen[0].size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kRows));
  for (int reader = 1; reader < kReaders; ++reader) EXPECT_EQ(seen[reader], seen[0]) << reader;
}

TEST_F(MessagesTest, ASendOfTenThousandRowsStoresEveryRowInListOrder) {
  // More rows than one value row per record could bind (libpq takes at most 65,535 values);
  // each row as short as it can be, so the whole body stays within the test server's limit.
  constexpr int kRows = 10000;
  std::string rows = "[";
  for (int i = 0; i < kRows; ++i) {
    rows += (i ? "," : "") + std::string(R"({"message_data_id":")") + kPayload1 +
            R"(","association_key":")" + std::to_string(i) + "\"}";
  }
  rows += "]";
  auto r = Call("POST", "/message", "[" + Item(kPayload1, R"("data":"t")", rows) + "]");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Count("message_data"), "1");
  EXPECT_EQ(Count("messages"), std::to_string(kRows));
  EXPECT_EQ(Scalar("SELECT count(*) FROM (SELECT association_key::int AS n, row_number() OVER "
                   "(ORDER BY ctid) - 1 AS written FROM messages) x WHERE n = written"),
            std::to_string(kRows));
}

TEST_F(MessagesTest, MessagesPagesAKeysRowsNewestFirst) {
  std::string rows = "[";
  for (int i = 0; i < 45; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2030-01-01T00:%02d:00Z", i);
    rows += (i ? "," : "") +
            Row(kPayload1, "ak",
                R"("symmetric_key":"k)" + std::to_string(i) + R"(","created_at":")" + at + "\"");
  }
  rows += "," + Row(kPayload1, "other", R"("created_at":"2031-01-01T00:00:00Z")") + "]";
  ASSERT_EQ(Call("POST", "/message", "[" + Item(kPayload1, R"("data":"t")", rows) + "]").status,
            204);

  auto keys = [](int newest, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("k" + std::to_string(newest - i));
    return out;
  };
  struct Case {
    std::string target;
    std::vector<std::string> want;
  } cases[] = {
      {"/messages/ak", keys(44, 20)},
      {"/messages/ak?page=1", keys(24, 20)},
      {"/messages/ak?page=2", keys(4, 5)},
      {"/messages/ak?page=-1", keys(44, 20)},
      {"/messages/ak?page=1.5", keys(44, 20)},
      {"/messages/AK", {}},
      {"/messages/ak?page=3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Call("GET", c.target);
    ASSERT_EQ(r.status, 200);
    auto list = boost::json::parse(r.body);
    std::vector<std::string> got;
    for (const auto& m : list.as_array()) {
      EXPECT_EQ(m.at("message_data").at("data").as_string(), "t");
      got.emplace_back(m.at("symmetric_key").as_string());
    }
    EXPECT_EQ(got, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(r.body, "[]");
    }
  }

  // A read that fails is an error, not an empty answer.
  ASSERT_TRUE(conn().ExecSimple("DROP TABLE messages"));
  auto r = Call("GET", "/messages/ak");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error\n");
}

// Rows for "ak" whose expiry passed long ago, lies ahead, or is not given, alternating, the
// newest last; what each page read answers, by their keys.
class ExpiryTest : public MessagesTest {
 protected:
  void storeRows() {
    std::string rows = "[";
    for (int i = 0; i < 30; ++i) {
      char at[32];
      std::snprintf(at, sizeof at, "2030-01-01T00:%02d:00Z", i);
      const char* expiry = i % 3 == 0   ? "2020-01-01T00:00:00Z"
                           : i % 3 == 1 ? "2999-01-01T00:00:00Z"
                                        : "";
      rows +=
          (i ? "," : "") + Row(kPayload1, "ak",
                               R"("symmetric_key":"k)" + std::to_string(i) + R"(","created_at":")" +
                                   at + R"(","expiry":")" + expiry + "\"");
    }
    rows += "]";
    ASSERT_EQ(Call("POST", "/message", "[" + Item(kPayload1, R"("data":"t")", rows) + "]").status,
              204);
  }
  std::vector<std::string> page(const std::string& target) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> got;
    auto list = boost::json::parse(r.body);
    for (const auto& m : list.as_array()) got.emplace_back(m.at("symmetric_key").as_string());
    return got;
  }
  // The keys from `newest` down, `count` of them, leaving out the expired ones when `enforced`.
  static std::vector<std::string> keys(int newest, int count, bool enforced) {
    std::vector<std::string> out;
    for (int i = newest; i >= 0 && static_cast<int>(out.size()) < count; --i) {
      if (!enforced || i % 3 != 0) out.push_back("k" + std::to_string(i));
    }
    return out;
  }
};

TEST_F(ExpiryTest, ByDefaultAnExpiredRowIsAnsweredAndKept) {
  storeRows();
  EXPECT_EQ(page("/messages/ak"), keys(29, 20, false));
  EXPECT_EQ(page("/messages/ak?page=1"), keys(9, 10, false));
  EXPECT_EQ(Count("messages"), "30");
}

class EnforcedExpiryTest : public ExpiryTest {
 protected:
  void ConfigureApp(api::App& app) override { app.messageExpiryEnforced = true; }
};

TEST_F(EnforcedExpiryTest, AnExpiredRowIsNotAnsweredEvenBeforeTheSweepDeletedIt) {
  storeRows();
  // 20 live rows: the first page holds the newest 20 of them, the second none.
  EXPECT_EQ(page("/messages/ak"), keys(29, 20, true));
  EXPECT_EQ(page("/messages/ak?page=1"), std::vector<std::string>{});
  EXPECT_EQ(Count("messages"), "30");
}

}  // namespace
}  // namespace murvale
