#include "api/admin.h"

#include <cmath>
#include <string>
#include <variant>

#include "http/query.h"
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
  if (state.attachments != nullptr) {
    if (auto usable = state.attachments->Usable(); !usable) {
      return Text(503, "attachments unusable: " + usable.error().message + "\n");
    }
    auto free = state.attachments->FreeBytes();
    if (free && *free < kAttachmentsFullBelow) return Text(503, "attachments full\n");
  }
  auto unreachable = [] { return Text(200, "ready, database unreachable\n"); };
  database::Pool::Levels before = state.pool.Snapshot();
  auto conn = state.pool.Acquire(state.poolWait);
  if (!conn) {
    // Every connection lent out and none came back in time; otherwise opening one failed.
    bool exhausted = before.open >= state.pool.size() && before.idle == 0;
    return exhausted ? Text(503, "pool exhausted\n") : unreachable();
  }
  if (!(*conn)->ExecSimple("SELECT 1")) return unreachable();
  return Text(200, "ready\n");
}

// The one `who` of a /limits request, or the answer to give instead.
std::variant<std::string, http::Response> who(const AdminState& state, const http::Request& r) {
  if (state.limits == nullptr) return Text(200, "rate limits are off\n");
  auto value = http::QueryFirst(r.rawQuery, "who");
  if (!value || value->empty()) return Text(400, "who= is missing: a username or an address\n");
  return std::move(*value);
}

http::Response ShowLimits(const AdminState& state, const http::Request& r) {
  auto asked = who(state, r);
  if (auto* answer = std::get_if<http::Response>(&asked)) return std::move(*answer);
  const std::string& key = std::get<std::string>(asked);
  std::string body;
  for (const auto& s : state.limits->Show(key)) {
    body.append(s.limit).append(": ").append(std::to_string(std::lround(s.used * 100)));
    body.append("% used, next request allowed ");
    body.append(s.retryAfterSeconds == 0 ? "now"
                                         : "in " + std::to_string(s.retryAfterSeconds) + " s");
    body.append("\n");
  }
  if (body.empty()) body = "no limit holds " + key + "\n";
  return Text(200, std::move(body));
}

http::Response LiftLimits(const AdminState& state, const http::Request& r) {
  auto asked = who(state, r);
  if (auto* answer = std::get_if<http::Response>(&asked)) return std::move(*answer);
  const std::string& key = std::get<std::string>(asked);
  std::string body;
  for (std::string_view name : state.limits->Lift(key)) {
    body.append(body.empty() ? "lifted " : ", ").append(name);
  }
  body = body.empty() ? "no limit held " + key + "\n" : body + "\n";
  return Text(200, std::move(body));
}

}  // namespace

void InitAdminEndpoints(http::Router& router, const AdminState& state) {
  router.Handle("GET", "/health", [](http::Request&) { return Text(200, "ok\n"); });
  router.Handle("GET", "/ready", [&state](http::Request&) { return Ready(state); });
  router.Handle("GET", "/limits", [&state](http::Request& r) { return ShowLimits(state, r); });
  router.Handle("POST", "/limits/lift",
                [&state](http::Request& r) { return LiftLimits(state, r); });
  if constexpr (metrics::kEnabled) {
    router.Handle("GET", "/metrics", [](http::Request&) {
      http::Response r = Text(200, metrics::Exposition());
      r.Set("Content-Type", std::string(metrics::kContentType));
      return r;
    });
  }
}

}  // namespace murvale::api
