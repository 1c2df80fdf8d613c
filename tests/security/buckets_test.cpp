#include "security/buckets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace murvale::security {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Clock = BucketTable::Clock;

// A moment far from the clock's epoch, so that "before any request" is not time zero.
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1000);

// Takes `n` tokens at `at` and returns how many were allowed.
int takeMany(BucketTable& table, const std::string& key, int n, Clock::time_point at) {
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += table.Take(key, at).allowed ? 1 : 0;
  return allowed;
}

TEST(Buckets, ABurstAtOnceThenTheRate) {
  // Ten a minute, five at once: one token every six seconds.
  BucketTable table({10, minutes(1), 5}, 100);
  EXPECT_EQ(takeMany(table, "alice", 8, kStart), 5);
  auto refused = table.Take("alice", kStart);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, seconds(6));
  EXPECT_EQ(RetryAfterSeconds(refused.retryAfter), 6);

  // Four seconds on, the next token is two seconds away; at six it is there, and only one.
  auto early = table.Take("alice", kStart + seconds(4));
  EXPECT_FALSE(early.allowed);
  EXPECT_EQ(early.retryAfter, seconds(2));
  EXPECT_EQ(takeMany(table, "alice", 3, kStart + seconds(6)), 1);

  // A minute of steady use at the rate is all allowed, and no more.
  int allowed = 0;
  for (int s = 12; s <= 66; s += 6) allowed += takeMany(table, "alice", 2, kStart + seconds(s));
  EXPECT_EQ(allowed, 10);

  // After a long quiet spell the bucket is full again, never fuller.
  EXPECT_EQ(takeMany(table, "alice", 20, kStart + minutes(60)), 5);
  EXPECT_EQ(table.Refusals(), 3u + 1u + 1u + 2u + 10u + 15u);
}

TEST(Buckets, RefusedRequestsTakeNothing) {
  BucketTable table({1, seconds(1), 1}, 100);
  ASSERT_TRUE(table.Take("k", kStart).allowed);
  // Knocking a thousand times in the second does not push the next token further away.
  EXPECT_EQ(takeMany(table, "k", 1000, kStart + milliseconds(500)), 0);
  EXPECT_TRUE(table.Take("k", kStart + seconds(1)).allowed);
}

TEST(Buckets, RetryAfterIsWholeSecondsRoundedUpAtLeastOne) {
  struct Case {
    Clock::duration wait;
    std::int64_t seconds;
  };
  for (const auto& c : std::vector<Case>{{std::chrono::nanoseconds(1), 1},
                                         {milliseconds(999), 1},
                                         {seconds(1), 1},
                                         {milliseconds(1001), 2},
                                         {minutes(2), 120}}) {
    SCOPED_TRACE(c.wait.count());
    EXPECT_EQ(RetryAfterSeconds(c.wait), c.seconds);
  }
}

TEST(Buckets, KeysAreCountedApart) {
  BucketTable table({1, minutes(1), 2}, 100);
  EXPECT_EQ(takeMany(table, "alice", 3, kStart), 2);
  EXPECT_EQ(takeMany(table, "bob", 3, kStart), 2);
  // Keys of any length and content, a NUL byte included, are keys like any other.
  const std::string nul("a\0b", 3), other("a\0c", 3);
  EXPECT_EQ(takeMany(table, nul, 3, kStart), 2);
  EXPECT_EQ(takeMany(table, other, 3, kStart), 2);
  EXPECT_EQ(takeMany(table, std::string(100000, 'x'), 3, kStart), 2);
  EXPECT_EQ(table.Size(), 5u);
}

TEST(Buckets, UsedTellsHowMuchOfTheBurstIsGone) {
  BucketTable table({4, minutes(1), 4}, 100);
  std::vector<double> used;
  for (int i = 0; i < 5; ++i) used.push_back(table.Take("k", kStart).used);
  EXPECT_EQ(used, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  // It falls as the bucket refills: 15 s is one token of four.
  EXPECT_DOUBLE_EQ(table.Take("k", kStart + seconds(15)).used, 0.75);
  EXPECT_EQ(table.Take("fresh", kStart).used, 0);
}

TEST(Buckets, UsedLooksWithoutTakingOrRemembering) {
  BucketTable table({4, minutes(1), 4}, 2, 1);
  EXPECT_EQ(table.Used("never", kStart), 0);
  EXPECT_EQ(table.Size(), 0u);
  (void)table.Take("a", kStart);
  (void)table.Take("a", kStart);
  (void)table.Take("b", kStart);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(table.Used("a", kStart), 0.5);
  EXPECT_DOUBLE_EQ(table.Used("a", kStart + seconds(15)), 0.25);
  EXPECT_EQ(table.Used("a", kStart + minutes(5)), 0);
  // Looking at "a" is no use of it: "a" is still the oldest and goes when "c" comes.
  (void)table.Take("c", kStart);
  EXPECT_EQ(table.Used("a", kStart), 0);
  EXPECT_DOUBLE_EQ(table.Used("b", kStart), 0.25);
  EXPECT_EQ(table.Refusals(), 0u);
}

TEST(Buckets, AFullTableForgetsTheKeyUsedLeastRecently) {
  // One shard, so that the order of use is the table's.
  BucketTable table({1, minutes(1), 1}, 3, 1);
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(table.Take(key, kStart).allowed);
  // "a" is used again (refused, which counts as use), so "b" is the oldest when "d" comes.
  EXPECT_FALSE(table.Take("a", kStart).allowed);
  EXPECT_TRUE(table.Take("d", kStart).allowed);
  EXPECT_EQ(table.Size(), 3u);
  // "b" was forgotten and starts over with a full bucket; the others still remember.
  EXPECT_TRUE(table.Take("b", kStart).allowed);  // forgets "c"
  EXPECT_FALSE(table.Take("a", kStart).allowed);
  EXPECT_FALSE(table.Take("d", kStart).allowed);
  EXPECT_TRUE(table.Take("c", kStart).allowed);
  EXPECT_EQ(table.Size(), 3u);
}

TEST(Buckets, ManyKeysStayWithinTheCapacity) {
  BucketTable table({1, minutes(1), 1}, 1000, 16);
  for (int i = 0; i < 100000; ++i) (void)table.Take("key" + std::to_string(i), kStart);
  // Each shard holds its share, rounded up.
  EXPECT_LE(table.Size(), 1008u);
  EXPECT_GE(table.Size(), 900u);
  // The most recent keys are still there.
  EXPECT_FALSE(table.Take("key99999", kStart).allowed);
}

TEST(Buckets, ThreadsTakingAtOnceNeverGetMoreThanTheBurst) {
  BucketTable table({1, std::chrono::hours(1), 1000}, 1 << 16);
  constexpr int kThreads = 4;
  std::vector<int> allowed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // A key shared by all and one of the thread's own.
        allowed[t] += table.Take("shared", kStart).allowed ? 1 : 0;
        (void)table.Take("own" + std::to_string(t * 1000 + i), kStart);
      }
    });
  }
  for (auto& t : threads) t.join();
  int total = 0;
  for (int a : allowed) total += a;
  EXPECT_EQ(total, 1000);
  EXPECT_EQ(table.Refusals(), 3000u);
}

}  // namespace
}  // namespace murvale::security
