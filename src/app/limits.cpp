/*
 * Works out how many connections, handlers and answer bytes the server may hold at once.
 * RaiseAndReadSystemLimits supplies the system's figures, and ResolveServingLimits fills in from
 * them each bound the settings leave at 0. Raising the descriptor limit before reporting it lets
 * the bounds count on the larger figure.
 */
#include "app/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace murvale::app {

SystemLimits RaiseAndReadSystemLimits() {
  SystemLimits limits{1024, 65530, std::uint64_t{1} << 30};
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    // An unlimited soft limit is no figure to divide, so the 1024 stays.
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

ServingLimits ResolveServingLimits(const Settings& settings, const SystemLimits& system,
                                   unsigned ioThreads, unsigned cores) {
  // The pool, and per I/O thread its loop's descriptors and its shared database connection.
  const std::uint64_t reserve = std::uint64_t{settings.dbPoolSize} + 4ull * ioThreads + cores + 64;
  // Unsigned subtraction would wrap below the reserve, hence the 0. A pool of 10, 4 I/O threads
  // and 8 cores reserve 10 + 16 + 8 + 64 = 98; of 1024 descriptors 926 stay usable, giving 463
  // connections.
  const std::uint64_t usable = system.descriptors > reserve ? system.descriptors - reserve : 0;
  ServingLimits out;
  out.maxConnections = settings.maxConnections != 0 ? settings.maxConnections
                                                    : std::max<std::uint64_t>(1, usable / 2);
  out.maxInFlight =
      settings.maxInFlight != 0
          ? settings.maxInFlight
          : std::max<std::uint64_t>(1, std::min(out.maxConnections, system.mapCount / 4));
  out.maxAnswersInFlightBytes = settings.maxAnswersInFlightBytes != 0
                                    ? settings.maxAnswersInFlightBytes
                                    : std::max<std::uint64_t>(1, system.physicalMemory / 4);
  return out;
}

}  // namespace murvale::app
