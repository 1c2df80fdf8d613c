// A database that stops answering must not hold a caller past its deadline, nor keep a
// connection that may still be mid-statement.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/pg/health.h"
#include "database/pg/pool.h"
#include "support/frozen_proxy.h"
#include "support/pg.h"

namespace murvale::database {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 400ms;
// What a wait may take beyond its deadline on a machine busy with other builds.
constexpr auto kSlack = 1500ms;

class DeadlineTest : public ::testing::Test {
 protected:
  std::unique_ptr<PgConn> Open(std::chrono::milliseconds timeout = kTimeout) {
    auto conn = PgConn::Open(proxy.Through(db.url()), timeout);
    EXPECT_TRUE(conn) << conn.error().message;
    return conn ? std::move(*conn) : nullptr;
  }
  // The port the proxy listens on.
  std::string ProxyPort() const {
    const std::string proxied = proxy.Through(db.url());
    return proxied.substr(proxied.rfind('=') + 1);
  }
  // The test database's URL (with `settings` added) naming two hosts: the proxy, then the
  // cluster itself.
  std::string FrozenFirst(const std::string& settings = "") const {
    std::string host, port;
    PQconninfoOption* options = PQconninfoParse(db.url().c_str(), nullptr);
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
      if (o->val == nullptr) continue;
      if (std::string_view(o->keyword) == "host") host = o->val;
      if (std::string_view(o->keyword) == "port") port = o->val;
    }
    PQconninfoFree(options);
    EXPECT_FALSE(host.empty());
    return db.url() + settings + " host=127.0.0.1," + host + " port=" + ProxyPort() + "," +
           (port.empty() ? "5432" : port);
  }

  testing::ScratchDatabase db;
  testing::FrozenProxy proxy;
};

// Runs `fn` and returns how long it took.
Clock::duration timed(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

TEST_F(DeadlineTest, EveryKindOfRoundTripOnAFrozenServerEndsAtTheDeadline) {
  const std::string expired = "the database did not answer within 400 ms";
  struct Case {
    const char* name;
    std::function<Status(Conn&)> run;
  } cases[] = {
      {"Exec",
       [](Conn& c) {
         auto rows = c.Exec("SELECT $1::int", [] {
           Params p;
           p.Add("1");
           return p;
         }());
         return rows ? Status{} : Status(Forward(rows));
       }},
      {"ExecFirst",
       [](Conn& c) {
         auto rows = c.ExecFirst("SELECT 1");
         return rows ? Status{} : Status(Forward(rows));
       }},
      {"ExecSimple", [](Conn& c) { return c.ExecSimple("SELECT 1; SELECT 2"); }},
      {"a transaction's commit",
       [](Conn& c) {
         return InTransaction(c, [&] { return c.Defer("CREATE TEMP TABLE t (x int)"); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Open();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(c.run(*conn)) << "before the freeze";
    const auto expiries = Health().deadlineExpiries;
    proxy.Freeze();
    Status status;
    auto took = timed([&] { status = c.run(*conn); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, expired);
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, kTimeout + kSlack);
    EXPECT_EQ(Health().deadlineExpiries, expiries + 1);
    // The connection may be mid-statement: it is given up, and nothing more waits on it.
    EXPECT_TRUE(conn->Broken());
    took = timed([&] { status = c.run(*conn); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, expired);
    EXPECT_LT(took, 100ms);
    EXPECT_EQ(Health().deadlineExpiries, expiries + 1);
    proxy.Thaw();
  }
}

TEST_F(DeadlineTest, ConnectingToAFrozenServerEndsAtTheDeadline) {
  proxy.Freeze();
  Result<std::unique_ptr<PgConn>> opened = nullptr;
  auto took = timed([&] { opened = PgConn::Open(proxy.Through(db.url()), kTimeout); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "timeout expired");
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, kTimeout + kSlack);
}

// Several hosts, the first frozen: it has its deadline, and then the next host its turn, as
// libpq gives each host when it blocks.
TEST_F(DeadlineTest, AFrozenFirstHostLeavesTheNextItsTurn) {
  const std::string both = FrozenFirst();
  proxy.Freeze();
  Result<std::unique_ptr<PgConn>> opened = nullptr;
  auto took = timed([&] { opened = PgConn::Open(both, kTimeout); });
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_GE(took, kTimeout);
  EXPECT_EQ(testing::Column(**opened, "SELECT 'the next host'"), "the next host");
  // The frozen host has its turn after the others for a while: connections opened after a
  // failover do not each wait for it.
  took = timed([&] { opened = PgConn::Open(both, kTimeout); });
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_LT(took, kTimeout);
  // Once its time at the back has passed, the host that still does not answer costs a new
  // connection a turn, not its deadline, and goes to the back again.
  AgeSlowHostsForTesting();
  took = timed([&] { opened = PgConn::Open(both, 4 * kTimeout); });
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_LT(took, 2 * kTimeout);
  took = timed([&] { opened = PgConn::Open(both, 4 * kTimeout); });
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_LT(took, kTimeout);
  // Each host's reason is told when none can be had.
  opened = PgConn::Open(
      db.url() + " host=127.0.0.1,127.0.0.1 port=" + ProxyPort() + "," + ProxyPort(), kTimeout);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "timeout expired; timeout expired");
  proxy.Thaw();
}

// After a failover the replica that refused a moment ago takes connections while a walk that
// began before the promotion waits on the frozen old primary: the walk goes back to the hosts
// that answered in turns, and finds the new primary within one.
TEST_F(DeadlineTest, AWalkWaitingOnAFrozenHostGoesBackToTheOthersInTurns) {
  // The second host refuses at once, as a replica does, until its database exists: then it
  // is the new primary.
  const std::string later = db.name() + "_later";
  const std::string both = FrozenFirst(" dbname=" + later);
  proxy.Freeze();
  ASSERT_FALSE(PgConn::Open(both, kTimeout));  // the frozen host is known slow from here on
  auto admin = PgConn::Open(db.url());
  ASSERT_TRUE(admin) << admin.error().message;
  struct Dropped {
    PgConn& admin;
    std::string name;
    ~Dropped() { (void)admin.ExecSimple("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
  } dropped{**admin, later};
  std::thread promote([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*admin)->ExecSimple("CREATE DATABASE " + later));
  });
  Result<std::unique_ptr<PgConn>> opened = nullptr;
  auto took = timed([&] { opened = PgConn::Open(both, 4 * kTimeout + kSlack); });
  promote.join();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_LT(took, 4 * kTimeout);
  EXPECT_EQ(testing::Column(**opened, "SELECT current_database()"), later);
  proxy.Thaw();
}

// Connections opened before their host froze would each hang to the deadline in turn: once one
// has, the others to that host are given up rather than lent out, and the next is opened on
// the host that answers.
TEST_F(DeadlineTest, ConnectionsToAHostThatFellSilentAreNotLentAgain) {
  PoolOptions options;
  options.timeout = kTimeout;
  options.log = [](std::string_view) {};
  auto opened = Pool::Open(FrozenFirst(), 4, options);
  ASSERT_TRUE(opened) << opened.error().message;
  Pool& pool = **opened;
  {
    // Three idle connections through the proxy.
    std::vector<Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool.Acquire();
      ASSERT_TRUE(lease) << lease.error().message;
      leases.push_back(std::move(*lease));
    }
  }
  proxy.Freeze();
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease);
    EXPECT_FALSE((*lease)->Exec("SELECT 1"));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::string answer;
    auto took = timed([&] {
      auto lease = pool.Acquire();
      ASSERT_TRUE(lease) << lease.error().message;
      answer = testing::Column(**lease, "SELECT 'the next host'");
    });
    EXPECT_EQ(answer, "the next host");
    EXPECT_LT(took, kTimeout);
  }
  proxy.Thaw();
}

// The session ends a statement this side gave up on by itself, for when the cancel cannot be
// sent; never first, since a COMMIT waiting for a synchronous replica would then be answered
// as committed without one having it, and be lost in a failover.
TEST_F(DeadlineTest, TheSessionEndsStatementsSoonAfterThisSideGivesUp) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::string shown;
  } cases[] = {{kDefaultTimeout, "45s"}, {1500ms, "2500ms"}, {4000ms, "6s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto conn = Open(c.timeout);
    ASSERT_TRUE(conn);
    EXPECT_EQ(testing::Column(*conn, "SHOW statement_timeout"), c.shown);
    // Set up in the same round trip, and still as the row mapping needs them.
    EXPECT_EQ(testing::Column(*conn, "SHOW TimeZone"), "UTC");
    EXPECT_EQ(testing::Column(*conn, "SHOW DateStyle"), "ISO, MDY");
  }
}

TEST_F(DeadlineTest, AStatementGivenUpIsCancelledOnTheServer) {
  auto conn = PgConn::Open(db.url(), kTimeout);
  ASSERT_TRUE(conn) << conn.error().message;
  // Without the session's own limit only the cancel can end the sleep early.
  ASSERT_TRUE((*conn)->ExecSimple("SET statement_timeout = 0"));
  auto slept = (*conn)->Exec("SELECT pg_sleep(60) /* given up */");
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message, "the database did not answer within 400 ms");

  auto admin = PgConn::Open(db.url());
  ASSERT_TRUE(admin);
  const std::string running =
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
      "'%given up */'";
  std::string count = "?";
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    count = testing::Column(**admin, running);
    if (count == "0") break;
  }
  // The connection is still open here: the statement ended because it was cancelled.
  EXPECT_EQ(count, "0");
}

