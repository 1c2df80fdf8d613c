/*
 * Lends out database connections up to a fixed count. Acquire takes an idle one, or reserves a
 * slot in open_ and connects outside the lock; a lease's end runs release, which stores the
 * connection or frees its slot, then wakes one waiter.
 */
#include "database/pool.h"

namespace murvale::database {

Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

Result<std::unique_ptr<Pool>> Pool::Open(std::string url, unsigned size) {
  if (size == 0) size = 1;
  std::unique_ptr<Pool> pool(new Pool(std::move(url), size));
  auto conn = Conn::Open(pool->url_);
  if (!conn) return std::unexpected(conn.error());
  pool->idle_.push_back(std::move(*conn));
  pool->open_ = 1;
  return pool;
}

Result<Lease> Pool::Acquire(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return !idle_.empty() || open_ < size_; })) {
    return Fail("timed out waiting for a database connection");
  }
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    if (!conn->Broken()) return Lease(this, std::move(conn));
    // The server dropped it while idle (a restart, say): replace it below.
    lock.lock();
    --open_;
  }
  // Reserved before unlocking, so callers connecting at once cannot pass size_: with size_ 2 and
  // open_ 1, this makes it 2 and the next caller waits.
  ++open_;
  lock.unlock();
  auto conn = Conn::Open(url_);
  if (!conn) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::release(std::unique_ptr<Conn> conn) {
  // A connection left inside a transaction is dropped, or its next borrower would continue that
  // transaction.
  bool keep = !conn->Broken() && !conn->InTransaction();
  std::unique_lock lock(mu_);
  if (keep) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  lock.unlock();
  cv_.notify_one();
  // A dropped connection is closed here, outside the lock, by the unique_ptr.
}

}  // namespace murvale::database
