/*
 * Sizes the server to the machine in two steps: one function reads what the system allows the
 * process, the other turns those figures and the settings into the bounds to serve with. The first
 * also changes the process, by lifting its soft descriptor limit. In the second a reserve comes
 * off the descriptors, HTTP and events connections split the rest, and derived in-flight and
 * per-address bounds follow from that split.
 */
#include "app/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace murvale::app {

SystemLimits RaiseAndReadSystemLimits() {
  // Fallbacks, each replaced below only when its own reading succeeds.
  SystemLimits limits{1024, 65530, std::uint64_t{1} << 30};
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      // A refused raise is no error: `files` then still holds the old soft limit, and that is
      // reported.
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    // RLIM_INFINITY is a marker and not a count, so with it the 1024 stays.
    if (files.rlim_cur != RLIM_INFINITY) limits.descriptors = files.rlim_cur;
  }
  std::ifstream maps("/proc/sys/vm/max_map_count");
  std::uint64_t count = 0;
  if (maps >> count && count > 0) limits.mapCount = count;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    limits.physicalMemory =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  return limits;
}

Result<ServingLimits> ResolveServingLimits(const Settings& settings, const SystemLimits& system,
                                           unsigned ioThreads, unsigned cores) {
  const std::uint64_t reserve =
      std::uint64_t{settings.dbPoolSize} + 4ull * ioThreads + cores + 64 + 2 + kAdminConnections;
  // With 10 pool connections, 4 I/O threads and 4 cores the reserve is 160, so 1024 descriptors
  // leave 864. The test keeps the unsigned difference from wrapping.
  const std::uint64_t usable = system.descriptors > reserve ? system.descriptors - reserve : 0;
  const bool events = settings.events;
  const std::uint64_t setHttp = settings.maxConnections;
  const std::uint64_t setEvents = events ? settings.eventsMaxConnections : 0;
  // What the set ones need: `what` the connections named, `count` descriptors.
  auto refuse = [&](const std::string& what, std::uint64_t count) {
    return Fail(what + " need " + std::to_string(count) + " descriptors beside the reserve of " +
                std::to_string(reserve) + "; the descriptor limit is " +
                std::to_string(system.descriptors));
  };
  const std::string http = "MAX_CONNECTIONS (" + std::to_string(setHttp) + ")";
  const std::string ev = "EVENTS_MAX_CONNECTIONS (" + std::to_string(setEvents) + ")";
  ServingLimits out;
  if (setHttp != 0 && setEvents != 0) {
    if (2 * setHttp + setEvents > usable)
      return refuse(http + " and " + ev, 2 * setHttp + setEvents);
    out.maxConnections = setHttp;
    out.eventsMaxConnections = setEvents;
  } else if (setHttp != 0) {
    // One descriptor must remain for an events connection when the channel is on. Of 864 usable,
    // MAX_CONNECTIONS 400 leaves 64.
    const std::uint64_t least = events ? 1 : 0;
    if (2 * setHttp + least > usable) {
      return refuse(events ? http + " and one events connection" : http, 2 * setHttp + least);
    }
    out.maxConnections = setHttp;
    out.eventsMaxConnections = events ? usable - 2 * setHttp : 0;
  } else if (setEvents != 0) {
    if (setEvents + 2 > usable) return refuse(ev + " and one HTTP connection", setEvents + 2);
    out.maxConnections = (usable - setEvents) / 2;
    out.eventsMaxConnections = setEvents;
  } else {
    out.maxConnections = std::max<std::uint64_t>(1, events ? usable / 3 : usable / 2);
    // Of 864 usable, HTTP gets 288 and events 864 - 576 = 288. The inner min prevents a wrap when
    // usable is 0 or 1, where the floor of 1 already takes more than there is.
    out.eventsMaxConnections =
        events ? std::max<std::uint64_t>(1, usable - std::min(usable, 2 * out.maxConnections)) : 0;
  }
  out.maxInFlight =
      settings.maxInFlight != 0
          ? settings.maxInFlight
          : std::max<std::uint64_t>(1, std::min(out.maxConnections, system.mapCount / 4));
  out.maxAnswersInFlightBytes = settings.maxAnswersInFlightBytes != 0
                                    ? settings.maxAnswersInFlightBytes
                                    : std::max<std::uint64_t>(1, system.physicalMemory / 4);
  out.maxConnectionsPerAddress = settings.maxConnectionsPerAddress != 0
                                     ? settings.maxConnectionsPerAddress
                                     : std::max<std::uint64_t>(8, out.maxConnections / 10);
  out.eventsMaxPerAddress = settings.eventsMaxPerAddress != 0
                                ? settings.eventsMaxPerAddress
                                : std::max<std::uint64_t>(8, out.eventsMaxConnections / 10);
  return out;
}

}  // namespace murvale::app
