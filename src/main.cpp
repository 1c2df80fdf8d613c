// Start-up: settings, database, schema, command line, then seeding or serving.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/admin.h"
#include "api/app.h"
#include "api/routes.h"
#include "api/uploads.h"
#include "app/flags.h"
#include "app/limits.h"
#include "app/log.h"
#include "app/settings.h"
#include "attachments/store.h"
#include "database/migrate.h"
#include "database/pg/health.h"
#include "database/pg/pool.h"
#include "database/session_sweep.h"
#include "events/hub.h"
#include "events/relay.h"
#include "http/access_log.h"
#include "http/forwarded.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "security/passwords.h"
#include "seeder/seed.h"
#include "util/version.h"

namespace {

using namespace murvale;

int fatal(const std::string& message) {
  app::Log(message);
  return 1;
}

const char* signalName(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

// Waits for SIGTERM or SIGINT, answering each SIGHUP on the way with a log line. A hang-up is
// what log rotation and terminals send; by default it would end the process at once, with no
// drain and, under systemd, counted as a clean stop. Every output goes to an inherited standard
// stream, so there is nothing to reopen.
int waitForStop(const sigset_t& signals) {
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGHUP) return received;
    app::Log("Received SIGHUP: ignored, nothing to reopen (SIGTERM or SIGINT stops the server)");
  }
}

