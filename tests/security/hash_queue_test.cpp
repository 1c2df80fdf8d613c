#include "security/hash_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "task/wait.h"

namespace murvale::security {
namespace {

using Turn = HashQueue::Turn;

// A hasher that takes as long as the test wants: each job blocks until released, and records
// the order in which the jobs ran.
class SlowHasher {
 public:
  std::function<void()> Job(std::string name) {
    return [this, name = std::move(name)] {
      std::unique_lock lock(mu_);
      started_.push_back(name);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ > 0; });
      --released_;
    };
  }
  void Release(int n = 1) {
    std::lock_guard lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  // Waits until `n` jobs have started; false after five seconds.
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  int released_ = 0;
};

// A job submitted on a thread of its own, as a request would.
class Caller {
 public:
  Caller(HashQueue& queue, std::function<void()> work, std::optional<Turn> turn)
      : work_(std::move(work)),
        thread_([this, &queue, turn] { outcome_ = queue.Run(work_, turn); }) {}
  ~Caller() {
    if (thread_.joinable()) thread_.join();
  }
  Status Outcome() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  std::function<void()> work_;
  Status outcome_;
  std::thread thread_;
};

// Waits until `n` bounded jobs (or with `all`, jobs of any kind) wait in the queue; false after
// five seconds.
bool waitQueued(const HashQueue& queue, std::size_t n, bool all = false) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((all ? queue.Queued() : queue.Waiting()) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool isOverloaded(const Status& s) { return !s && s.error().Is(Error::Kind::kOverloaded); }

// One hashing thread, busy with the job `running`, and room for two to wait.
class BusyQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    running.emplace(queue, hasher.Job("running"), Turn{0});
    ASSERT_TRUE(hasher.WaitStarted(1));
  }
  // Lets whatever still runs or waits end, should a test stop early.
  void TearDown() override { hasher.Release(100); }

  SlowHasher hasher;
  HashQueue queue{1, 2};
  std::optional<Caller> running;
};

TEST_F(BusyQueueTest, BeyondTheBoundAJobIsRefusedAtOnceWithoutRunning) {
  Caller first(queue, hasher.Job("first"), Turn{0});
  ASSERT_TRUE(waitQueued(queue, 1));
  Caller second(queue, hasher.Job("second"), Turn{0});
  ASSERT_TRUE(waitQueued(queue, 2));

  // The thread is busy and two wait: the next one is told at once, and never runs.
  bool ran = false;
  EXPECT_TRUE(isOverloaded(queue.Run([&] { ran = true; }, Turn{0})));
  EXPECT_FALSE(ran);
  EXPECT_EQ(queue.Refusals(), 1u);

  hasher.Release(3);
  EXPECT_TRUE(running->Outcome());
  EXPECT_TRUE(first.Outcome());
  EXPECT_TRUE(second.Outcome());
  EXPECT_EQ(hasher.Started(), (std::vector<std::string>{"running", "first", "second"}));
  // Once the queue has drained there is room again.
  EXPECT_TRUE(queue.Run([] {}, Turn{0}));
}

TEST_F(BusyQueueTest, AJobStillWaitingAtItsRequestsDeadlineLeavesTheQueueUnrun) {
  bool ran = false;
  Status waited;
  {
    task::RequestDeadlineScope deadline(task::Clock::now() + std::chrono::milliseconds(50));
    waited = queue.Run([&] { ran = true; }, Turn{0});
  }
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(Error::Kind::kDeadlineExceeded)) << waited.error().message;
  EXPECT_EQ(queue.Waiting(), 0u);
  hasher.Release(1);
  EXPECT_TRUE(running->Outcome());
  EXPECT_FALSE(ran);
}

