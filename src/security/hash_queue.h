#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "util/error.h"

namespace murvale::security {

// The threads that hash passwords and the queue in front of them.
//
// Work that comes with a Turn (a login, a sign-up) is bounded: at most `maxWaiting` such jobs
// wait for a thread, and one beyond that is refused at once, so that a flood of logins is told
// to come back instead of making every login behind it wait for the whole flood. Waiting jobs
// are served by how badly their client has behaved lately (Turn::used: failed logins, use of
// its allowance; coarsened so that clients alike are served in order of arrival): a client that
// has behaved goes ahead, and when the queue is full it takes the place of the waiting job of
// the worst client, which is refused then. A flood from many addresses thus cannot keep a
// well-behaved client out.
//
// Work without a Turn (the seeding run, a password change behind the session gate) is never
// refused and goes ahead of every bounded job.
class HashQueue {
 public:
  struct Turn {
    double used = 0;  // 0..1: how badly the client has behaved lately; 0 is best
  };

  enum class Priority { kNormal, kIdle };

  // Starts `threads` threads (at least one). With kIdle they run in the idle scheduling class:
  // logins then take only the CPU that other requests leave.
  HashQueue(unsigned threads, std::size_t maxWaiting, Priority priority = Priority::kNormal);
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;
  // Refuses what still waits and joins the threads once the running work has ended.
  ~HashQueue();

  // Runs `work` on one of the threads and returns once it has run; suspends the calling task
  // meanwhile (task/wait.h). With a turn, fails with Error::Kind::kOverloaded, without running
  // `work`, when the queue has no place for it or a more urgent job took its place. `work`
  // must not throw. A job still waiting for a thread at the request's deadline
  // (task::RequestDeadline) leaves the queue unrun, with Error::Kind::kDeadlineExceeded.
  Status Run(const std::function<void()>& work, std::optional<Turn> turn);

  void SetMaxWaiting(std::size_t maxWaiting);
  unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }
  // Bounded jobs waiting for a thread now.
  std::size_t Waiting() const;
  // Jobs of either kind waiting for a thread now.
  std::size_t Queued() const;
  // Bounded jobs refused (at arrival or pushed out) since the queue was made.
  std::uint64_t Refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  struct Job;
  struct Order {
    bool operator()(const Job* a, const Job* b) const;
  };
  void Serve(Priority priority);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<Job*, Order> queue_;
  std::size_t maxWaiting_;
  std::size_t waitingBounded_ = 0;
  std::size_t idle_ = 0;
  std::uint64_t arrivals_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint64_t> refusals_{0};
  std::vector<std::thread> threads_;
};

}  // namespace murvale::security
