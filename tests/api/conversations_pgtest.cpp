/*
 * Checks creating, updating and listing conversations and giving them an image, through HTTP
 * requests made as a signed-in user. A conversation is spread over a header row, member rows and
 * index entries that belong to single users, and an image adds an attachment row and a file. The
 * tests build request bodies as JSON text, send them and compare the reply with the rows and files
 * left behind. Much of the weight is on failures: a refused request must leave rows and files as
 * they were.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/app_server.h"
#include "support/faults.h"

namespace murvale {
namespace {

// Fixed ids let a test name the same row in a request and in SQL. The member ids ascend, which the
// query that lists usernames in id order relies on.
constexpr char kConvA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kConvB[] = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr char kMember1[] = "11111111-0000-4000-8000-000000000001";
constexpr char kMember2[] = "11111111-0000-4000-8000-000000000002";
constexpr char kMember3[] = "11111111-0000-4000-8000-000000000003";
constexpr char kEntry1[] = "eeeeeeee-0000-4000-8000-000000000001";
constexpr char kEntry2[] = "eeeeeeee-0000-4000-8000-000000000002";

class ConversationsTest : public testing::SignedInTest {
 protected:
  // Only the id and the username vary, as these are what the tests look up afterwards; the other
  // fields are constant filler.
  static std::string Member(const std::string& id, const std::string& username) {
    return R"({"id":")" + id + R"(","user_id":"enc-uid","username":")" + username +
           R"(","admin":"enc-admin","association_key":"ak","public_key":"pk"})";
  }
  // An empty id or createdAt leaves its key out altogether instead of sending an empty string, so
  // the server has to supply the value. The entry belongs to the signed-in user.
  std::string Entry(const std::string& id, const std::string& admin, const std::string& key,
                    const std::string& createdAt = "") const {
    std::string e = "{" + (id.empty() ? "" : R"("id":")" + id + "\",") + R"("user_id":")" +
                    UserId() + R"(","conversation_detail_id":"enc-cid","admin":")" + admin +
                    R"(","symmetric_key":")" + key + "\"";
    if (!createdAt.empty()) e += R"(,"created_at":")" + createdAt + "\"";
    return e + "}";
  }
  // A create of `id` with the given member entries and index entries (JSON array texts).
  static std::string Create(const std::string& id, const std::string& users,
                            const std::string& entries) {
    // Both lists are inserted as they stand, without quoting or checking, which lets a test pass a
    // string or an empty array where a filled list is expected.
    return R"({"id":")" + id + R"(","name":"enc-name","two_user":"enc-two","users":)" + users +
           R"(,"user_conversations":)" + entries + "}";
  }
};

TEST_F(ConversationsTest, CreateStoresHeaderMembersAndEntriesAndPicksAnIdWhenNoneIsGiven) {
  auto r = Call("POST", "/conversations",
                Create(kConvA, "[" + Member(kMember1, "u1") + "," + Member(kMember2, "u2") + "]",
                       "[" + Entry(kEntry1, "a", "s") + "]"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Scalar(std::string("SELECT name || '/' || two_user FROM conversation_details WHERE "
                               "id = '") +
                   kConvA + "'"),
            "enc-name/enc-two");
  EXPECT_EQ(Scalar(std::string("SELECT count(*) FROM conversation_detail_users WHERE "
                               "conversation_detail_id = '") +
                   kConvA + "'"),
            "2");
  // The index entry keeps the text the client sent, enc-cid, and not the id of the header created
  // with it. The server does not derive one from the other.
  EXPECT_EQ(
      Scalar(std::string("SELECT conversation_detail_id FROM user_conversations WHERE id = '") +
             kEntry1 + "'"),
      "enc-cid");

  // An id that is not a UUID reads as none, so the store assigns one.
  r = Call("POST", "/conversations",
           Create("not-a-uuid", "[]", "[" + Entry(kEntry2, "a", "s") + "]"));
  EXPECT_EQ(r.status, 204);
  // A second header shows that the unreadable id led to a new conversation and did not fall back
  // on the first.
  EXPECT_EQ(Count("conversation_details"), "2");
}

// One conversation is stored first so that a failed create has something it could damage. The bad
// bodies differ in where they go wrong: entries absent or empty, an entry for a user who does not
// exist, a member id already in use, a member list of the wrong type, and bodies that are no
// object at all.
TEST_F(ConversationsTest, AFailedCreateStoresNothingAndNeverRewritesAnotherConversation) {
  ASSERT_EQ(
      Call("POST", "/conversations",
           Create(kConvA, "[" + Member(kMember1, "u1") + "]", "[" + Entry(kEntry1, "a", "s") + "]"))
          .status,
      204);
  const std::string members = "[" + Member(kMember2, "u2") + "]";
  const std::string noSuchUser =
      R"([{"user_id":"00000000-0000-4000-8000-000000000009","conversation_detail_id":"c",)"
      R"("admin":"a","symmetric_key":"s"}])";
  const std::string cases[] = {
      R"({"id":")" + std::string(kConvB) + R"(","name":"n","two_user":"t","users":)" + members +
          "}",
      Create(kConvB, members, "[]"),
      Create(kConvB, members, noSuchUser),
      // The member id belongs to conversation A.
      Create(kConvB, "[" + Member(kMember1, "stolen") + "]", "[" + Entry(kEntry2, "a", "s") + "]"),
      Create(kConvB, R"("not a list")", "[" + Entry(kEntry2, "a", "s") + "]"),
      "[]",
      "",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    auto r = Call("POST", "/conversations", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Error\n");
  }
  // The counts are taken after all the cases and still show just the first conversation, so no
  // failed create left a header or member behind.
  EXPECT_EQ(Count("conversation_details"), "1");
  EXPECT_EQ(Count("conversation_detail_users"), "1");
  EXPECT_EQ(Count("user_conversations"), "1");
  // The member row must still belong to A under its old name: a create that updated on a clashing
  // id would have moved it to B as "stolen".
  EXPECT_EQ(Scalar(std::string("SELECT conversation_detail_id || '/' || username FROM "
                               "conversation_detail_users WHERE id = '") +
                   kMember1 + "'"),
            std::string(kConvA) + "/u1");
}

TEST_F(ConversationsTest, UpdateWritesOnlyWhatItCarriesAndFailsAsAWhole) {
  ASSERT_EQ(Call("POST", "/conversations",
                 Create(kConvA, "[" + Member(kMember1, "u1") + "," + Member(kMember2, "u2") + "]",
                        "[" + Entry(kEntry1, "a1", "s1") + "]"))
                .status,
            204);
  // Mixes what an update can meet: an empty name, no two_user, one known and one new member, and
  // one known and one new index entry. The second member is left out on purpose.
  std::string body = R"({"id":")" + std::string(kConvA) + R"(","name":"","users":[)" +
                     Member(kMember1, "u1-new") + "," + Member(kMember3, "u3") +
                     R"(],"user_conversations":[)" + Entry(kEntry1, "a2", "s2") + "," +
                     Entry(kEntry2, "b", "t") + "]}";
  // The stored index entry differs in more than `admin`; only `admin` may change.
  ASSERT_EQ(Scalar(std::string("UPDATE user_conversations SET conversation_detail_id = 'old' "
                               "WHERE id = '") +
                   kEntry1 + "' RETURNING id"),
            kEntry1);
  auto r = Call("PUT", "/conversations", body);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  // An empty name and an absent two_user both mean no change.
  EXPECT_EQ(Scalar(std::string("SELECT name || '/' || two_user FROM conversation_details WHERE "
                               "id = '") +
                   kConvA + "'"),
            "enc-name/enc-two");
  // The listed member is renamed, the new one is added, and u2 stays although the update did not
  // mention it: leaving a member out does not remove it.
  EXPECT_EQ(Scalar("SELECT string_agg(username, ',' ORDER BY id) FROM conversation_detail_users"),
            "u1-new,u2,u3");
  // The body sent a2, s2 and enc-cid for this entry. Only a2 arrives; s1 and old are kept.
  EXPECT_EQ(Scalar(std::string("SELECT admin || '/' || symmetric_key || '/' || "
                               "conversation_detail_id FROM user_conversations WHERE id = '") +
                   kEntry1 + "'"),
            "a2/s1/old");
  EXPECT_EQ(Count("user_conversations"), "2");

  // An empty entry list is accepted here, although a create with one is refused.
  r = Call("PUT", "/conversations",
           R"({"id":")" + std::string(kConvA) + R"(","name":"renamed","user_conversations":[]})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Scalar("SELECT name FROM conversation_details"), "renamed");

  // An index entry that the store refuses takes the header change with it.
  r = Call("PUT", "/conversations",
           R"({"id":")" + std::string(kConvA) +
               R"(","name":"lost","user_conversations":[{"user_id":"00000000-0000-4000-8000-)"
               R"(000000000009","conversation_detail_id":"c","admin":"a","symmetric_key":"s"}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error\n");
  // The name sent along with the refused entry was "lost". Finding "renamed" shows that the header
  // and the entries are written as one unit.
  EXPECT_EQ(Scalar("SELECT name FROM conversation_details"), "renamed");

  r = Call("PUT", "/conversations", R"({"id":5})");
  EXPECT_EQ(r.status, 500);
}

TEST_F(ConversationsTest, DetailsListAnswersEachNamedHeaderOnceWithItsImageLink) {
  ASSERT_EQ(Call("POST", "/conversations",
                 Create(kConvA, "[" + Member(kMember1, "u1") + "," + Member(kMember2, "u2") + "]",
                        "[" + Entry(kEntry1, "a", "s") + "]"))
                .status,
            204);
  ASSERT_EQ(
      Call("POST", "/conversations", Create(kConvB, "[]", "[" + Entry(kEntry2, "a", "s") + "]"))
          .status,
      204);
  // The JSON escapes put a line break inside the base64 text, and it must be skipped: aGVs decodes
  // to "hel" and bG8= to "lo". Other foreign characters are refused, as the upload test below
  // shows with an asterisk.
  auto image = Call("POST", std::string("/conversations/") + kConvA + "/image",
                    R"({"mimetype":"image/png","extension":"png","data":"aGVs\r\nbG8="})");
  ASSERT_EQ(image.status, 204);
  EXPECT_EQ(image.body, "");
  const std::string stored = Scalar("SELECT file_path FROM attachments");
  // The store must hold exactly one file, under the very name recorded in the attachment row.
  ASSERT_EQ(Files(), std::vector<std::string>{stored});
  EXPECT_EQ(FileText(stored), "hello");

  // Four ids are asked for: A twice, one that does not exist, and B. The reply has two headers, so
  // a repeat is merged and an unknown id is passed over without an error.
  auto r = Call("GET", std::string("/conversation_details?conversation_detail_ids=") + kConvA +
                           "," + kConvA + ",cccccccc-0000-4000-8000-000000000003," + kConvB);
  ASSERT_EQ(r.status, 200);
  auto list = boost::json::parse(r.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& v : list) {
    const auto& header = v.as_object();
    // Tells the headers apart by id, so the test does not depend on the order of the reply.
    const bool isA = header.at("id").as_string() == kConvA;
    SCOPED_TRACE(isA ? "A" : "B");
    EXPECT_EQ(header.at("attachment").at("image_link").as_string(), isA ? stored : "");
    EXPECT_EQ(header.at("users").as_array().size(), isA ? 2u : 0u);
  }

  // A missing parameter gives 502, while one that is present but unreadable gives 500. A single
  // bad id fails the whole request: a trailing comma leaves an empty id and %20 puts a blank
  // before one, and neither is trimmed or skipped.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 502, "Invalid Data\n"},
      {"?ids=" + std::string(kConvA), 502, "Invalid Data\n"},
      {"?conversation_detail_ids=", 500, "Error\n"},
      {"?conversation_detail_ids=" + std::string(kConvA) + ",", 500, "Error\n"},
      {"?conversation_detail_ids=" + std::string(kConvA) + ",%20" + kConvB, 500, "Error\n"},
      {"?conversation_detail_ids=" + std::string(kConvA) + ",nope", 500, "Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = Call("GET", "/conversation_details" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(ConversationsTest, AFailedImageUploadStoresNothingAndLeavesNoFile) {
  ASSERT_EQ(
      Call("POST", "/conversations", Create(kConvA, "[]", "[" + Entry(kEntry1, "a", "s") + "]"))
          .status,
      204);
  const std::string image = std::string("/conversations/") + kConvA + "/image";
  // An unknown conversation and a malformed id both give 404, even with good data. For a
  // conversation that exists, data that is absent, empty or not strict base64 gives 500.
  struct Case {
    std::string target, body;
    int status;
    std::string text;
  } cases[] = {
      {"/conversations/cccccccc-0000-4000-8000-000000000003/image", R"({"data":"aGVsbG8="})", 404,
       "Not Found\n"},
      {"/conversations/not-a-uuid/image", R"({"data":"aGVsbG8="})", 404, "Not Found\n"},
      {image, R"({"data":""})", 500, "Error\n"},
      {image, R"({"mimetype":"image/png"})", 500, "Error\n"},
      {image, R"({"data":"aGVsbG8"})", 500, "Error\n"},  // unpadded
      {image, R"({"data":"aGVs*bG8="})", 500, "Error\n"},
      {image, "not json", 500, "Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }

  // A look-up the database failed says nothing about whether the conversation exists.
  testing::HttpReply unavailable;
  testing::RunFailingStatement(1, [&] {  // the gate's is the first
    unavailable = Call("POST", image, R"({"data":"aGVsbG8="})");
  });
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "Service Unavailable\n");

  // A header write that fails after the file was written takes the attachment and the file
  // with it.
  ASSERT_TRUE(
      conn().ExecSimple("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
                        "CREATE TRIGGER refuse BEFORE UPDATE ON conversation_details "
                        "FOR EACH ROW EXECUTE FUNCTION refuse()"));
  auto r = Call("POST", image, R"({"data":"aGVsbG8="})");
  EXPECT_EQ(r.status, 500);

  // These checks cover all the failed uploads above, not just the last: no attachment row, no link
  // from the header and no file may remain.
  EXPECT_EQ(Count("attachments"), "0");
  EXPECT_EQ(Scalar("SELECT attachment_id FROM conversation_details"), "NULL");
  EXPECT_TRUE(Files().empty());
}

// The 45 entries fill two pages of 20 and leave 5 for a third, so full, partial and empty pages
// are all seen.
TEST_F(ConversationsTest, ConversationListPagesTheCallersEntriesNewestFirst) {
  std::string entries = "[";
  for (int i = 0; i < 45; ++i) {
    char at[32];
    // The index becomes the second of the timestamp, so k44 is the newest and k0 the oldest. It
    // has to stay below 60 to give a valid time.
    std::snprintf(at, sizeof at, "2030-01-01T00:%02d:00Z", i);
    entries += (i ? "," : "") + Entry("", "a", "k" + std::to_string(i), at);
  }
  entries += "]";
  ASSERT_EQ(Call("POST", "/conversations", Create(kConvA, "[]", entries)).status, 204);
  // Another user's entry is never listed.
  std::string bob = SignupAndLogin("bob");
  // Bob's entry is dated a year after the others, so if the list were not limited to the caller it
  // would come first on the first page.
  ASSERT_EQ(Send("POST", "/api/v1/auth/conversations",
                 Create(kConvB, "[]",
                        R"([{"user_id":")" + UserId("bob") +
                            R"(","conversation_detail_id":"c","admin":"a","symmetric_key":"bob",)"
                            R"("created_at":"2031-01-01T00:00:00Z"}])"),
                 {bob})
                .status,
            204);

  // Builds the expected keys downwards from the newest: keys(24, 20) is k24 to k5, the second
  // page, and keys(4, 5) is k4 to k0.
  auto keys = [](int newest, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("k" + std::to_string(newest - i));
    return out;
  };
  // Pages count from zero. %2B1 is an encoded +1 and reads as 1. Negative, fractional, empty and
  // non-numeric values fall back to the first page, and when the parameter is repeated the first
  // value decides, so x followed by 1 is also the first page.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", keys(44, 20)},          {"?page=1", keys(24, 20)}, {"?page=%2B1", keys(24, 20)},
      {"?page=2", keys(4, 5)},     {"?page=3", {}},           {"?page=-3", keys(44, 20)},
      {"?page=1.5", keys(44, 20)}, {"?page=", keys(44, 20)},  {"?page=x&page=1", keys(44, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/conversations" + c.query);
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> got;
    auto list = boost::json::parse(r.body);
    for (const auto& v : list.as_array()) {
      EXPECT_EQ(v.at("user_id").as_string(), UserId());
      got.emplace_back(v.at("symmetric_key").as_string());
    }
    EXPECT_EQ(got, c.want);
    if (c.want.empty()) {
      // A page past the end must be an empty array and not null or an error, so that clients can
      // go on reading until nothing comes back.
      EXPECT_EQ(r.body, "[]");
    }
  }
}

}  // namespace
}  // namespace murvale
