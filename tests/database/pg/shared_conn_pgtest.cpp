// Reads of many requests share one connection per event loop. Each request must get its own
// answer, in spite of the others' failures, of a broken connection, or of a transaction under
// way on the same loop.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/pg/pool.h"
#include "database/pg/shared_conn.h"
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

class SharedConnTest : public ::testing::Test {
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
TEST_F(SharedConnTest, EachStatementGetsItsOwnAnswerWhateverTheOthersDo) {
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
TEST_F(SharedConnTest, TransactionsAreSentWholeOrRunOnAConnectionOfTheirOwn) {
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

// Each way a job on the shared connection can fail, beside reads and a batch of other requests
// queued before and after it on the same loop: the job gets its own error, every other request
// exactly its own answer, no write is stored twice or half, and the connections stay few.
TEST_F(SharedConnTest, EachFailureModeFailsOnlyItsOwnJob) {
  ASSERT_TRUE(
      (*pool_->Acquire())
          ->ExecSimple("CREATE TABLE good (n int PRIMARY KEY);"
                       "CREATE TABLE plain (n int);"
                       "CREATE TABLE deferred (n int UNIQUE DEFERRABLE INITIALLY DEFERRED);"
                       "CREATE TABLE slow (n int);"
                       "CREATE FUNCTION sleepy() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$ BEGIN PERFORM pg_sleep(5); RETURN NULL; END $$;"
                       "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON slow "
                       "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION sleepy()"));
  auto count = [&](const std::string& table) {
    return *Text(**pool_->Acquire(), "SELECT count(*)::text FROM " + table);
  };
  // A transaction whose statements wait for no answer: sent whole, as one batch.
  auto batch = [](Conn& conn, std::vector<std::string> statements) -> Error {
    auto done = InTransaction(conn, [&]() -> Status {
      for (const auto& sql : statements) {
        if (auto s = conn.Defer(sql); !s) return s;
      }
      return {};
    });
    return done ? Error{"succeeded"} : done.error();
  };
  // Ends the shared backend once it runs the statement `query`, from a connection of its own.
  auto terminateWhenRunning = [&](const std::string& query) {
    auto admin = PgConn::Open(db_.url());
    ASSERT_TRUE(admin) << admin.error().message;
    for (int i = 0; i < 250; ++i) {
      Params p;
      p.Add(query);
      auto found = (*admin)->Exec(
          "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity, pg_sleep(0.02) "
          "WHERE state = 'active' AND query = $1 AND datname = current_database()",
          p);
      ASSERT_TRUE(found) << found.error().message;
      if (found->size() == 1) return;
    }
    FAIL() << "never saw " << query << " run";
  };
  // The error of a result, or one that says it succeeded.
  auto errorOf = [](const auto& result) { return result ? Error{"succeeded"} : result.error(); };
  Params tooMany;
  for (int i = 0; i < 70000; ++i) tooMany.Add("v");
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    // The job that fails, run through a request's front; returns its error.
    std::function<Error(Conn&)> job;
    Error::Kind kind;
    std::string message;                               // how the error's message begins
    bool replaced;                                     // the shared connection was lost
    std::function<void(Pool&)> beside = [](Pool&) {};  // runs on the loop beside the job
  };
  std::vector<Case> cases = {
      {"an error at a batch's sync point", 2s,
       [&](Conn& conn) {
         return batch(conn, {"INSERT INTO deferred VALUES (1)", "INSERT INTO deferred VALUES (1)"});
       },
       Error::Kind::kUniqueViolation, "ERROR: duplicate key value", false},
      {"the backend ended while a batch commits", 10s,
       [&](Conn& conn) { return batch(conn, {"INSERT INTO slow VALUES (1)"}); },
       // The FATAL message, or the connection's end when the next pass finds it first.
       Error::Kind::kUnavailable, "", true,
       [&](Pool&) { terminateWhenRunning("INSERT INTO slow VALUES (1)"); }},
      {"FATAL in a read", 5s, [&](Conn& conn) { return errorOf(conn.Read("SELECT pg_sleep(2)")); },
       Error::Kind::kUnavailable, "FATAL: terminating connection", true,
       [&](Pool&) { terminateWhenRunning("SELECT pg_sleep(2)"); }},
      {"FATAL in a batch", 2s,
       [&](Conn& conn) {
         return batch(conn, {"INSERT INTO plain VALUES (1)",
                             "SELECT pg_terminate_backend(pg_backend_pid()), pg_sleep(1)"});
       },
       Error::Kind::kUnavailable, "", true},
      {"a statement libpq would refuse", 2s,
       [&](Conn& conn) { return errorOf(conn.Read("SELECT $1::text", tooMany)); },
       Error::Kind::kInvalidInput, "ERROR: a statement may bind at most 65535 values", false},
      {"a read slower than the timeout", 500ms,
       [&](Conn& conn) { return errorOf(conn.Read("SELECT pg_sleep(3)")); },
       // This side's deadline and the session's statement_timeout are the same; either may
       // end it first.
       Error::Kind::kDeadlineExceeded, "", false},
      {"the request's deadline behind a slow read", 2s,
       [&](Conn& conn) {
         task::RequestDeadlineScope deadline(task::Clock::now() + 100ms);
         return errorOf(conn.Read("SELECT 'late'"));
       },
       Error::Kind::kDeadlineExceeded, "the request's deadline passed", false,
       [&](Pool& pool) {
         // Ahead of the job in the queue, within the timeout: it gets its rows.
         auto lease = pool.Shared();
         EXPECT_EQ(*Text(**lease, "SELECT pg_sleep(0.4)::text"), "");
       }},
  };
  int goodRows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::Open(db_.url(), 2, {.timeout = c.timeout});
    ASSERT_TRUE(pool) << pool.error().message;
    std::optional<Error> error;
    auto bystander = [&](int who) {
      return [&, who] {
        auto lease = (*pool)->Shared();
        for (int r = 0; r < 5; ++r) {
          const std::string mine = std::to_string(who * 100 + r);
          auto got = Text(**lease, "SELECT $1::text", {mine});
          ASSERT_TRUE(got) << got.error().message;
          EXPECT_EQ(*got, mine);
        }
      };
    };
    std::vector<std::function<void()>> bodies = {bystander(1), bystander(2)};
    bodies.push_back([&] { c.beside(**pool); });
    bodies.push_back([&] {
      auto lease = (*pool)->Shared();
      error = c.job(**lease);
    });
    bodies.push_back([&] {
      // A batch in flight when the connection goes may have committed or not: it says so.
      auto lease = (*pool)->Shared();
      Params p;
      p.Add(std::to_string(goodRows + 1));
      auto stored = InTransaction(
          **lease, [&] { return (*lease)->Defer("INSERT INTO good VALUES ($1)", p); });
      if (stored) {
        ++goodRows;
      } else {
        EXPECT_TRUE(c.replaced) << stored.error().message;
        EXPECT_EQ(stored.error().kind, Error::Kind::kUnavailable) << stored.error().message;
      }
    });
    bodies.push_back(bystander(3));
    bodies.push_back(bystander(4));
    RunTogether(bodies);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind) << error->message;
    EXPECT_TRUE(error->message.starts_with(c.message)) << error->message;
    // The case's pool, its shared connection, the fixture's pool: nothing piles up.
    EXPECT_LE(std::stoi(*Text(**pool_->Acquire(),
                              "SELECT count(*)::text FROM pg_stat_activity WHERE datname = "
                              "current_database() AND backend_type = 'client backend'")),
              5);
    EXPECT_EQ(count("good"), std::to_string(goodRows));
  }
  EXPECT_EQ(count("deferred"), "0");
  EXPECT_EQ(count("slow"), "0");
  EXPECT_EQ(count("plain"), "0");
}

