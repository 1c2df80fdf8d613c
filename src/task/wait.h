#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace murvale::task {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// What a wait on a descriptor waits for. kEither is for peers such as libpq that may need to
// read before they can write again: a full socket in both directions frees up only when the
// answers already sent are taken in.
enum class Ready { kReadable, kWritable, kEither };

class Loop;

// Wakes one suspended task once; calling it again, or after the task stopped waiting, does
// nothing. Safe from any thread.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};

// The task running on this thread: a request handler running on a fiber of an event loop.
// Code that would block the thread (a database round trip, a wait for a free connection or
// for a password hash) suspends the task instead, and the thread serves other work meanwhile.
class Context {
 public:
  // Hands a suspension's waker to whoever is to call it.
  using Publish = std::function<void(std::shared_ptr<Waker>)>;

  virtual ~Context() = default;
  // Suspends until `fd` is ready as `ready` says or the deadline passes. Returns false on
  // timeout.
  virtual bool WaitFd(int fd, Ready ready, Deadline deadline) = 0;
  // Suspends until the waker is called or the deadline passes. Returns false on timeout.
  // `publish` receives the waker exactly once, on this thread, as the task is suspended; a Wake
  // from then on resumes it, but not before it is suspended. The waker serves this suspension
  // alone: called after it ended, it does nothing.
  virtual bool Suspend(Deadline deadline, const Publish& publish) = 0;
  // The event loop the task runs on, for objects that the loop's tasks share (see loop.h).
  virtual Loop* EventLoop() { return nullptr; }

  // The deadline of the request the task serves (see RequestDeadline).
  Deadline RequestDeadline() const { return requestDeadline_; }
  void SetRequestDeadline(Deadline deadline) { requestDeadline_ = deadline; }
  // The request the task serves is given up (its client went away): the wait the task is in
  // now ends as its deadline would, and the request's deadline becomes now, so every later wait
  // ends at once. On the task's own thread.
  virtual void Interrupt() { requestDeadline_ = std::min(requestDeadline_, Clock::now()); }

 private:
  Deadline requestDeadline_ = Deadline::max();
};

// The task running on this thread, or null for a plain thread.
Context* Current();
// Installs `context` as this thread's task and returns the previous one; the task runtime calls
// it around every switch.
Context* SetCurrent(Context* context);

// The deadline of the request the current task (or, on a plain thread, the thread) serves:
// every wait on its behalf (a statement, a free connection, a hash, blocking work) ends by then
// at the latest, with an error of its own. Deadline::max() when none is set.
Deadline RequestDeadline();

// Sets the request deadline of the current task or thread for the scope's life (the earlier of
// `deadline` and one already set), and puts the previous one back at its end.
class RequestDeadlineScope {
 public:
  explicit RequestDeadlineScope(Deadline deadline);
  ~RequestDeadlineScope();
  RequestDeadlineScope(const RequestDeadlineScope&) = delete;
  RequestDeadlineScope& operator=(const RequestDeadlineScope&) = delete;

 private:
  Context* task_;
  Deadline previous_;
};

// Waits until `fd` is ready: suspends the current task, or blocks the thread in poll() when
// there is none. Errors and hang-ups count as ready, for the next call on `fd` to report.
// Returns false on timeout.
bool WaitFd(int fd, Ready ready, Deadline deadline = Deadline::max());
// The same, always blocking the thread.
bool PollFd(int fd, Ready ready, Deadline deadline = Deadline::max());

// A one-shot event one waiter waits for, task or thread alike.
class Signal {
 public:
  // Returns true once notified; false when the deadline passed first.
  bool WaitUntil(Deadline deadline);
  void Wait() { WaitUntil(Deadline::max()); }
  void Notify();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Waker> waker_;
  bool notified_ = false;
};

}  // namespace murvale::task
