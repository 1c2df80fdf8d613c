// Requests that race for the same row: the loser of each race gets the answer it would get had
// it come second, and the rows afterwards are ones a sequence of requests could leave.

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "support/app_server.h"

namespace murvale {
namespace {

class RacesTest : public testing::AppTest {
 protected:
  // Sends `n` requests at once, each made by `make(i)`, and counts the answers by status and
  // body.
  std::map<std::pair<int, std::string>, int> Race(
      int n, const std::function<testing::HttpReply(int)>& make) {
    std::latch start(n);
    std::vector<testing::HttpReply> replies(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[static_cast<std::size_t>(i)] = make(i);
      });
    }
    for (auto& t : threads) t.join();
    std::map<std::pair<int, std::string>, int> answers;
    for (const auto& r : replies) ++answers[{r.status, r.body}];
    return answers;
  }
  using Answers = std::map<std::pair<int, std::string>, int>;
};

TEST_F(RacesTest, ConcurrentSignupsOfOneNameAnswerLikeASequentialDuplicate) {
  const std::string body =
      R"({"username":"neo","password":"pw","confirm_password":"pw",)"
      R"("asymmetric_private_key":"priv","asymmetric_public_key":"pub","symmetric_key":"sym"})";
  auto answers = Race(8, [&](int) { return Send("POST", "/api/v1/signup", body); });
  EXPECT_EQ(answers, (Answers{{{204, ""}, 1}, {{422, "Invalid Data\n"}, 7}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE username = 'neo'"), "1");
}

TEST_F(RacesTest, ConcurrentAcceptsOfOneRequestAddOneFriendRow) {
  std::string alice = SignupAndLogin("alice");
  std::string bob = SignupAndLogin("bob");
  const std::string aliceId = UserId("alice"), bobId = UserId("bob");
  std::string held = Scalar(
      "INSERT INTO friend_requests (id, user_id, friend_id, friend_username, "
      "friend_image_path, friend_public_asymmetric_key, symmetric_key, created_at) VALUES "
      "(gen_random_uuid(), '" +
      bobId + "', 'enc-alice', 'n', '', 'k', 's', now()) RETURNING id");
  const std::string row = R"({"user_id":")" + aliceId +
                          R"(","friend_id":"enc-bob","friend_username":"enc-name",)"
                          R"("asymmetric_public_key":"enc-pub","symmetric_key":"enc-sym"})";
  auto answers =
      Race(8, [&](int) { return Send("POST", "/api/v1/auth/friend_request/" + held, row, {bob}); });
  EXPECT_EQ(answers, (Answers{{{204, ""}, 8}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM friend_requests WHERE user_id = '" + aliceId + "'"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM friend_requests WHERE accepted_at IS NOT NULL"), "2");

  // Accepting it again later is the same: the friendship exists, nothing is added or moved.
  std::string acceptedAt =
      Scalar("SELECT accepted_at FROM friend_requests WHERE id = '" + held + "'");
  EXPECT_EQ(Send("POST", "/api/v1/auth/friend_request/" + held, row, {bob}).status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM friend_requests"), "2");
  EXPECT_EQ(Scalar("SELECT accepted_at FROM friend_requests WHERE id = '" + held + "'"),
            acceptedAt);
}

TEST_F(RacesTest, ConcurrentPasswordChangesWithOneOldPasswordLetOneThrough) {
  std::string cookie = SignupAndLogin("trinity", "old");
  auto answers = Race(10, [&](int i) {
    return Send("POST", "/api/v1/auth/change_password",
                R"({"old_password":"old","new_password":"new)" + std::to_string(i) +
                    R"(","new_password_confirm":"new)" + std::to_string(i) + R"("})",
                {cookie});
  });
  EXPECT_EQ(answers, (Answers{{{204, ""}, 1}, {{403, "Invalid Current Password\n"}, 9}}));
  // Exactly the change that was answered 204 took effect.
  int working = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = Send("POST", "/api/v1/login",
                  R"({"username":"trinity","password":"new)" + std::to_string(i) + R"("})");
    working += r.status == 200;
  }
  EXPECT_EQ(working, 1);
  EXPECT_EQ(Send("POST", "/api/v1/login", R"({"username":"trinity","password":"old"})").status,
            401);
}

// No check before the write here: the insert itself refuses a second header of one id, so the
// losers answer as a sequential second create does.
TEST_F(RacesTest, ConcurrentCreatesOfOneConversationStoreOne) {
  std::string cookie = SignupAndLogin("alice");
  const std::string alice = UserId("alice");
  auto answers = Race(8, [&](int i) {
    return Send("POST", "/api/v1/auth/conversations",
                R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","name":"enc-name",)"
                R"("two_user":"enc-two","users":[],"user_conversations":[{"user_id":")" +
                    alice +
                    R"(","conversation_detail_id":"enc-cid","admin":"a",)"
                    R"("symmetric_key":"s)" +
                    std::to_string(i) + R"("}]})",
                {cookie});
  });
  EXPECT_EQ(answers, (Answers{{{204, ""}, 1}, {{500, "Error\n"}, 7}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM conversation_details"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_conversations"), "1");
}

}  // namespace
}  // namespace murvale
