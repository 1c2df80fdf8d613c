#include "database/pg/pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>

#include "database/pg/front.h"
#include "database/pg/health.h"
#include "database/pg/shared_conn.h"
#include "metrics/metrics.h"
#include "task/loop.h"

namespace murvale::database {

Lease::Lease(Pool* pool, std::unique_ptr<PgConn> conn) : pool_(pool), conn_(std::move(conn)) {}

Lease::Lease(std::unique_ptr<Front> front) : pool_(nullptr), front_(std::move(front)) {}

Lease::Lease(Lease&& other) noexcept = default;

Lease::~Lease() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) pool_->Release(std::move(conn_));
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    front_ = std::move(other.front_);
  }
  return *this;
}

Conn* Lease::Get() { return front_ ? static_cast<Conn*>(front_.get()) : conn_.get(); }

namespace {

// A failure that the caller answers 500 or 503 to, reported once here like a failed statement
// (on standard output, one write); the connection string is never part of it.
void reportFailure(std::string_view what) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(what).append("\n");
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

Pool::Pool(std::string url, unsigned size, PoolOptions options)
    : url_(std::move(url)), size_(size), options_(std::move(options)) {
  static std::atomic<std::uint64_t> pools{0};
  serial_ = ++pools;
}

Result<Lease> Pool::Shared() {
  task::Loop* loop = task::CurrentLoop();
  if (loop == nullptr) return Acquire();
  auto* shared = static_cast<SharedSet*>(loop->Find(serial_));
  if (shared == nullptr) {
    shared = static_cast<SharedSet*>(
        loop->Keep(serial_, std::make_unique<SharedSet>(
                                *loop, *this, [this] { return Connect(); }, options_.timeout)));
  }
  return Lease(std::make_unique<Front>(*shared, *this));
}

bool Pool::TakeSlot() {
  std::unique_ptr<PgConn> closed;  // outside the lock
  std::lock_guard lock(mu_);
  if (taken_ >= size_ / 2 || !waiters_.empty()) return false;
  if (open_ >= size_) {
    if (idle_.empty()) return false;
    closed = std::move(idle_.back());
    idle_.pop_back();
    --open_;
  }
  ++open_;
  ++taken_;
  return true;
}

void Pool::ReturnSlot() {
  {
    std::lock_guard lock(mu_);
    --taken_;
  }
  Release(nullptr);  // the slot to a waiter, or free
}

bool Pool::Waited() { return waited_.load(std::memory_order_relaxed); }

Pool::Levels Pool::Snapshot() {
  std::lock_guard lock(mu_);
  return {open_, static_cast<unsigned>(idle_.size()), static_cast<unsigned>(waiters_.size())};
}

Result<std::unique_ptr<Pool>> Pool::Open(std::string url, unsigned size, PoolOptions options) {
  if (size == 0) size = 1;
  std::unique_ptr<Pool> pool(new Pool(std::move(url), size, std::move(options)));
  auto conn = PgConn::Open(pool->url_, pool->options_.timeout);
  if (!conn) return Forward(conn);
  pool->idle_.push_back(std::move(*conn));
  pool->open_ = 1;
  return pool;
}

Pool::~Pool() {
  if (unreachable_) CountOutageEnded();
}

void Pool::Log(std::string_view line) {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

Result<Lease> Pool::Acquire(std::chrono::milliseconds wait) {
  std::unique_ptr<PgConn> conn;
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    conn = std::move(idle_.back());
    idle_.pop_back();
  } else if (open_ < size_) {
    ++open_;
  } else {
    Waiter waiter;
    waiters_.push_back(&waiter);
    waited_.store(true, std::memory_order_relaxed);
    lock.unlock();
    const task::Deadline began = task::Clock::now();
    const task::Deadline request = task::RequestDeadline();
    const bool requestBound = request < began + wait;
    (void)waiter.signal.WaitUntil(std::min(began + wait, request));
    lock.lock();
    // Whoever hands over a connection does so under the lock, so `handed` is final here.
    if (!waiter.handed) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
      waited_.store(!waiters_.empty(), std::memory_order_relaxed);
      lock.unlock();
      metrics::PoolTimedOut();
      if (requestBound) {
        reportFailure("the request's deadline passed waiting for a database connection");
        return Fail(Error::Of(Error::Kind::kDeadlineExceeded,
                              "the request's deadline passed waiting for a database connection"));
      }
      reportFailure("timed out waiting for a database connection");
      return Fail(
          Error::Of(Error::Kind::kOverloaded, "timed out waiting for a database connection"));
    }
    metrics::PoolWaited(task::Clock::now() - began);
    conn = std::move(waiter.conn);
  }
  lock.unlock();
  if (conn && !conn->Gone()) return Lease(this, std::move(conn));
  // None was free but there was room for one more, or the server dropped this one while it was
  // idle (a restart, say): open a fresh one in its place.
  conn.reset();
  return Open();
}

Result<Lease> Pool::Open() {
  auto opened = Connect();
  if (!opened) {
    // The slot goes back under the same rules as a dropped connection's.
    Release(nullptr);
    return Forward(opened);
  }
  return Lease(this, std::move(*opened));
}

Result<std::unique_ptr<PgConn>> Pool::Connect() {
  bool probe = false;
  {
    std::lock_guard lock(mu_);
    if (unreachable_ && probing_) return Fail(outage_);
    if (unreachable_) probing_ = probe = true;
  }
  auto opened = PgConn::Open(url_, options_.timeout);
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (probe) probing_ = false;
    if (opened && unreachable_) {
      unreachable_ = false;
      CountOutageEnded();
      line = "database: reachable again";
    } else if (!opened && !unreachable_) {
      unreachable_ = true;
      outage_ = opened.error();
      CountOutageBegun();
      line = "database: cannot reach the server: " + opened.error().message;
    } else if (!opened) {
      outage_ = opened.error();
    }
  }
  if (!line.empty()) Log(line);
  if (!opened) reportFailure("could not open a database connection: " + opened.error().message);
  return opened;
}

void Pool::Release(std::unique_ptr<PgConn> conn) {
  bool keep = conn && !conn->Broken() && !conn->InTransaction();
  if (!keep) conn.reset();  // closed outside the lock
  std::lock_guard lock(mu_);
  if (!keep) {
    // The slot is free; a waiter gets the right to open a connection in it.
    if (waiters_.empty()) {
      --open_;
      return;
    }
  }
  if (waiters_.empty()) {
    idle_.push_back(std::move(conn));
    return;
  }
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waited_.store(!waiters_.empty(), std::memory_order_relaxed);
  waiter->conn = std::move(conn);
  waiter->handed = true;
  // Under the lock: once it sees `handed`, the waiter may return and end its signal.
  waiter->signal.Notify();
}

}  // namespace murvale::database
