#include "api/admin.h"

#include "metrics/metrics.h"
#include "util/files.h"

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
  if (!state.attachments.empty()) {
    if (auto usable = util::CheckWritableDirectory(state.attachments); !usable) {
      return Text(503, "attachments unusable: " + usable.error().message + "\n");
    }
    auto free = util::FreeBytes(state.attachments);
    if (free && *free < kAttachmentsFullBelow) return Text(503, "attachments full\n");
  }
  const http::Response unreachable = Text(200, "ready, database unreachable\n");
  database::Pool::Levels before = state.pool.Snapshot();
  auto conn = state.pool.Acquire(state.poolWait);
  if (!conn) {
    // Every connection lent out and none came back in time; otherwise opening one failed.
    bool exhausted = before.open >= state.pool.size() && before.idle == 0;
    return exhausted ? Text(503, "pool exhausted\n") : unreachable;
  }
  if (!(*conn)->ExecSimple("SELECT 1")) return unreachable;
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
