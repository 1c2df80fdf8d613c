/*
 * Deletes long-expired sessions in periodic rounds, one sweeping instance at a time. Each round
 * borrows a pooled connection, tries the advisory lock and deletes in batches only if it got it.
 */
#include "database/session_sweep.h"

#include <string>
#include <utility>

#include "database/pg/advisory_lock.h"
#include "database/sessions.h"

namespace murvale::database {

Result<SweepOutcome> SweepExpiredSessions(Conn& conn, const util::Time& cutoff, int batch) {
  // The lock object must outlive the deletion, so it stays a local of this function.
  auto lock = AdvisoryLock::TryTake(conn, kSessionSweepLockKey);
  if (!lock) return Forward(lock);
  SweepOutcome outcome;
  // A lock held elsewhere is a normal outcome, not an error: swept stays false, and Sweep neither
  // logs nor counts the round.
  if (!*lock) return outcome;
  outcome.swept = true;
  auto removed = DeleteExpiredSessions(conn, cutoff, batch);
  if (!removed) return Forward(removed);
  outcome.removed = *removed;
  return outcome;
}

SessionSweeper::SessionSweeper(Pool& pool, std::chrono::milliseconds interval,
                               std::function<void(std::string_view)> log)
    : pool_(pool), log_(std::move(log)), periodic_(interval, [this] { Sweep(); }) {}

void SessionSweeper::Sweep() {
  auto conn = pool_.Acquire();
  // A failed Acquire becomes a failed outcome, so both kinds of failure reach the same log line.
  Result<SweepOutcome> outcome =
      conn
          ? SweepExpiredSessions(
                **conn, util::Time::Now().AddSeconds(-std::chrono::seconds(kGrace).count()), kBatch)
          : Result<SweepOutcome>(Forward(conn));
  if (!outcome) {
    log_("Session sweep failed: " + outcome.error().message);
  } else if (outcome->swept) {
    sweeps_.fetch_add(1, std::memory_order_relaxed);
    removed_.fetch_add(outcome->removed, std::memory_order_relaxed);
  }
}

}  // namespace murvale::database
