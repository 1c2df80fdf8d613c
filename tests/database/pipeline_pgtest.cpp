// Reads of many requests share one connection per event loop. Each request must get its own
// answer, in spite of the others' failures, of a broken connection, or of a transaction under
// way on the same loop.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "database/pool.h"
#include "database/shared_conn.h"
#include "support/frozen_proxy.h"
#include "support/pg.h"
#include "task/fibers.h"

namespace murvale::database {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs each of `bodies` on a fiber of one loop, all started in the same turn so that their
// statements share passes, and returns once all ended.
void RunTogether(const std::vector<std::function<void()>>& bodies) {
  asio::io_context io;
  asio::post(io, [&] {
    for (const auto& body : bodies) ASSERT_TRUE(task::StartFiber(io, body));
  });
  io.run();
}

// Runs a read, which a request's front sends on its loop's shared connection.
Result<std::string> Text(Conn& conn, std::string_view sql, std::vector<std::string> values = {}) {
  Params p;
  for (auto& v : values) p.Add(std::move(v));
  auto rows = conn.Read(sql, p);
  if (!rows) return Forward(rows);
  return std::string(rows->Text(0, 0));
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::Open(db_.url(), 2, {.timeout = 2s});
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = std::move(*pool);
  }
  // Ends the session of the backend `pid` from a connection of its own.
  void Terminate(const std::string& pid) {
    auto admin = PgConn::Open(db_.url());
    ASSERT_TRUE(admin) << admin.error().message;
    ASSERT_TRUE((*admin)->ExecSimple("SELECT pg_terminate_backend(" + pid + ", 5000)"));
  }

  testing::ScratchDatabase db_;
  std::unique_ptr<Pool> pool_;
};

// Many requests' statements interleave on the one connection of their loop, some failing in
// the middle of a pass: every other statement gets its own answer, in its own order.
TEST_F(PipelineTest, EachStatementGetsItsOwnAnswerWhateverTheOthersDo) {
  constexpr int kFibers = 40;
  constexpr int kRounds = 25;
  std::set<std::string> backends;
  std::vector<int> failures(kFibers, 0);
  std::vector<std::function<void()>> bodies;
  for (int f = 0; f < kFibers; ++f) {
    bodies.push_back([&, f] {
      auto lease = pool_->Shared();
      ASSERT_TRUE(lease);
      for (int r = 0; r < kRounds; ++r) {
        const std::string mine = std::to_string(f * 1000 + r);
        if (f % 7 == 3 && r % 5 == 2) {
          // Fails in the database, aborting what follows it on the same sync point.
          auto bad = Text(**lease, "SELECT $1::int / 0", {mine});
          EXPECT_FALSE(bad);
          if (bad) continue;
          EXPECT_EQ(bad.error().message, "ERROR: division by zero (SQLSTATE 22012)");
          ++failures[static_cast<std::size_t>(f)];
          continue;
        }
        auto got = Text(**lease, "SELECT $1::text", {mine});
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, mine);
        if (r == 0) {
          auto pid = Text(**lease, "SELECT pg_backend_pid()::text");
          ASSERT_TRUE(pid) << pid.error().message;
          backends.insert(*pid);
        }
      }
    });
  }
  RunTogether(bodies);
  for (int f = 0; f < kFibers; ++f) EXPECT_EQ(failures[f], f % 7 == 3 ? kRounds / 5 : 0) << f;
  // One connection carried them all; the pool lent none.
  EXPECT_EQ(backends.size(), 1u);
  EXPECT_EQ(pool_->Snapshot().open, 1u);  // the one Pool::Open proved the server with
}

