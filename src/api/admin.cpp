/*
 * Answers plain-text probes for a load balancer and, when compiled in, metrics. The readiness
 * route captures the AdminState by reference, so that object must outlive the router, while the
 * other routes keep no state.
 */
#include "api/admin.h"

#include "metrics/metrics.h"

namespace murvale::api {
namespace {

http::Response Text(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

http::Response Ready(const AdminState& state) {
  if (state.draining.load()) return Text(503, "draining\n");
  // Read before the wait, so it shows what Acquire faced: with size 10, open 10 and idle 0 a
  // failure means exhausted, but open 4 left room to connect, so the database is blamed.
  database::Pool::Levels before = state.pool.Snapshot();
  auto conn = state.pool.Acquire(state.poolWait);
  if (!conn) {
    // Every connection lent out and none came back in time; otherwise opening one failed.
    bool exhausted = before.open >= state.pool.size() && before.idle == 0;
    return Text(503, exhausted ? "pool exhausted\n" : "database unreachable\n");
  }
  // A pooled connection may have died while idle, which only a round trip reveals.
  if (!(*conn)->ExecSimple("SELECT 1")) return Text(503, "database unreachable\n");
  return Text(200, "ready\n");
}

}  // namespace

void InitAdminEndpoints(http::Router& router, const AdminState& state) {
  router.Handle("GET", "/health", [](http::Request&) { return Text(200, "ok\n"); });
  router.Handle("GET", "/ready", [&state](http::Request&) { return Ready(state); });
  if constexpr (metrics::kEnabled) {
    router.Handle("GET", "/metrics", [](http::Request&) {
      http::Response r = Text(200, metrics::Exposition());
      r.Set("Content-Type", std::string(metrics::kContentType));
      return r;
    });
  }
}

}  // namespace murvale::api
