// Start-up: settings, database, schema, command line, then seeding or serving.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/routes.h"
#include "api/uploads.h"
#include "app/flags.h"
#include "app/limits.h"
#include "app/log.h"
#include "app/settings.h"
#include "database/migrate.h"
#include "database/pool.h"
#include "http/router.h"
#include "http/server.h"
#include "security/passwords.h"
#include "seeder/seed.h"

namespace {

using namespace murvale;

int fatal(const std::string& message) {
  app::Log(message);
  return 1;
}

int run(int argc, char** argv) {
  // First, so that the pool's connections and every file opened later have the raised limit.
  const app::SystemLimits system = app::RaiseAndReadSystemLimits();
  app::Log("Initializing database...");
  auto env = app::Environment::FromProcess();
  if (!env) return fatal(env.error().message);
  auto settings = app::LoadSettings(*env);
  if (!settings) return fatal(settings.error().message);

  // The connection string goes to libpq unchanged and never into a log line.
  auto pool = database::Pool::Open(settings->databaseUrl, settings->dbPoolSize);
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

  auto absentUserHash = security::AbsentUserHash(settings->bcryptCost);
  if (!absentUserHash) return fatal(absentUserHash.error().message);
  // Uploads and the file service use one directory when it is configured; otherwise the
  // historical pair, which a deployment links together.
  api::App application{
      **pool,
      settings->attachmentsDir.empty() ? "/app/attachments" : settings->attachmentsDir,
      settings->attachmentsDir.empty() ? "./attachments" : settings->attachmentsDir,
      settings->bcryptCost,
      std::move(*absentUserHash),
      std::make_unique<api::RateLimits>(
          api::RateLimits::Rates{settings->rateLimitLoginUser, settings->rateLimitLoginAddress,
                                 settings->rateLimitSignupAddress, settings->rateLimitSession}),
      settings->signupOpen};
  api::WarnIfUploadsWillFail(application.writeDir);
  http::Router router;
  api::InitAPIEndpoints(router, application);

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
  // Handlers run on the I/O threads and wait for the database and bcrypt without holding
  // them, so one thread a core keeps every core busy.
  options.ioThreads = settings->ioThreads ? settings->ioThreads : cores;
  options.maxBodyBytes = settings->maxBodyBytes;
  options.headerTimeout = std::chrono::seconds(settings->headerTimeoutSeconds);
  options.idleTimeout = std::chrono::seconds(settings->idleTimeoutSeconds);
  const app::ServingLimits limits =
      app::ResolveServingLimits(*settings, system, options.ioThreads, cores);
  options.maxConnections = static_cast<std::size_t>(limits.maxConnections);
  options.maxInFlight = static_cast<std::size_t>(limits.maxInFlight);
  options.maxAnswerBytesInFlight = limits.maxAnswersInFlightBytes;
  options.log = [](std::string_view line) { app::Log(line); };
  options.maxHeaderFields = static_cast<std::size_t>(settings->maxHeaderFields);
  options.maxBodiesInFlightBytes = settings->maxBodiesInFlightBytes;
  options.minBodyRate = settings->minBodyRateBytesPerSecond;

  app::Log("Listening on port :" + std::to_string(settings->port));
  // Requests that match no route are answered at once, without starting a fiber.
  http::Server server(options, router.AsHandler(),
                      [&router](const http::Request& r) { return router.AnswerUnrouted(r); });
  auto served = server.Run();
  std::fprintf(stderr, "%s\n", served ? "server stopped" : served.error().message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
