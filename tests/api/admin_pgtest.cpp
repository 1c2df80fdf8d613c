// The operators' routes, answered in-process over a pool of one connection.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "api/admin.h"
#include "support/pg.h"

namespace murvale {
namespace {

using namespace std::chrono_literals;

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::Pool::Open(db_.url(), 1);
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = std::move(*pool);
    state_ = std::make_unique<api::AdminState>(
        api::AdminState{.pool = *pool_, .draining = draining_, .poolWait = 50ms});
    api::InitAdminEndpoints(router_, *state_);
  }

  std::pair<int, std::string> Get(const std::string& path) {
    http::Request request;
    request.method = "GET";
    request.path = request.rawPath = request.target = path;
    http::Response r = router_.Dispatch(request);
    return {r.status, r.body};
  }

  testing::ScratchDatabase db_;
  std::unique_ptr<database::Pool> pool_;
  std::atomic<bool> draining_{false};
  std::unique_ptr<api::AdminState> state_;
  http::Router router_;
};

TEST_F(AdminTest, ReadinessSaysWhyTheServerCannotTakeRequests) {
  using Answer = std::pair<int, std::string>;
  EXPECT_EQ(Get("/health"), Answer(200, "ok\n"));
  EXPECT_EQ(Get("/ready"), Answer(200, "ready\n"));
  {
    auto held = pool_->Acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(Get("/ready"), Answer(503, "pool exhausted\n"));
    // Liveness never looks at the database.
    EXPECT_EQ(Get("/health"), Answer(200, "ok\n"));
  }
  // The database ends the pool's one connection while it is idle: the probe finds it ended and
  // opens a fresh one. While no connection is let in, the probe says the database is
  // unreachable, and once they are, ready again.
  std::string backend;
  {
    auto lease = pool_->Acquire();
    ASSERT_TRUE(lease);
    auto rows = (*lease)->Exec("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(rows) << rows.error().message;
    backend = std::string(rows->Text(0, 0));
  }
  auto admin = database::PgConn::Open(testing::AdminUrl());
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->ExecSimple("SELECT pg_terminate_backend(" + backend + ", 5000)"));
  EXPECT_EQ(Get("/ready"), Answer(200, "ready\n"));
  auto allowConnections = [&](bool allow) {
    ASSERT_TRUE((*admin)->ExecSimple("ALTER DATABASE \"" + db_.name() + "\" ALLOW_CONNECTIONS " +
                                     (allow ? "true" : "false")));
  };
  allowConnections(false);
  ASSERT_TRUE((*admin)->ExecSimple(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = '" +
      db_.name() + "'"));
  EXPECT_EQ(Get("/ready"), Answer(503, "database unreachable\n"));
  allowConnections(true);
  EXPECT_EQ(Get("/ready"), Answer(200, "ready\n"));

  draining_.store(true);
  EXPECT_EQ(Get("/ready"), Answer(503, "draining\n"));
  EXPECT_EQ(Get("/health"), Answer(200, "ok\n"));
}

}  // namespace
}  // namespace murvale
