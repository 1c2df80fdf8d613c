#include "security/hash_queue.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "task/wait.h"

namespace murvale::security {
namespace {

// Turn::used in this many steps: clients whose use differs by less are served in order.
constexpr double kLevels = 16;

}  // namespace

struct HashQueue::Job {
  const std::function<void()>* work;
  bool bounded;
  int level;             // 0 first; work without a turn is at -1
  std::uint64_t number;  // arrival order within a level
  bool refused = false;
  task::Signal done;
};

bool HashQueue::Order::operator()(const Job* a, const Job* b) const {
  return a->level != b->level ? a->level < b->level : a->number < b->number;
}

HashQueue::HashQueue(unsigned threads, std::size_t maxWaiting, Priority priority)
    : maxWaiting_(maxWaiting), idle_(std::max(1u, threads)) {
  // Counted idle from the start: a job may come before a thread is scheduled for the first time.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.emplace_back([this, priority] { Serve(priority); });
  }
}

HashQueue::~HashQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Job* job : queue_) {
      job->refused = true;
      job->done.Notify();
    }
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

Status HashQueue::Run(const std::function<void()>& work, std::optional<Turn> turn) {
  Job job{&work, turn.has_value(), -1, 0, false, {}};
  if (turn) {
    job.level = static_cast<int>(std::clamp(std::floor(turn->used * kLevels), 0.0, kLevels - 1));
  }
  Job* pushedOut = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(Error::Of(Error::Kind::kOverloaded, "hashing has stopped"));
    job.number = arrivals_++;
    // A job that finds a thread idle never waits, whatever the bound.
    if (job.bounded && waitingBounded_ >= maxWaiting_ && queue_.size() >= idle_) {
      // Only a bounded job can be less urgent than a bounded arrival (work without a turn is
      // at level -1), so the last one is the one to push out, if any.
      Job* last = queue_.empty() ? nullptr : *std::prev(queue_.end());
      if (last == nullptr || !last->bounded || last->level <= job.level) {
        refusals_.fetch_add(1, std::memory_order_relaxed);
        return Fail(Error::Of(Error::Kind::kOverloaded, "too many hashes waiting"));
      }
      queue_.erase(std::prev(queue_.end()));
      --waitingBounded_;
      last->refused = true;
      pushedOut = last;
    }
    queue_.insert(&job);
    if (job.bounded) ++waitingBounded_;
  }
  if (pushedOut != nullptr) {
    refusals_.fetch_add(1, std::memory_order_relaxed);
    pushedOut->done.Notify();
  }
  cv_.notify_one();
  if (!job.done.WaitUntil(task::RequestDeadline())) {
    std::unique_lock lock(mu_);
    if (auto it = queue_.find(&job); it != queue_.end()) {
      // Still waiting for a thread at the request's deadline: it leaves the queue unrun.
      queue_.erase(it);
      if (job.bounded) --waitingBounded_;
      return Fail(Error::Of(Error::Kind::kDeadlineExceeded,
                            "the request's deadline passed waiting for a hashing thread"));
    }
    lock.unlock();
    // Taken up, or pushed out, meanwhile: a hash under way holds the caller's data.
    job.done.Wait();
  }
  if (job.refused) return Fail(Error::Of(Error::Kind::kOverloaded, "pushed out of the queue"));
  return {};
}

void HashQueue::SetMaxWaiting(std::size_t maxWaiting) {
  std::lock_guard lock(mu_);
  maxWaiting_ = maxWaiting;
}

std::size_t HashQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return waitingBounded_;
}

std::size_t HashQueue::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void HashQueue::Serve(Priority priority) {
  if (priority == Priority::kIdle) {
    // Only this thread changes: on Linux each thread has its own policy and nice value. Where
    // the idle class is refused, the lowest nice value still ranks the work below requests.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    sched_param param{};
    sched_setscheduler(0, SCHED_IDLE, &param);
  }
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    --idle_;
    Job* job = *queue_.begin();
    queue_.erase(queue_.begin());
    if (job->bounded) --waitingBounded_;
    lock.unlock();
    (*job->work)();
    lock.lock();
    // Idle again before the caller hears of it, so that its next job finds the thread free.
    ++idle_;
    job->done.Notify();
  }
}

}  // namespace murvale::security
