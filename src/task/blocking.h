#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "task/wait.h"
#include "util/error.h"

namespace murvale::task {

// Threads for work that would hold an I/O thread too long: parsing a large body, Base64 of an
// upload, writing a file, hashing a password. A caller posts the work and waits for it through
// a Signal, so a request suspends its fiber and the I/O thread serves others meanwhile. At most
// as many jobs run at once as the pool has threads; the rest queue in order.
class BlockingPool {
 public:
  enum class Priority {
    kNormal,
    // A nice value below the I/O threads': when the cores are busy, they get the CPU first and
    // the work takes what is left, but it is never starved.
    kBelowRequests,
    // The idle scheduling class: the work gets only the CPU that nothing else wants.
    kIdle,
  };

  // Starts `threads` threads (at least one); they serve until the process ends.
  BlockingPool(unsigned threads, Priority priority);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on one of the pool's threads and returns once it has run. When the request's
  // deadline (RequestDeadline) passes before a thread took it up, it is taken out of the queue
  // and fails with Error::Kind::kDeadlineExceeded without running; work that has begun is
  // waited for, since it holds the caller's data. `work` must not throw.
  Status Run(const std::function<void()>& work);
  // Queues `work` and returns at once, for work nobody waits for. `work` must not throw.
  void Post(std::function<void()> work);

 private:
  struct Job {
    const std::function<void()>* work;
    Signal done;
    std::function<void()> owned;  // a posted job's work, which the job owns
    bool taken = false;           // a thread took it up
  };
  void Serve(Priority priority);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

// The process's pool for blocking work: one thread per core, below the requests' priority.
BlockingPool& Blocking();

// Runs `work` on the blocking pool when called from a task (a request on an I/O thread), and
// right here on a plain thread, which may block. Fails, without running it, as
// BlockingPool::Run does.
Status OffLoop(const std::function<void()>& work);

// From this much input on (a body to parse, Base64 to decode), work runs off the loop: parsing
// megabytes would stall every other connection of the I/O thread, while below it the work takes
// about as long as the hop to another thread.
inline constexpr std::size_t kOffLoopBytes = 64 * 1024;

// OffLoop for work on `bytes` of input from kOffLoopBytes on; smaller work runs right here.
Status OffLoopIfLarge(std::size_t bytes, const std::function<void()>& work);

}  // namespace murvale::task
