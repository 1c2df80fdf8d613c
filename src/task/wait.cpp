#include "task/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace murvale::task {
namespace {

thread_local Context* current = nullptr;
// A plain thread's request deadline; a task keeps its own in its Context.
thread_local Deadline threadDeadline = Deadline::max();

}  // namespace

Context* Current() { return current; }

Context* SetCurrent(Context* context) {
  Context* previous = current;
  current = context;
  return previous;
}

Deadline RequestDeadline() { return current ? current->RequestDeadline() : threadDeadline; }

RequestDeadlineScope::RequestDeadlineScope(Deadline deadline)
    : task_(current), previous_(RequestDeadline()) {
  const Deadline next = std::min(deadline, previous_);
  if (task_ != nullptr) {
    task_->SetRequestDeadline(next);
  } else {
    threadDeadline = next;
  }
}

RequestDeadlineScope::~RequestDeadlineScope() {
  if (task_ != nullptr) {
    task_->SetRequestDeadline(previous_);
  } else {
    threadDeadline = previous_;
  }
}

bool WaitFd(int fd, Ready ready, Deadline deadline) {
  if (Context* task = Current()) return task->WaitFd(fd, ready, deadline);
  return PollFd(fd, ready, deadline);
}

bool PollFd(int fd, Ready ready, Deadline deadline) {
  const auto events = static_cast<short>(ready == Ready::kReadable   ? POLLIN
                                         : ready == Ready::kWritable ? POLLOUT
                                                                     : POLLIN | POLLOUT);
  for (;;) {
    int timeout = -1;
    if (deadline != Deadline::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
    if (n == 0 && deadline != Deadline::max() && Clock::now() >= deadline) return false;
  }
}

bool Signal::WaitUntil(Deadline deadline) {
  std::unique_lock lock(mu_);
  if (notified_) return true;
  Context* task = Current();
  if (task == nullptr) {
    if (deadline == Deadline::max()) {
      cv_.wait(lock, [&] { return notified_; });
      return true;
    }
    return cv_.wait_until(lock, deadline, [&] { return notified_; });
  }
  // Published under the lock: a Notify either came first and set the flag, or finds the waker.
  task->Suspend(deadline, [&](std::shared_ptr<Waker> waker) {
    waker_ = std::move(waker);
    lock.unlock();
  });
  lock.lock();
  // A Notify racing the deadline may still hold the waker; waking a task that has stopped
  // waiting does nothing.
  waker_.reset();
  return notified_;
}

void Signal::Notify() {
  std::unique_lock lock(mu_);
  notified_ = true;
  std::shared_ptr<Waker> waker = std::move(waker_);
  if (!waker) {
    // Under the lock: a waiting thread may destroy the signal as soon as it sees the flag.
    cv_.notify_all();
    return;
  }
  lock.unlock();
  waker->Wake();
}

}  // namespace murvale::task