// A transaction sent whole behind a read, each taking most of the timeout: the transaction's
// time starts when the read ends, so both succeed.
TEST_F(SharedConnTest, AStatementsTimeStartsWhenItReachesTheHeadOfTheQueue) {
  auto pool = Pool::Open(db_.url(), 1, {.timeout = 500ms});
  ASSERT_TRUE(pool) << pool.error().message;
  RunTogether({
      [&] {
        auto lease = (*pool)->Shared();
        auto got = Text(**lease, "SELECT pg_sleep(0.3)::text");
        EXPECT_TRUE(got) << got.error().message;
      },
      [&] {
        auto lease = (*pool)->Shared();
        auto done = InTransaction(**lease, [&] { return (*lease)->Defer("SELECT pg_sleep(0.3)"); });
        EXPECT_TRUE(done) << done.error().message;
      },
  });
}

// A primary that was demoted refuses writes as read-only (SQLSTATE 25006) on connections that
// are otherwise fine: each kind of connection is given up on that answer, so that the next one
// opened finds the new primary, and the write fails as the database being unavailable.
TEST_F(SharedConnTest, ANodeThatTurnedReadOnlyIsLeftForANewConnection) {
  ASSERT_TRUE((*pool_->Acquire())->ExecSimple("CREATE TABLE writes (n int)"));
  auto insert = [](Conn& conn) {
    return InTransaction(conn, [&] { return conn.Defer("INSERT INTO writes VALUES (1)"); });
  };
  const char* kReadOnly = "SELECT set_config('default_transaction_read_only', 'on', false)";
  const char* kPid = "SELECT pg_backend_pid()::text";
  auto pool = Pool::Open(db_.url(), 1, {.timeout = 2s});
  ASSERT_TRUE(pool) << pool.error().message;
  RunTogether({[&] {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "the shared connection" : "a pooled connection");
      std::string before;
      {
        auto lease = shared ? (*pool)->Shared() : (*pool)->Acquire();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(Text(**lease, kReadOnly));
        before = *Text(**lease, kPid);
        auto refused = insert(**lease);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Error::Kind::kUnavailable) << refused.error().message;
        EXPECT_NE(refused.error().message.find("25006"), std::string::npos);
      }
      auto lease = shared ? (*pool)->Shared() : (*pool)->Acquire();
      ASSERT_TRUE(lease);
      EXPECT_NE(*Text(**lease, kPid), before);
      auto stored = insert(**lease);
      EXPECT_TRUE(stored) << stored.error().message;
    }
  }});
  EXPECT_EQ(*Text(**pool_->Acquire(), "SELECT count(*)::text FROM writes"), "2");
}

