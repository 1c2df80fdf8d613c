/*
 * Checks how the serving bounds are worked out from the settings, the system's limits and the
 * thread and core counts, and how those system limits are obtained. The descriptor limit less a
 * reserve is the budget: an HTTP connection costs two descriptors, an events connection one. The
 * first test covers budgets that can be met, the second set values that overrun them, both mostly
 * with a limit of 1024 and a reserve of 237. The last changes the process's own descriptor limit
 * and puts it back.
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
    // Filled by position, like the system limits: descriptors, memory maps, then bytes of memory.
    // The bound on HTTP connections per address is not in the table; it is checked after the loop.
    ServingLimits want;
  };
  Settings explicitOnes;
  explicitOnes.maxConnections = 10;
  explicitOnes.maxInFlight = 20;  // taken as it is, even above the connections
  // Unless set, this is a quarter of the physical memory, such as 4 GiB of 16.
  explicitOnes.maxAnswersInFlightBytes = 30;
  explicitOnes.eventsMaxPerAddress = 3;
  Settings smallPool;
  // Changes the first term of the reserve from 32 to 4.
  smallPool.dbPoolSize = 4;
  Settings eventsOff;
  eventsOff.events = false;
  eventsOff.eventsMaxConnections = 500;  // ignored with the channel off
  Settings bothSet;
  bothSet.maxConnections = 100;
  bothSet.eventsMaxConnections = 587;  // 2 * 100 + 587 = 787, every usable descriptor
  Settings eventsSet;
  // Leaves 787 - 235 = 552 descriptors, so 552 / 2 = 276 HTTP connections instead of the usual
  // third.
  eventsSet.eventsMaxConnections = 235;
  const Case cases[] = {
      // reserve = 32 + 4 * 15 + 15 + 64 + 2 + 64 = 237; usable = 1048339: a third of it for HTTP
      // connections (two descriptors each), the rest for events connections; 65530 / 4
      // handlers; a tenth of the events connections per address.
      {"a large descriptor limit",
       Settings{},
       {1048576, 65530, 16 * kGiB},
       15,
       15,
       {349446, 16382, 4 * kGiB, 349447, 34944}},
      // usable = 787: 262 HTTP and 263 events connections, and no more handlers than the first.
      {"the usual soft limit",
       Settings{},
       {1024, 65530, 2 * kGiB},
       15,
       15,
       {262, 262, kGiB / 2, 263, 26}},
      // reserve = 4 + 8 + 2 + 64 + 2 + 64 = 144; usable = 3952.
      {"two cores", smallPool, {4096, 262144, 8 * kGiB}, 2, 2, {1317, 1317, 2 * kGiB, 1318, 131}},
      {"fewer descriptors than the reserve",
       Settings{},
       {100, 65530, 1000},
       15,
       15,
       {1, 1, 250, 1, 8}},
      // The events connections take what the set HTTP connections leave.
      {"set", explicitOnes, {1024, 65530, 2 * kGiB}, 15, 15, {10, 20, 30, 767, 3}},
      {"events off: half for HTTP",
       eventsOff,
       {1024, 65530, 2 * kGiB},
       15,
       15,
       {393, 393, kGiB / 2, 0, 8}},
      {"both set, just fitting",
       bothSet,
       {1024, 65530, 2 * kGiB},
       15,
       15,
       {100, 100, kGiB / 2, 587, 58}},
      {"events set", eventsSet, {1024, 65530, 2 * kGiB}, 15, 15, {276, 276, kGiB / 2, 235, 23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveServingLimits(c.settings, c.system, c.ioThreads, c.cores);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->maxConnections, c.want.maxConnections);
    EXPECT_EQ(got->maxInFlight, c.want.maxInFlight);
    EXPECT_EQ(got->maxAnswersInFlightBytes, c.want.maxAnswersInFlightBytes);
    EXPECT_EQ(got->eventsMaxConnections, c.want.eventsMaxConnections);
    EXPECT_EQ(got->eventsMaxPerAddress, c.want.eventsMaxPerAddress);
  }
  // A tenth of the HTTP connections per client address, at least 8, unless set.
  Settings perAddress;
  EXPECT_EQ(
      ResolveServingLimits(perAddress, {1048576, 65530, kGiB}, 15, 15)->maxConnectionsPerAddress,
      34944u);
  // With fewer descriptors than the reserve there is one HTTP connection, and a tenth of it rounds
  // to 0, so the minimum of 8 applies.
  EXPECT_EQ(ResolveServingLimits(perAddress, {100, 65530, kGiB}, 15, 15)->maxConnectionsPerAddress,
            8u);
  // A set value is taken even below that minimum of 8.
  perAddress.maxConnectionsPerAddress = 3;
  EXPECT_EQ(ResolveServingLimits(perAddress, {1024, 65530, kGiB}, 15, 15)->maxConnectionsPerAddress,
            3u);
}

TEST(LimitsTest, SetConnectionsThatCannotFitTheDescriptorsRefuseTheStartNamingThem) {
  struct Case {
    // Zero means not set; that side still needs room for one connection. So 2 * 100 + 588 = 788, 2
    // * 394 + 1 = 789 and 786 + 2 = 788, each just over the 787 usable.
    std::uint64_t http, events;
    std::string message;
  };
  // usable = 1024 - 237 = 787.
  const Case cases[] = {
      {100, 588,
       "MAX_CONNECTIONS (100) and EVENTS_MAX_CONNECTIONS (588) need 788 descriptors beside the "
       "reserve of 237; the descriptor limit is 1024"},
      {394, 0,
       "MAX_CONNECTIONS (394) and one events connection need 789 descriptors beside the "
       "reserve of 237; the descriptor limit is 1024"},
      {0, 786,
       "EVENTS_MAX_CONNECTIONS (786) and one HTTP connection need 788 descriptors beside the "
       "reserve of 237; the descriptor limit is 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Settings s;
    s.maxConnections = c.http;
    s.eventsMaxConnections = c.events;
    auto got = ResolveServingLimits(s, {1024, 65530, 1 << 30}, 15, 15);
    ASSERT_FALSE(got);
    // Compares the whole text, because it has to name the settings at fault and the numbers to
    // change them by.
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(LimitsTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // A soft limit cannot exceed the hard one, so lowering it to 64 needs a hard limit of at least
  // that.
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  // Where the soft limit already equals the hard one, raising it would change nothing visible;
  // lowering it first makes the effect observable.
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  SystemLimits limits = RaiseAndReadSystemLimits();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // The limit belongs to the whole process, so it is restored before the checks and later tests
  // run with the original one.
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // An unlimited hard limit gives no definite number to compare the reported count with.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(limits.descriptors, before.rlim_max);
  }
  // These two differ from machine to machine, so the test asks only that something was read.
  EXPECT_GT(limits.mapCount, 0u);
  EXPECT_GT(limits.physicalMemory, 0u);
}

}  // namespace
}  // namespace murvale::app
