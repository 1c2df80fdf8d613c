// Every file an upload leaves on disk is named by a stored attachment row, and an upload that
// cannot be written says why.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "support/app_server.h"
#include "support/faults.h"
#include "util/base64.h"

namespace murvale {
namespace {

// The attachment ids: kTaken has a row before each test starts, kFresh has none until a test posts
// it.
constexpr char kTaken[] = "abababab-0000-4000-8000-000000000001";
constexpr char kFresh[] = "cdcdcdcd-0000-4000-8000-000000000002";
constexpr char kConv[] = "aaaaaaaa-0000-4000-8000-000000000001";

class UploadsTest : public testing::SignedInTest {
 protected:
  // The names of the files the server's store holds.
  std::vector<std::string> Stored() {
    auto names = App().attachments.Names(conn());
    EXPECT_TRUE(names) << names.error().message;
    return names.value_or(std::vector<std::string>{});
  }

  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Scalar(std::string("INSERT INTO attachments (id, file_path, mimetype, extension) "
                                 "VALUES ('") +
                     kTaken + "', 'theexistingfile', 'image/png', 'png') RETURNING 1"),
              "1");
    ASSERT_EQ(
        Call("POST", "/conversations",
             std::string(R"({"id":")") + kConv +
                 R"(","name":"n","two_user":"t","users":[],"user_conversations":[{"user_id":")" +
                 UserId() + R"(","conversation_detail_id":"c","admin":"a","symmetric_key":"s"}]})")
            .status,
        204);
  }
};

// The same for either store: the directory's files are removed after the commit, the
// database's rows dropped before it.
class EveryStoreUploadsTest : public UploadsTest,
                              public ::testing::WithParamInterface<app::AttachmentsStore> {
  app::AttachmentsStore StoreKind() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Stores, EveryStoreUploadsTest,
                         ::testing::Values(app::AttachmentsStore::kDirectory,
                                           app::AttachmentsStore::kPostgres),
                         [](const auto& info) {
                           return info.param == app::AttachmentsStore::kPostgres ? "postgres"
                                                                                 : "directory";
                         });

TEST_P(EveryStoreUploadsTest, AnUploadThatOnlyLinksAnExistingRowLeavesNoFile) {
  auto attachment = [](const char* id) {
    return std::string(R"({"id":")") + id + R"(","data":"QUJD","mimetype":"image/png"})";
  };
  auto message = [&](const char* id) {
    const std::string payload = std::string("dddddddd-0000-4000-8000-") + (id + 24);
    return R"([{"message_data":{"id":")" + payload +
           R"(","sender_id":"s","symmetric_key":"k","attachment":)" + attachment(id) +
           R"(},"message":[{"message_data_id":")" + payload +
           R"(","symmetric_key":"rk","association_key":"ak"}]}])";
  };
  struct Case {
    std::string target, body, linked;
    int status;
  } cases[] = {
      {"/image", attachment(kTaken), "SELECT attachment_id FROM users", 204},
      {std::string("/conversations/") + kConv + "/image", attachment(kTaken),
       "SELECT attachment_id FROM conversation_details", 204},
      {"/message", message(kTaken), "SELECT attachment_id FROM message_data", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Scalar(c.linked), kTaken);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Scalar("SELECT string_agg(file_path, ',') FROM attachments"), "theexistingfile");
  }
  // A new id of the client's own is inserted, and its file stays.
  EXPECT_EQ(Call("POST", "/message", message(kFresh)).status, 204);
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Scalar(std::string("SELECT file_path FROM attachments WHERE id = '") + kFresh + "'"),
            Stored().front());
}

class DatabaseUploadsTest : public UploadsTest {
  app::AttachmentsStore StoreKind() const override { return app::AttachmentsStore::kPostgres; }
};

