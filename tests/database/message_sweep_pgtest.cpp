#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "database/conversations.h"
#include "database/message_sweep.h"
#include "database/messages.h"
#include "database/migrate.h"
#include "support/faults.h"
#include "support/pg.h"
#include "support/users.h"
#include "util/files.h"

namespace murvale::database {
namespace {

namespace fs = std::filesystem;
using util::Time;
using util::Uuid;

// How a row's expiry stands against a sweep with an hour's grace.
enum class Expiry { kLongAgo, kWithinGrace, kLive, kNone };
// Who else names a payload besides its row of the case's expiry.
enum class Sharing { kAlone, kWithLive, kWithExpired };

// One payload of the table: its row of the case's expiry, the partner row its sharing adds, an
// attachment with a file or not; what the sweep must leave of each.
struct Case {
  Expiry expiry;
  Sharing sharing;
  bool file;
  Uuid payload, row, partner;
  std::optional<Uuid> attachment;
  std::string fileName;

  bool rowGoes() const { return expiry == Expiry::kLongAgo; }
  bool partnerGoes() const { return sharing == Sharing::kWithExpired; }
  bool payloadGoes() const { return rowGoes() && sharing != Sharing::kWithLive; }
  std::string Name() const {
    static const char* expiries[] = {"expired long ago", "expired within the grace", "live",
                                     "no expiry"};
    static const char* sharings[] = {"alone", "shared with a live row",
                                     "shared with an expired row"};
    return std::string(expiries[static_cast<int>(expiry)]) + ", " +
           sharings[static_cast<int>(sharing)] + (file ? ", with a file" : "");
  }
};

class MessageSweepTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // As where the sweep runs: with its indexes.
    ASSERT_TRUE(Migrate(conn(), {.messageSweepIndexes = true}));
    char dir[] = "/tmp/murvale-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    now_ = Time::Now();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    PgTest::TearDown();
  }

  std::optional<Time> expiryOf(Expiry e) const {
    switch (e) {
      case Expiry::kLongAgo:
        return now_.AddSeconds(-2 * 3600);
      case Expiry::kWithinGrace:
        return now_.AddSeconds(-600);
      case Expiry::kLive:
        return now_.AddSeconds(3600);
      case Expiry::kNone:
        break;
    }
    return std::nullopt;
  }

  // A payload (with an attachment whose file is in the directory when `fileName` is given, or
  // naming the attachment row `attachmentId`) and one row for each expiry.
  std::pair<models::MessageData, std::vector<Uuid>> store(const std::vector<Expiry>& rows,
                                                          const std::string& fileName,
                                                          std::optional<Uuid> attachmentId = {}) {
    models::MessageData d;
    d.Data = fileName.empty() && !attachmentId ? "text" : "";
    d.SenderID = "sender";
    d.SymmetricKey = "key";
    if (!fileName.empty()) {
      d.Attachment.FilePath = fileName;
      d.Attachment.Mimetype = "image/png";
      d.Attachment.Extension = "png";
      std::ofstream(dir_ / fileName) << "png";
    }
    d.AttachmentID = attachmentId;
    EXPECT_TRUE(CreateMessageData(conn(), d));
    std::vector<models::Message> messages;
    for (Expiry e : rows) {
      models::Message m;
      m.MessageDataID = d.ID;
      m.SymmetricKey = "rk";
      m.AssociationKey = "ak";
      m.Expiry = expiryOf(e);
      messages.push_back(m);
    }
    EXPECT_TRUE(CreateMessages(conn(), messages));
    std::vector<Uuid> ids;
    for (const auto& m : messages) ids.push_back(m.ID);
    return {d, ids};
  }

  // Every combination of the table, stored.
  std::vector<Case> storeTable() {
    std::vector<Case> cases;
    int n = 0;
    for (Expiry e : {Expiry::kLongAgo, Expiry::kWithinGrace, Expiry::kLive, Expiry::kNone}) {
      for (Sharing s : {Sharing::kAlone, Sharing::kWithLive, Sharing::kWithExpired}) {
        for (bool file : {false, true}) {
          Case c{e, s, file, {}, {}, {}, {}, file ? "file" + std::to_string(n++) : ""};
          std::vector<Expiry> rows = {e};
          if (s == Sharing::kWithLive) rows.push_back(Expiry::kLive);
          if (s == Sharing::kWithExpired) rows.push_back(Expiry::kLongAgo);
          auto [payload, ids] = store(rows, c.fileName);
          c.payload = payload.ID;
          c.attachment = payload.AttachmentID;
          c.row = ids[0];
          if (ids.size() > 1) c.partner = ids[1];
          cases.push_back(c);
        }
      }
    }
    return cases;
  }

  bool has(const char* table, const Uuid& id) {
    return Scalar(std::string("SELECT count(*) FROM ") + table + " WHERE id = '" + id.ToString() +
                  "'") == "1";
  }

