/*
 * Drives the friend request endpoints over HTTP as two signed-in users and reads the
 * friend_requests table back with SQL. Apart from the list test, each test checks both the reply
 * and the rows left behind, so a refusal that still wrote something would show. Rows reach the
 * table either through the endpoints or by a direct insert, which gives a test a known pending
 * request to accept or reject. Two tests also make chosen database statements fail, to see that an
 * accept is stored whole or not at all and that a failed look-up is not reported as a missing row.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/app_server.h"
#include "support/faults.h"

namespace murvale {
namespace {

// Well formed as a UUID but held by no row, so it gets past any check of the format and fails only
// at the look-up. "not-a-uuid" covers the other case.
constexpr std::string_view kNoSuchId = "7b0c4e34-1f6a-4c1e-9d5e-2a1b3c4d5e6f";

// Alice is the fixture's user; Bob signs up beside her.
class FriendsTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    // bob_ is what Send takes as a cookie to act as Bob, and bobId_ is his key in the users table.
    // Cookie() and UserId() are the same pair for Alice.
    bob_ = SignupAndLogin("bob");
    bobId_ = UserId("bob");
  }

  // A row body for `owner`'s list; `extra` adds members.
  static std::string Row(const std::string& owner, const std::string& friendId,
                         const std::string& extra = "") {
    // `extra` goes in without braces or a leading comma, as the last members of the object.
    // Nothing is escaped, so the arguments must be plain text or, for `extra`, valid JSON.
    return R"({"user_id":")" + owner + R"(","friend_id":")" + friendId +
           R"(","friend_username":"enc-name","asymmetric_public_key":"enc-pub",)"
           R"("symmetric_key":"enc-sym")" +
           (extra.empty() ? "" : "," + extra) + "}";
  }
  // Inserts a pending request in `owner`'s list and returns its id.
  std::string Pending(const std::string& owner, const std::string& friendId) {
    // accepted_at is left out, which is what makes the row pending. The key 's' differs from the
    // "enc-sym" of Row, so a test can tell a planted row from one built out of a request body.
    return Scalar(
        "INSERT INTO friend_requests (id, user_id, friend_id, friend_username, "
        "friend_image_path, friend_public_asymmetric_key, symmetric_key, created_at) VALUES "
        "(gen_random_uuid(), '" +
        owner + "', '" + friendId + "', 'n', '', 'k', 's', now()) RETURNING id");
  }
  testing::HttpReply Send(const std::string& method, const std::string& path,
                          const std::string& body, const std::string& cookie) {
    return CallAs(cookie, method, "/" + path, body);
  }
  // The count comes back as text, so it is compared with "0" or "2". The condition "true" counts
  // the whole table.
  std::string Count(const std::string& where) {
    return Scalar("SELECT count(*) FROM friend_requests WHERE " + where);
  }

  std::string bob_, bobId_;
};

TEST_F(FriendsTest, QrCodePostsStoreAcceptedRowsAndDeleteOnThatPathIsAReject) {
  // The last two bodies begin with a valid row and go wrong only after it, so the count of 0 below
  // shows that no row is stored before the whole body has been read.
  const std::string refused[] = {
      "[]",
      "null",
      Row(UserId(), "x"),  // an object, not a list
      "[" + Row(UserId(), "x") + "] x",
      "[" + Row(UserId(), "x") + ",",
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body);
    auto r = Send("POST", "friend_request/qr_code", body, Cookie());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Error\n");
  }
  EXPECT_EQ(Count("true"), "0");

  // One post by Alice fills both lists, her own and Bob's. The second row says it is not accepted,
  // yet both must be stored with accepted_at set.
  auto r = Send("POST", "friend_request/qr_code",
                "[" + Row(UserId(), "enc-bob") + "," +
                    Row(bobId_, "enc-alice", R"("accepted_at":{"Valid":false})") + "]",
                Cookie());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(Count("accepted_at IS NOT NULL"), "2");
  EXPECT_EQ(Count("user_id = '" + bobId_ + "' AND friend_id = 'enc-alice'"), "1");

  // Here "qr_code" stands where a reject has its id. No row has that id, so the answer is the 500
  // of a failed reject and both rows stay.
  r = Send("DELETE", "friend_request/qr_code", "", Cookie());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error\n");
  EXPECT_EQ(Count("true"), "2");
}

TEST_F(FriendsTest, TheListPagesByTwentyNewestFirstAndReadsOddPagesAsTheFirst) {
  // Row i is i minutes old, so f1 is the newest. Pages count from 0: page 0 is f1 to f20, page 1
  // starts at f21, page 2 holds the last five from f41, and page 3 is empty.
  Scalar(
      "INSERT INTO friend_requests (id, user_id, friend_id, friend_username, "
      "friend_image_path, friend_public_asymmetric_key, symmetric_key, created_at) SELECT "
      "gen_random_uuid(), '" +
      UserId() +
      "', 'f' || i, 'n', '', 'k', 's', now() - i * interval '1 minute' FROM "
      "generate_series(1, 45) i");
  struct Case {
    // A page that is not a whole number, or is negative, reads as page 0. %201 decodes to a space
    // and 1 and is refused, while %2B1 decodes to +1 and counts as 1. When the name is repeated,
    // the first value wins.
    std::string query;
    std::size_t size;
    std::string first;
  } cases[] = {
      {"", 20, "f1"},
      {"?page=", 20, "f1"},
      {"?page=word", 20, "f1"},
      {"?page=1.5", 20, "f1"},
      {"?page=%201", 20, "f1"},
      {"?page=-1", 20, "f1"},
      {"?page=1", 20, "f21"},
      {"?page=%2B1", 20, "f21"},
      {"?page=+1", 20, "f1"},  // a query "+" is a space
      {"?page=2&page=0", 5, "f41"},
      {"?page=3", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Send("GET", "friend_requests" + c.query, "", Cookie());
    ASSERT_EQ(r.status, 200);
    auto list = boost::json::parse(r.body).as_array();
    ASSERT_EQ(list.size(), c.size);
    if (c.size == 0) {
      // An empty page must be an empty JSON array, not null. Leaving the loop here also keeps
      // list[0] below from being read on an empty list.
      EXPECT_EQ(r.body, "[]");
      continue;
    }
    EXPECT_EQ(list[0].at("friend_id").as_string(), c.first);
    EXPECT_EQ(list[0].at("user_id").as_string(), UserId());
  }
  // Each user sees only the list the session belongs to.
  auto r = Send("GET", "friend_requests", "", bob_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(FriendsTest, CreateStoresAPendingRowWhateverTheBodySaysAndAnswersIt) {
  // Alice sends the request but the row names Bob as owner, so it lands in his list. The body
  // claims to be accepted already, and that claim must be dropped.
  auto r = Send("POST", "friend_request",
                Row(bobId_, "enc-alice",
                    R"("accepted_at":{"Time":"2020-01-02T03:04:05Z","Valid":true},)"
                    R"("user":{"id":")" +
                        bobId_ + R"(","username":"mallory","password":"x"})"),
                Cookie());
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = boost::json::parse(r.body).as_object();
  std::string id(answer.at("id").as_string());
  EXPECT_NE(id, "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(answer.at("accepted_at").at("Valid").as_bool());
  EXPECT_EQ(answer.at("friend_id").as_string(), "enc-alice");
  // rfind with position 0 matches only at the start, so this pins the indented layout and id as
  // the first member.
  EXPECT_EQ(r.body.rfind("{\n  \"id\": ", 0), 0u);
  EXPECT_EQ(Scalar("SELECT accepted_at IS NULL AND user_id = '" + bobId_ +
                   "' FROM friend_requests WHERE id = '" + id + "'"),
            "t");
  // The nested user only names the owner; it is never written.
  EXPECT_EQ(Scalar("SELECT string_agg(username, ',' ORDER BY username) FROM users"), "alice,bob");

  // In turn: a second value after the object, a list in place of an object, a number where a
  // string belongs, and an empty body.
  const std::string refused[] = {Row(bobId_, "x") + " {}", "[" + Row(bobId_, "x") + "]",
                                 R"({"friend_id":5})", ""};
  for (const auto& body : refused) {
    SCOPED_TRACE(body);
    auto bad = Send("POST", "friend_request", body, Cookie());
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.body, "Error\n");
  }
  EXPECT_EQ(Count("true"), "1");
}

TEST_F(FriendsTest, AcceptIsForTheHolderOnlyAndAnswersMissingRowsWith404) {
  std::string held = Pending(bobId_, "enc-alice");
  std::string body = Row(UserId(), "enc-bob");
  // The first three rows show that an unknown id, a malformed id and another user's row get the
  // same 404. The last two use a valid id and holder, so only the body can be at fault, and that
  // gives 500.
  struct Case {
    std::string id, cookie, body;
    int status;
    std::string answer;
  } cases[] = {
      {std::string(kNoSuchId), bob_, body, 404, "Not Found\n"},
      {"not-a-uuid", bob_, body, 404, "Not Found\n"},
      {held, Cookie(), body, 404, "Not Found\n"},  // alice does not hold it
      {held, bob_, "not json", 500, "Error\n"},
      {held, bob_, body + " x", 500, "Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    auto r = Send("POST", "friend_request/" + c.id, c.body, c.cookie);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // All five attempts aimed at or around the one planted row, which must still be there, alone and
  // pending.
  EXPECT_EQ(Count("true"), "1");
  EXPECT_EQ(Count("accepted_at IS NULL"), "1");

  // A reject of a missing id is a failure, not a 404.
  auto r = Send("DELETE", "friend_request/" + std::string(kNoSuchId), "", bob_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error\n");
}

TEST_F(FriendsTest, AnAcceptMarksTheHeldRowAndAddsTheOtherAtTheSameTimeOrLater) {
  std::string held = Pending(bobId_, "enc-alice");
  // The body is the row for the other side: Alice as owner, Bob as her friend. The held row is
  // picked by the id in the path and by Bob's session.
  auto r =
      Send("POST", "friend_request/" + held,
           Row(UserId(), "enc-bob", R"("user":{"id":")" + UserId() + R"(","username":"mallory"})"),
           bob_);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  std::string added = Scalar("SELECT id FROM friend_requests WHERE user_id = '" + UserId() + "'");
  ASSERT_FALSE(added.empty());
  // A null time on either side would make the comparison null rather than "t", so this also proves
  // that both rows are accepted.
  EXPECT_EQ(Scalar("SELECT a.accepted_at <= b.accepted_at FROM friend_requests a, "
                   "friend_requests b WHERE a.id = '" +
                   held + "' AND b.id = '" + added + "'"),
            "t");
  // "enc-alice" followed by the planted key "s": the accept leaves the held row's own values alone
  // and takes nothing from the body, whose key is "enc-sym".
  EXPECT_EQ(
      Scalar("SELECT friend_id || symmetric_key FROM friend_requests WHERE id = '" + held + "'"),
      "enc-alices");
  EXPECT_EQ(Scalar("SELECT string_agg(username, ',' ORDER BY username) FROM users"), "alice,bob");
}

TEST_F(FriendsTest, AFailedAcceptLeavesTheRequestPendingAndAddsNothing) {
  std::string held = Pending(bobId_, "enc-alice");
  // Fails each statement of the request in turn (the gate's, then the handler's) until the
  // accept gets through.
  int failures = testing::FailEachStatementInTurn(
      20, [&] { return Send("POST", "friend_request/" + held, Row(UserId(), "enc-bob"), bob_); },
      [&](int, const testing::HttpReply& r) {
        // Runs after each failed attempt. The same held row serves the next attempt, so it must be
        // back to pending with no second row beside it.
        EXPECT_NE(r.status, 204);
        EXPECT_EQ(Count("true"), "1");
        EXPECT_EQ(Count("accepted_at IS NULL"), "1");
      },
      [](const testing::HttpReply& r) { EXPECT_EQ(r.status, 204); });
  // The gate's look-up and the load, then at least the update, the insert and the commit.
  EXPECT_GE(failures, 5);
  EXPECT_EQ(Count("accepted_at IS NOT NULL"), "2");
}

TEST_F(FriendsTest, AnAcceptWhoseLookUpFailsIsUnavailableNotNotFound) {
  std::string held = Pending(bobId_, "enc-alice");
  // With the database working, both kinds of missing id give 404. This is the contrast to the 503
  // below, where the row exists but cannot be read.
  for (const std::string& missing : {std::string(kNoSuchId), std::string("not-a-uuid")}) {
    auto r = Send("POST", "friend_request/" + missing, Row(UserId(), "enc-bob"), bob_);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found\n");
  }
  testing::HttpReply r;
  // Statements count from 0, so 1 is the one after the gate's: the load of the held row.
  testing::RunFailingStatement(1, [&] {  // the gate's is the first
    r = Send("POST", "friend_request/" + held, Row(UserId(), "enc-bob"), bob_);
  });
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Service Unavailable\n");
  EXPECT_EQ(Count("accepted_at IS NULL"), "1");
}

TEST_F(FriendsTest, AnyoneWithTheIdRejectsARowOnce) {
  std::string held = Pending(bobId_, "enc-alice");
  std::string other = Pending(UserId(), "enc-bob");
  // Alice rejects a row in Bob's list, knowing only its id. Her own row must survive, which shows
  // that the delete goes by id and not by user.
  auto r = Send("DELETE", "friend_request/" + held, "", Cookie());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Count("id = '" + held + "'"), "0");
  EXPECT_EQ(Count("id = '" + other + "'"), "1");
  // The row is already gone, so repeating the reject fails with 500 instead of answering 204
  // again.
  r = Send("DELETE", "friend_request/" + held, "", Cookie());
  EXPECT_EQ(r.status, 500);
}

}  // namespace
}  // namespace murvale
