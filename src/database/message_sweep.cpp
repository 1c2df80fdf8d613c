#include "database/message_sweep.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "database/pg/advisory_lock.h"
#include "database/store.h"

namespace murvale::database {
namespace {

using models::Attachment;
using models::FileRemoval;

// The ids in column 0 of `rows`, each once, NULLs left out.
Result<std::vector<util::Uuid>> distinctIds(const Rows& rows) {
  std::vector<util::Uuid> ids;
  std::unordered_set<util::Uuid, util::UuidHash> seen;
  for (int i = 0; i < rows.size(); ++i) {
    if (rows.IsNull(i, 0)) continue;
    util::Uuid id;
    if (auto s = Scan(rows, i, 0, id); !s) return Forward(s);
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// Locks the rows of `table` among `ids` against new references for the rest of the
// transaction: a message row or payload inserted meanwhile that names one waits for the commit
// (and then fails on its foreign key if the row went), so that the next statement, which asks
// whether anything still names them, sees every reference there is.
Status lockAgainstNewReferences(Conn& conn, std::string_view table,
                                const std::vector<util::Uuid>& ids) {
  std::string sql = "SELECT 1 FROM ";
  sql.append(table).append(" WHERE ");
  Params p;
  AppendIdMatch(sql, p, "id", ids);
  sql.append(" FOR UPDATE");
  return conn.Defer(sql, p);
}

// One batch, in one transaction: up to `batch` expired rows, the payloads only they named, and
// those payloads' attachment rows that nothing else names, whose files are queued for removal.
// Returns how many message rows went.
Result<std::int64_t> deleteBatch(Conn& conn, const util::Time& cutoff, int batch,
                                 MessageSweepOutcome& outcome) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return Forward(tx);
  // SKIP LOCKED: a row a request is writing just now waits for the next batch rather than
  // holding this one up.
  static const std::string rowsSql =
      "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE expiry < $1 LIMIT $2 FOR "
      "UPDATE SKIP LOCKED) RETURNING message_data_id";
  Params p;
  p.Add(TimestampText(cutoff));
  p.Add(std::to_string(batch));
  auto gone = conn.Exec(rowsSql, p);
  if (!gone) return Forward(gone);
  const std::int64_t rows = gone->Affected();
  if (rows == 0) return rows;  // nothing changed: the guard's rollback ends the transaction
  auto payloadIds = distinctIds(*gone);
  if (!payloadIds) return Forward(payloadIds);

  std::int64_t payloads = 0, attachments = 0;
  if (!payloadIds->empty()) {
    if (auto s = lockAgainstNewReferences(conn, "message_data", *payloadIds); !s) return Forward(s);
    std::string sql = "DELETE FROM message_data d WHERE ";
    Params q;
    AppendIdMatch(sql, q, "d.id", *payloadIds);
    sql.append(
        " AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.message_data_id = d.id) RETURNING "
        "d.attachment_id");
    auto deleted = conn.Exec(sql, q);
    if (!deleted) return Forward(deleted);
    payloads = deleted->Affected();
    auto attachmentIds = distinctIds(*deleted);
    if (!attachmentIds) return Forward(attachmentIds);
    if (!attachmentIds->empty()) {
      if (auto s = lockAgainstNewReferences(conn, "attachments", *attachmentIds); !s) {
        return Forward(s);
      }
      // A profile or conversation image may be the same row (clients choose attachment ids):
      // whatever still names the row keeps it.
      std::string asql = "DELETE FROM attachments a WHERE ";
      Params r;
      AppendIdMatch(asql, r, "a.id", *attachmentIds);
      asql.append(
          " AND NOT EXISTS (SELECT 1 FROM message_data d WHERE d.attachment_id = a.id)"
          " AND NOT EXISTS (SELECT 1 FROM users u WHERE u.attachment_id = a.id)"
          " AND NOT EXISTS (SELECT 1 FROM conversation_details c WHERE c.attachment_id = a.id)"
          " RETURNING " +
          SelectList<Attachment>());
      auto removed = conn.Exec(asql, r);
      if (!removed) return Forward(removed);
      attachments = removed->Affected();
      auto rowsGone = ReadRows<Attachment>(*removed);
      if (!rowsGone) return Forward(rowsGone);
      std::vector<FileRemoval> queued;
      for (Attachment& a : *rowsGone) {
        if (!a.FilePath.empty()) queued.push_back({a.ID, std::move(a.FilePath), {}});
      }
      if (!queued.empty()) {
        std::vector<FileRemoval*> ptrs;
        for (auto& f : queued) ptrs.push_back(&f);
        if (auto s = InsertRecords<FileRemoval>(conn, ptrs, Mode::kUpsert, Conflict::DoNothing());
            !s) {
          return Forward(s);
        }
      }
    }
  }
  if (auto s = tx->Commit(); !s) return Forward(s);
  outcome.rows += rows;
  outcome.payloads += payloads;
  outcome.attachments += attachments;
  return rows;
}

// The system's reason of a failed removal, without the path: a stored file's name is what
// serves it, so it stays out of the log.
std::string_view reasonOnly(std::string_view message) {
  const std::size_t colon = message.rfind(": ");
  return colon == std::string_view::npos ? message : message.substr(colon + 2);
}

// Removes the files queued in file_removals and forgets those that are gone. A file whose
// removal fails stays queued; one log line tells how many and why the first failed.
Status removeQueuedFiles(Conn& conn, const MessageSweepOptions& options,
                         MessageSweepOutcome& outcome) {
  static const std::string sql = "SELECT " + SelectList<FileRemoval>() +
                                 " FROM file_removals WHERE id > $1 ORDER BY id LIMIT $2";
  util::Uuid after;
  std::int64_t failures = 0;
  std::string first;
  for (;;) {
    Params p;
    p.Add(after.ToString());
    p.Add(std::to_string(options.batch));
    auto rows = conn.Exec(sql, p);
    if (!rows) return Forward(rows);
    auto queued = ReadRows<FileRemoval>(*rows);
    if (!queued) return Forward(queued);
    std::vector<util::Uuid> gone;
    for (const FileRemoval& f : *queued) {
      if (auto removed = options.removeFile(conn, f.FilePath); removed) {
        gone.push_back(f.ID);
      } else if (failures++ == 0) {
        first = "attachment " + f.ID.ToString() + ": " +
                std::string(reasonOnly(removed.error().message));
      }
    }
    if (!gone.empty()) {
      std::string del = "DELETE FROM file_removals WHERE ";
      Params q;
      AppendIdMatch(del, q, "id", gone);
      if (auto s = conn.Exec(del, q); !s) return Forward(s);
      outcome.files += static_cast<std::int64_t>(gone.size());
    }
    if (static_cast<int>(queued->size()) < options.batch) break;
    after = queued->back().ID;
  }
  outcome.fileFailures += failures;
  if (failures > 0 && options.log) {
    options.log("Message sweep: " + std::to_string(failures) +
                " attachment files could not be removed and stay queued for the next sweep (" +
                first + ")");
  }
  return {};
}

}  // namespace

Status SweepExpiredMessages(Conn& conn, const util::Time& now, const util::Time& cutoff,
                            const MessageSweepOptions& options, MessageSweepOutcome& outcome) {
  if (options.batch < 1 || !options.removeFile) {
    return Fail(Error::Of(Error::Kind::kInvalidInput, "a batch size below 1 or no file removal"));
  }
  auto lock = AdvisoryLock::TryTake(conn, kMessageSweepLockKey);
  if (!lock) return Forward(lock);
  if (!*lock) return {};
  outcome.swept = true;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    auto rows = deleteBatch(conn, cutoff, options.batch, outcome);
    if (!rows) return Forward(rows);
    if (*rows < options.batch) break;
    if (options.pace && !options.pace(std::chrono::steady_clock::now() - start)) break;
  }
  // Once a sweep, after its batches: the files they queued, and what an earlier sweep could not
  // remove. A file that keeps failing is tried, counted and logged once a sweep, not once a
  // batch.
  if (auto s = removeQueuedFiles(conn, options, outcome); !s) return s;
  Params p;
  p.Add(TimestampText(now));
  auto left = conn.Read("SELECT count(*) FROM messages WHERE expiry < $1", p);
  if (!left) return Forward(left);
  return Scan(*left, 0, 0, outcome.backlog);
}

MessageSweeper::MessageSweeper(Pool& pool, std::chrono::milliseconds interval,
                               std::chrono::seconds grace, MessageSweepOptions options)
    : pool_(pool),
      grace_(grace),
      options_([&] {
        // Called from the sweeps, on the thread periodic_ starts once it is there.
        options.pace = RestBetweenBatches(
            [this](std::chrono::nanoseconds pause) { return periodic_.Rest(pause); });
        return std::move(options);
      }()),
      periodic_(interval, [this] { Sweep(); }) {}

metrics::MessageSweepLevels MessageSweeper::Snapshot() const {
  std::lock_guard lock(mu_);
  return totals_;
}

void MessageSweeper::Sweep() {
  const auto start = std::chrono::steady_clock::now();
  MessageSweepOutcome outcome;
  Status status;
  if (auto conn = pool_.Acquire(); !conn) {
    status = Forward(conn);
  } else {
    const util::Time now = util::Time::Now();
    status = SweepExpiredMessages(**conn, now, now.AddSeconds(-grace_.count()), options_, outcome);
  }
  if (!status && options_.log) options_.log("Message sweep failed: " + status.error().message);
  if (!outcome.swept) return;
  auto n = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  std::lock_guard lock(mu_);
  ++totals_.sweeps;
  totals_.rows += n(outcome.rows);
  totals_.payloads += n(outcome.payloads);
  totals_.files += n(outcome.files);
  totals_.fileFailures += n(outcome.fileFailures);
  if (status) totals_.backlog = n(outcome.backlog);
  totals_.lastSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace murvale::database
