/*
 * Runs a live server against several HTTP clients, with one test for a drain that has time enough
 * and one for a drain whose time runs out. The handler holds each request for /slow until release_
 * is set, so the test decides when a request may end. The steps depend on their order: start,
 * send, wait until the handlers hold their requests, drain, release, stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "http/server.h"
#include "support/http_client.h"
#include "task/wait.h"

// Server::Drain: requests in flight finish, idle connections close, new ones are refused.

namespace murvale::http {
namespace {

using testing::HttpClient;

// A drain: requests in flight end with their normal answers, idle connections close, and
// nothing new gets in.
class DrainTest : public ::testing::Test {
 protected:
  void Start(unsigned threads) {
    ServerOptions options{0, threads, 1 << 16};
    server_ = std::make_unique<Server>(options, [this](Request& r) {
      if (r.path == "/slow") {
        // Counted before the wait, so that once WaitForHandlers returns the requests are known to
        // be inside the handler.
        ++waiting_;
        // Nothing notifies this signal: each wait runs its 5 ms and release_ is then looked at
        // again.
        task::Signal pause;
        while (!release_.load()) pause.WaitUntil(task::Clock::now() + std::chrono::milliseconds(5));
      }
      Response resp;
      resp.body = "answer " + r.path;
      return resp;
    });
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }
  // Has no time limit of its own. The count never falls, so n means all requests for /slow since
  // the start, not those waiting now.
  void WaitForHandlers(int n) {
    while (waiting_.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> waiting_{0};
  std::atomic<bool> release_{false};
};

TEST_F(DrainTest, RequestsInFlightFinishIdleConnectionsCloseAndNewOnesAreRefused) {
  Start(2);
  // Two idle keep-alive connections (one on each I/O thread), one that never sent anything,
  // and two requests in flight.
  HttpClient idleA(port_), idleB(port_), silent(port_);
  ASSERT_TRUE(idleA.Connect()) << idleA.error();
  ASSERT_TRUE(idleB.Connect()) << idleB.error();
  ASSERT_TRUE(silent.Connect()) << silent.error();
  // A request answered in full leaves these two idle after use, unlike the silent one.
  for (HttpClient* c : {&idleA, &idleB}) {
    ASSERT_TRUE(c->Send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c->Read());
  }
  HttpClient busyA(port_), busyB(port_);
  ASSERT_TRUE(busyA.Connect()) << busyA.error();
  ASSERT_TRUE(busyB.Connect()) << busyB.error();
  ASSERT_TRUE(busyA.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(busyB.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  WaitForHandlers(2);
  EXPECT_EQ(server_->RequestsInFlight(), 2u);

  DrainOutcome outcome;
  // Drain needs a thread of its own because the requests it waits for end only when this thread
  // sets release_ further down. The outcome may be read only after the join.
  std::thread drainer([&] { outcome = server_->Drain(std::chrono::seconds(20)); });
  EXPECT_TRUE(idleA.Closed());
  EXPECT_TRUE(idleB.Closed());
  EXPECT_TRUE(silent.Closed());
  // The drain begins at an unknown moment on the other thread, so a connection may still get in at
  // first. The attempts go on until one fails, for 10 seconds at most, well within the 20 of the
  // drain. The handlers are released only afterwards, so the refusal is seen while requests are
  // still in flight.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    HttpClient late(port_);
    if (!late.Connect()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "still accepting";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  release_.store(true);
  for (HttpClient* c : {&busyA, &busyB}) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "answer /slow");
    // The client learns that the connection goes no further, and it does not.
    EXPECT_EQ(reply->Get("Connection"), "close");
    EXPECT_TRUE(c->Closed());
  }
  drainer.join();
  EXPECT_EQ(outcome.finished, 2u);
  EXPECT_EQ(outcome.cut, 0u);
  EXPECT_EQ(server_->RequestsInFlight(), 0u);
  server_->Stop();
}

TEST_F(DrainTest, RequestsOutlastingTheDeadlineAreCountedAsCut) {
  Start(1);
  HttpClient busy(port_);
  ASSERT_TRUE(busy.Connect()) << busy.error();
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  WaitForHandlers(1);
  auto began = std::chrono::steady_clock::now();
  // Called on this thread, since only the deadline can end it: release_ is still false, so the one
  // request stays in its handler for the full 100 ms.
  DrainOutcome outcome = server_->Drain(std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  EXPECT_EQ(outcome.finished, 0u);
  EXPECT_EQ(outcome.cut, 1u);
  // The cut request is still held in its handler; it is let go first because Stop waits for
  // handlers to return.
  release_.store(true);
  server_->Stop();
}

}  // namespace
}  // namespace murvale::http
