#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "task/wait.h"

namespace boost::asio {
class io_context;
}

namespace murvale::task {

// A descriptor registered once with a loop for as long as the watch lives, so that waiting on
// it costs no registration each time.
class Watch {
 public:
  virtual ~Watch() = default;
  // Calls `fn` once, on the loop, when the descriptor is ready as `ready` says (soon, when it
  // already is); with false when the watch was cancelled or ended first. One call of each kind
  // (readable, writable) may be pending at a time.
  virtual void Await(Ready ready, std::function<void(bool)> fn) = 0;
};

// A one-shot timer of a loop; setting it again replaces what it was set for.
class Timer {
 public:
  virtual ~Timer() = default;
  // Calls `fn` on the loop at `deadline`, unless the timer is set again or cancelled first.
  virtual void At(Deadline deadline, std::function<void()> fn) = 0;
  virtual void Cancel() = 0;
};

// Something the tasks of one loop share, kept by the loop and ended on its thread as the loop
// ends (a database connection that many requests' statements travel on, say).
class LoopObject {
 public:
  virtual ~LoopObject() = default;
};

// The event loop of one I/O thread, for objects its tasks share that do their I/O in callbacks
// of the loop itself rather than in one task. Every member is called on the loop's thread.
class Loop {
 public:
  virtual ~Loop() = default;
  // Runs `fn` on the loop once what is ready now has run.
  virtual void Post(std::function<void()> fn) = 0;
  virtual std::unique_ptr<Watch> WatchFd(int fd) = 0;
  virtual std::unique_ptr<Timer> MakeTimer() = 0;
  // The object kept under `key`, or null.
  virtual LoopObject* Find(std::uint64_t key) = 0;
  // Keeps `object` under `key` until the loop ends; returns it.
  virtual LoopObject* Keep(std::uint64_t key, std::unique_ptr<LoopObject> object) = 0;
};

// The loop of `io`; made on first use and ended with it.
Loop& LoopOf(boost::asio::io_context& io);
// The loop the current task runs on, or null on a plain thread.
Loop* CurrentLoop();

}  // namespace murvale::task