// A transaction whose statements wait for no answer goes on the shared connection whole, as
// one batch on a sync point of its own: all of it or nothing is stored, and its failure is its
// own. One that needs an answer midway goes on a pooled connection of its own, beginning there
// with what was collected; the loop's shared reads neither run inside it nor see what it has not
// committed.
TEST_F(PipelineTest, TransactionsAreSentWholeOrRunOnAConnectionOfTheirOwn) {
  ASSERT_TRUE((*pool_->Acquire())->ExecSimple("CREATE TABLE notes (n int PRIMARY KEY)"));
  auto insert = [](Conn& conn, int n) {
    Params p;
    p.Add(std::to_string(n));
    return conn.Defer("INSERT INTO notes VALUES ($1)", p);
  };
  std::vector<std::string> seen, errors;
  std::string ownBackend, sharedBackend;
  RunTogether({
      [&] {
        // Whole: 1 and 2 are stored together.
        auto lease = pool_->Shared();
        ASSERT_TRUE(InTransaction(**lease, [&]() -> Status {
          if (auto s = insert(**lease, 1); !s) return s;
          return insert(**lease, 2);
        }));
      },
      [&] {
        // Whole and failing on its second statement: 3 is not stored either.
        auto lease = pool_->Shared();
        auto failed = InTransaction(**lease, [&]() -> Status {
          if (auto s = insert(**lease, 3); !s) return s;
          return insert(**lease, 3);
        });
        ASSERT_FALSE(failed);
        errors.push_back(failed.error().message);
      },
      [&] {
        // Reads in the same passes are not touched by the batches' failures.
        auto lease = pool_->Shared();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(*Text(**lease, "SELECT 'read'"), "read");
      },
      [&] {
        // Midway answers: the transaction moves to a pooled connection, 10 included.
        auto lease = pool_->Shared();
        auto tx = Transaction::Begin(**lease);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(insert(**lease, 10));
        ownBackend = *Text(**lease, "SELECT pg_backend_pid()::text");
        ASSERT_TRUE((*lease)->Exec("SELECT pg_sleep(0.3)"));
        ASSERT_TRUE(tx->Commit());
      },
      [&] {
        auto lease = pool_->Shared();
        ASSERT_TRUE((*lease)->Exec("SELECT pg_sleep(0.1)"));
        sharedBackend = *Text(**lease, "SELECT pg_backend_pid()::text");
        seen.push_back(*Text(**lease, "SELECT count(*)::text FROM notes WHERE n = 10"));
      },
  });
  EXPECT_EQ(errors, std::vector<std::string>{
                        "ERROR: duplicate key value violates unique constraint \"notes_pkey\" "
                        "(SQLSTATE 23505)"});
  EXPECT_NE(ownBackend, sharedBackend);
  EXPECT_EQ(seen, std::vector<std::string>{"0"});
  EXPECT_EQ(*Text(**pool_->Acquire(), "SELECT string_agg(n::text, ',' ORDER BY n) FROM notes"),
            "1,2,10");
}

// The server ends the shared connection's session while statements are under way: exactly
// those fail, and the loop's next statement goes on a fresh connection.
TEST_F(PipelineTest, ABrokenConnectionFailsWhatWasUnderWayAndIsReplaced) {
  constexpr int kSleepers = 5;
  std::string before, after;
  int failed = 0;
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < kSleepers; ++i) {
    bodies.push_back([&] {
      auto lease = pool_->Shared();
      before = *Text(**lease, "SELECT pg_backend_pid()::text");
      auto slept = Text(**lease, "SELECT pg_sleep(5)::text");
      if (!slept) ++failed;
    });
  }
  bodies.push_back([&] {
    auto own = pool_->Acquire();
    ASSERT_TRUE(own);
    // Until the shared connection runs the sleeps.
    std::string sleeping;
    for (int i = 0; i < 200 && sleeping.empty(); ++i) {
      auto found = (*own)->Exec(
          "SELECT pid::text FROM pg_stat_activity, pg_sleep(0.02) "
          "WHERE state = 'active' AND query = 'SELECT pg_sleep(5)::text'");
      ASSERT_TRUE(found) << found.error().message;
      if (found->size() == 1) sleeping = std::string(found->Text(0, 0));
    }
    ASSERT_EQ(sleeping, before);
    ASSERT_TRUE((*own)->Exec("SELECT pg_terminate_backend(" + before + ", 5000)"));
    auto shared = pool_->Shared();
    auto pid = Text(**shared, "SELECT pg_backend_pid()::text");
    ASSERT_TRUE(pid) << pid.error().message;
    after = *pid;
  });
  RunTogether(bodies);
  EXPECT_EQ(failed, kSleepers);
  EXPECT_FALSE(before.empty());
  EXPECT_NE(after, before);
}

// A server that stops answering: past the deadline the shared connection is given up as a
// connection of one's own is. What was under way fails with the deadline's error, and once the
// server answers again the next statement goes on a fresh connection.
TEST_F(PipelineTest, OnAFrozenServerWhatIsUnderWayFailsAtTheDeadline) {
  testing::FrozenProxy proxy;
  auto pool = Pool::Open(proxy.Through(db_.url()), 1, {.timeout = 400ms});
  ASSERT_TRUE(pool) << pool.error().message;
  std::vector<std::string> errors;
  std::string next;
  auto read = [&](std::string_view sql) {
    auto lease = (*pool)->Shared();
    auto got = Text(**lease, sql);
    if (!got) errors.push_back(got.error().message);
    return got;
  };
  RunTogether({[&] {
    ASSERT_TRUE(read("SELECT 'warm'"));
    proxy.Freeze();
    EXPECT_FALSE(read("SELECT 'frozen'"));
    proxy.Thaw();
    auto again = read("SELECT 'fresh'");
    ASSERT_TRUE(again) << again.error().message;
    next = *again;
  }});
  EXPECT_EQ(errors, std::vector<std::string>{"the database did not answer within 400 ms"});
  EXPECT_EQ(next, "fresh");
}

}  // namespace
}  // namespace murvale::database
