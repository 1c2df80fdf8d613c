#pragma once

// The operators' routes, served on their own listener (ADMIN_ADDRESS), never on the public port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "api/rate_limits.h"
#include "attachments/store.h"
#include "database/pg/pool.h"
#include "http/router.h"

namespace murvale::api {

struct AdminState {
  database::Pool& pool;
  // Set once the server begins to drain: /ready then tells the load balancer to stop sending.
  const std::atomic<bool>& draining;
  // How long /ready waits for a pool connection before it calls the pool exhausted.
  std::chrono::milliseconds poolWait{250};
  // Where uploads are kept; none looks at no store.
  const attachments::Store* attachments = nullptr;
  // The instance's rate limits, for /limits; none (RATE_LIMITS=off) when null.
  RateLimits* limits = nullptr;
};

// Below this many free bytes the attachment directory counts as full for /ready.
inline constexpr std::uint64_t kAttachmentsFullBelow = 1 << 20;

// GET /health: 200 "ok" while the process serves; it touches no database.
// GET /ready: whether this instance, of all behind the balancer, should get requests: 503 with
// one line saying why not for what is its own: "draining", "pool exhausted" (every connection
// of its pool lent out for state.poolWait), "attachments unusable: REASON" (the store, a
// directory, cannot take a new file) or "attachments full" (under kAttachmentsFullBelow free). A
// database that cannot be reached is every instance's alike, and taking them all out would stop
// even the files they serve without it, so it answers 200 "ready, database unreachable"; requests
// that need the database are answered 503 meanwhile. Otherwise 200 "ready". (The schema is
// migrated before any listener opens.)
// GET /limits?who=WHO: the rate limits of this instance that hold WHO (a username or a client
// address), one line each: "NAME: P% used, next request allowed in N s" (or "now"); or "no
// limit holds WHO". POST /limits/lift?who=WHO fills those buckets: "lifted NAME, ..." or
// "no limit held WHO". Both 400 without `who`, and say "rate limits are off" without limits.
// GET /metrics: metrics::Exposition(), when metrics are compiled in.
void InitAdminEndpoints(http::Router& router, const AdminState& state);

}  // namespace murvale::api
