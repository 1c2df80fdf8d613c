// What counting costs a request: the hook every answered request goes through, with a route
// table the size of the API's, from one thread and from several at once (each thread counts in a
// shard of its own, so the figure should not grow with the threads); and one scrape.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string>& apiPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> p;
    for (const char* path :
         {"/signup", "/login", "/logout", "/auth/check", "/auth/change_password",
          "/auth/message_expiry", "/auth/image", "/auth/users", "/auth/friend_requests",
          "/auth/friend_request", "/auth/friend_request/qr_code",
          "/auth/friend_request/{requestID}", "/auth/conversations", "/auth/conversation_details",
          "/auth/conversations/{detailID}/image", "/auth/message",
          "/auth/messages/{associationKey}"}) {
      p.push_back(std::string("/api/v1") + path);
    }
    p.push_back("/files/");
    return p;
  }();
  return patterns;
}

void BM_RequestAnswered(benchmark::State& state) {
  if (state.thread_index() == 0) murvale::metrics::SetRoutes(apiPatterns());
  const murvale::metrics::Answered answered{.method = "GET",
                                            .route = "/api/v1/auth/check",
                                            .status = 200,
                                            .bytesIn = 120,
                                            .bytesOut = 300,
                                            .duration = 450us};
  for (auto _ : state) murvale::metrics::RequestAnswered(answered);
}
BENCHMARK(BM_RequestAnswered)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

void BM_StatementSent(benchmark::State& state) {
  for (auto _ : state) murvale::metrics::StatementSent();
}
BENCHMARK(BM_StatementSent)->Threads(1)->Threads(15)->UseRealTime();

void BM_Exposition(benchmark::State& state) {
  murvale::metrics::SetRoutes(apiPatterns());
  for (const std::string& route : apiPatterns()) {
    for (int code : {200, 204, 401, 500}) {
      murvale::metrics::RequestAnswered({.method = "POST", .route = route, .status = code});
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(murvale::metrics::Exposition());
}
BENCHMARK(BM_Exposition);

}  // namespace