// In the database a file is written in the transaction of its rows: whichever statement
// fails, neither the file nor its rows stay; once all go through, the file is served whole.
// Large enough for three chunks, so that its chunks take a connection of their own.
TEST_F(DatabaseUploadsTest, AFileCommitsOrVanishesWithItsRows) {
  std::string bytes(600 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  const std::string data = util::EncodeBase64(bytes);
  struct Case {
    std::string target, body, link;
  } cases[] = {
      {"/image", R"({"data":")" + data + R"(","mimetype":"image/png"})",
       "SELECT a.file_path FROM users u JOIN attachments a ON a.id = u.attachment_id"},
      {std::string("/conversations/") + kConv + "/image", R"({"data":")" + data + R"("})",
       "SELECT a.file_path FROM conversation_details c JOIN attachments a ON a.id = "
       "c.attachment_id"},
      {"/message",
       R"([{"message_data":{"id":"dddddddd-0000-4000-8000-000000000009","data":"",)"
       R"("sender_id":"s","symmetric_key":"k","attachment":{"data":")" +
           data +
           R"("}},"message":[{"message_data_id":"dddddddd-0000-4000-8000-000000000009",)"
           R"("symmetric_key":"k","association_key":"ak"}]}])",
       "SELECT a.file_path FROM message_data m JOIN attachments a ON a.id = m.attachment_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string before = Scalar("SELECT count(*) FROM attachments");
    const int failed = testing::FailEachStatementInTurn(
        40, [&] { return Call("POST", c.target, c.body); },
        [&](std::int64_t, const testing::HttpReply& r) {
          // The session's statements fail with 503, the route's with 500.
          EXPECT_GE(r.status, 500);
          EXPECT_EQ(Scalar("SELECT count(*) FROM attachments"), before);
          EXPECT_EQ(Scalar("SELECT count(*) FROM attachment_files"), "0");
          EXPECT_EQ(Scalar("SELECT count(*) FROM attachment_chunks"), "0");
        },
        [&](const testing::HttpReply& r) { EXPECT_EQ(r.status, 204) << r.body; });
    EXPECT_GT(failed, 3);
    const std::string name = Scalar(c.link);
    EXPECT_EQ(Stored(), std::vector<std::string>{name});
    EXPECT_EQ(Scalar("SELECT count(*) FROM attachment_chunks"), "3");
    auto served = Send("GET", "/files/" + name);
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == bytes);
    ASSERT_EQ(Scalar("DELETE FROM attachment_files RETURNING 1"), "1");
  }
}

TEST_F(UploadsTest, AFileThatCannotBeWrittenIsLoggedWithItsReasonAndNothingIsStored) {
  // A file where the directory should be: refused even to root, unlike mode bits.
  std::filesystem::remove_all(Attachments());
  std::ofstream(Attachments()) << "not a directory";

  const std::string payload = "dddddddd-0000-4000-8000-000000000001";
  // "hello": the contents, which no log line may show.
  const std::string data = "aGVsbG8=";
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/image", R"({"data":")" + data + R"(","mimetype":"image/png","extension":"png"})"},
      {std::string("/conversations/") + kConv + "/image", R"({"data":")" + data + R"("})"},
      {"/message", R"([{"message_data":{"id":")" + payload +
                       R"(","data":"","sender_id":"s","symmetric_key":"k","attachment":{"data":")" +
                       data + R"("}},"message":[{"message_data_id":")" + payload +
                       R"(","symmetric_key":"k","association_key":"ak"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ClearLog();
    auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Error\n");
    // The failure is reported once on standard output, with the failed statements; the log
    // (standard error) has only the request line.
    for (const auto& line : LogLines()) EXPECT_TRUE(line.starts_with("POST ")) << line;
    for (const auto& line : ReportLines()) {
      EXPECT_EQ(line.find("hello"), std::string::npos) << line;
      EXPECT_EQ(line.find(data), std::string::npos) << line;
    }
    EXPECT_EQ(ReportLines(), std::vector<std::string>{"Upload not stored: create file in " +
                                                      Attachments() + ": Not a directory"});
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM attachments"), "1");  // the fixture's
  EXPECT_EQ(Scalar("SELECT count(*) FROM message_data"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(Scalar("SELECT attachment_id IS NULL FROM users"), "t");
  EXPECT_EQ(Scalar("SELECT attachment_id IS NULL FROM conversation_details"), "t");
}

// A full disk is no fault of the request: the answer says to come back, and the failure is
// counted by its reason.
TEST_F(UploadsTest, AFullDiskIsAnsweredServiceUnavailableWithRetryAfterAndCounted) {
  // A small file system of its own, filled up: only root may mount one.
  if (mount("murvale-full", Attachments().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting is not allowed here";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { umount(dir.c_str()); }
  } unmount{Attachments()};
  {
    std::ofstream filler(Attachments() + "/filler");
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  auto failures = [] {
    const std::string text = metrics::Exposition();
    const std::string series = "murvale_upload_failures_total{reason=\"no_space\"} ";
    std::size_t at = text.find(series);
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size()));
  };
  const double before = failures();
  ClearLog();
  auto r = Call(
      "POST", "/image",
      R"({"data":")" + std::string(200000, 'A') + R"(","mimetype":"image/png","extension":"png"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Service Unavailable\n");
  EXPECT_EQ(r.header("Retry-After"), "60");
  EXPECT_EQ(ReportLines(), std::vector<std::string>{"Upload not stored: write file in " +
                                                    Attachments() + ": No space left on device"});
  if constexpr (metrics::kEnabled) {
    EXPECT_EQ(failures(), before + 1);
  }
  EXPECT_EQ(Scalar("SELECT attachment_id IS NULL FROM users"), "t");
}

}  // namespace
}  // namespace murvale
