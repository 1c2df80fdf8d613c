#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/rate.h"

namespace murvale::security {

// Token buckets for many clients, one per key (an address, a username, a session), held in
// memory with a fixed number of entries. When the table is full the key used least recently is
// forgotten, which gives it a full bucket should it come back; so the table must be large enough
// that an attacker cannot cycle through it faster than buckets refill.
//
// Keys are kept as 64-bit hashes, so that an entry has a fixed size whatever the key's length
// (a username tried can be anything). Two keys whose hashes meet share a bucket; that lets a
// client throttle another only by guessing a key it could as well have sent itself.
//
// The table is split into shards, each with its own lock held for a few dozen instructions, so
// threads checking different keys rarely meet. Time is passed in, for tests to move it.
class BucketTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool allowed = false;
    // When refused: how long until one more request is allowed.
    Clock::duration retryAfter{};
    // How much of its burst the key had used before this request, from 0 (a full bucket) to 1
    // (empty): how hard the client has been pushing lately.
    double used = 0;
  };

  // `capacity` entries in all (at least one per shard), in `shards` shards.
  BucketTable(util::Rate rate, std::size_t capacity, std::size_t shards = 64);
  BucketTable(const BucketTable&) = delete;
  BucketTable& operator=(const BucketTable&) = delete;
  ~BucketTable();

  // Takes a token from the key's bucket at `now`. A refused request takes nothing, so a client
  // that keeps knocking is let in again as soon as its bucket refills.
  Verdict Take(std::string_view key, Clock::time_point now);

  // Verdict::used for the key at `now`, without taking a token; 0 for a key the table does not
  // hold. Does not count as use of the key.
  double Used(std::string_view key, Clock::time_point now);

  // Where the key's bucket stands at `now`, for the operators: nullopt for a key the table does
  // not hold; otherwise Verdict::used and, when the next request would be refused, how long
  // until it would not (retryAfter, 0 when it would pass). Does not count as use of the key.
  std::optional<Verdict> Peek(std::string_view key, Clock::time_point now);
  // Fills the key's bucket, as if it had not been used for long: the operators lifting a limit
  // from a client. False when the table does not hold the key.
  bool Lift(std::string_view key);

  // Requests refused since the table was made.
  std::uint64_t Refusals() const { return refusals_.load(std::memory_order_relaxed); }
  // Keys held now.
  std::size_t Size() const;

 private:
  struct Shard;
  Shard& ShardOf(std::uint64_t hash);

  // The generic cell rate form of a token bucket: a key's whole state is the time its bucket
  // will be full again (`full` below), each request moves it one interval later, and a request
  // is refused when that would put it more than a burst's worth of intervals ahead of now.
  std::int64_t interval_;   // nanoseconds per token
  std::int64_t tolerance_;  // burst × interval
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::uint64_t> refusals_{0};
};

// The whole seconds a client is told to wait (Retry-After) for a refusal's `retryAfter`: rounded
// up, at least 1.
std::int64_t RetryAfterSeconds(BucketTable::Clock::duration retryAfter);

}  // namespace murvale::security
