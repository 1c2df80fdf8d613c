#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/server_test_fixture.h"
#include "task/fibers.h"
#include "task/wait.h"

// The handler's run: a handler that throws, a client that leaves while its handler waits, and
// the bound on handlers in flight.

namespace murvale::http {
namespace {

// A client that goes away while its handler waits (with or without a body, read whole) ends the
// handler's wait, as the request's deadline would, whether it goes before the server has begun
// to watch it or after; one that sends its next request early does not.
TEST_F(ServerTest, AClientThatGoesAwayEndsItsHandlersWait) {
  ServerOptions options{0, 1, 1 << 16};
  options.requestTimeout = std::chrono::seconds(20);
  std::mutex mu;
  std::vector<std::string> ended;
  task::Signal* waiting = nullptr;
  StartServer(options, [&](Request& r) -> Response {
    if (auto refused = r.ReadBody()) return std::move(*refused);
    task::Signal never;
    std::unique_lock lock(mu);
    waiting = &never;
    lock.unlock();
    // Woken by the test for the request that stays, or ended by its client's going.
    const bool woken = never.WaitUntil(task::RequestDeadline());
    lock.lock();
    waiting = nullptr;
    ended.push_back(r.path + (woken ? " woken" : " ended"));
    return Response{};
  });
  auto waitFor = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (ended.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto handlerWaits = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (waiting != nullptr) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const struct {
    const char* request;
    const char* path;
  } leaving[] = {
      {"GET /gone HTTP/1.1\r\nHost: t\r\n\r\n", "/gone"},
      {"POST /gone-with-body HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody",
       "/gone-with-body"},
  };
  std::vector<std::string> expected;
  for (auto stay : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    for (const auto& l : leaving) {
      SCOPED_TRACE(std::string(l.path) + " left after " + std::to_string(stay.count()) + " ms");
      auto c = Connect();
      ASSERT_TRUE(c->Send(l.request));
      ASSERT_TRUE(handlerWaits());
      std::this_thread::sleep_for(stay);
      c->Close();
      expected.push_back(std::string(l.path) + " ended");
      // Well within the 20 s the request may take.
      ASSERT_TRUE(waitFor(expected.size()));
    }
  }
  // The next request sent early is no reason to give the first up.
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /stays HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\n"));
  ASSERT_TRUE(handlerWaits());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    ASSERT_NE(waiting, nullptr);
    waiting->Notify();
  }
  expected.push_back("/stays woken");
  ASSERT_TRUE(waitFor(expected.size()));
  EXPECT_EQ(ended, expected);
}

TEST_F(ServerTest, ThrowingHandlerGets500AndTheServerGoesOn) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  ASSERT_TRUE(c->Send("GET /fine HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto next = c->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, RequestsBeyondTheHandlersInFlightOrWithoutAStackGet503) {
  ServerOptions options{0, 1, 1 << 16};
  options.maxInFlight = 2;
  task::Signal releases[2];
  std::atomic<int> waiting{0};
  StartServer(options, [&](Request& r) {
    if (r.path == "/wait") releases[waiting++].Wait();
    return TestHandler(r);
  });
  // A stack the kernel refuses is a 503 for that request alone. The I/O thread is new, so it
  // has no stack kept from an earlier request and must map one.
  {
    auto c = Connect();
    task::FailStackMapsForTesting(1);
    ASSERT_TRUE(c->Send("GET /stackless HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto refused = c->Read();
    task::FailStackMapsForTesting(0);
    ExpectBusy(refused);
    ASSERT_TRUE(c->Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto again = c->Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }

  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(b->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /now HTTP/1.1\r\nHost: t\r\n\r\n"));
  ExpectBusy(c->Read());
  releases[0].Notify();
  ASSERT_TRUE(a->Read());
  // Room for one more once a's handler has ended, which it does just after its answer.
  std::optional<testing::HttpReply> later;
  for (int i = 0; i < 100 && (!later || later->status != 200); ++i) {
    if (later) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(c->Send("GET /now HTTP/1.1\r\nHost: t\r\n\r\n"));
    later = c->Read();
    ASSERT_TRUE(later);
  }
  EXPECT_EQ(later->status, 200);
  releases[1].Notify();
  ASSERT_TRUE(b->Read());
}

}  // namespace
}  // namespace murvale::http
