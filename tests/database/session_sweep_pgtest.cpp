/*
 * Checks that sessions expired before a cut-off are swept from the database, in batches and by one
 * sweeper at a time. The fixture stores a user and gives it sessions of chosen ages. A sweep works
 * under an advisory lock shared by the connections to the database: finding it taken, it reports
 * `swept` as false and deletes nothing. SessionSweeper repeats the sweep in the background on an
 * interval and counts what it removed.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "database/session_sweep.h"
#include "database/sessions.h"
#include "database/users.h"
#include "support/pg.h"

namespace murvale::database {
namespace {

class SessionSweepTest : public testing::PgTest {
 protected:
  void SetUp() override {
    // The override replaces the base's setup, so that is called here, before conn() is used.
    PgTest::SetUp();
    models::User u;
    u.Username = "alice";
    u.Password = "hash";
    u.AsymmetricPrivateKey = "priv";
    u.AsymmetricPublicKey = "pub";
    u.SymmetricKey = "sym";
    ASSERT_TRUE(CreateUser(conn(), u));
    user_ = u.ID;
  }
  // Sessions whose expiry lies `hoursAgo` before now (negative: in the future).
  void addSessions(int count, int hoursAgo) {
    for (int i = 0; i < count; ++i) {
      models::Session s;
      s.UserID = user_;
      // 2 gives 7200 seconds ago, -5 gives five hours ahead.
      s.Expiry = util::Time::Now().AddSeconds(-hoursAgo * 3600);
      ASSERT_TRUE(CreateSession(conn(), s));
    }
  }
  util::Time anHourAgo() const { return util::Time::Now().AddSeconds(-3600); }

  util::Uuid user_;
};

TEST_F(SessionSweepTest, DeletesOnlySessionsExpiredBeforeTheCutoffInBatches) {
  addSessions(7, 2);   // long expired
  addSessions(2, 0);   // just expired: within the grace
  addSessions(3, -5);  // live
  // Seven expired rows in batches of 3 go as 3, 3 and 1.
  auto outcome = SweepExpiredSessions(conn(), anHourAgo(), 3);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->swept);
  EXPECT_EQ(outcome->removed, 7);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions"), "5");
  // The details of the seven went with them.
  EXPECT_EQ(Scalar("SELECT count(*) FROM session_details"), "5");
  // The lock is given back.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                   "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0");
}

TEST_F(SessionSweepTest, OneSweeperAtATime) {
  addSessions(40, 2);
  // Another instance holds the lock: this one leaves everything alone.
  auto other = PgConn::Open(url());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->ExecSimple("SELECT pg_advisory_lock(" +
                                   std::to_string(kSessionSweepLockKey) + ")"));
  auto skipped = SweepExpiredSessions(conn(), anHourAgo(), 10);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->swept);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions"), "40");
  // An advisory lock belongs to the session that took it, so it has to be released on `other`.
  ASSERT_TRUE((*other)->ExecSimple("SELECT pg_advisory_unlock(" +
                                   std::to_string(kSessionSweepLockKey) + ")"));

  // Several sweepers at once: every expired session goes exactly once, none fails.
  std::vector<std::int64_t> removed(4, 0);
  std::vector<std::thread> sweepers;
  for (std::size_t i = 0; i < removed.size(); ++i) {
    sweepers.emplace_back([&, i] {
      // A connection each, because a Postgres session can take a lock again that it already holds.
      auto c = PgConn::Open(url());
      ASSERT_TRUE(c);
      auto outcome = SweepExpiredSessions(**c, anHourAgo(), 3);
      ASSERT_TRUE(outcome) << outcome.error().message;
      // Each thread writes an element of its own, so the vector needs no mutex.
      removed[i] = outcome->removed;
    });
  }
  for (auto& t : sweepers) t.join();
  std::int64_t total = 0;
  for (auto n : removed) total += n;
  EXPECT_EQ(total, 40);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions"), "0");
}

TEST_F(SessionSweepTest, TheSweeperRunsOnItsIntervalAndCounts) {
  addSessions(5, 2);
  {
    SessionSweeper sweeper(pool(), std::chrono::milliseconds(20), [](std::string_view) {});
    // Waits up to 5 seconds, 500 times 10 ms, but ends as soon as the five are gone.
    for (int i = 0; i < 500 && sweeper.removed() < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sweeper.removed(), 5);
    EXPECT_GE(sweeper.sweeps(), 1);
  }  // and stops when it goes
  EXPECT_EQ(Scalar("SELECT count(*) FROM sessions"), "0");
}

}  // namespace
}  // namespace murvale::database
