/*
 * Stores friend requests in bulk on a live database and reads them back in pages. One user owns a
 * list of 45, which goes in first; the page checks read those rows, and shorter lists copied from
 * it go in last, so the steps depend on their order.
 */
#include <gtest/gtest.h>

#include "database/friend_requests.h"
#include "database/stores_fixture.h"

namespace murvale::database {
namespace {

using models::FriendRequest;
using models::User;

TEST_F(StoresTest, FriendRequestListsAreInsertedInOrderAndPagedNewestFirst) {
  User u = makeUser("erin");
  std::vector<FriendRequest> none;
  EXPECT_FALSE(CreateFriendRequests(conn(), none));

  std::vector<FriendRequest> list(45);
  util::Time base = util::Time::Utc(1700000000, 0);
  for (int i = 0; i < 45; ++i) {
    list[i].UserID = u.ID;
    list[i].FriendID = "f" + std::to_string(i);
    list[i].SymmetricKey = "k";
    // One second apart, so newest first has a single answer: f44 leads page 0, f24 page 1 and f4
    // page 2.
    list[i].CreatedAt = base.AddSeconds(i);
  }
  auto before = sent();
  ASSERT_TRUE(CreateFriendRequests(conn(), list));
  EXPECT_EQ(sent() - before, 3u);  // BEGIN, one INSERT, COMMIT
  // ctid is a row's physical place in the table, so this shows the order of storing without
  // relying on created_at.
  EXPECT_EQ(Scalar("SELECT string_agg(friend_id, ',' ORDER BY ctid) FROM (SELECT ctid, friend_id "
                   "FROM friend_requests LIMIT 3) x"),
            "f0,f1,f2");

  // 45 rows at 20 a page give 20, 20 and 5. A negative page reads as page 0, and INT64_MAX must
  // give an empty page rather than an error.
  struct Case {
    std::int64_t page;
    std::size_t count;
    std::string first;
  } cases[] = {{0, 20, "f44"}, {-5, 20, "f44"}, {1, 20, "f24"},
               {2, 5, "f4"},   {3, 0, ""},      {INT64_MAX, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto page = GetFriendRequestsByUserID(conn(), u.ID.ToString(), c.page);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->size(), c.count);
    if (c.count) {
      EXPECT_EQ(page->front().FriendID, c.first);
    }
  }

  // Lists of other lengths reuse the same prepared statement.
  for (std::size_t length : {2, 7}) {
    std::vector<FriendRequest> more(list.begin(), list.begin() + length);
    // The copies go in as new rows, so they must not carry an ID from the first insert.
    for (auto& r : more) r.ID = {};
    ASSERT_TRUE(CreateFriendRequests(conn(), more));
  }
  // The view lists only this session's statements. If the SQL text varied with the list's length,
  // 45, 2 and 7 would count as three.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE "
                   "'INSERT INTO friend_requests%'"),
            "1");
}

}  // namespace
}  // namespace murvale::database
