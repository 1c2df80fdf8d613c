#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "database/pg/conn.h"
#include "database/pg/pg.h"
#include "database/pg/pool.h"
#include "database/pg/shared_conn.h"

namespace murvale::database {

// One request's handle on its loop's shared connection, which Pool::Shared hands out. Reads
// (Conn::Read) outside a transaction go on the shared connection. A transaction is collected
// and sent whole at its commit, as one batch there, as long as none of its statements waits for
// an answer (Conn::Defer). Anything else leases a pooled connection of the request's own on
// first need, as Pool::Acquire does: a statement run with Exec, a simple statement, or a
// statement that needs its answer inside a transaction, whose transaction then begins there with
// what was collected so far and goes on there to its end.
class Front final : public Conn {
 public:
  Front(SharedConn& shared, Pool& pool) : shared_(shared), pool_(pool) {}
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

  SharedConn& shared_;
  Pool& pool_;
  bool open_ = false;            // inside a transaction this front began
  std::vector<Deferred> batch_;  // the open transaction's statements, while collected here
  std::optional<Lease> own_;
  std::optional<Transaction> moved_;  // the open transaction, once it went to own_
};

}  // namespace murvale::database
