// Requests run on fibers of a few threads: waiting for the database or for a free connection
// must suspend the request, never the thread.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "database/pool.h"
#include "support/pg.h"
#include "task/fibers.h"

namespace murvale {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(WaitingTest, StatementsAndPoolWaitsLeaveTheThreadToOtherWork) {
  testing::ScratchDatabase db;
  auto pool = database::Pool::Open(db.url(), 1);
  ASSERT_TRUE(pool) << pool.error().message;

  asio::io_context io;
  asio::steady_timer tick(io);
  std::vector<std::string> events;
  asio::post(io, [&] {
    EXPECT_TRUE(task::StartFiber(io, [&] {
      auto lease = (*pool)->Acquire();
      ASSERT_TRUE(lease);
      events.push_back("a holds the connection");
      auto slept = (*lease)->Exec("SELECT pg_sleep(0.3)");
      EXPECT_TRUE(slept) << slept.error().message;
      events.push_back("a done");
    }));
    EXPECT_TRUE(task::StartFiber(io, [&] {
      auto lease = (*pool)->Acquire(5s);
      ASSERT_TRUE(lease) << lease.error().message;
      auto one = (*lease)->Exec("SELECT 1");
      ASSERT_TRUE(one);
      events.push_back("b ran after a");
    }));
    EXPECT_TRUE(task::StartFiber(io, [&] {
      auto lease = (*pool)->Acquire(50ms);
      ASSERT_FALSE(lease);
      events.push_back("c: " + lease.error().message);
    }));
    // Fires while the only connection sleeps in the database.
    tick.expires_after(150ms);
    tick.async_wait([&](boost::system::error_code) { events.push_back("tick"); });
  });
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a holds the connection",
                                              "c: timed out waiting for a database connection",
                                              "tick", "a done", "b ran after a"}));
}

}  // namespace
}  // namespace murvale
