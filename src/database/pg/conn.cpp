/*
 * Supplies what the kinds of connection share: numbering statements so that a chosen one can fail,
 * turning an empty look-up into a not-found error, and the guard that ends a transaction. The
 * guard works through the connection's virtual methods, so each kind decides how a transaction
 * begins and ends.
 */
#include "database/pg/conn.h"

#include "database/pg/reports.h"
#include "metrics/metrics.h"

namespace murvale::database {

StatementHooks& Conn::Hooks() {
  static StatementHooks hooks;
  return hooks;
}

// Numbers start at 0: with failAt 2, the third call fails. The exchange puts failAt back to -1, so
// it fires once.
bool Conn::InjectedFailure() {
  auto& hooks = Hooks();
  std::uint64_t number = hooks.sent.fetch_add(1);
  metrics::StatementSent();
  std::int64_t failAt = hooks.failAt.load();
  return failAt >= 0 && static_cast<std::uint64_t>(failAt) == number &&
         hooks.failAt.compare_exchange_strong(failAt, -1);
}

std::unexpected<Error> InjectedError() { return Fail("injected statement failure"); }

Result<Rows> Conn::First(Result<Rows> rows, std::chrono::steady_clock::time_point start,
                         std::string_view sql) {
  if (rows && rows->size() == 0) {
    Report("no such row", std::chrono::steady_clock::now() - start, 0, sql);
    return Fail(Error::NotFound());
  }
  return rows;
}

Result<Rows> Conn::ExecFirst(std::string_view sql, const Params& params) {
  const auto start = std::chrono::steady_clock::now();
  return First(Exec(sql, params), start, sql);
}

Result<Rows> Conn::ReadFirst(std::string_view sql, const Params& params) {
  const auto start = std::chrono::steady_clock::now();
  return First(Read(sql, params), start, sql);
}

Result<Transaction> Transaction::Begin(Conn& conn) {
  auto owner = conn.BeginTransaction();
  if (!owner) return Forward(owner);
  return Transaction(conn, *owner);
}

Transaction::~Transaction() {
  if (conn_ && owner_) conn_->RollbackTransaction();
}

Status Transaction::Commit() {
  if (!conn_ || !owner_) return {};
  Conn* c = conn_;
  // Cleared before the commit, so the destructor does not roll back afterwards, even when the
  // commit fails.
  conn_ = nullptr;
  return c->CommitTransaction();
}

}  // namespace murvale::database
