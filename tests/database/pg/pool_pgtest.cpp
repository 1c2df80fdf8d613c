#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "database/pg/pool.h"
#include "support/pg.h"

namespace murvale::database {
namespace {

using namespace std::chrono_literals;

// Handlers keep a lease in a Result and may assign a fresh one to it. Each assignment must give
// the old connection back: a lost slot is never counted free again, so a small pool soon has
// nothing left to hand out.
TEST(PoolTest, ReassignedLeasesGiveTheirConnectionsBack) {
  testing::ScratchDatabase db;
  auto pool = Pool::Open(db.url(), 2);
  ASSERT_TRUE(pool) << pool.error().message;

  std::set<std::string> backends;
  Result<Lease> lease = (*pool)->Acquire(1s);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(lease) << lease.error().message;
    auto pid = (*lease)->Exec("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid) << pid.error().message;
    backends.insert(std::string(pid->Text(0, 0)));
    // The new lease is taken while the old one is still held: both slots are in use here.
    lease = (*pool)->Acquire(1s);
  }
  ASSERT_TRUE(lease) << lease.error().message;
  // The two connections were handed round, not closed and opened again.
  EXPECT_EQ(backends.size(), 2u);
  auto other = (*pool)->Acquire(1s);
  EXPECT_TRUE(other) << other.error().message;
}

}  // namespace
}  // namespace murvale::database
