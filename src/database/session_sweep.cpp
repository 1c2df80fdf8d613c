#include "database/session_sweep.h"

#include <string>

#include "database/pg/advisory_lock.h"
#include "database/sessions.h"

namespace murvale::database {

Result<SweepOutcome> SweepExpiredSessions(Conn& conn, const util::Time& cutoff, int batch) {
  auto lock = AdvisoryLock::TryTake(conn, kSessionSweepLockKey);
  if (!lock) return Forward(lock);
  SweepOutcome outcome;
  if (!*lock) return outcome;
  outcome.swept = true;
  auto removed = DeleteExpiredSessions(conn, cutoff, batch);
  if (!removed) return Forward(removed);
  outcome.removed = *removed;
  return outcome;
}

SessionSweeper::SessionSweeper(Pool& pool, std::chrono::milliseconds interval,
                               std::function<void(std::string_view)> log)
    : pool_(pool), interval_(interval), log_(std::move(log)), thread_([this] { Run(); }) {}

SessionSweeper::~SessionSweeper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SessionSweeper::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    lock.unlock();
    auto conn = pool_.Acquire();
    Result<SweepOutcome> outcome =
        conn ? SweepExpiredSessions(
                   **conn, util::Time::Now().AddSeconds(-std::chrono::seconds(kGrace).count()),
                   kBatch)
             : Result<SweepOutcome>(Forward(conn));
    if (!outcome) {
      log_("Session sweep failed: " + outcome.error().message);
    } else if (outcome->swept) {
      sweeps_.fetch_add(1, std::memory_order_relaxed);
      removed_.fetch_add(outcome->removed, std::memory_order_relaxed);
    }
    lock.lock();
  }
}

}  // namespace murvale::database
