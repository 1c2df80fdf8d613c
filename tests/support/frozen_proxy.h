#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murvale::testing {

// A TCP proxy on the loopback in front of the test cluster that can be frozen: while frozen it
// takes connections (the kernel completes them) and holds what either side sends, as a stopped
// or partitioned server would, without stopping the cluster other tests share. Thawed, it
// passes on everything held.
class FrozenProxy {
 public:
  FrozenProxy();
  ~FrozenProxy();
  FrozenProxy(const FrozenProxy&) = delete;
  FrozenProxy& operator=(const FrozenProxy&) = delete;

  // `url` (a keyword/value connection string of the test cluster) through the proxy.
  std::string Through(const std::string& url) const;
  void Freeze() { frozen_.store(true); }
  void Thaw() { frozen_.store(false); }

 private:
  void Accept();
  void Forward(int client);

  int listener_ = -1;
  int port_ = 0;
  std::string upstreamHost_;  // a socket directory or a host
  std::string upstreamPort_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace murvale::testing
