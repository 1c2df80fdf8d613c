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
  open_ = false;
  if (moved_) {
    Status s = moved_->Commit();
    moved_.reset();
    return s;
  }
  std::vector<Deferred> batch = std::move(batch_);
  batch_.clear();
  if (InjectedFailure()) return InjectedError();
  bool diverted = false;
  Status sent = shared_.RunBatch(batch, diverted);
  if (!diverted) return sent;
  // Held up on the shared connection, so sent on one of the request's own: the same
  // statements, as one transaction, in one round trip.
  auto own = this->Own();
  if (!own) return Forward(own);
  auto tx = Transaction::Begin(**own);
  if (!tx) return Forward(tx);
  for (const Deferred& d : batch) {
    if (auto s = (*own)->Queue(d.sql, d.params); !s) return s;
  }
  return tx->Commit();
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
