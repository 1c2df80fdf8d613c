#include "database/pg/front.h"

#include <utility>

namespace murvale::database {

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
  auto rows = shared_.Read(sql, params, diverted);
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