// The listening sockets systemd passed (socket activation: LISTEN_PID names this process,
// LISTEN_FDS how many, from descriptor 3 on); none when it passed none. The variables are
// removed, so that nothing this process starts takes them for its own.
std::vector<int> systemdSockets() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  std::vector<int> fds;
  if (pid != nullptr && count != nullptr && std::atol(pid) == static_cast<long>(::getpid())) {
    const long n = std::atol(count);
    for (long i = 0; i < n && i < 64; ++i) {
      const int fd = 3 + static_cast<int>(i);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      fds.push_back(fd);
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return fds;
}

// The operators' listener: its own small server, one thread, a few connections.
http::ServerOptions adminOptions(const app::Settings& settings) {
  http::ServerOptions o;
  o.address = settings.adminHost;
  o.port = settings.adminPort;
  o.ioThreads = 1;
  o.maxConnections = app::kAdminConnections;
  o.maxInFlight = app::kAdminConnections;
  o.maxBodyBytes = 0;
  o.log = [](std::string_view line) { app::Log(line); };
  return o;
}

int run(int argc, char** argv) {
  // A hang-up during start-up is held back and answered once the server waits for its signals.
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
  // First, so that the pool's connections and every file opened later have the raised limit.
  const app::SystemLimits system = app::RaiseAndReadSystemLimits();
  app::Log("Initializing database...");
  auto env = app::Environment::FromProcess();
  if (!env) return fatal(env.error().message);
  auto settings = app::LoadSettings(*env);
  if (!settings) return fatal(settings.error().message);
  // Checked before anything is opened, so a typo in the list costs no database round trip.
  auto trustedProxies = http::TrustedProxies::Parse(settings->trustedProxies);
  if (!trustedProxies) return fatal("TRUSTED_PROXIES: " + trustedProxies.error().message);

  // The connection string goes to libpq unchanged and never into a log line.
  database::PoolOptions poolOptions;
  poolOptions.timeout = std::chrono::seconds(settings->dbStatementTimeoutSeconds);
  poolOptions.log = [](std::string_view line) { app::Log(line); };
  auto pool = database::Pool::Open(settings->databaseUrl, settings->dbPoolSize, poolOptions);
  if (!pool) return fatal(pool.error().message);

  app::Log("Running AutoMigrate...");
  {
    auto conn = (*pool)->Acquire();
    if (!conn) return fatal(conn.error().message);
    if (auto s = database::Migrate(**conn); !s) return fatal(s.error().message);
  }

  auto flags = app::ParseCommandLine(argc, argv);
  if (flags.action == app::FlagsOutcome::Action::kExit) return flags.exitStatus;

  if (flags.seed) {
    auto conn = (*pool)->Acquire();
    if (!conn) {
      std::fprintf(stderr, "%s\n", conn.error().message.c_str());
      return 2;
    }
    if (auto s = seeder::Seed(**conn, *env, settings->bcryptCost); !s) {
      std::fprintf(stderr, "%s\n", s.error().message.c_str());
      return 2;
    }
    return 0;
  }

  // SIGTERM, SIGINT and SIGHUP are taken by sigwait below, so they are blocked before the first
  // thread starts (the hashing threads, started next) and every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto absentUserHash = security::AbsentUserHash(settings->bcryptCost);
  if (!absentUserHash) return fatal(absentUserHash.error().message);
  std::unique_ptr<attachments::Store> store = attachments::FromSettings(*settings);
  api::App application{**pool,
                       *store,
                       settings->bcryptCost,
                       std::move(*absentUserHash),
                       std::move(*trustedProxies),
                       settings->cookieSecure,
                       std::make_unique<api::RateLimits>(api::RateLimits::Rates{
                           settings->rateLimitLoginUser, settings->rateLimitLoginAddress,
                           settings->rateLimitSignupAddress, settings->rateLimitSession}),
                       settings->signupOpen};
  application.requestLog = settings->requestLogPlain;
  application.signupByInvitation = settings->signupByInvitation;
  api::WarnIfUploadsWillFail(*store);

  // Requests allocate and free buffers all the time; by default glibc hands freed memory back
  // to the kernel with madvise every few requests, and the TLB shoot-downs that follow cost
  // more than the requests themselves.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // Blocks of 4 MiB and more (bodies, uploads, large answers) are mapped on their own and go
  // back to the kernel when freed. Left to itself glibc raises this threshold up to 32 MiB after
  // the first large free, and then keeps every upload's memory in the threads' heaps: 2.2 GB
  // stayed resident after 16 clients had uploaded 32 MiB images.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  security::Hashers().SetMaxWaiting(settings->maxQueuedHashes ? settings->maxQueuedHashes
                                                              : std::size_t{4} * cores);
  http::ServerOptions options;
  options.port = settings->port;
  options.address = settings->listenAddress;
  // Handlers run on the I/O threads and wait for the database and bcrypt without holding
  // them, so one thread a core keeps every core busy.
  options.ioThreads = settings->ioThreads ? settings->ioThreads : cores;
  options.maxBodyBytes = settings->maxBodyBytes;
  options.headerTimeout = std::chrono::seconds(settings->headerTimeoutSeconds);
  options.idleTimeout = std::chrono::seconds(settings->idleTimeoutSeconds);
  options.requestTimeout = std::chrono::seconds(settings->requestTimeoutSeconds);
  auto resolved = app::ResolveServingLimits(*settings, system, options.ioThreads, cores);
  if (!resolved) return fatal(resolved.error().message);
  const app::ServingLimits& limits = *resolved;
  options.maxConnections = static_cast<std::size_t>(limits.maxConnections);
  options.maxConnectionsPerAddress = static_cast<std::size_t>(limits.maxConnectionsPerAddress);
  options.maxInFlight = static_cast<std::size_t>(limits.maxInFlight);
  options.maxAnswerBytesInFlight = limits.maxAnswersInFlightBytes;
  options.log = [](std::string_view line) { app::Log(line); };
  options.maxHeaderFields = static_cast<std::size_t>(settings->maxHeaderFields);
  options.maxBodiesInFlightBytes = settings->maxBodiesInFlightBytes;
  options.minBodyRate = settings->minBodyRateBytesPerSecond;

  // The events channel: its subscribers here, and the relay that tells the other instances on
  // the database of this one's commits and hands theirs to the hub.
  std::unique_ptr<events::Hub> hub;
  std::unique_ptr<events::Relay> relay;
  if (settings->events) {
    const std::uint64_t keyBytes =
        settings->eventsMaxKeyBytes != 0
            ? settings->eventsMaxKeyBytes
            : settings->eventsMaxKeys * (events::kMaxKeyBytes + events::kKeyOverhead);
    const std::uint64_t totalKeyBytes = settings->eventsMaxTotalKeyBytes != 0
                                            ? settings->eventsMaxTotalKeyBytes
                                            : system.physicalMemory / 16;
    hub = std::make_unique<events::Hub>(events::HubOptions{
        .maxConnections = static_cast<std::size_t>(limits.eventsMaxConnections),
        .maxPerSession = static_cast<std::size_t>(settings->eventsMaxPerSession),
        .maxPerAddress = static_cast<std::size_t>(limits.eventsMaxPerAddress),
        .maxKeys = static_cast<std::size_t>(settings->eventsMaxKeys),
        .maxKeyBytes = static_cast<std::size_t>(keyBytes),
        .maxTotalKeyBytes = static_cast<std::size_t>(totalKeyBytes),
        .queue = static_cast<std::size_t>(settings->eventsQueue),
        .maxPartialBytes = static_cast<std::size_t>(settings->eventsMaxPartialBytes != 0
                                                        ? settings->eventsMaxPartialBytes
                                                        : system.physicalMemory / 16)});
    relay = std::make_unique<events::Relay>(
        settings->databaseUrl, *hub,
        events::RelayOptions{.timeout = std::chrono::seconds(settings->dbStatementTimeoutSeconds),
                             .log = [](std::string_view line) { app::Log(line); }});
    hub->SetOutbox(relay.get());
    application.events = hub.get();
  }
  http::Router router;
  api::InitAPIEndpoints(router, application);

  // Every instance runs a sweeper; the sweep's advisory lock lets one at a time do the work.
  std::optional<database::SessionSweeper> sweeper;
  if (settings->sessionSweepMinutes > 0) {
    sweeper.emplace(**pool, std::chrono::minutes(settings->sessionSweepMinutes),
                    [](std::string_view line) { app::Log(line); });
  }

  // One hook for every answered request feeds the metrics and the access log; with neither
  // there is none, and the server does not even read the clock for it.
  const bool accessLog = settings->accessLogJson;
  std::vector<std::string> patterns;
  for (const http::RouteEntry& route : router.Routes()) patterns.emplace_back(route.pattern);
  metrics::SetRoutes(patterns);
  if (metrics::kEnabled || accessLog) {
    options.onAnswered = [accessLog](const http::Answered& a) {
      metrics::RequestAnswered({.method = a.method,
                                .route = a.route,
                                .status = a.status,
                                .bytesIn = a.bytesIn,
                                .bytesOut = a.bytesOut,
                                .duration = a.duration});
      if (accessLog) http::WriteAccessLog(a);
    };
  }
  // Only with the access log: its lines are what the id finds, and without them the public
  // answers stay byte for byte what they were.
  options.requestIds = accessLog;
  options.trustedProxies = application.trustedProxies;

  options.listenFds = systemdSockets();
  app::Log("Listening on port :" + std::to_string(settings->port));
  // Requests that match no route are answered at once, without starting a fiber.
  http::Server server(options, router.AsHandler(),
                      [&router](const http::Request& r) { return router.AnswerUnrouted(r); });
  auto bound = server.Start();
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().message.c_str());
    return 2;
  }
  // Tools that asked for any free port find the one taken here; a socket systemd passed is
  // where it says, whatever PORT is.
  if (!options.listenFds.empty()) {
    app::Log("Taking over the listening socket of systemd on port :" + std::to_string(*bound));
  } else if (settings->port == 0) {
    app::Log("Listening on port :" + std::to_string(*bound));
  }
  database::Pool& db = **pool;
  metrics::SetLevelSource([&server, &db, &sweeper, &application, &hub] {
    database::Pool::Levels p = db.Snapshot();
    database::HealthFigures health = database::Health();
    std::vector<std::pair<std::string_view, std::uint64_t>> limited;
    if (application.limits) {
      for (const auto& refusals : application.limits->Refusals()) limited.push_back(refusals);
    }
    events::Figures ev = hub ? hub->Snapshot() : events::Figures{};
    std::optional<std::uint64_t> free = application.attachments.FreeBytes();
    std::vector<std::pair<std::string_view, std::uint64_t>> dropped, resyncs, refused;
    if (hub) {
      for (std::size_t i = 0; i < ev.dropped.size(); ++i) {
        dropped.emplace_back(events::DropName(static_cast<events::Drop>(i)), ev.dropped[i]);
      }
      for (std::size_t i = 0; i < ev.resyncs.size(); ++i) {
        resyncs.emplace_back(events::ResyncName(static_cast<events::ResyncReason>(i)),
                             ev.resyncs[i]);
      }
      for (std::size_t i = 0; i < ev.refused.size(); ++i) {
        refused.emplace_back(events::RefusalName(static_cast<events::Refusal>(i)), ev.refused[i]);
      }
    }
    return metrics::Levels{
        .requestsInFlight = server.RequestsInFlight(),
        .openConnections = server.OpenConnections(),
        .poolSize = db.size(),
        .poolInUse = p.open - p.idle,
        .poolWaiters = p.waiting,
        .dbOutages = health.outages,
        .dbUnreachable = health.unreachable,
        .dbDeadlineExpiries = health.deadlineExpiries,
        .dbCancelsSkipped = health.cancelsSkipped,
        .sessionsSwept = sweeper ? static_cast<std::uint64_t>(sweeper->removed()) : 0,
        .rateLimited = std::move(limited),
        .hashesRefused = security::Hashers().Refusals(),
        .eventConnections = ev.open,
        .eventsSent = ev.sent,
        .eventsDropped = std::move(dropped),
        .notificationsPublished = ev.published,
        .notificationsReceived = ev.received,
        .listenerReconnects = ev.reconnects,
        .eventKeyBytes = ev.keyBytes,
        .eventHandoffs = ev.handoffs,
        .eventSessionsEnded = ev.sessionsEnded,
        .eventResyncs = std::move(resyncs),
        .eventRefusals = std::move(refused),
        .attachmentsFreeBytes = free};
  });

  std::atomic<bool> draining{false};
  api::AdminState adminState{.pool = db,
                             .draining = draining,
                             .attachments = &application.attachments,
                             .limits = application.limits.get()};
  http::Router adminRouter;
  api::InitAdminEndpoints(adminRouter, adminState);
  std::unique_ptr<http::Server> admin;
  if (!settings->adminHost.empty()) {
    admin = std::make_unique<http::Server>(
        adminOptions(*settings), adminRouter.AsHandler(),
        [&adminRouter](const http::Request& r) { return adminRouter.AnswerUnrouted(r); });
    auto adminPort = admin->Start();
    if (!adminPort) {
      std::fprintf(stderr, "%s\n", adminPort.error().message.c_str());
      std::_Exit(2);  // the public server's handlers may be running: no orderly return
    }
    std::string host = settings->adminHost.find(':') != std::string::npos
                           ? "[" + settings->adminHost + "]"
                           : settings->adminHost;
    app::Log("Operators' listener on " + host + ":" + std::to_string(*adminPort));
  }
  // After the listening lines, so that a journal shows which build took the port.
  app::Log("Version " + std::string(util::BuildVersion()));

  const int received = waitForStop(stopSignals);
  app::Log(std::string("Received ") + signalName(received) + ", draining for at most " +
           std::to_string(settings->shutdownTimeoutSeconds) + " s");
  draining.store(true);
  // A second signal ends the process at once.
  std::thread([stopSignals] {
    const int again = waitForStop(stopSignals);
    app::Log(std::string("Received ") + signalName(again) + " again, exiting now");
    std::_Exit(1);
  }).detach();

  if (settings->drainDelaySeconds > 0) {
    // /ready answers 503 from now on, but the port stays open and kept connections are served
    // as before, so a balancer that checks /ready stops sending here before anything closes.
    app::Log("Serving on for " + std::to_string(settings->drainDelaySeconds) +
             " s (DRAIN_DELAY_SECONDS) before the drain");
    std::this_thread::sleep_for(std::chrono::seconds(settings->drainDelaySeconds));
  }
  if (hub) {
    // Event connections first, with "going away", so their clients reconnect elsewhere while
    // the requests in flight finish.
    std::size_t left = hub->CloseAll(1001, std::chrono::seconds(2));
    if (left > 0) app::Log("Events: " + std::to_string(left) + " connections still closing");
  }
  http::DrainOutcome drained = server.Drain(std::chrono::seconds(settings->shutdownTimeoutSeconds));
  std::string summary = "Drained: " + std::to_string(drained.finished) + " requests finished, " +
                        std::to_string(drained.cut) + " cut";
  if (drained.cut > 0) {
    // Handlers still run and hold pool connections: waiting for them is what the deadline
    // forbids. Ending the process closes their sockets and the database rolls back. The stop
    // went as asked, so the status is 0: under systemd a restart under load must not leave the
    // unit failed; the cut requests are this line's and the access log's to tell.
    app::Log(summary);
    std::_Exit(0);
  }
  // Nothing may reach a connection once its event loop is stopping, nor the relay once gone.
  if (hub) hub->Shutdown();
  relay.reset();
  server.Stop();
  if (admin) admin->Stop();
  metrics::SetLevelSource({});
  sweeper.reset();  // before the pool it sweeps with
  pool->reset();
  app::Log(summary);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
