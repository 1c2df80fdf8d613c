#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "database/pg/conn.h"
#include "database/pg/pg.h"
#include "database/pg/pool.h"
#include "database/pg/shared_conn.h"

namespace murvale::database {

// An event loop's shared connections: the one its reads share, and the ones its transactions
// sent whole commit on. PostgreSQL runs one connection's statements one after another, so on a
// single connection each commit would wait for the WAL flush of the one before it, and a loop
// would have at most one commit in flight however many of its requests send. A transaction
// goes on a connection of the set that has none under way, the first such in order (so that a
// loop whose sends come one at a time keeps to one), and a loop opens another, up to
// kMaxBatchConns, only when every one it has is busy committing; when it may not (the pool's
// slots, Pool::TakeSlot), the transaction joins the least busy, the reads' connection
// included. Each connection is a SharedConn of its own, with every guarantee of one: a
// transaction is its own segment on one of them, and fails alone; its descriptor stays
// registered with the loop while it is open. A connection for transactions holds a slot of
// the pool while it is open, and closes and gives the slot back once it has had nothing to do
// for kIdle, or at once when a caller waits for a pooled connection.
class SharedSet final : public task::LoopObject {
 public:
  static constexpr std::size_t kMaxBatchConns = 4;
  static constexpr auto kIdle = std::chrono::seconds(1);

  SharedSet(task::Loop& loop, Pool& pool, SharedConn::Connect connect,
            std::chrono::milliseconds timeout);
  ~SharedSet() override;

  SharedConn& Reads() { return *reads_; }
  // Runs a transaction sent whole on the connection chosen as above (SharedConn::RunBatch).
  Status RunBatch(const std::vector<Deferred>& statements, bool& diverted);

 private:
  struct Batches {
    std::unique_ptr<SharedConn> conn;
    bool slot = false;         // holds a slot of the pool: open, or free to open
    std::size_t underWay = 0;  // transactions sent or waiting to be
    task::Deadline lastUsed{};
  };
  // The connection for the next transaction; null for the reads' one.
  Batches* Choose();
  // After a transaction on `b` ended: gives its slot back when it has nothing under way and
  // the pool is wanted, or sets the timer for it.
  void Ended(Batches& b);
  void Park(Batches& b);
  void OnIdle();
  // Has OnIdle run at `at`, unless it is due already.
  void ArmIdle(task::Deadline at);

  task::Loop& loop_;
  Pool& pool_;
  SharedConn::Connect connect_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<SharedConn> reads_;
  std::size_t readsBatches_ = 0;  // transactions under way on reads_
  std::deque<Batches> batches_;   // a deque: growing it moves no element
  std::unique_ptr<task::Timer> idle_;
  bool idleArmed_ = false;
};

// One request's handle on its loop's shared connection, which Pool::Shared hands out. Reads
// (Conn::Read) outside a transaction go on the shared connection. A transaction is collected
// and sent whole at its commit, as one batch there, as long as none of its statements waits for
// an answer (Conn::Defer). Anything else leases a pooled connection of the request's own on
// first need, as Pool::Acquire does: a statement run with Exec, a simple statement, or a
// statement that needs its answer inside a transaction, whose transaction then begins there with
// what was collected so far and goes on there to its end.
class Front final : public Conn {
 public:
  Front(SharedSet& shared, Pool& pool) : shared_(shared), pool_(pool) {}
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  Result<Rows> Exec(std::string_view sql, const Params& params = {}) override;
  Result<Rows> Read(std::string_view sql, const Params& params = {}) override;
  Status Defer(std::string_view sql, const Params& params = {}) override;
  Status ExecSimple(std::string_view sql) override;
  bool InTransaction() const override { return open_; }
  Result<bool> BeginTransaction() override;
  Status CommitTransaction() override;
  void RollbackTransaction() override;

 private:
  // The request's own pooled connection, leased on first need; inside a transaction it begins
  // the transaction there and sends what was collected.
  Result<PgConn*> Own();

  SharedSet& shared_;
  Pool& pool_;
  bool open_ = false;            // inside a transaction this front began
  std::vector<Deferred> batch_;  // the open transaction's statements, while collected here
  std::optional<Lease> own_;
  std::optional<Transaction> moved_;  // the open transaction, once it went to own_
};

}  // namespace murvale::database
