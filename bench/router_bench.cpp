// Route matching over a table shaped like the server's API: the same paths in the same order,
// behind two levels of pass-through middleware, with handlers that do nothing. What is timed is
// the router's own work: the clean-path check, the linear walk, the parameter capture and the
// middleware calls.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "http/router.h"

namespace {

using murvale::http::Handler;
using murvale::http::Request;
using murvale::http::Response;
using murvale::http::Router;

Handler passThrough(Handler next) {
  return [next = std::move(next)](Request& request) { return next(request); };
}

Response noContent(Request&) {
  Response r;
  r.status = 204;
  return r;
}

// The API's route table, in registration order.
const Router& apiRouter() {
  static Router router;
  static const bool built = [] {
    auto& api = router.Group("/api/v1/", {passThrough});
    api.Handle("POST", "/signup", noContent);
    api.Handle("POST", "/login", noContent);
    api.Handle("GET", "/logout", noContent);
    auto& gated = api.Group("/auth/", {passThrough});
    const std::vector<std::pair<const char*, const char*>> routes = {
        {"GET", "/check"},
        {"POST", "/change_password"},
        {"POST", "/message_expiry"},
        {"POST", "/image"},
        {"GET", "/users"},
        {"GET", "/friend_requests"},
        {"POST", "/friend_request"},
        {"POST", "/friend_request/qr_code"},
        {"POST", "/friend_request/{requestID}"},
        {"DELETE", "/friend_request/{requestID}"},
        {"GET", "/conversations"},
        {"GET", "/conversation_details"},
        {"POST", "/conversations"},
        {"PUT", "/conversations"},
        {"POST", "/conversations/{detailID}/image"},
        {"POST", "/message"},
        {"GET", "/messages/{associationKey}"},
    };
    for (const auto& [method, path] : routes) gated.Handle(method, path, noContent);
    router.HandlePrefix("/files/", noContent);
    return true;
  }();
  (void)built;
  return router;
}

void dispatch(benchmark::State& state, const char* method, const char* path, int expected) {
  const Router& router = apiRouter();
  Request request;
  request.method = method;
  request.path = path;
  request.rawPath = path;
  request.target = path;
  for (auto _ : state) {
    Response r = router.Dispatch(request);
    if (r.status != expected) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(r.status);
  }
}

// The first route: the shortest walk.
void BM_RouteFirst(benchmark::State& s) { dispatch(s, "POST", "/api/v1/signup", 204); }
// The page read: the last API route, with one captured parameter.
void BM_RouteMessages(benchmark::State& s) {
  dispatch(s, "GET", "/api/v1/auth/messages/6f1c2d3e-association-key", 204);
}
// The session check: early in the gated group.
void BM_RouteCheck(benchmark::State& s) { dispatch(s, "GET", "/api/v1/auth/check", 204); }
// A method no route of the path takes: the whole table is walked.
void BM_RouteMethodNotAllowed(benchmark::State& s) { dispatch(s, "GET", "/api/v1/signup", 405); }
// No route at all: the whole table plus the 404 answer.
void BM_RouteNotFound(benchmark::State& s) { dispatch(s, "GET", "/api/v1/nothing/here", 404); }
// A path that must be cleaned first: the redirect.
void BM_RouteRedirect(benchmark::State& s) { dispatch(s, "GET", "/api/v1/../v1/auth/check", 301); }

BENCHMARK(BM_RouteFirst);
BENCHMARK(BM_RouteCheck);
BENCHMARK(BM_RouteMessages);
BENCHMARK(BM_RouteMethodNotAllowed);
BENCHMARK(BM_RouteNotFound);
BENCHMARK(BM_RouteRedirect);

}  // namespace
