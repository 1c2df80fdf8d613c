/*
 * Checks how the serving limits are worked out from settings, system figures and thread counts,
 * and how the descriptor limit of the running process is raised. The first test passes in made-up
 * system figures, so its results do not depend on the machine. The second changes the real limit
 * of the test process and restores it before comparing results.
 */
#include "app/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

namespace murvale::app {
namespace {

TEST(LimitsTest, UnsetBoundsAreDerivedFromTheSystemAndSetOnesWin) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    std::string name;
    Settings settings;
    SystemLimits system;
    unsigned ioThreads, cores;
    ServingLimits want;
  };
  Settings explicitOnes;
  explicitOnes.maxConnections = 10;
  explicitOnes.maxInFlight = 20;  // taken as it is, even above the connections
  explicitOnes.maxAnswersInFlightBytes = 30;
  // The pool size is part of the reserve: 4 here takes the place of the default 32 in the "two
  // cores" sum.
  Settings smallPool;
  smallPool.dbPoolSize = 4;
  const Case cases[] = {
      // reserve = 32 + 4 * 15 + 15 + 64 = 171; (1048576 - 171) / 2 connections; 65530 / 4
      // handlers.
      {"a large descriptor limit",
       Settings{},
       {1048576, 65530, 16 * kGiB},
       15,
       15,
       {524202, 16382, 4 * kGiB}},
      // (1024 - 171) / 2 = 426 connections, and no more handlers than that.
      {"the usual soft limit", Settings{}, {1024, 65530, 2 * kGiB}, 15, 15, {426, 426, kGiB / 2}},
      // reserve = 4 + 8 + 2 + 64 = 78.
      {"two cores", smallPool, {4096, 262144, 8 * kGiB}, 2, 2, {2009, 2009, 2 * kGiB}},
      {"fewer descriptors than the reserve", Settings{}, {100, 65530, 1000}, 15, 15, {1, 1, 250}},
      {"set", explicitOnes, {1024, 65530, 2 * kGiB}, 15, 15, {10, 20, 30}},
  };
  // Answer bytes come out as a quarter of the memory, so 1000 gives 250. With 100 descriptors
  // against a reserve of 171 the result is 1, not zero or a wrapped unsigned number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServingLimits got = ResolveServingLimits(c.settings, c.system, c.ioThreads, c.cores);
    EXPECT_EQ(got.maxConnections, c.want.maxConnections);
    EXPECT_EQ(got.maxInFlight, c.want.maxInFlight);
    EXPECT_EQ(got.maxAnswersInFlightBytes, c.want.maxAnswersInFlightBytes);
  }
}

TEST(LimitsTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  // The soft limit may not exceed the hard one, hence the skip above when the hard limit is under
  // 64.
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  SystemLimits limits = RaiseAndReadSystemLimits();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // Restored before the expectations, so that a failed one does not leave later tests with a
  // changed limit.
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(limits.descriptors, before.rlim_max);
  }
  EXPECT_GT(limits.mapCount, 0u);
  EXPECT_GT(limits.physicalMemory, 0u);
}

}  // namespace
}  // namespace murvale::app
