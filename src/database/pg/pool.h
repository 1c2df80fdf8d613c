#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/pg/conn.h"
#include "database/pg/pg.h"
#include "task/wait.h"
#include "util/error.h"

namespace murvale::database {

class Pool;
class Front;

// A connection borrowed from the pool; goes back when the lease ends. A connection that broke
// while leased is closed instead, and the pool opens a fresh one on demand.
//
// Or a request's front of its loop's shared connection (Pool::Shared), which holds such a lease
// itself when it needs one.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<PgConn> conn);
  explicit Lease(std::unique_ptr<Front> front);
  Lease(Lease&&) noexcept;
  // Gives the held connection back before taking over `other`'s.
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Conn& operator*() { return *Get(); }
  Conn* operator->() { return Get(); }
  // The pooled connection itself; only for a lease that holds one (Pool::Acquire's).
  PgConn& Own() { return *conn_; }

 private:
  Conn* Get();

  Pool* pool_;
  std::unique_ptr<PgConn> conn_;
  std::unique_ptr<Front> front_;
};

struct PoolOptions {
  // Connecting, each round trip with the server, and by default the wait for a free
  // connection end after this long (see PgConn::Open).
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Where the pool reports that it cannot reach the database, once an outage, and that it can
  // again; standard error when empty. Lines hold libpq's reason, never the connection string.
  std::function<void(std::string_view)> log = {};
};

// The process-wide pool: at most `size` open connections; a caller waits for a free one, first
// come first served. A request running as a task waits without holding its thread.
//
// An outage begins when connecting fails and ends when connecting succeeds again. During one,
// a single caller at a time tries to connect, bounded by the timeout; the others that would
// need a new connection fail at once with the outage's reason, so that requests do not queue
// up behind a server that does not answer.
class Pool {
 public:
  // Opens the pool and proves the server answers by opening one connection.
  static Result<std::unique_ptr<Pool>> Open(std::string url, unsigned size,
                                            PoolOptions options = {});
  ~Pool();

  // Waits up to `wait` (by default the pool's timeout), and no longer than the request's
  // deadline, for a connection; fails when none frees up in time (Error::Kind::kOverloaded, or
  // kDeadlineExceeded at the request's deadline) or connecting fails (kUnavailable).
  Result<Lease> Acquire() { return Acquire(options_.timeout); }
  Result<Lease> Acquire(std::chrono::milliseconds wait);

  // A request running as a task of an event loop gets a front of the loop's shared connection
  // (see SharedConn and Front), opened on first use, which carries the reads of all the loop's
  // requests, and their transactions that wait for no answer, and takes none of the pool's
  // connections for them; what needs a connection of its own leases one as it comes. Anywhere
  // else this is Acquire(). The reads' shared connections come on top of `size`, one per event
  // loop; the ones a loop adds for its transactions under load take slots of the pool
  // (TakeSlot).
  Result<Lease> Shared();

  unsigned size() const { return size_; }

  // A slot of the pool for a connection an event loop keeps for its transactions sent whole
  // (SharedSet), taken at once or not at all: false when every slot is in use, when a caller
  // waits for one, or when loops hold half of them already, which keeps the other half for
  // what leases a connection. An idle connection is closed to make room. The slot stays taken
  // until ReturnSlot.
  bool TakeSlot();
  void ReturnSlot();
  // Whether a caller waits for a connection: a loop then gives back the slots it holds idle.
  bool Waited();

  // What the pool holds now, for metrics and readiness.
  struct Levels {
    unsigned open = 0;  // idle, lent out and being opened
    unsigned idle = 0;
    unsigned waiting = 0;  // callers waiting for a connection
  };
  Levels Snapshot();

 private:
  friend class Lease;
  Pool(std::string url, unsigned size, PoolOptions options);
  void Release(std::unique_ptr<PgConn> conn);
  // Opens a connection in a slot taken for it, minding the outage state.
  Result<Lease> Open();
  // Opens a connection, minding the outage state: while the server cannot be reached, one
  // caller at a time tries and the others fail at once.
  Result<std::unique_ptr<PgConn>> Connect();
  void Log(std::string_view line);

  // A caller waiting for a connection. It is handed one that frees up, or the right to open one
  // when a broken connection was dropped (conn stays null).
  struct Waiter {
    task::Signal signal;
    bool handed = false;
    std::unique_ptr<PgConn> conn;
  };

  std::string url_;
  std::uint64_t serial_;  // names this pool's shared connection on each loop
  unsigned size_;
  PoolOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  std::deque<Waiter*> waiters_;
  std::atomic<bool> waited_{false};  // !waiters_.empty(), read without the lock
  unsigned open_ = 0;                // idle, leased, being opened, and taken by loops
  unsigned taken_ = 0;               // of them, slots loops took (TakeSlot)
  bool unreachable_ = false;  // the last attempt to connect failed
  bool probing_ = false;      // while unreachable, someone is trying to connect
  Error outage_;              // why connecting failed
};

}  // namespace murvale::database