  // What the sweep must have left of the table, and nothing queued.
  void expectSwept(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name());
      EXPECT_EQ(has("messages", c.row), !c.rowGoes());
      if (c.sharing != Sharing::kAlone) {
        EXPECT_EQ(has("messages", c.partner), !c.partnerGoes());
      }
      EXPECT_EQ(has("message_data", c.payload), !c.payloadGoes());
      if (c.file) {
        EXPECT_EQ(has("attachments", *c.attachment), !c.payloadGoes());
        EXPECT_EQ(fs::exists(dir_ / c.fileName), !c.payloadGoes());
      }
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM file_removals"), "0");
  }

  // The directory store's removal, on the test's directory.
  MessageSweepOptions options(int batch = 3) {
    return {.removeFile =
                [this](Conn&, std::string_view name) { return util::RemoveStoredFile(dir_, name); },
            .batch = batch,
            .log = [this](std::string_view line) { log_.emplace_back(line); }};
  }
  Status sweep(Conn& c, MessageSweepOutcome& outcome, int batch = 3) {
    return SweepExpiredMessages(c, now_, now_.AddSeconds(-3600), options(batch), outcome);
  }

  fs::path dir_;
  Time now_;
  std::vector<std::string> log_;
};

TEST_F(MessageSweepTest, DeletesExactlyTheExpiredRowsThePayloadsOnlyTheyNamedAndTheirFiles) {
  auto cases = storeTable();
  // A payload expired long ago whose attachment row is also a user's profile image, and a
  // conversation with an image: the image rows and files stay.
  models::User user = testing::StoreUser(conn(), "alice", "profilefile");
  std::ofstream(dir_ / "profilefile") << "png";
  auto [shared, sharedRows] = store({Expiry::kLongAgo}, "", user.AttachmentID);
  models::ConversationDetail conversation;
  conversation.Name = "n";
  conversation.TwoUser = "t";
  conversation.Attachment.FilePath = "conversationfile";
  std::ofstream(dir_ / "conversationfile") << "png";
  ASSERT_TRUE(CreateConversationDetail(conn(), conversation));

  MessageSweepOutcome outcome;
  auto status = sweep(conn(), outcome);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(outcome.swept);
  // Per expiry long ago: alone 1, with a live row 1, with an expired row 2; for each other
  // expiry the expired partner; twice (with and without a file); then the profile image's.
  EXPECT_EQ(outcome.rows, 2 * (4 + 3) + 1);
  EXPECT_EQ(outcome.payloads, 2 * 2 + 1);
  EXPECT_EQ(outcome.attachments, 2);
  EXPECT_EQ(outcome.files, 2);
  EXPECT_EQ(outcome.fileFailures, 0);
  EXPECT_EQ(outcome.backlog, 2 * 3);  // the rows within the grace
  expectSwept(cases);
  EXPECT_FALSE(has("messages", sharedRows[0]));
  EXPECT_FALSE(has("message_data", shared.ID));
  EXPECT_TRUE(has("attachments", *user.AttachmentID));
  EXPECT_TRUE(fs::exists(dir_ / "profilefile"));
  EXPECT_TRUE(has("attachments", *conversation.AttachmentID));
  EXPECT_TRUE(fs::exists(dir_ / "conversationfile"));
  // The lock is given back.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                   "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0");

  // A second sweep finds nothing more to do.
  MessageSweepOutcome again;
  ASSERT_TRUE(sweep(conn(), again));
  EXPECT_EQ(again.rows, 0);
  EXPECT_EQ(again.backlog, 6);
  EXPECT_TRUE(log_.empty());
}

TEST_F(MessageSweepTest, InstancesSweepingAtOnceDeleteEachRowOnceAndNeverFail) {
  auto cases = storeTable();
  // While another session holds the lock, a sweep leaves everything alone.
  auto other = PgConn::Open(url());
  ASSERT_TRUE(other);
  const std::string key = std::to_string(kMessageSweepLockKey);
  ASSERT_TRUE((*other)->ExecSimple("SELECT pg_advisory_lock(" + key + ")"));
  MessageSweepOutcome skipped;
  ASSERT_TRUE(sweep(conn(), skipped));
  EXPECT_FALSE(skipped.swept);
  EXPECT_EQ(Scalar("SELECT count(*) FROM messages"), "40");
  ASSERT_TRUE((*other)->ExecSimple("SELECT pg_advisory_unlock(" + key + ")"));

  std::vector<MessageSweepOutcome> outcomes(4);
  std::vector<std::thread> sweepers;
  for (auto& outcome : outcomes) {
    sweepers.emplace_back([&] {
      auto c = PgConn::Open(url());
      ASSERT_TRUE(c);
      auto status = sweep(**c, outcome, 2);
      EXPECT_TRUE(status) << status.error().message;
    });
  }
  for (auto& t : sweepers) t.join();
  std::int64_t rows = 0, payloads = 0, files = 0;
  for (const auto& o : outcomes) {
    rows += o.rows;
    payloads += o.payloads;
    files += o.files;
  }
  EXPECT_EQ(rows, 14);
  EXPECT_EQ(payloads, 4);
  EXPECT_EQ(files, 2);
  expectSwept(cases);
}

