#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>

#include "support/app_server.h"
#include "support/faults.h"

namespace murvale {
namespace {

// "ABC" in Base64; the bytes make a file small enough to compare whole.
constexpr std::string_view kImage = R"({"data":"QUJD","mimetype":"image/png","extension":"png"})";

class AccountSettingsTest : public testing::SignedInTest {
 protected:
  AccountSettingsTest() : SignedInTest("neo", "pw") {}

  testing::HttpReply Post(const std::string& path, const std::string& body) {
    return Call("POST", "/" + path, body);
  }
  // The login answer as JSON, or null when the login fails.
  boost::json::value Login(const std::string& password) {
    auto r =
        Send("POST", "/api/v1/login", R"({"username":"neo","password":")" + password + R"("})");
    if (r.status != 200) return nullptr;
    return boost::json::parse(r.body);
  }
  std::string LoginField(const std::string& key) {
    auto v = Login("pw");
    if (!v.is_object()) return "<login failed>";
    return std::string(v.at(key).as_string());
  }
};

TEST_F(AccountSettingsTest, ChangePasswordRefusalsKeepTheHashAndKey) {
  std::string hash = Scalar("SELECT password FROM users WHERE username = 'neo'");
  auto body = [](const std::string& old, const std::string& a, const std::string& b) {
    return R"({"old_password":")" + old + R"(","new_password":")" + a +
           R"(","new_password_confirm":")" + b + R"(","private_key":"priv2"})";
  };
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      // The old password is checked first, so a mismatch of the new ones does not show.
      {body("PW", "a", "b"), 403, "Invalid Current Password\n"},
      {body("", "a", "a"), 403, "Invalid Current Password\n"},
      {body("pw", "a", "A"), 422, "Invalid New Password\n"},
      {body("pw", "a", "a") + " {}", 500, "Error\n"},
      {R"({"old_password":5})", 500, "Error\n"},
      {"", 500, "Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Post("change_password", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(Scalar("SELECT password FROM users WHERE username = 'neo'"), hash);
  EXPECT_EQ(Scalar("SELECT asymmetric_private_key FROM users WHERE username = 'neo'"), "priv");
}

TEST_F(AccountSettingsTest, AfterAChangeOnlyTheNewPasswordLogsInAndAnswersTheNewKey) {
  auto r = Post("change_password",
                R"({"old_password":"pw","new_password":"n3w","new_password_confirm":"n3w",)"
                R"("private_key":"priv2"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(Login("pw").is_null());
  auto fresh = Login("n3w");
  ASSERT_TRUE(fresh.is_object());
  EXPECT_EQ(fresh.at("asymmetric_private_key").as_string(), "priv2");
  EXPECT_EQ(Scalar("SELECT substr(password, 1, 7) FROM users WHERE username = 'neo'"), "$2a$04$");

  // Without a private key the stored one stays; the old password is checked against the hash
  // as it is stored now.
  r = Post("change_password",
           R"({"old_password":"n3w","new_password":"pw","new_password_confirm":"pw"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(Login("n3w").is_null());
  auto back = Login("pw");
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back.at("asymmetric_private_key").as_string(), "priv2");
}

TEST_F(AccountSettingsTest, MessageExpiryAcceptsOnlyTheNineValuesExactly) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"message_expiry":"ONE_HOUR"})", 422}, {R"({"message_expiry":"one hour"})", 422},
      {R"({"message_expiry":""})", 422},         {R"({})", 422},
      {R"({"message_expiry":1})", 500},          {R"({"message_expiry":"one_hour"} x)", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Post("message_expiry", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "Error\n");
  }
  EXPECT_EQ(LoginField("message_expiry_default"), "no_expiry");

  auto r = Post("message_expiry", R"({"message_expiry":"one_hour"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(LoginField("message_expiry_default"), "one_hour");
  // Nothing else of the user was rewritten.
  EXPECT_EQ(Scalar("SELECT asymmetric_private_key || symmetric_key FROM users"), "privsym");
}

TEST_F(AccountSettingsTest, ProfileImageRefusalsWriteNoFileAndNoRow) {
  const std::string cases[] = {
      R"({"data":"","mimetype":"image/png","extension":"png"})",
      R"({"mimetype":"image/png","extension":"png"})",
      R"({"data":"QUJ","mimetype":"image/png"})",   // unpadded last group
      R"({"data":"QU*D","mimetype":"image/png"})",  // not in the alphabet
      R"({"data":"QUJD","mimetype":5})",
      "not json",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    auto r = Post("image", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Error\n");
  }
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Scalar("SELECT count(*) FROM attachments"), "0");
  EXPECT_EQ(Scalar("SELECT attachment_id IS NULL FROM users"), "t");
}

TEST_F(AccountSettingsTest, EachUploadStoresANewFileThatTheNextLoginNames) {
  // First-value decoding: what follows the object is ignored.
  auto r = Post("image", std::string(kImage) + " trailing");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  auto first = Files();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), 32u);
  EXPECT_TRUE(std::all_of(first[0].begin(), first[0].end(),
                          [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(FileText(first[0]), "ABC");
  EXPECT_EQ(LoginField("image_link"), first[0]);
  EXPECT_EQ(Scalar("SELECT mimetype || '/' || extension FROM attachments"), "image/png/png");

  r = Post("image", R"({"data":"WFla","mimetype":"image/gif","extension":"gif"})");
  ASSERT_EQ(r.status, 204) << r.body;
  auto both = Files();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(std::binary_search(both.begin(), both.end(), first[0]));
  std::string second = both[0] == first[0] ? both[1] : both[0];
  EXPECT_EQ(FileText(second), "XYZ");
  EXPECT_EQ(LoginField("image_link"), second);
  EXPECT_EQ(Scalar("SELECT count(*) FROM attachments"), "2");
}

TEST_F(AccountSettingsTest, AFailedUpdateRemovesTheFileAndLeavesNoRow) {
  // Fails each statement of the request in turn (the gate's first, then the handler's) until
  // the request gets through: every failure must leave the user as it was.
  int failures = testing::FailEachStatementInTurn(
      20, [&] { return Post("image", std::string(kImage)); },
      [&](int n, const testing::HttpReply& r) {
        // The gate's failure is an outage, the handler's its own failure answer.
        EXPECT_EQ(r.status, n == 0 ? 503 : 500);
        EXPECT_TRUE(Files().empty());
        EXPECT_EQ(Count("attachments"), "0");
        EXPECT_EQ(Scalar("SELECT attachment_id IS NULL FROM users"), "t");
      },
      [](const testing::HttpReply& r) { EXPECT_EQ(r.status, 204); });
  // The gate's look-up, then at least the insert, the update and the read-back.
  EXPECT_GE(failures, 4);
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(LoginField("image_link"), Files().at(0));
}

}  // namespace
}  // namespace murvale
