/*
 * Moves blocking work from callers to a pool of detached threads through one queue guarded by mu_.
 * Run queues a job on its own stack and waits for it, while Post queues a heap job that Serve
 * deletes. OffLoop uses the pool only when called from a task.
 */
#include "task/blocking.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace murvale::task {

// The detached threads keep using `this`, so a pool must never be destroyed while they run.
BlockingPool::BlockingPool(unsigned threads, Priority priority) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    std::thread([this, priority] { Serve(priority); }).detach();
  }
}

Status BlockingPool::Run(const std::function<void()>& work) {
  Job job{&work, {}, {}};
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&job);
  }
  cv_.notify_one();
  if (job.done.WaitUntil(RequestDeadline())) return {};
  {
    std::lock_guard lock(mu_);
    // Serve pops a job and sets `taken` under this same lock, so an untaken job is certain to be
    // in the queue. It must be removed before returning, or the queue would point into a dead
    // stack frame.
    if (!job.taken) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
      return Fail(Error::Of(Error::Kind::kDeadlineExceeded,
                            "the request's deadline passed waiting for a blocking thread"));
    }
  }
  job.done.Wait();
  return {};
}

void BlockingPool::Post(std::function<void()> work) {
  // A null `work` tells Serve that the job owns its function and must be deleted.
  Job* job = new Job{nullptr, {}, std::move(work)};
  {
    std::lock_guard lock(mu_);
    queue_.push_back(job);
  }
  cv_.notify_one();
}

void BlockingPool::Serve(Priority priority) {
  if (priority == Priority::kBelowRequests) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  } else if (priority == Priority::kIdle) {
    // Only this thread changes: on Linux each thread has its own policy and nice value. Where
    // the idle class is refused, the lowest nice value still ranks the work below requests.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    sched_param param{};
    sched_setscheduler(0, SCHED_IDLE, &param);
  }
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      job = queue_.front();
      queue_.pop_front();
      job->taken = true;
    }
    if (job->work == nullptr) {
      job->owned();
      delete job;
      continue;
    }
    (*job->work)();
    // Run may return as soon as this signals, ending the job's life, so nothing may touch the job
    // afterwards.
    job->done.Notify();
  }
}

BlockingPool& Blocking() {
  // Never destroyed: its threads serve until the process ends.
  static BlockingPool* pool = new BlockingPool(std::max(1u, std::thread::hardware_concurrency()),
                                               BlockingPool::Priority::kBelowRequests);
  return *pool;
}

Status OffLoop(const std::function<void()>& work) {
  if (Current() == nullptr) {
    work();
    return {};
  }
  return Blocking().Run(work);
}

Status OffLoopIfLarge(std::size_t bytes, const std::function<void()>& work) {
  // The limit itself counts as large: 65536 bytes go to OffLoop, 65535 run here.
  if (bytes >= kOffLoopBytes) return OffLoop(work);
  work();
  return {};
}

}  // namespace murvale::task
