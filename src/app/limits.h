#pragma once

#include <cstdint>

#include "app/settings.h"
#include "util/error.h"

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
  std::uint64_t eventsMaxConnections = 0;  // 0 with the events channel off
  std::uint64_t eventsMaxPerAddress = 0;
  std::uint64_t maxConnectionsPerAddress = 0;
};

// Connections the operators' listener serves at once: its own budget, in the reserve, so that
// no number of clients on the public port keeps /health and /ready from answering.
inline constexpr std::uint64_t kAdminConnections = 64;

// A setting that is set wins; the others are derived from `system`, with `ioThreads` I/O threads
// and `cores` blocking threads. HTTP and events connections share one descriptor budget:
//   reserve         = DB_POOL_SIZE + 4 * ioThreads + cores + 64 + 2 + kAdminConnections
//                     descriptors (the pool's connections; each I/O thread's epoll, eventfd,
//                     timerfd and shared database connection; a file per blocking thread;
//                     standard streams, listeners, a file served outside a connection; the
//                     events relay's two connections; the operators' connections)
//   usable          = descriptors - reserve
//   an HTTP connection takes 2 of them (its socket and at most one file it is sending), an
//   events connection 1 (its socket), and 2 * MAX_CONNECTIONS + EVENTS_MAX_CONNECTIONS <= usable:
//     neither set:  MAX_CONNECTIONS = usable / 3, EVENTS_MAX_CONNECTIONS = the rest
//                   (usable / 2 for MAX_CONNECTIONS when the channel is off)
//     one set:      the other takes what it leaves
//   MAX_IN_FLIGHT   = min(MAX_CONNECTIONS, mapCount / 4): a handler's fiber stack takes two
//                     map entries (the stack and its guard page), and half the map stays for
//                     libraries, heap, thread stacks and large buffers
//   MAX_ANSWERS_IN_FLIGHT_BYTES = physicalMemory / 4
//   EVENTS_MAX_PER_ADDRESS = EVENTS_MAX_CONNECTIONS / 10, at least 8
//   MAX_CONNECTIONS_PER_ADDRESS = MAX_CONNECTIONS / 10, at least 8
// Each is at least 1. Fails, naming them, when the connection settings that are set need more
// descriptors than there are.
Result<ServingLimits> ResolveServingLimits(const Settings& settings, const SystemLimits& system,
                                           unsigned ioThreads, unsigned cores);

}  // namespace murvale::app
