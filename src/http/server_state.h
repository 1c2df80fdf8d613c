#pragma once

// What the listener and every connection of one server share: the options and handlers, and the
// counts that bound connections, handlers, answers and bodies, each with the methods that take
// and give back its budget.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/server.h"

namespace murvale::http {

// Answers up to this size are always sent: refusing them would save little, and the 503 that
// replaces a refused answer must itself get through.
constexpr std::uint64_t kSmallAnswer = 64 * 1024;

// Handlers started and not yet returned, and a gate that opens when none is left, for Stop to
// wait on rather than spin.
class HandlerCount {
 public:
  // Counts one more; returns how many there were before.
  unsigned Enter() { return count_.fetch_add(1); }
  void Leave() {
    if (count_.fetch_sub(1) != 1) return;
    std::lock_guard lock(mu_);
    idle_.notify_all();
  }
  unsigned Count() const { return count_.load(); }
  // Waits until none is left or `deadline` passes; false when some are still running then.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, deadline, [this] { return count_.load() == 0; });
  }

 private:
  std::atomic<unsigned> count_{0};
  std::mutex mu_;
  std::condition_variable idle_;
};

// What the listener and all the connections of one server share: the options, the handlers and
// the counts that bound them.
struct ServerState {
  ServerOptions options;
  Handler handler;
  InlineHandler early;
  HandlerCount running;                       // handlers started and not yet returned
  std::atomic<bool> stopping{false};          // no handler starts any more
  std::atomic<std::uint64_t> answerBytes{0};  // in memory, of answers being written
  // Requests from their header (or the 4xx for an unreadable one) to their answer's end.
  std::atomic<std::uint64_t> inFlight{0};
  std::atomic<bool> draining{false};            // see Server::Drain
  std::atomic<std::uint64_t> drainFinished{0};  // requests answered since the drain began

  std::atomic<std::size_t> connections{0};  // open
  std::atomic<bool> acceptPaused{false};    // the acceptor waits for a connection to close
  std::atomic<bool> atCap{false};           // reported at the cap and not since fallen back
  std::atomic<bool> addressAtCap{false};    // an address's cap was reported (once)
  std::function<void()> resumeAccept;       // set by the server before it accepts

  void Log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  // Counts `bytes` of an answer about to be written; false, counting nothing, when the answer
  // is large and would take the total beyond the bound.
  bool ReserveAnswer(std::uint64_t bytes) {
    if (bytes <= kSmallAnswer) {
      answerBytes.fetch_add(bytes);
      return true;
    }
    std::uint64_t held = answerBytes.load();
    do {
      if (bytes > options.maxAnswerBytesInFlight || held > options.maxAnswerBytesInFlight - bytes)
        return false;
    } while (!answerBytes.compare_exchange_weak(held, held + bytes));
    return true;
  }

  void ConnectionOpened() { connections.fetch_add(1); }

  void ConnectionClosed() {
    std::size_t open = connections.fetch_sub(1) - 1;
    // Reported only once the count has fallen well below the cap, so that a count going up and
    // down at the cap logs two lines, not two a connection.
    if (open <= options.maxConnections / 2 && atCap.load() && atCap.exchange(false)) {
      Log("http: " + std::to_string(open) + " connections open, under half the most allowed");
    }
    // The acceptor raises its flag before it looks at the count a last time, so either it sees
    // this connection gone or this sees the flag.
    if (acceptPaused.load() && !stopping.load()) resumeAccept();
  }

  // Connections open by client address (a key of its bytes), for maxConnectionsPerAddress.
  std::mutex addressMu;
  std::unordered_map<std::string, std::size_t> perAddress;
  // Counts a connection of `key`; false, counting nothing, when that many are open already.
  bool AdmitAddress(const std::string& key) {
    std::lock_guard lock(addressMu);
    std::size_t& open = perAddress[key];
    if (open >= options.maxConnectionsPerAddress) {
      if (open == 0) perAddress.erase(key);
      return false;
    }
    ++open;
    return true;
  }
  void ReleaseAddress(const std::string& key) {
    std::lock_guard lock(addressMu);
    auto it = perAddress.find(key);
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  }

  std::atomic<std::uint64_t> bodyBytes{0};  // taken by bodies being read, of maxBodiesInFlightBytes

  bool TakeBodyRoom(std::uint64_t n) {
    std::uint64_t used = bodyBytes.load();
    do {
      if (n > options.maxBodiesInFlightBytes || used > options.maxBodiesInFlightBytes - n) {
        return false;
      }
    } while (!bodyBytes.compare_exchange_weak(used, used + n));
    return true;
  }
  void GiveBodyRoom(std::uint64_t n) { bodyBytes.fetch_sub(n); }
};

}  // namespace murvale::http
