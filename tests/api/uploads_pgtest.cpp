// Uploads into a directory that cannot take them, through each route that writes files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/app_server.h"

namespace murvale {
namespace {

class UploadsTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    cookie_ = SignupAndLogin("alice");
  }
  testing::HttpReply Call(const std::string& method, const std::string& target,
                          const std::string& body) {
    return Send(method, "/api/v1/auth" + target, body, {cookie_});
  }

  std::string cookie_;
};

TEST_F(UploadsTest, AFileThatCannotBeWrittenIsLoggedWithItsReasonAndNothingIsStored) {
  const std::string detail = "aaaaaaaa-0000-4000-8000-000000000001";
  ASSERT_EQ(Call("POST", "/conversations",
                 R"({"id":")" + detail + R"(","name":"n","two_user":"t","users":[],)" +
                     R"("user_conversations":[{"user_id":")" + UserId("alice") +
                     R"(","conversation_detail_id":"c","admin":"a","symmetric_key":"s"}]})")
                .status,
            204);
  // A file where the directory should be: refused even to root, unlike mode bits.
  std::filesystem::remove_all(attachments());
  std::ofstream(attachments()) << "not a directory";

  const std::string payload = "dddddddd-0000-4000-8000-000000000001";
  // "hello": the contents, which no log line may show.
  const std::string data = "aGVsbG8=";
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/image", R"({"data":")" + data + R"(","mimetype":"image/png","extension":"png"})"},
      {"/conversations/" + detail + "/image", R"({"data":")" + data + R"("})"},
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
    std::vector<std::string> reported;
    for (const auto& line : LogLines()) {
      EXPECT_EQ(line.find("hello"), std::string::npos) << line;
      EXPECT_EQ(line.find(data), std::string::npos) << line;
      if (!line.starts_with("POST ")) reported.push_back(line);
    }
    EXPECT_EQ(reported, std::vector<std::string>{"Upload not stored: create file in " +
                                                 attachments() + ": Not a directory"});
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM attachments"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM message_data"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(Scalar("SELECT attachment_id IS NULL FROM users"), "t");
  EXPECT_EQ(Scalar("SELECT attachment_id IS NULL FROM conversation_details"), "t");
}

}  // namespace
}  // namespace murvale
