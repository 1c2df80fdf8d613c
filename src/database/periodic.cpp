/*
 * Alternates timed waits and rounds on one thread; the destructor signals the same condition
 * variable, which cuts a wait short.
 */
#include "database/periodic.h"

#include <utility>

namespace murvale::database {

Periodic::Periodic(std::chrono::milliseconds interval, std::function<void()> round)
    : interval_(interval), round_(std::move(round)), thread_([this] { Run(); }) {}

Periodic::~Periodic() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Periodic::Rest(std::chrono::nanoseconds pause) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, pause, [this] { return stopping_; });
}

void Periodic::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    // The round runs without mu_, because Rest locks it too and would otherwise deadlock.
    lock.unlock();
    round_();
    lock.lock();
  }
}

}  // namespace murvale::database
