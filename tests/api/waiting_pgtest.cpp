// Requests run on fibers of a few threads: waiting for the database or for a free connection
// must suspend the request, never the thread.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "database/pg/pool.h"
#include "http/server.h"
#include "support/frozen_proxy.h"
#include "support/pg.h"
#include "task/fibers.h"

namespace murvale {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One thread runs io, and the pool has a single connection for three fibers. The first takes it
// for 300 ms, the second waits up to 5 s for it, and the third gives up after 50 ms. If a wait
// blocked the thread instead of its fiber, the timeout of c and the tick could not be recorded
// before "a done".
TEST(WaitingTest, StatementsAndPoolWaitsLeaveTheThreadToOtherWork) {
  testing::ScratchDatabase db;
  auto pool = database::Pool::Open(db.url(), 1);
  ASSERT_TRUE(pool) << pool.error().message;

  asio::io_context io;
  asio::steady_timer tick(io);
  // Needs no lock: the fibers and the timer handler run on the one thread inside io.run().
  std::vector<std::string> events;
  asio::post(io, [&] {
    EXPECT_TRUE(task::StartFiber(io, [&] {
      // Started first, so it gets the connection before the other two ask. The lease lives until
      // the lambda ends, which keeps b waiting until after "a done" is recorded.
      auto lease = (*pool)->Acquire();
      ASSERT_TRUE(lease);
      events.push_back("a holds the connection");
      auto slept = (*lease)->Exec("SELECT pg_sleep(0.3)");
      EXPECT_TRUE(slept) << slept.error().message;
      events.push_back("a done");
    }));
    EXPECT_TRUE(task::StartFiber(io, [&] {
      auto lease = (*pool)->Acquire(5s);
      // A failed ASSERT leaves only this fiber's lambda, not the test; the missing event then
      // shows up in the comparison after io.run().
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
  // Returns once the fibers and the timer have finished, so the list is complete when compared.
  // Expected times: c at about 50 ms, the tick at 150 ms, a at 300 ms, then b.
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a holds the connection",
                                              "c: timed out waiting for a database connection",
                                              "tick", "a done", "b ran after a"}));
}

// The status of one GET / on the loopback port; 0 when no answer came.
int getStatus(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds the read at 30 s, so a server that never answers gives status 0 rather than a hung
  // test.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int status = 0;
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  char buf[64] = {};
  // The code stands at offset 9 of "HTTP/1.1 503 ...", so more than 12 bytes must have come for
  // its three digits to be there. Reading one byte less than the zeroed buffer holds keeps it
  // terminated for atoi.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
      read(fd, buf, sizeof buf - 1) > 12) {
    status = std::atoi(buf + 9);
  }
  close(fd);
  return status;
}

TEST(WaitingTest, AFrozenDatabaseHoldsNeitherARequestNorStopPastTheDeadline) {
  constexpr auto kTimeout = 500ms;
  constexpr auto kSlack = 1500ms;
  testing::ScratchDatabase db;
  testing::FrozenProxy proxy;
  database::PoolOptions poolOptions;
  poolOptions.timeout = kTimeout;
  // Swallows the pool's log lines, as failures are expected here.
  poolOptions.log = [](std::string_view) {};
  auto pool = database::Pool::Open(proxy.Through(db.url()), 4, poolOptions);
  ASSERT_TRUE(pool) << pool.error().message;
  http::ServerOptions options;
  // Port 0 lets the system pick a free one; Start returns which.
  options.port = 0;
  http::Server server(options, [&](http::Request&) {
    http::Response answer;
    auto lease = (*pool)->Acquire();
    // A lease not obtained and a statement that fails both become 503, so the status alone tells
    // the client whether the database answered.
    answer.status = lease && (*lease)->Exec("SELECT 1") ? 200 : 503;
    return answer;
  });
  auto port = server.Start();
  ASSERT_TRUE(port) << port.error().message;
  // Shows the whole path working through the proxy first, so that the later 503 can be put down to
  // the freeze.
  ASSERT_EQ(getStatus(*port), 200);

  proxy.Freeze();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getStatus(*port), 503);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout + kSlack);

  // Stop waits for the handlers still running, and each of them for the database.
  std::thread client([&] { getStatus(*port); });
  // Gives the client's request time to reach its handler; otherwise Stop could find nothing to
  // wait for and the timing would prove little.
  std::this_thread::sleep_for(100ms);
  start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout + kSlack);
  client.join();
}

}  // namespace
}  // namespace murvale