// A read that runs long holds up only itself: the reads sent after it, and whatever comes while
// it runs, go on pooled connections and are answered first.
TEST_F(SharedConnTest, ASlowReadHoldsUpOnlyItself) {
  ASSERT_TRUE((*pool_->Acquire())->ExecSimple("CREATE TABLE notes (n int)"));
  std::vector<std::string> done;
  auto later = [](auto fn) {
    return [fn] {
      task::Signal never;
      (void)never.WaitUntil(task::Clock::now() + 300ms);
      fn();
    };
  };
  RunTogether({
      [&] {
        auto lease = pool_->Shared();
        EXPECT_TRUE(Text(**lease, "SELECT pg_sleep(1)::text"));
        done.push_back("slow");
      },
      [&] {
        auto lease = pool_->Shared();
        EXPECT_EQ(*Text(**lease, "SELECT 'sent after'"), "sent after");
        done.push_back("sent after");
      },
      later([&] {
        auto lease = pool_->Shared();
        EXPECT_EQ(*Text(**lease, "SELECT 'asked meanwhile'"), "asked meanwhile");
        done.push_back("asked meanwhile");
      }),
      later([&] {
        auto lease = pool_->Shared();
        EXPECT_TRUE(InTransaction(**lease,
                                  [&] { return (*lease)->Defer("INSERT INTO notes VALUES (1)"); }));
        done.push_back("written meanwhile");
      }),
  });
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done.back(), "slow");
  EXPECT_EQ(*Text(**pool_->Acquire(), "SELECT count(*)::text FROM notes"), "1");
}

// A server that stops answering: past the deadline the shared connection is given up as a
// connection of one's own is. What was under way fails with the deadline's error, and once the
// server answers again the next statement goes on a fresh connection.
TEST_F(SharedConnTest, OnAFrozenServerWhatIsUnderWayFailsAtTheDeadline) {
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
