#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace murvale::database {

// Runs `round` on a thread of its own every `interval`, the first time after one interval,
// until it goes out of scope. What the background sweeps share.
class Periodic {
 public:
  Periodic(std::chrono::milliseconds interval, std::function<void()> round);
  ~Periodic();  // stops the thread, waiting for a round in progress
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // For a round that pauses on the way: waits `pause`, or less when the thread is being stopped;
  // false then, so that the round ends early rather than hold up the stop.
  bool Rest(std::chrono::nanoseconds pause);

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  const std::function<void()> round_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace murvale::database
