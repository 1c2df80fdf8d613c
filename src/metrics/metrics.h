#pragma once

// The process's metrics, in one registry, exposed in the Prometheus text format by Exposition().
// Every layer may count through these functions. Built with MURVALE_METRICS=0 (the CMake option
// MURVALE_METRICS=OFF) each of them is an empty inline function, so that the cost of counting can
// be measured against none at all.
//
// The hot paths (a request answered, a statement sent) touch only atomics: the request figures
// are kept in one shard per thread and summed when scraped, and the labels of a route are looked
// up in a table that is built once, before the first request, and never changes afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef MURVALE_METRICS
#define MURVALE_METRICS 1
#endif

namespace murvale::metrics {

using Duration = std::chrono::steady_clock::duration;

inline constexpr bool kEnabled = MURVALE_METRICS != 0;

// A request whose answer was written or given up, as the HTTP server reports it.
struct Answered {
  std::string_view method = {};
  std::string_view route = {};  // the route pattern; "" when no route answered
  int status = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  Duration duration{};
};

// What this instance's message sweeps did (MESSAGE_EXPIRY=enforced): totals of the sweeps that
// held the lock, and the backlog (expired rows not yet deleted) and duration of the last one.
struct MessageSweepLevels {
  std::uint64_t sweeps = 0;
  std::uint64_t rows = 0;
  std::uint64_t payloads = 0;
  std::uint64_t files = 0;
  std::uint64_t fileFailures = 0;
  std::uint64_t backlog = 0;
  double lastSeconds = 0;
};

// What is read only when scraped: the server's and the pool's counts.
struct Levels {
  std::uint64_t requestsInFlight = 0;
  std::uint64_t openConnections = 0;
  std::uint64_t poolSize = 0;
  std::uint64_t poolInUse = 0;
  std::uint64_t poolWaiters = 0;
  // How the database has been answering (database::Health).
  std::uint64_t dbOutages = 0;
  bool dbUnreachable = false;
  std::uint64_t dbDeadlineExpiries = 0;
  std::uint64_t dbCancelsSkipped = 0;
  std::uint64_t sessionsSwept = 0;  // expired sessions this instance's sweeper deleted
  // None, and nothing exported, when this instance runs no message sweep.
  std::optional<MessageSweepLevels> messageSweep;
  // Requests refused by each rate limit, by the limit's name.
  std::vector<std::pair<std::string_view, std::uint64_t>> rateLimited;
  std::uint64_t hashesRefused = 0;  // logins and sign-ups the full hashing queue turned away
  // The events channel: connections open, frames written to them, events lost by reason,
  // notifications this instance sent and took in from others, and times its listening
  // connection was opened again.
  std::uint64_t eventConnections = 0;
  std::uint64_t eventsSent = 0;
  std::vector<std::pair<std::string_view, std::uint64_t>> eventsDropped;
  std::uint64_t notificationsPublished = 0;
  std::uint64_t notificationsReceived = 0;
  std::uint64_t listenerReconnects = 0;
  // Bytes of subscribed keys held, hand-overs of events to connections' threads, connections
  // closed because their session ended, resyncs told by reason, and refusals (subscriptions,
  // frames, connections) by reason.
  std::uint64_t eventKeyBytes = 0;
  std::uint64_t eventHandoffs = 0;
  std::uint64_t eventSessionsEnded = 0;
  std::vector<std::pair<std::string_view, std::uint64_t>> eventResyncs;
  std::vector<std::pair<std::string_view, std::uint64_t>> eventRefusals;
  // Bytes the attachment directory's file system may still take; none when it cannot be read.
  std::optional<std::uint64_t> attachmentsFreeBytes;
};

// The label every request that no route answered gets instead of its path.
inline constexpr std::string_view kUnmatched = "unmatched";

#if MURVALE_METRICS

// The route patterns requests are labelled with; call once, before the first request is
// answered. A route not named here is labelled "unlisted".
void SetRoutes(const std::vector<std::string>& patterns);
// Where Exposition() reads the levels from; called at each scrape, on the scraping thread.
void SetLevelSource(std::function<Levels()> source);

void RequestAnswered(const Answered& answered);

// The statement hooks of the database layer. `sqlstate` is the five-character code, "" when the
// statement failed without one (the connection broke).
void StatementSent();
void StatementFailed(std::string_view sqlstate);
// A caller got a pool connection after waiting `waited`, or gave up waiting.
void PoolWaited(Duration waited);
void PoolTimedOut();

// A password hash was queued for the hashing threads, began, and ended after `took`.
void HashQueued();
void HashStarted();
void HashFinished(Duration took);
// A queued hash that the queue turned away instead (it was full, or gave its place to another).
void HashRefused();

void UploadWritten(std::uint64_t bytes);
// An upload's file could not be written, for `reason` (util::WriteFailureReason).
void UploadFailed(std::string_view reason);

// The I/O threads' shared read connections: one opened or closed, and one pass written that
// carried `statements` statements of the loop's requests.
void SharedConnectionOpened();
void SharedConnectionClosed();
void SharedPassSent(std::uint64_t statements);

// Every metric in the text exposition format (version 0.0.4).
std::string Exposition();

#else

inline void SetRoutes(const std::vector<std::string>&) {}
inline void SetLevelSource(std::function<Levels()>) {}
inline void RequestAnswered(const Answered&) {}
inline void StatementSent() {}
inline void StatementFailed(std::string_view) {}
inline void PoolWaited(Duration) {}
inline void PoolTimedOut() {}
inline void HashQueued() {}
inline void HashStarted() {}
inline void HashFinished(Duration) {}
inline void HashRefused() {}
inline void UploadWritten(std::uint64_t) {}
inline void UploadFailed(std::string_view) {}
inline void SharedConnectionOpened() {}
inline void SharedConnectionClosed() {}
inline void SharedPassSent(std::uint64_t) {}
inline std::string Exposition() { return {}; }

#endif

// The content type of Exposition()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace murvale::metrics
