// The operators' routes, answered in-process over a pool of one connection.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/admin.h"
#include "support/pg.h"

namespace murvale {
namespace {

using namespace std::chrono_literals;

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/murvale-ready-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    attachments_ = dir;
    auto pool = database::Pool::Open(db_.url(), 1);
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = std::move(*pool);
    store_ = attachments::DirectoryStore(attachments_.string(), attachments_.string());
    state_ = std::make_unique<api::AdminState>(api::AdminState{
        .pool = *pool_, .draining = draining_, .poolWait = 50ms, .attachments = store_.get()});
    api::InitAdminEndpoints(router_, *state_);
  }

  std::pair<int, std::string> Get(const std::string& path) {
    http::Request request;
    request.method = "GET";
    request.path = request.rawPath = request.target = path;
    http::Response r = router_.Dispatch(request);
    return {r.status, r.body};
  }

  void TearDown() override { std::filesystem::remove_all(attachments_); }

  std::filesystem::path attachments_;
  std::unique_ptr<attachments::Store> store_;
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
  // Every instance shares that fault: it takes none of them out of the balancer.
  EXPECT_EQ(Get("/ready"), Answer(200, "ready, database unreachable\n"));
  allowConnections(true);
  EXPECT_EQ(Get("/ready"), Answer(200, "ready\n"));

  draining_.store(true);
  EXPECT_EQ(Get("/ready"), Answer(503, "draining\n"));
  EXPECT_EQ(Get("/health"), Answer(200, "ok\n"));
}

// An attachment directory that cannot take a file is this instance's own fault: out of the
// balancer, but alive.
TEST_F(AdminTest, ReadinessFailsWhileTheAttachmentDirectoryCannotTakeFiles) {
  using Answer = std::pair<int, std::string>;
  std::filesystem::remove_all(attachments_);
  std::ofstream(attachments_) << "not a directory";
  EXPECT_EQ(Get("/ready"), Answer(503, "attachments unusable: Not a directory\n"));
  EXPECT_EQ(Get("/health"), Answer(200, "ok\n"));
  std::filesystem::remove(attachments_);
  std::filesystem::create_directory(attachments_);
  EXPECT_EQ(Get("/ready"), Answer(200, "ready\n"));

  if (mount("murvale-full", attachments_.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting is not allowed here";
  }
  {
    std::ofstream filler(attachments_ / "filler");
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  EXPECT_EQ(Get("/ready"), Answer(503, "attachments full\n"));
  umount(attachments_.c_str());
  EXPECT_EQ(Get("/ready"), Answer(200, "ready\n"));
}

}  // namespace
}  // namespace murvale
