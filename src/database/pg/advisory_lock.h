#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "database/pg/pg.h"
#include "util/error.h"

namespace murvale::database {

// Holds a session-level advisory lock on one connection and releases it when it goes out of
// scope, so that a failure half-way does not leave the lock held on a connection the pool
// reuses. Instances sharing a database take turns through it.
class AdvisoryLock {
 public:
  // Waits until the lock is free.
  static Result<AdvisoryLock> Take(Conn& conn, std::int64_t key) {
    if (auto rows = conn.Exec("SELECT pg_advisory_lock($1)", KeyParam(key)); !rows) {
      return Forward(rows);
    }
    return AdvisoryLock(conn, key);
  }
  // Takes the lock when it is free; nothing when another session holds it.
  static Result<std::optional<AdvisoryLock>> TryTake(Conn& conn, std::int64_t key) {
    auto rows = conn.Exec("SELECT pg_try_advisory_lock($1)", KeyParam(key));
    if (!rows) return Forward(rows);
    if (rows->size() != 1 || rows->Text(0, 0) != "t") return std::optional<AdvisoryLock>();
    return std::optional<AdvisoryLock>(AdvisoryLock(conn, key));
  }
  AdvisoryLock(AdvisoryLock&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), key_(other.key_) {}
  AdvisoryLock& operator=(AdvisoryLock&&) = delete;
  // A failed unlock is not retried: the statement fails when the connection is lost, and the
  // server releases a session's locks when the session ends.
  ~AdvisoryLock() {
    if (conn_ != nullptr) (void)conn_->Exec("SELECT pg_advisory_unlock($1)", KeyParam(key_));
  }

 private:
  AdvisoryLock(Conn& conn, std::int64_t key) : conn_(&conn), key_(key) {}
  static Params KeyParam(std::int64_t key) {
    Params p;
    p.Add(std::to_string(key));
    return p;
  }
  Conn* conn_;
  std::int64_t key_;
};

}  // namespace murvale::database
