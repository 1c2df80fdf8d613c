// The client-address look-up that every request may make behind a proxy: parsing the peer and
// the forwarded hops and testing them against a short list of trusted ranges, as a deployment
// behind one or two proxies would configure.

#include <benchmark/benchmark.h>

#include "http/forwarded.h"

namespace {

using murvale::http::ClientAddress;
using murvale::http::ForwardedOverHttps;
using murvale::http::Request;
using murvale::http::TrustedProxies;

const TrustedProxies& trusted() {
  static const TrustedProxies proxies =
      TrustedProxies::Parse("127.0.0.1/32,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,::1/128,fc00::/7")
          .value();
  return proxies;
}

Request request(std::string peer, std::string forwardedFor) {
  Request r;
  r.peer = std::move(peer);
  r.headers = {{"Host", "example.test"},
               {"User-Agent", "bench"},
               {"X-Forwarded-For", std::move(forwardedFor)},
               {"X-Forwarded-Proto", "https"}};
  return r;
}

void BM_UntrustedPeer(benchmark::State& state) {
  const Request r = request("203.0.113.9", "198.51.100.1");
  for (auto _ : state) benchmark::DoNotOptimize(ClientAddress(r, trusted()));
}
BENCHMARK(BM_UntrustedPeer);

void BM_TwoTrustedHops(benchmark::State& state) {
  const Request r = request("10.0.0.2", "198.51.100.1, 10.0.0.3");
  for (auto _ : state) benchmark::DoNotOptimize(ClientAddress(r, trusted()));
}
BENCHMARK(BM_TwoTrustedHops);

void BM_IPv6Client(benchmark::State& state) {
  const Request r = request("::1", "2001:db8::1");
  for (auto _ : state) benchmark::DoNotOptimize(ClientAddress(r, trusted()));
}
BENCHMARK(BM_IPv6Client);

void BM_ForwardedOverHttps(benchmark::State& state) {
  const Request r = request("10.0.0.2", "198.51.100.1");
  for (auto _ : state) benchmark::DoNotOptimize(ForwardedOverHttps(r, trusted()));
}
BENCHMARK(BM_ForwardedOverHttps);

}  // namespace
