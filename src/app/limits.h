#pragma once

#include <cstdint>

#include "app/settings.h"

namespace murvale::app {

// What the system allows the process, as read at start.
struct SystemLimits {
  std::uint64_t descriptors = 0;     // the soft RLIMIT_NOFILE
  std::uint64_t mapCount = 0;        // vm.max_map_count: entries of the memory map
  std::uint64_t physicalMemory = 0;  // bytes
};

// Raises the soft descriptor limit to the hard one (idle connections must not be what leaves
// the database pool without a descriptor), then reads the limits. A figure that cannot be read
// is taken at a conservative value: 1024 descriptors, 65530 map entries, 1 GiB of memory.
SystemLimits RaiseAndReadSystemLimits();

// The bounds the server runs with.
struct ServingLimits {
  std::uint64_t maxConnections = 0;
  std::uint64_t maxInFlight = 0;
  std::uint64_t maxAnswersInFlightBytes = 0;
};

// A setting that is set wins; the others are derived from `system`, with `ioThreads` I/O threads
// and `cores` blocking threads:
//   reserve         = DB_POOL_SIZE + 3 * ioThreads + cores + 64 descriptors (the pool's
//                     connections; each I/O thread's epoll, eventfd and timerfd; a file per
//                     blocking thread; standard streams, listeners, an admin listener, a file
//                     served outside a connection)
//   MAX_CONNECTIONS = (descriptors - reserve) / 2, since a connection holds its socket and at
//                     most one file it is sending
//   MAX_IN_FLIGHT   = min(MAX_CONNECTIONS, mapCount / 4): a handler's fiber stack takes two
//                     map entries (the stack and its guard page), and half the map stays for
//                     libraries, heap, thread stacks and large buffers
//   MAX_ANSWERS_IN_FLIGHT_BYTES = physicalMemory / 4
// Each is at least 1.
ServingLimits ResolveServingLimits(const Settings& settings, const SystemLimits& system,
                                   unsigned ioThreads, unsigned cores);

}  // namespace murvale::app
