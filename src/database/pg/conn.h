#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "database/pg/params.h"
#include "util/error.h"

namespace murvale::database {

// Counts statements sent, for tests that check how many round trips an operation costs, and a
// seam that fails the Nth statement so rollback paths can really run.
struct StatementHooks {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::int64_t> failAt{-1};  // fail the statement with this 0-based number, once
};

// What the stores run their statements on: a connection of one's own (PgConn), or a request's
// front of its loop's shared connection (Front), which sends what may share there and leases a
// connection of the request's own for the rest. Errors come back as values; a failed statement
// has already been reported (its text, never its values) when its error comes back.
class Conn {
 public:
  virtual ~Conn() = default;

  // Runs one statement on a connection of the caller's own (a front leases one).
  virtual Result<Rows> Exec(std::string_view sql, const Params& params = {}) = 0;
  // Runs a read: a statement that changes nothing, takes no lock and sets nothing that outlives
  // it (no FOR UPDATE, no advisory lock, no set_config). Outside a transaction a front may send
  // it on the loop's shared connection, beside other requests' statements; a read that is not
  // such a statement must go through Exec.
  virtual Result<Rows> Read(std::string_view sql, const Params& params = {}) {
    return Exec(sql, params);
  }
  // For single-row look-ups: a statement that found nothing is reported like a failed one and
  // comes back as a not-found error.
  Result<Rows> ExecFirst(std::string_view sql, const Params& params = {});
  Result<Rows> ReadFirst(std::string_view sql, const Params& params = {});
  // Simple statements without parameters (SET, DDL); may hold several statements.
  virtual Status ExecSimple(std::string_view sql) = 0;
  // For writes inside a transaction whose result nobody reads: sent now or with the
  // transaction's next statement that needs an answer (at the latest its COMMIT), so a whole
  // transaction costs one round trip; an error surfaces there. Outside a transaction it runs
  // like Exec.
  virtual Status Defer(std::string_view sql, const Params& params = {}) = 0;
  virtual bool InTransaction() const = 0;

  // For Transaction, the guard that pairs them: begins a transaction, or reports false when one
  // is open already and the caller joins it; commits the open one; rolls it back.
  virtual Result<bool> BeginTransaction() = 0;
  virtual Status CommitTransaction() = 0;
  virtual void RollbackTransaction() = 0;

  static StatementHooks& Hooks();

 protected:
  // Counts a statement; true when the seam says this one is to fail.
  static bool InjectedFailure();

 private:
  Result<Rows> First(Result<Rows> rows, std::chrono::steady_clock::time_point start,
                     std::string_view sql);
};

// The error of a statement the seam failed.
std::unexpected<Error> InjectedError();

// A transaction on one connection; rolls back unless committed. When the connection is already
// inside a transaction (a handler's), the guard joins it and leaves commit to its owner.
class Transaction {
 public:
  static Result<Transaction> Begin(Conn& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), owner_(other.owner_) {
    other.conn_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status Commit();
  Conn& conn() { return *conn_; }

 private:
  Transaction(Conn& conn, bool owner) : conn_(&conn), owner_(owner) {}
  Conn* conn_;
  bool owner_;
};

// Runs `fn` (a callable returning Status) in a transaction: a new one, or the connection's own
// when it is already inside one, as Transaction::Begin does. Commits when `fn` succeeded (a
// joined transaction is left to its owner); otherwise the guard rolls back and `fn`'s error
// comes back. The BEGIN costs no round trip of its own: it travels with the first statement of
// `fn` that needs an answer.
template <class Fn>
Status InTransaction(Conn& conn, Fn&& fn) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return Forward(tx);
  if (auto s = std::forward<Fn>(fn)(); !s) return s;
  return tx->Commit();
}

}  // namespace murvale::database
