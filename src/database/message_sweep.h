#pragma once

// Deleting expired messages (MESSAGE_EXPIRY=enforced): message rows whose expiry passed, then
// the payloads no row names any more, their attachment rows and the attachment files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "database/periodic.h"
#include "database/pg/pg.h"
#include "database/pg/pool.h"
#include "metrics/metrics.h"
#include "util/error.h"
#include "util/time.h"

namespace murvale::database {

// The advisory lock under which one instance at a time sweeps the messages of a database.
inline constexpr std::int64_t kMessageSweepLockKey = 0x6d757276616c67;
// Message rows deleted per transaction, so that no sweep holds its locks for long nor grows
// one transaction without bound.
inline constexpr int kMessageSweepBatch = 5000;

// What one sweep did. `swept` is false when another instance held the lock; then nothing was
// done and the rest is zero.
struct MessageSweepOutcome {
  bool swept = false;
  std::int64_t rows = 0;          // message rows deleted
  std::int64_t payloads = 0;      // message_data rows deleted
  std::int64_t attachments = 0;   // attachment rows deleted
  std::int64_t files = 0;         // attachment files removed (or found gone already)
  std::int64_t fileFailures = 0;  // files whose removal failed, left for the next sweep
  std::int64_t backlog = 0;       // rows expired before `now` and still there afterwards
};

// Removes one attachment file by its stored name, on the sweep's connection, outside any
// transaction: true when it was removed, false when it was not there, an error otherwise. The
// attachment store's Remove, which lives a layer above.
using RemoveFile = std::function<Result<bool>(Conn& conn, std::string_view name)>;

struct MessageSweepOptions {
  // Where the files go: the one call through which the sweep removes them.
  RemoveFile removeFile;
  int batch = kMessageSweepBatch;
  // Told, in one line a sweep, how many files could not be removed and why the first failed
  // (by its attachment id, never its name); the sweeper also tells of a sweep that failed.
  std::function<void(std::string_view)> log;
  // Called after each full batch with the time it took (none: no pause); false ends the sweep
  // there, as a stopping server wants. See RestBetweenBatches.
  std::function<bool(std::chrono::steady_clock::duration)> pace = {};
};

// How long the server's and murvale-admin's sweeps rest after each batch, in multiples of the
// time the batch took: so the sweep keeps the database at most a quarter as busy as it could,
// and the reads beside it find the cores they need. (In bench/run's sweep section the page
// read's p99 beside a running sweep was 2.2 times that beside the same sweep held stopped when
// it rested as long as each batch took, 1.16 times at three times as long; a backlog of
// 1,000,000 rows then takes a minute or two.)
inline constexpr int kMessageSweepRestPerBatchTime = 3;

// The pace of those sweeps: `rest` waits as long as it is told, and says false when the sweep
// is to end.
inline auto RestBetweenBatches(std::function<bool(std::chrono::nanoseconds)> rest) {
  return [rest = std::move(rest)](std::chrono::steady_clock::duration took) {
    return rest(kMessageSweepRestPerBatchTime *
                std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  };
}

// While holding kMessageSweepLockKey (nothing done when another session holds it), deletes, one
// transaction per `batch` message rows: the message rows whose expiry lies before `cutoff`;
// the payloads those rows named that no remaining row names; the attachment rows of those
// payloads that nothing else (a payload, a user, a conversation) names. The files of the
// deleted attachment rows are queued in file_removals in the same transaction and removed after
// the sweep's last batch, with every file an earlier sweep failed to remove. Rows without an
// expiry, rows expired since `cutoff`, and payloads and attachments still named are never touched.
// A failed statement rolls back only its batch and comes back as the error, with `outcome` counting
// what the batches before it did; the next sweep goes on. `now` is what the backlog counts
// against.
Status SweepExpiredMessages(Conn& conn, const util::Time& now, const util::Time& cutoff,
                            const MessageSweepOptions& options, MessageSweepOutcome& outcome);

// Sweeps on a thread of its own every `interval` (the first after one interval), with a
// connection of the pool, the rows that expired more than `grace` ago. Failures are logged and
// the next round tries again.
class MessageSweeper {
 public:
  // Rests between batches (RestBetweenBatches), whatever `options` says; goes out of scope
  // after the batch in progress, if any, has ended.
  MessageSweeper(Pool& pool, std::chrono::milliseconds interval, std::chrono::seconds grace,
                 MessageSweepOptions options);

  // The figures of this instance's sweeps, for the metrics.
  metrics::MessageSweepLevels Snapshot() const;

 private:
  void Sweep();

  Pool& pool_;
  const std::chrono::seconds grace_;
  const MessageSweepOptions options_;
  mutable std::mutex mu_;
  metrics::MessageSweepLevels totals_;  // under mu_
  Periodic periodic_;  // last: stopped before the members its rounds use go
};

}  // namespace murvale::database
