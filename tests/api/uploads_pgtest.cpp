// Every file an upload leaves on disk is named by a stored attachment row.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_server.h"

namespace murvale {
namespace {

constexpr char kTaken[] = "abababab-0000-4000-8000-000000000001";
constexpr char kFresh[] = "cdcdcdcd-0000-4000-8000-000000000002";
constexpr char kConv[] = "aaaaaaaa-0000-4000-8000-000000000001";

class UploadsTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    cookie_ = SignupAndLogin("alice");
    ASSERT_EQ(Scalar(std::string("INSERT INTO attachments (id, file_path, mimetype, extension) "
                                 "VALUES ('") +
                     kTaken + "', 'theexistingfile', 'image/png', 'png') RETURNING 1"),
              "1");
    const std::string alice = UserId("alice");
    ASSERT_EQ(
        Send("POST", "/api/v1/auth/conversations",
             std::string(R"({"id":")") + kConv +
                 R"(","name":"n","two_user":"t","users":[],"user_conversations":[{"user_id":")" +
                 alice + R"(","conversation_detail_id":"c","admin":"a","symmetric_key":"s"}]})",
             {cookie_})
            .status,
        204);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(attachments())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::string cookie_;
};

TEST_F(UploadsTest, AnUploadThatOnlyLinksAnExistingRowLeavesNoFile) {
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
    auto r = Send("POST", "/api/v1/auth" + c.target, c.body, {cookie_});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Scalar(c.linked), kTaken);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(Scalar("SELECT string_agg(file_path, ',') FROM attachments"), "theexistingfile");
  }
  // A new id of the client's own is inserted, and its file stays.
  EXPECT_EQ(Send("POST", "/api/v1/auth/message", message(kFresh), {cookie_}).status, 204);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(Scalar(std::string("SELECT file_path FROM attachments WHERE id = '") + kFresh + "'"),
            files().front());
}

}  // namespace
}  // namespace murvale
