#include "task/fibers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "task/blocking.h"
#include "task/wait.h"

namespace murvale::task {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
};

void Start(asio::io_context& io, FiberWork work) { ASSERT_TRUE(StartFiber(io, std::move(work))); }

// Runs the io_context on this thread until every fiber started from `start` has ended.
void RunFibers(asio::io_context& io, const std::function<void()>& start) {
  asio::post(io, start);
  io.run();
}

TEST(FibersTest, AWaitingFiberLeavesItsThreadToOthers) {
  asio::io_context io;
  Pipe pipe;
  std::vector<std::string> events;
  RunFibers(io, [&] {
    Start(io, [&] {
      events.push_back("a waits");
      bool ready = task::WaitFd(pipe.read, task::Ready::kReadable);
      char c = 0;
      EXPECT_EQ(::read(pipe.read, &c, 1), 1);
      events.push_back(std::string("a read ") + c + (ready ? "" : " (timed out)"));
    });
    // Started only once the first fiber waits, on the same thread.
    Start(io, [&] {
      events.push_back("b writes");
      EXPECT_EQ(::write(pipe.write, "x", 1), 1);
    });
  });
  EXPECT_EQ(events, (std::vector<std::string>{"a waits", "b writes", "a read x"}));
}

TEST(FibersTest, SignalsAndWaitsEndByNotifyOrByDeadline) {
  asio::io_context io;
  Pipe pipe;
  task::Signal fromThread, never;
  bool notified = false, timedOut = true, fdTimedOut = true;
  std::thread notifier;
  RunFibers(io, [&] {
    Start(io, [&] { notified = fromThread.WaitUntil(task::Clock::now() + 10s); });
    Start(io, [&] { timedOut = !never.WaitUntil(task::Clock::now() + 20ms); });
    Start(io, [&] {
      fdTimedOut = !task::WaitFd(pipe.read, task::Ready::kReadable, task::Clock::now() + 20ms);
    });
    notifier = std::thread([&] {
      std::this_thread::sleep_for(5ms);
      fromThread.Notify();
    });
  });
  notifier.join();
  EXPECT_TRUE(notified);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(fdTimedOut);

  // The same calls on a plain thread block it instead.
  task::Signal plain;
  std::thread late([&] {
    std::this_thread::sleep_for(5ms);
    plain.Notify();
  });
  EXPECT_TRUE(plain.WaitUntil(task::Clock::now() + 10s));
  late.join();
  EXPECT_FALSE(never.WaitUntil(task::Clock::now() + 5ms));
  EXPECT_FALSE(task::WaitFd(pipe.read, task::Ready::kReadable, task::Clock::now() + 5ms));
}

// A socket whose sending side is full, as libpq's is when the server stops reading until its
// answers are taken in: only a wait for either direction sees the answer arrive.
TEST(FibersTest, AWaitForEitherDirectionEndsWhenTheFullSocketCanBeRead) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char chunk[4096] = {};
  while (::write(fds[0], chunk, sizeof chunk) > 0) {
  }
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  struct Case {
    const char* name;
    Ready ready;
    bool endsEarly;
  } cases[] = {{"writable", Ready::kWritable, false},
               {"either", Ready::kEither, true},
               {"readable", Ready::kReadable, true}};
  for (bool onFiber : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(onFiber ? "fiber, " : "thread, ") + c.name);
      bool ready = false;
      auto wait = [&] { ready = WaitFd(fds[0], c.ready, Clock::now() + 30ms); };
      if (onFiber) {
        asio::io_context io;
        RunFibers(io, [&] { Start(io, wait); });
      } else {
        wait();
      }
      EXPECT_EQ(ready, c.endsEarly);
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FibersTest, BlockingWorkRunsOffTheLoopWhileOtherFibersGoOn) {
  asio::io_context io;
  std::vector<std::string> events;
  std::thread::id loop = std::this_thread::get_id(), worker;
  task::Signal release;
  // The loop has nothing of its own to wait for while the work runs elsewhere.
  auto busy = asio::make_work_guard(io);
  RunFibers(io, [&] {
    Start(io, [&] {
      ASSERT_TRUE(task::OffLoop([&] {
        worker = std::this_thread::get_id();
        // Held until the other fiber has run on the loop's thread.
        release.Wait();
      }));
      events.push_back("work done");
      busy.reset();
    });
    Start(io, [&] {
      events.push_back("other fiber");
      release.Notify();
    });
  });
  EXPECT_NE(worker, loop);
  EXPECT_EQ(events, (std::vector<std::string>{"other fiber", "work done"}));
  // On a plain thread the work runs right there.
  ASSERT_TRUE(task::OffLoop([&] { worker = std::this_thread::get_id(); }));
  EXPECT_EQ(worker, std::this_thread::get_id());
}

