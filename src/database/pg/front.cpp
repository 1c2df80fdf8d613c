/*
 * Spreads a loop's transactions over a few shared connections and gives each request a front that
 * decides where its statements run. Deferred writes collect in the front's batch and go out whole
 * at the commit through the set, which picks a connection, counts the work on it and closes it
 * after idling. Once a statement needs an answer, or the shared side diverts the batch, the
 * transaction moves to a leased connection and ends there.
 */
#include "database/pg/front.h"

#include <utility>

namespace murvale::database {

SharedSet::SharedSet(task::Loop& loop, Pool& pool, SharedConn::Connect connect,
                     std::chrono::milliseconds timeout)
    : loop_(loop),
      pool_(pool),
      connect_(std::move(connect)),
      timeout_(timeout),
      reads_(std::make_unique<SharedConn>(loop, connect_, timeout)),
      idle_(loop.MakeTimer()) {}

SharedSet::~SharedSet() {
  idle_->Cancel();
  for (Batches& b : batches_) {
    b.conn.reset();  // closes the connection before its slot goes back
    if (b.slot) pool_.ReturnSlot();
  }
}

// An open connection with nothing under way wins, then a parked or new one if the pool grants a
// slot, then the least busy. With 2 and 1 transactions under way and no slot to take, the second
// is chosen if the reads' connection has 1, but null comes back if that has 0.
SharedSet::Batches* SharedSet::Choose() {
  Batches* fewest = nullptr;
  Batches* parked = nullptr;
  for (Batches& b : batches_) {
    if (!b.slot) {
      if (parked == nullptr) parked = &b;
      continue;
    }
    if (b.underWay == 0) return &b;
    if (fewest == nullptr || b.underWay < fewest->underWay) fewest = &b;
  }
  // TakeSlot comes last in the condition, so a slot is taken only when there is an entry to hold
  // it.
  if ((parked != nullptr || batches_.size() < kMaxBatchConns) && pool_.TakeSlot()) {
    if (parked == nullptr) {
      parked = &batches_.emplace_back();
      parked->conn = std::make_unique<SharedConn>(loop_, connect_, timeout_);
    }
    parked->slot = true;
    return parked;
  }
  if (fewest != nullptr && fewest->underWay <= readsBatches_) return fewest;
  return nullptr;
}

Status SharedSet::RunBatch(const std::vector<Deferred>& statements, bool& diverted) {
  Batches* b = Choose();
  std::size_t& underWay = b != nullptr ? b->underWay : readsBatches_;
  // Counted before the run, so that a Choose made meanwhile sees this transaction. The reference
  // stays good because entries are never removed from the deque.
  ++underWay;
  Status done = (b != nullptr ? *b->conn : *reads_).RunBatch(statements, diverted);
  --underWay;
  if (b != nullptr) Ended(*b);
  return done;
}

void SharedSet::Ended(Batches& b) {
  b.lastUsed = task::Clock::now();
  if (b.underWay != 0) return;
  if (pool_.Waited()) return Park(b);
  ArmIdle(b.lastUsed + kIdle);
}

void SharedSet::ArmIdle(task::Deadline at) {
  // A timer already set is left alone, since OnIdle works out the times afresh. A connection used
  // at 0 s and again at 0.6 s is looked at when 1 s is up, found idle for 0.4 s, and looked at
  // again at 1.6 s.
  if (idleArmed_) return;
  idleArmed_ = true;
  idle_->At(at, [this] {
    idleArmed_ = false;
    OnIdle();
  });
}

// The slot goes back only once CloseIdle agrees to close. The entry itself stays, for Choose to
// reopen.
void SharedSet::Park(Batches& b) {
  if (!b.slot || b.underWay != 0 || !b.conn->CloseIdle()) return;
  b.slot = false;
  pool_.ReturnSlot();
}

void SharedSet::OnIdle() {
  const task::Deadline now = task::Clock::now();
  task::Deadline next{};
  for (Batches& b : batches_) {
    if (!b.slot || b.underWay != 0) continue;
    if (now - b.lastUsed >= kIdle) {
      Park(b);
    } else if (next == task::Deadline{} || b.lastUsed + kIdle < next) {
      next = b.lastUsed + kIdle;
    }
  }
  if (next != task::Deadline{}) ArmIdle(next);
}

Result<Rows> Front::Exec(std::string_view sql, const Params& params) {
  auto own = this->Own();
  if (!own) return Forward(own);
  return (*own)->Exec(sql, params);
}

Result<Rows> Front::Read(std::string_view sql, const Params& params) {
  // Inside a transaction a read must see its writes; with a connection leased already it costs
  // nothing more to use it.
  if (open_ || own_) return Exec(sql, params);
  if (InjectedFailure()) return InjectedError();
  bool diverted = false;
  auto rows = shared_.Reads().Read(sql, params, diverted);
  // When diverted, the shared connection's result is dropped and the read runs on the request's
  // own connection.
  if (!diverted) return rows;
  auto own = this->Own();
  if (!own) return Forward(own);
  return (*own)->Exec(sql, params);
}

Status Front::Defer(std::string_view sql, const Params& params) {
  if (!open_) {
    auto rows = Exec(sql, params);
    if (!rows) return Forward(rows);
    return {};
  }
  if (moved_) {
    auto own = this->Own();
    if (!own) return Forward(own);
    return (*own)->Defer(sql, params);
  }
  // Counted here, when collected, so an injected failure surfaces at this call and the statement
  // never joins the batch.
  if (InjectedFailure()) return InjectedError();
  batch_.push_back({std::string(sql), params});
  return {};
}

Status Front::ExecSimple(std::string_view sql) {
  auto own = this->Own();
  if (!own) return Forward(own);
  return (*own)->ExecSimple(sql);
}

Result<bool> Front::BeginTransaction() {
  if (open_) return false;
  if (InjectedFailure()) return InjectedError();
  open_ = true;
  batch_.clear();
  return true;
}

Status Front::CommitTransaction() {
  if (!open_) return {};
  if (!moved_) {
    Status sent;
    bool diverted = false;
    if (InjectedFailure()) {
      sent = InjectedError();
    } else {
      sent = shared_.RunBatch(batch_, diverted);
    }
    // Held up on the shared connection: the transaction moves to a connection of the request's
    // own, with what was collected, as one that needs an answer midway does, and commits there.
    if (diverted) {
      // Own relies on open_ still being true here: that makes it begin moved_ and queue the batch.
      // On success moved_ is set and the commit below runs there.
      if (auto own = Own(); !own) {
        sent = Forward(own);
        moved_.reset();  // what went there, if any, is rolled back
      }
    }
    if (!moved_) {
      open_ = false;
      batch_.clear();
      return sent;
    }
  }
  open_ = false;
  Status s = moved_->Commit();
  moved_.reset();
  return s;
}

void Front::RollbackTransaction() {
  open_ = false;
  moved_.reset();  // rolls back what went to the own connection
  batch_.clear();  // what was only collected was never sent
}

Result<PgConn*> Front::Own() {
  if (!own_) {
    auto lease = pool_.Acquire();
    if (!lease) return Forward(lease);
    own_.emplace(std::move(*lease));
  }
  PgConn& conn = own_->Own();
  if (open_ && !moved_) {
    auto tx = Transaction::Begin(conn);
    // moved_ is set before the batch is queued, so if queuing fails halfway, a rollback still
    // reaches what was sent.
    if (!tx) return Forward(tx);
    moved_.emplace(std::move(*tx));
    // Counted once already, as they were collected.
    for (const Deferred& d : batch_) {
      if (auto s = conn.Queue(d.sql, d.params); !s) return Forward(s);
    }
    batch_.clear();
  }
  return &conn;
}

}  // namespace murvale::database
