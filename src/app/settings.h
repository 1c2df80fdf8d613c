#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/rate.h"

namespace murvale::app {

// Whether the session cookie carries `Secure`: kAuto when the request reached a trusted proxy over
// https, or always, or never.
enum class CookieSecure { kAuto, kOn, kOff };

// Where uploaded files are kept: files of the attachment directory, or rows of the database.
enum class AttachmentsStore { kDirectory, kPostgres };

// The server's configuration. Each field is read from the setting named beside it.
struct Settings {
  std::string databaseUrl;                  // DATABASE_URL, required
  std::uint16_t port = 8080;                // PORT, 0..65535
  std::string listenAddress;                // LISTEN_ADDRESS, "" = every address
  std::string attachmentsDir;               // ATTACHMENTS_DIR, "" = unset
  AttachmentsStore attachmentsStore = AttachmentsStore::kDirectory;  // ATTACHMENTS_STORE
  int bcryptCost = 14;                      // BCRYPT_COST, 4..31
  unsigned dbPoolSize = 32;                 // DB_POOL_SIZE, 1..65535
  unsigned dbStatementTimeoutSeconds = 30;  // DB_STATEMENT_TIMEOUT_SECONDS, 1..86400
  unsigned requestTimeoutSeconds = 60;      // REQUEST_TIMEOUT_SECONDS, 1..86400
  std::uint64_t maxBodyBytes = 67108864;    // MAX_BODY_BYTES, at least 1
  unsigned headerTimeoutSeconds = 60;       // HEADER_TIMEOUT_SECONDS, 1..86400
  unsigned idleTimeoutSeconds = 300;        // IDLE_TIMEOUT_SECONDS, 1..86400
  unsigned ioThreads = 0;                   // IO_THREADS, 0..1024, 0 = choose from the CPU count
  // 0 = derived from the system's limits at start (app/limits.h).
  std::uint64_t maxConnections = 0;           // MAX_CONNECTIONS
  std::uint64_t maxConnectionsPerAddress = 0;  // MAX_CONNECTIONS_PER_ADDRESS
  std::uint64_t maxInFlight = 0;              // MAX_IN_FLIGHT
  std::uint64_t maxAnswersInFlightBytes = 0;  // MAX_ANSWERS_IN_FLIGHT_BYTES
  std::uint64_t maxHeaderFields = 4096;       // MAX_HEADER_FIELDS, 1..65535
  // MAX_BODIES_IN_FLIGHT_BYTES, at least 1; unset: a quarter of the physical memory
  std::uint64_t maxBodiesInFlightBytes = 0;
  std::uint64_t minBodyRateBytesPerSecond = 1024;  // MIN_BODY_RATE_BYTES_PER_SECOND, 0 = no check
  // TRUSTED_PROXIES: comma-separated address ranges, "" = trust nobody. Kept as text here; the
  // HTTP layer parses it (http::TrustedProxies::Parse) and start-up refuses a malformed list.
  std::string trustedProxies;
  CookieSecure cookieSecure = CookieSecure::kAuto;  // COOKIE_SECURE: auto, on or off
  unsigned sessionSweepMinutes = 15;                // SESSION_SWEEP_MINUTES, 0 = no sweep
  // ADMIN_ADDRESS, "HOST:PORT" with an IPv4 or a bracketed IPv6 literal; set but empty turns the
  // operators' listener off (adminHost ""). Never PORT.
  std::string adminHost = "127.0.0.1";
  std::uint16_t adminPort = 9464;
  unsigned shutdownTimeoutSeconds = 25;  // SHUTDOWN_TIMEOUT_SECONDS, 0..3600
  // DRAIN_DELAY_SECONDS, 0..3600: after the stop signal, how long /ready answers 503 while the
  // instance goes on serving as before, so that a balancer stops sending before connections go.
  unsigned drainDelaySeconds = 0;
  bool accessLogJson = false;  // ACCESS_LOG, "off" or "json"
  // REQUEST_LOG, "plain" or "off": the request line on standard error before each API handler.
  // Its target is the request's path, which may name capabilities (association keys).
  bool requestLogPlain = true;
  // Request limits of this instance, N/PERIOD,BURST or off (nullopt); RATE_LIMITS=off turns
  // them all off.
  std::optional<util::Rate> rateLimitLoginUser{{10, std::chrono::minutes(1), 5}};
  std::optional<util::Rate> rateLimitLoginAddress{{60, std::chrono::minutes(1), 20}};
  std::optional<util::Rate> rateLimitSignupAddress{{30, std::chrono::hours(1), 10}};
  std::optional<util::Rate> rateLimitSession{{6000, std::chrono::minutes(1), 600}};
  std::uint64_t maxQueuedHashes = 0;  // MAX_QUEUED_HASHES, at least 1; unset: 4 × cores
  // SIGNUP: open, closed, or invite (open to the names an operator invited).
  bool signupOpen = true;
  bool signupByInvitation = false;
  bool events = true;                 // EVENTS: on or off (the events channel)
  // EVENTS_MAX_CONNECTIONS; 0 = derived from the descriptor limit (app/limits.h)
  std::uint64_t eventsMaxConnections = 0;
  std::uint64_t eventsMaxPerSession = 8;  // EVENTS_MAX_PER_SESSION, at least 1
  std::uint64_t eventsMaxPerAddress = 0;  // EVENTS_MAX_PER_ADDRESS; 0 = derived (app/limits.h)
  std::uint64_t eventsMaxKeys = 1000;     // EVENTS_MAX_KEYS, keys per connection, at least 1
  // EVENTS_MAX_KEY_BYTES (per connection) and EVENTS_MAX_TOTAL_KEY_BYTES (the instance); 0 =
  // derived from EVENTS_MAX_KEYS and from the physical memory.
  std::uint64_t eventsMaxKeyBytes = 0;
  std::uint64_t eventsMaxTotalKeyBytes = 0;
  // EVENTS_MAX_PARTIAL_BYTES: bytes of unfinished client messages across the instance; 0 =
  // derived from the physical memory.
  std::uint64_t eventsMaxPartialBytes = 0;
  std::uint64_t eventsQueue = 256;  // EVENTS_QUEUE, unsent frames per connection, >= 1