TEST_F(BusyQueueTest, AQuietClientTakesThePlaceOfTheBusiestWaitingOne) {
  Caller flood1(queue, hasher.Job("flood1"), Turn{0.9});
  Caller flood2(queue, hasher.Job("flood2"), Turn{0.95});
  ASSERT_TRUE(waitQueued(queue, 2));

  struct Case {
    const char* name;
    double used;
    bool admitted;
  };
  // As busy as the busiest waiting one (the same level): no place. Quieter: takes flood2's
  // place. Then flood1 is the busiest, and one as busy as it gets no place either.
  std::vector<Case> cases = {
      {"as-busy", 0.97, false}, {"quiet", 0.01, true}, {"as-busy-as-flood1", 0.9, false}};
  std::vector<std::unique_ptr<Caller>> admitted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = std::make_unique<Caller>(queue, hasher.Job(c.name), Turn{c.used});
    if (c.admitted) {
      ASSERT_TRUE(isOverloaded(flood2.Outcome()));  // pushed out, told at once
      ASSERT_TRUE(waitQueued(queue, 2));
      admitted.push_back(std::move(caller));
    } else {
      EXPECT_TRUE(isOverloaded(caller->Outcome()));
    }
  }
  EXPECT_EQ(queue.Refusals(), 3u);

  hasher.Release(3);
  EXPECT_TRUE(running->Outcome());
  EXPECT_TRUE(admitted[0]->Outcome());
  EXPECT_TRUE(flood1.Outcome());
  // The quiet one ran before the flood that had waited longer.
  EXPECT_EQ(hasher.Started(), (std::vector<std::string>{"running", "quiet", "flood1"}));
}

TEST(HashQueue, WorkWithoutATurnIsNeverRefusedAndGoesFirst) {
  SlowHasher hasher;
  HashQueue queue(1, 0);
  Caller running(queue, hasher.Job("running"), Turn{0});
  ASSERT_TRUE(hasher.WaitStarted(1));
  // No place for bounded work at all now...
  EXPECT_TRUE(isOverloaded(queue.Run([] {}, Turn{0})));
  // ...but the seeding run or a password change still queues, ahead of any bounded job.
  queue.SetMaxWaiting(1);
  Caller bounded(queue, hasher.Job("bounded"), Turn{0});
  ASSERT_TRUE(waitQueued(queue, 1));
  Caller unbounded(queue, hasher.Job("unbounded"), std::nullopt);
  ASSERT_TRUE(waitQueued(queue, 2, true));
  Caller unbounded2(queue, hasher.Job("unbounded2"), std::nullopt);
  // They do not count against the bound, which is still full of `bounded`.
  EXPECT_TRUE(isOverloaded(queue.Run([] {}, Turn{0})));
  ASSERT_TRUE(waitQueued(queue, 3, true));
  hasher.Release(4);
  EXPECT_TRUE(running.Outcome());
  EXPECT_TRUE(bounded.Outcome());
  EXPECT_TRUE(unbounded.Outcome());
  EXPECT_TRUE(unbounded2.Outcome());
  auto order = hasher.Started();
  EXPECT_EQ(order, (std::vector<std::string>{"running", "unbounded", "unbounded2", "bounded"}));
}

TEST(HashQueue, AnIdleThreadTakesBoundedWorkEvenWithNoRoomToWait) {
  HashQueue queue(2, 0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.Run([] {}, Turn{1}));
  EXPECT_EQ(queue.Refusals(), 0u);
}

TEST(HashQueue, StoppingRefusesWhatStillWaits) {
  SlowHasher hasher;
  std::optional<Caller> waiting;
  {
    auto queue = std::make_unique<HashQueue>(1, 4);
    Caller running(*queue, hasher.Job("running"), Turn{0});
    ASSERT_TRUE(hasher.WaitStarted(1));
    waiting.emplace(*queue, hasher.Job("waiting"), Turn{0});
    ASSERT_TRUE(waitQueued(*queue, 1));
    std::thread releaser([&] {
      // The destructor refuses the waiting job first, then joins the running one.
      EXPECT_TRUE(isOverloaded(waiting->Outcome()));
      hasher.Release(1);
    });
    queue.reset();
    releaser.join();
    EXPECT_TRUE(running.Outcome());
  }
  EXPECT_EQ(hasher.Started(), (std::vector<std::string>{"running"}));
}

}  // namespace
}  // namespace murvale::security
