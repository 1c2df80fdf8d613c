#include "security/buckets.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace murvale::security {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::int64_t nanoseconds(BucketTable::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// One slice of the table: its entries in a vector, linked from the most recently used to the
// least, and an index from key to entry. Both grow as keys come; once the shard is full the
// oldest entry is reused in place.
struct alignas(64) BucketTable::Shard {
  struct Entry {
    std::uint64_t key = 0;
    std::int64_t full = 0;  // nanoseconds on the clock at which the bucket is full again
    std::uint32_t newer = kNone;
    std::uint32_t older = kNone;
  };

  explicit Shard(std::size_t capacity) : capacity(capacity) {}

  void Unlink(std::uint32_t i) {
    Entry& e = entries[i];
    (e.newer == kNone ? newest : entries[e.newer].older) = e.older;
    (e.older == kNone ? oldest : entries[e.older].newer) = e.newer;
    e.newer = e.older = kNone;
  }

  void PushNewest(std::uint32_t i) {
    Entry& e = entries[i];
    e.older = newest;
    e.newer = kNone;
    if (newest != kNone) entries[newest].newer = i;
    newest = i;
    if (oldest == kNone) oldest = i;
  }

  // The entry of `key`, made most recently used; a new one (the oldest reused when the shard is
  // full) whose bucket is full at `now`.
  Entry& Find(std::uint64_t key, std::int64_t now) {
    if (auto it = index.find(key); it != index.end()) {
      if (it->second != newest) {
        Unlink(it->second);
        PushNewest(it->second);
      }
      return entries[it->second];
    }
    std::uint32_t i;
    if (entries.size() < capacity) {
      i = static_cast<std::uint32_t>(entries.size());
      entries.emplace_back();
    } else {
      i = oldest;
      Unlink(i);
      index.erase(entries[i].key);
    }
    entries[i].key = key;
    entries[i].full = now;
    index.emplace(key, i);
    PushNewest(i);
    return entries[i];
  }

  mutable std::mutex mu;
  const std::size_t capacity;
  std::vector<Entry> entries;
  std::unordered_map<std::uint64_t, std::uint32_t> index;
  std::uint32_t newest = kNone;
  std::uint32_t oldest = kNone;
};

BucketTable::BucketTable(util::Rate rate, std::size_t capacity, std::size_t shards) {
  const std::int64_t cap = std::numeric_limits<std::int64_t>::max() / 4;
  const std::int64_t period = std::chrono::nanoseconds(rate.period).count();
  const auto count = static_cast<std::int64_t>(std::max<std::uint64_t>(rate.count, 1));
  const auto burst = static_cast<std::int64_t>(std::max<std::uint64_t>(rate.burst, 1));
  interval_ = std::max<std::int64_t>(period / count, 1);
  // A year's period with a burst of 10^9 would overflow; such a bucket never empties anyway.
  tolerance_ = interval_ > cap / burst ? cap : interval_ * burst;
  shards = std::max<std::size_t>(shards, 1);
  const std::size_t perShard = std::max<std::size_t>((capacity + shards - 1) / shards, 1);
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>(perShard));
}

BucketTable::~BucketTable() = default;

BucketTable::Shard& BucketTable::ShardOf(std::uint64_t hash) {
  // The high bits choose the shard; the index within it hashes the whole key again.
  return *shards_[static_cast<std::size_t>((hash >> 32) % shards_.size())];
}

BucketTable::Verdict BucketTable::Take(std::string_view key, Clock::time_point now) {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  const std::int64_t t = nanoseconds(now);
  Shard& shard = ShardOf(hash);
  Verdict verdict;
  {
    std::lock_guard lock(shard.mu);
    Shard::Entry& entry = shard.Find(hash, t);
    const std::int64_t from = std::max(entry.full, t);
    const std::int64_t ahead = from - t + interval_;
    verdict.used = static_cast<double>(from - t) / static_cast<double>(tolerance_);
    verdict.allowed = ahead <= tolerance_;
    if (verdict.allowed) {
      entry.full = from + interval_;
    } else {
      verdict.retryAfter = std::chrono::nanoseconds(ahead - tolerance_);
    }
  }
  if (!verdict.allowed) refusals_.fetch_add(1, std::memory_order_relaxed);
  verdict.used = std::min(verdict.used, 1.0);
  return verdict;
}

double BucketTable::Used(std::string_view key, Clock::time_point now) {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  const std::int64_t t = nanoseconds(now);
  Shard& shard = ShardOf(hash);
  std::int64_t full;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.index.find(hash);
    if (it == shard.index.end()) return 0;
    full = shard.entries[it->second].full;
  }
  return std::clamp(static_cast<double>(full - t) / static_cast<double>(tolerance_), 0.0, 1.0);
}

std::optional<BucketTable::Verdict> BucketTable::Peek(std::string_view key, Clock::time_point now) {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  const std::int64_t t = nanoseconds(now);
  Shard& shard = ShardOf(hash);
  std::int64_t full;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.index.find(hash);
    if (it == shard.index.end()) return std::nullopt;
    full = shard.entries[it->second].full;
  }
  const std::int64_t from = std::max(full, t);
  const std::int64_t ahead = from - t + interval_;
  Verdict v;
  v.used = std::min(static_cast<double>(from - t) / static_cast<double>(tolerance_), 1.0);
  v.allowed = ahead <= tolerance_;
  if (!v.allowed) v.retryAfter = std::chrono::nanoseconds(ahead - tolerance_);
  return v;
}

bool BucketTable::Lift(std::string_view key) {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  Shard& shard = ShardOf(hash);
  std::lock_guard lock(shard.mu);
  auto it = shard.index.find(hash);
  if (it == shard.index.end()) return false;
  // Full at the clock's epoch: full at any later time.
  shard.entries[it->second].full = 0;
  return true;
}

std::size_t BucketTable::Size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    n += shard->index.size();
  }
  return n;
}

std::int64_t RetryAfterSeconds(BucketTable::Clock::duration retryAfter) {
  using std::chrono::seconds;
  auto s = std::chrono::ceil<seconds>(retryAfter).count();
  return std::max<std::int64_t>(s, 1);
}

}  // namespace murvale::security
