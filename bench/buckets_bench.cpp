// The cost of a rate-limit check: one Take on the bucket table, for one key that every thread
// uses (one session hammered from many connections: its shard's lock is the one they all meet
// at) and for a key of its own per request among many (a flood of addresses: the table full,
// each Take forgetting the oldest key).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "security/buckets.h"

namespace {

using murvale::security::BucketTable;

// Never refuses: the figure is the look-up, not the refusal.
const murvale::util::Rate kRate{1000000000, std::chrono::seconds(1), 1000000000};

BucketTable& table() {
  static BucketTable t(kRate, 1 << 18);
  return t;
}

void BM_TakeOneKey(benchmark::State& state) {
  const std::string key(16, 'k');  // a session id's 16 bytes
  for (auto _ : state) {
    benchmark::DoNotOptimize(table().Take(key, BucketTable::Clock::now()));
  }
}
BENCHMARK(BM_TakeOneKey)->ThreadRange(1, 16)->UseRealTime();

void BM_TakeManyKeys(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1 << 20; ++i) {
    keys.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                   std::to_string(i & 255) + "/" + std::to_string(state.thread_index()));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        table().Take(keys[i++ & (keys.size() - 1)], BucketTable::Clock::now()));
  }
}
BENCHMARK(BM_TakeManyKeys)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
