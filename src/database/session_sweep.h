#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "database/periodic.h"
#include "database/pg/pg.h"
#include "database/pg/pool.h"
#include "util/error.h"
#include "util/time.h"

namespace murvale::database {

// The advisory lock under which one instance at a time sweeps the sessions of a database.
inline constexpr std::int64_t kSessionSweepLockKey = 0x6d757276616c66;

// What one sweep did: whether this caller held the lock (another instance was sweeping when
// not) and how many sessions it deleted.
struct SweepOutcome {
  bool swept = false;
  std::int64_t removed = 0;
};

// Deletes the sessions that expired before `cutoff`, `batch` rows per transaction, while
// holding kSessionSweepLockKey; does nothing when another session holds it.
Result<SweepOutcome> SweepExpiredSessions(Conn& conn, const util::Time& cutoff, int batch);

// Sweeps, on a thread of its own, every `interval` (the first after one interval), the
// sessions that expired more than an hour ago, with a connection of the pool. Failures are
// logged and the next round tries again.
class SessionSweeper {
 public:
  static constexpr int kBatch = 5000;
  static constexpr std::chrono::hours kGrace{1};

  // Goes out of scope after a sweep in progress has ended.
  SessionSweeper(Pool& pool, std::chrono::milliseconds interval,
                 std::function<void(std::string_view)> log);
  SessionSweeper(const SessionSweeper&) = delete;
  SessionSweeper& operator=(const SessionSweeper&) = delete;

  // Sessions deleted so far, and sweeps that ran (that held the lock).
  std::int64_t removed() const { return removed_.load(std::memory_order_relaxed); }
  std::int64_t sweeps() const { return sweeps_.load(std::memory_order_relaxed); }

 private:
  void Sweep();

  Pool& pool_;
  const std::function<void(std::string_view)> log_;
  std::atomic<std::int64_t> removed_{0};
  std::atomic<std::int64_t> sweeps_{0};
  Periodic periodic_;  // last: stopped before the members its rounds use go
};

}  // namespace murvale::database