TEST_F(MessageSweepTest, AFailureInABatchLeavesEverythingConsistentAndTheNextSweepFinishes) {
  auto cases = storeTable();
  // Whatever statement fails: every attachment row still has its file, every queued file
  // names a row that is gone, and no payload or attachment went that something still names.
  auto consistent = [&] {
    auto rows = conn().Exec("SELECT file_path FROM attachments");
    ASSERT_TRUE(rows);
    for (int i = 0; i < rows->size(); ++i) {
      EXPECT_TRUE(fs::exists(dir_ / std::string(rows->Text(i, 0)))) << rows->Text(i, 0);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM file_removals f JOIN attachments a ON a.id = f.id"),
              "0");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name());
      if (!c.payloadGoes()) {
        EXPECT_TRUE(has("message_data", c.payload));
      }
      if (!c.rowGoes()) {
        EXPECT_TRUE(has("messages", c.row));
      }
    }
  };
  struct Run {
    Status status;
    MessageSweepOutcome outcome;
  };
  const int failures = testing::FailEachStatementInTurn(
      400,
      [&] {
        Run run;
        run.status = sweep(conn(), run.outcome);
        return run;
      },
      [&](int, const Run& run) {
        EXPECT_FALSE(run.status);
        consistent();
      },
      [&](const Run& run) { EXPECT_TRUE(run.status); });
  EXPECT_GT(failures, 10);
  expectSwept(cases);
}

TEST_F(MessageSweepTest, AFileThatCannotBeRemovedIsLoggedWithoutItsNameAndRetriedNextTime) {
  auto [payload, rows] = store({Expiry::kLongAgo}, "stuckfile");
  // A directory in the file's place cannot be unlinked.
  fs::remove(dir_ / "stuckfile");
  fs::create_directories(dir_ / "stuckfile" / "inside");
  MessageSweepOutcome first;
  ASSERT_TRUE(sweep(conn(), first));
  EXPECT_EQ(first.rows, 1);
  EXPECT_EQ(first.attachments, 1);
  EXPECT_EQ(first.files, 0);
  EXPECT_EQ(first.fileFailures, 1);
  EXPECT_FALSE(has("attachments", *payload.AttachmentID));
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_removals"), "1");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "Message sweep: 1 attachment files could not be removed and stay queued for the next "
            "sweep (attachment " +
                payload.AttachmentID->ToString() + ": Is a directory)");

  fs::remove_all(dir_ / "stuckfile");
  std::ofstream(dir_ / "stuckfile") << "png";
  MessageSweepOutcome second;
  ASSERT_TRUE(sweep(conn(), second));
  EXPECT_EQ(second.rows, 0);
  EXPECT_EQ(second.files, 1);
  EXPECT_EQ(second.fileFailures, 0);
  EXPECT_FALSE(fs::exists(dir_ / "stuckfile"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_removals"), "0");
}

TEST_F(MessageSweepTest, ThePaceRestsAfterEachFullBatchAndCanEndTheSweepThere) {
  auto cases = storeTable();
  std::vector<std::chrono::steady_clock::duration> rests;
  MessageSweepOptions paced = options();
  paced.pace = [&](std::chrono::steady_clock::duration took) {
    rests.push_back(took);
    return rests.size() < 2;
  };
  MessageSweepOutcome stopped;
  ASSERT_TRUE(SweepExpiredMessages(conn(), now_, now_.AddSeconds(-3600), paced, stopped));
  EXPECT_EQ(rests.size(), 2u);
  EXPECT_EQ(stopped.rows, 6);  // two batches of three
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_removals"), "0");
  // The next sweep does the rest.
  MessageSweepOutcome rest;
  ASSERT_TRUE(sweep(conn(), rest));
  EXPECT_EQ(stopped.rows + rest.rows, 14);
  expectSwept(cases);
}

TEST_F(MessageSweepTest, TheSweeperRunsOnItsIntervalAndCounts) {
  auto cases = storeTable();
  {
    MessageSweeper sweeper(pool(), std::chrono::milliseconds(20), std::chrono::hours(1),
                           options(kMessageSweepBatch));
    for (int i = 0; i < 500 && sweeper.Snapshot().rows < 14; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto figures = sweeper.Snapshot();
    EXPECT_GE(figures.sweeps, 1u);
    EXPECT_EQ(figures.rows, 14u);
    EXPECT_EQ(figures.payloads, 4u);
    EXPECT_EQ(figures.files, 2u);
    EXPECT_EQ(figures.backlog, 6u);
    EXPECT_GT(figures.lastSeconds, 0);
  }  // and stops when it goes
  expectSwept(cases);
}

}  // namespace
}  // namespace murvale::database
