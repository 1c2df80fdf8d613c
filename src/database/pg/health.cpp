/*
 * Keeps process-wide counters of database trouble, raised through the Count functions and read
 * together by Health.
 */
#include "database/pg/health.h"

#include <atomic>

namespace murvale::database {
namespace {

std::atomic<std::uint64_t> outages{0};
std::atomic<std::int64_t> unreachablePools{0};
std::atomic<std::uint64_t> deadlineExpiries{0};
std::atomic<std::uint64_t> cancelsSkipped{0};

}  // namespace

HealthFigures Health() {
  HealthFigures figures;
  figures.outages = outages.load();
  // A count, not a flag: with two pools out and one back, 1 is left and this stays true. Each
  // outage begun therefore needs exactly one ended.
  figures.unreachable = unreachablePools.load() > 0;
  figures.deadlineExpiries = deadlineExpiries.load();
  figures.cancelsSkipped = cancelsSkipped.load();
  return figures;
}

void CountOutageBegun() {
  outages.fetch_add(1);
  unreachablePools.fetch_add(1);
}

void CountOutageEnded() { unreachablePools.fetch_sub(1); }

void CountDeadlineExpiry() { deadlineExpiries.fetch_add(1); }

void CountCancelSkipped() { cancelsSkipped.fetch_add(1); }

}  // namespace murvale::database
