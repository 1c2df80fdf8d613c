/*
 * Looks users up by name over HTTP and checks who is found and what the answer reveals. Each test
 * signs up neo and trinity and sends the session cookie of one of them with the lookup. The image
 * test has neo upload and trinity read, so it covers what one user sees of another.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/app_server.h"

namespace murvale {
namespace {

class UsersTest : public testing::AppTest {};

TEST_F(UsersTest, OnlyOneExactNameFindsAUser) {
  std::string cookie = SignupAndLogin("neo");
  SignupAndLogin("trinity");
  // The name must be given once and match in case; even two equal values find nobody. Escapes are
  // decoded before the comparison: %69 is i, so trin%69ty finds trinity. Other parameters are
  // ignored.
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"", 404},
      {"?username=", 404},
      {"?username=trinity&username=trinity", 404},
      {"?username=Trinity", 404},
      {"?username=nobody", 404},
      {"?user=trinity", 404},
      {"?username=trin%zzity", 404},  // malformed escape: the piece is skipped
      {"?username=trin%69ty", 200},
      {"?x=1&username=trinity", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Send("GET", "/api/v1/auth/users" + c.query, "", {cookie});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "Not Found\n");
    } else {
      EXPECT_EQ(boost::json::parse(r.body).at("username").as_string(), "trinity");
    }
  }
}

TEST_F(UsersTest, AFoundUserComesWithoutSecretsAndWithItsImageButNoLink) {
  std::string neo = SignupAndLogin("neo");
  std::string cookie = SignupAndLogin("trinity");
  auto upload = Send("POST", "/api/v1/auth/image",
                     R"({"data":"QUJD","mimetype":"image/png","extension":"png"})", {neo});
  ASSERT_EQ(upload.status, 204) << upload.body;

  auto r = Send("GET", "/api/v1/auth/users?username=neo", "", {cookie});
  ASSERT_EQ(r.status, 200);
  // rfind with position 0 can match only at the start, so this pins the id as the first field and
  // the two-space indentation, which parsing the JSON would hide.
  EXPECT_EQ(r.body.rfind("{\n  \"id\": \"" + UserId("neo") + "\",\n", 0), 0u);
  auto user = boost::json::parse(r.body).as_object();
  EXPECT_EQ(user.at("password").as_string(), "");
  EXPECT_EQ(user.at("asymmetric_private_key").as_string(), "");
  EXPECT_EQ(user.at("asymmetric_public_key").as_string(), "pub");
  EXPECT_EQ(user.at("symmetric_key").as_string(), "sym");
  const auto& image = user.at("attachment");
  EXPECT_EQ(image.at("mimetype").as_string(), "image/png");
  EXPECT_EQ(image.at("extension").as_string(), "png");
  EXPECT_EQ(image.at("image_link").as_string(), "");
  // Only one upload was made, so the query without a WHERE has a single row to return.
  EXPECT_EQ(image.at("id").as_string(), Scalar("SELECT id FROM attachments"));
  // The stored file name is not part of the record's JSON form.
  EXPECT_EQ(r.body.find(Scalar("SELECT file_path FROM attachments")), std::string::npos);
}

}  // namespace
}  // namespace murvale
