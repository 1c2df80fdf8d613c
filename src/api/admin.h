#pragma once

// The operators' routes, served on their own listener (ADMIN_ADDRESS), never on the public port.

#include <atomic>
#include <chrono>

#include "database/pool.h"
#include "http/router.h"

namespace murvale::api {

struct AdminState {
  database::Pool& pool;
  // Set once the server begins to drain: /ready then tells the load balancer to stop sending.
  const std::atomic<bool>& draining;
  // How long /ready waits for a pool connection before it calls the pool exhausted.
  std::chrono::milliseconds poolWait{250};
};

// GET /health: 200 "ok" while the process serves; it touches no database.
// GET /ready: 200 "ready" when a pool connection can be had within state.poolWait and answers
// "SELECT 1"; otherwise 503 with one line saying why: "draining", "pool exhausted" or
// "database unreachable". (The schema is migrated before any listener opens.)
// GET /metrics: metrics::Exposition(), when metrics are compiled in.
void InitAdminEndpoints(http::Router& router, const AdminState& state);

}  // namespace murvale::api