TEST_F(DeadlineTest, AFrozenServerIsOneOutageLoggedOnceAndOneCallerAtATimeTriesToConnect) {
  std::mutex mu;
  std::vector<std::string> lines;
  PoolOptions options;
  options.timeout = kTimeout;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto opened = Pool::Open(proxy.Through(db.url()), 4, options);
  ASSERT_TRUE(opened) << opened.error().message;
  Pool& pool = **opened;
  const HealthFigures before = Health();
  EXPECT_FALSE(before.unreachable);

  proxy.Freeze();
  {
    // The idle connection fails at the deadline; the next caller has to connect.
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease);
    EXPECT_FALSE((*lease)->Exec("SELECT 1"));
  }
  Result<Lease> lease = Fail("unset");
  auto took = timed([&] { lease = pool.Acquire(); });
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message, "timeout expired");
  EXPECT_LT(took, kTimeout + kSlack);
  EXPECT_TRUE(Health().unreachable);
  EXPECT_EQ(Health().outages, before.outages + 1);

  // While one caller tries to connect again, the others fail at once with the outage's reason.
  std::thread probe([&] { EXPECT_FALSE(pool.Acquire()); });
  std::this_thread::sleep_for(kTimeout / 4);
  took = timed([&] { lease = pool.Acquire(); });
  probe.join();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message, "timeout expired");
  EXPECT_LT(took, kTimeout / 2);
  EXPECT_EQ(Health().outages, before.outages + 1);

  proxy.Thaw();
  lease = pool.Acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_TRUE((*lease)->Exec("SELECT 1"));
  EXPECT_FALSE(Health().unreachable);
  EXPECT_EQ(Health().outages, before.outages + 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"database: cannot reach the server: timeout expired",
                                             "database: reachable again"}));
}

}  // namespace
}  // namespace murvale::database