// Work that no thread took up by the request's deadline fails without running.
TEST(FibersTest, BlockingWorkNotBegunByTheRequestsDeadlineFailsUnrun) {
  // Its threads serve until the process ends, so it is never destroyed.
  static auto& pool = *new task::BlockingPool(1, task::BlockingPool::Priority::kNormal);
  asio::io_context io;
  task::Signal release;
  bool busyDone = false, lateRan = false;
  Status late;
  auto busy = asio::make_work_guard(io);
  RunFibers(io, [&] {
    Start(io, [&] {
      ASSERT_TRUE(pool.Run([&] {
        release.WaitUntil(task::Clock::now() + 5s);
        busyDone = true;
      }));
      busy.reset();
    });
    Start(io, [&] {
      {
        task::RequestDeadlineScope deadline(task::Clock::now() + 50ms);
        late = pool.Run([&] { lateRan = true; });
      }
      release.Notify();
    });
  });
  EXPECT_TRUE(busyDone);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(Error::Kind::kDeadlineExceeded)) << late.error().message;
  EXPECT_FALSE(lateRan);
}

TEST(FibersTest, WorkThatThrowsEndsOnlyItsOwnFiber) {
  asio::io_context io;
  Pipe pipe;
  bool otherRan = false;
  RunFibers(io, [&] {
    Start(io, [&] {
      task::WaitFd(pipe.read, task::Ready::kReadable, task::Clock::now() + 1ms);
      throw std::runtime_error("work failed after a wait");
    });
    Start(io, [] { throw std::runtime_error("work failed at once"); });
    Start(io, [&] { otherRan = true; });
  });
  EXPECT_TRUE(otherRan);
}

// Uses about `depth` KiB of stack.
int Recurse(int depth) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), depth & 0xff, sizeof frame);
  if (depth == 0) return frame[0];
  return Recurse(depth - 1) + frame[1];
}

TEST(FibersTest, FibersHaveDeepStacksAgainAndAgain) {
  // The deepest bodies the reader accepts; freeing a parsed value recurses once per level.
  std::string arrays = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  std::string objects;
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(json::kMaxDepth, '}');

  asio::io_context io;
  int runs = 0;
  const int expected = Recurse(1500);  // on the test's own thread
  RunFibers(io, [&] {
    for (int i = 0; i < 3; ++i) {
      Start(io, [&] {
        EXPECT_EQ(Recurse(1500), expected);
        EXPECT_TRUE(json::ParseWholeBody(arrays));
        EXPECT_TRUE(json::ParseFirstValue(objects));
        ++runs;
      });
    }
  });
  EXPECT_EQ(runs, 3);
}

// Uses about `depth` KiB of stack, its frames filled with `fill`, and notes how deep it went.
int RecurseFilling(int depth, char fill, const void*& deepest) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), fill, sizeof frame);
  deepest = __builtin_frame_address(0);
  const int below = depth > 0 ? RecurseFilling(depth - 1, fill, deepest) : 0;
  return below + frame[1];  // not a tail call, which would reuse the frame
}

bool Resident(const void* address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
  unsigned char resident = 0;
  // A stack unmapped meanwhile (more than the pool keeps) holds no memory either.
  return ::mincore(start, page, &resident) == 0 && (resident & 1) != 0;
}

// Whether the mapping that holds `address` is kept from transparent huge pages (the "nh" flag
// of /proc/self/smaps).
bool NoHugePages(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2) {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.find(" nh") != std::string::npos;
    }
  }
  return false;
}

// A fiber that went deep gives the deep part of its stack back as it ends, every time its stack
// is used, whatever its frames hold: frames of zeros still leave their return addresses. Nor
// may a huge page hold the top of a stack, where no hand-back frees it.
TEST(FibersTest, ADeepFibersStackHoldsNoMemoryOnceItEnds) {
  asio::io_context io;
  for (int round = 0; round < 2; ++round) {
    for (char fill : {'\x5a', '\0'}) {
      SCOPED_TRACE("fill " + std::to_string(fill) + ", round " + std::to_string(round));
      const void* deepest = nullptr;
      bool checked = false;
      RunFibers(io, [&] {
        Start(io, [&] {
          EXPECT_EQ(RecurseFilling(1024, fill, deepest), 1025 * fill);
          EXPECT_TRUE(NoHugePages(deepest));
          // Runs once this fiber has ended and its stack is back in the pool.
          asio::post(io, [&] {
            EXPECT_FALSE(Resident(deepest));
            checked = true;
          });
        });
      });
      io.restart();
      EXPECT_TRUE(checked);
    }
  }
}

}  // namespace
}  // namespace murvale::task