  // Where uploads are written and where the file service reads them: ATTACHMENTS_DIR for both
  // when it is set; otherwise the historical pair, which a deployment links together.
  std::string WriteDir() const {
    return attachmentsDir.empty() ? "/app/attachments" : attachmentsDir;
  }
  std::string ServeDir() const { return attachmentsDir.empty() ? "./attachments" : attachmentsDir; }
};

// One source of settings: names to values.
using Variables = std::map<std::string, std::string, std::less<>>;

// Where settings come from: `primary` (the process environment) first, then `fallback` (the
// .env file) for each setting the first source lacks.
class Environment {
 public:
  Environment() = default;
  Environment(Variables primary, Variables fallback);

  // A snapshot of the process environment, with the .env file at `dotEnvPath` as the fallback.
  // A missing file counts as empty; one that cannot be read or parsed is an error.
  static Result<Environment> FromProcess(const std::string& dotEnvPath = ".env");

  // The value of the setting `name`, from the first source that has `name` or `name` + "_FILE";
  // within one source `name` wins. A _FILE entry names a file whose content, less one trailing
  // newline ("\n" or "\r\n"), is the value. Empty values count as unset: nullopt. Fails when such
  // a file cannot be read; the error names the setting, never a value.
  Result<std::optional<std::string>> Find(std::string_view name) const;
  // Find, but a setting given with an empty value is "" rather than unset.
  Result<std::optional<std::string>> FindKeepingEmpty(std::string_view name) const;

 private:
  Variables primary_;
  Variables fallback_;
};

// Parses the text of a .env file: one NAME=value a line, optionally after "export "; blank lines
// and lines starting with "#" are skipped. NAME is letters, digits and "_", not starting with a
// digit. A value is taken literally, with no variable expansion, in one of three forms:
//   - bare: up to the end of the line or a " #" comment, surrounding blanks removed;
//   - 'single quoted': everything up to the next "'", line breaks included;
//   - "double quoted": up to the next unescaped '"', line breaks included, where \n, \r, \t,
//     \", \\ and \$ stand for the character they name and any other "\" is kept as it is.
// After a closing quote only blanks and a "#" comment may follow. A later line for the same name
// replaces an earlier one. Errors give the line number, never the content.
Result<Variables> ParseDotEnv(std::string_view text);

// Reads every server setting; DATABASE_URL must be set. Errors name the setting at fault and
// never contain a value (the database URL holds a password).
Result<Settings> LoadSettings(const Environment& env);

// The value of a setting that only some commands need (say, SEED_PRIVATE_KEY), by the rules of
// Environment::Find; "<NAME> is not set" when it is absent or empty.
Result<std::string> RequireSetting(const Environment& env, std::string_view name);

}  // namespace murvale::app
