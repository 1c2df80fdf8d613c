#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/pg.h"
#include "task/wait.h"
#include "util/error.h"

namespace murvale::database {

class Pool;

// A connection borrowed from the pool; goes back when the lease ends. A connection that broke
// while leased is closed instead, and the pool opens a fresh one on demand.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  // Gives the held connection back before taking over `other`'s.
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// The process-wide pool: at most `size` open connections; a caller waits for a free one, first
// come first served. A request running as a task waits without holding its thread.
class Pool {
 public:
  // Opens the pool and proves the server answers by opening one connection.
  static Result<std::unique_ptr<Pool>> Open(std::string url, unsigned size);

  // Waits up to `wait` for a connection; fails when none frees up in time or connecting fails.
  Result<Lease> Acquire(std::chrono::milliseconds wait = std::chrono::seconds(30));

  unsigned size() const { return size_; }

  // What the pool holds now, for metrics and readiness.
  struct Levels {
    unsigned open = 0;  // idle, lent out and being opened
    unsigned idle = 0;
    unsigned waiting = 0;  // callers waiting for a connection
  };
  Levels Snapshot();

 private:
  friend class Lease;
  Pool(std::string url, unsigned size) : url_(std::move(url)), size_(size) {}
  void release(std::unique_ptr<Conn> conn);

  // A caller waiting for a connection. It is handed one that frees up, or the right to open one
  // when a broken connection was dropped (conn stays null).
  struct Waiter {
    task::Signal signal;
    bool handed = false;
    std::unique_ptr<Conn> conn;
  };

  std::string url_;
  unsigned size_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<Waiter*> waiters_;
  unsigned open_ = 0;  // idle, leased, and being opened
};

}  // namespace murvale::database
