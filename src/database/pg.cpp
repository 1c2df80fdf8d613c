#include "database/pg.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "database/health.h"
#include "database/pipeline.h"
#include "metrics/metrics.h"
#include "task/blocking.h"
#include "task/wait.h"

namespace murvale::database {
namespace {

std::string errorLine(PGconn* conn, PGresult* res) {
  std::string text;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr) {
    // Only the severity, the primary message and the code: details and context may quote bound
    // values (a username in a unique violation), which reports must never show.
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string message = primary;
    // Data exceptions quote the offending input after a colon.
    if (code != nullptr && code[0] == '2' && code[1] == '2') {
      if (auto colon = message.find(": "); colon != std::string::npos) message.resize(colon);
    }
    text = std::string(severity ? severity : "ERROR") + ": " + message;
    if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  } else {
    const char* msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
    text = msg ? msg : "";
  }
  // One line: libpq's texts may carry hints on further lines.
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\t') {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else {
      line.push_back(c);
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) line = "database error";
  return line;
}

// What a failed statement means to its caller, from its SQLSTATE.
Error::Kind kindOf(PGresult* res) {
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (code == nullptr) return Error::Kind::kGeneric;
  std::string_view c(code);
  if (c == "23505") return Error::Kind::kUniqueViolation;
  if (c == "40001" || c == "40P01") return Error::Kind::kSerialization;
  if (c.starts_with("22")) return Error::Kind::kInvalidInput;
  return Error::Kind::kGeneric;
}

void countFailure(PGresult* res) {
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  metrics::StatementFailed(code != nullptr ? code : "");
}

// The end of connecting: `timeout` from now, or sooner when the connection string's
// connect_timeout says so, which PQconnectPoll leaves to its caller (seconds, at least 2 as
// libpq itself has it; none when unset or 0).
task::Deadline connectDeadline(PGconn* conn, std::chrono::milliseconds timeout) {
  const task::Deadline start = task::Clock::now();
  task::Deadline deadline = start + timeout;
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return deadline;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    long seconds = std::strtol(o->val, nullptr, 10);
    if (seconds > 0)
      deadline = std::min(deadline, start + std::chrono::seconds(std::max(seconds, 2L)));
  }
  PQconninfoFree(options);
  return deadline;
}

// Cancel requests that may still be waiting for their server. PQcancel blocks until the server
// has taken the request in, which a frozen server never does; so cancels run on a thread of
// their own, away from the I/O threads and from the blocking pool's work, and beyond this many
// waiting a new one is skipped: its connection is given up anyway, and the session's
// statement_timeout ends the statement once the server runs again.
constexpr int kMaxPendingCancels = 4;
std::atomic<int> pendingCancels{0};

task::BlockingPool& cancels() {
  // Never destroyed: its thread serves until the process ends.
  static task::BlockingPool* pool =
      new task::BlockingPool(1, task::BlockingPool::Priority::kNormal);
  return *pool;
}

void sendCancel(PGconn* conn) {
  if (pendingCancels.fetch_add(1) >= kMaxPendingCancels) {
    pendingCancels.fetch_sub(1);
    CountCancelSkipped();
    return;
  }
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    pendingCancels.fetch_sub(1);
    return;
  }
  cancels().Post([cancel] {
    char error[256];
    (void)PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    pendingCancels.fetch_sub(1);
  });
}

}  // namespace

std::vector<const char*> Params::Pointers() const {
  std::vector<const char*> out(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    out[i] = null_[i] ? nullptr : values_[i].c_str();
  }
  return out;
}

std::int64_t Rows::Affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

StatementHooks& Conn::Hooks() {
  static StatementHooks hooks;
  return hooks;
}

Conn::~Conn() { PQfinish(conn_); }

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& url,
                                         std::chrono::milliseconds timeout) {
  PGconn* raw = PQconnectStart(url.c_str());
  auto conn = std::make_unique<Conn>(raw, timeout);
  if (raw == nullptr) return Fail("out of memory opening a database connection");
  // Connecting and every statement wait through task::WaitFd, so a request waiting for the
  // database leaves its thread free for others.
  const task::Deadline deadline = connectDeadline(raw, timeout);
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(raw) != CONNECTION_BAD && polling != PGRES_POLLING_OK &&
         polling != PGRES_POLLING_FAILED) {
    int socket = PQsocket(raw);
    if (socket < 0) break;
    auto ready = polling == PGRES_POLLING_WRITING ? task::Ready::kWritable : task::Ready::kReadable;
    if (!task::WaitFd(socket, ready, deadline)) return Fail("timeout expired");
    polling = PQconnectPoll(raw);
  }
  if (PQstatus(raw) != CONNECTION_OK) return Fail(errorText(raw, nullptr));
  if (PQsetnonblocking(raw, 1) != 0) return Fail(errorText(raw, nullptr));
  // Notices ("already exists, skipping") are not errors and must not reach the log.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  // Times come back in UTC and are shown in the server's zone by the row mapping. The server
  // ends a statement at the deadline itself as well, for when the cancel of one this side gave
  // up on cannot be sent. Setting the session up is still part of connecting.
  conn->openDeadline_ = deadline;
  Params params;
  params.Add(std::to_string(timeout.count()));
  auto set = conn->Exec(
      "SELECT set_config('TimeZone', 'UTC', false), set_config('DateStyle', 'ISO', false), "
      "set_config('statement_timeout', $1, false)",
      params);
  if (!set) return Forward(set);
  conn->openDeadline_ = task::Deadline::max();
  return conn;
}

bool Conn::Gone() {
  if (Broken()) return true;
  // Nothing is due on an idle connection. What came anyway is, as good as always, the end of
  // the session (a FATAL message, then the close); the rare notice costs a reconnect.
  int socket = PQsocket(conn_);
  pollfd p{socket, POLLIN, 0};
  return socket < 0 || ::poll(&p, 1, 0) != 0;
}

void Conn::startRoundTrip() { deadline_ = std::min(task::Clock::now() + timeout_, openDeadline_); }

bool Conn::expire() {
  if (!expired_) {
    expired_ = true;
    CountDeadlineExpiry();
    // The server may be busy rather than gone; then the cancel ends what it still runs for a
    // connection nobody reads any more.
    sendCancel(conn_);
  }
  return false;
}

Error Conn::expiredError() const {
  return Error{"the database did not answer within " + std::to_string(timeout_.count()) + " ms"};
}

bool Conn::sendBuffered() {
  for (;;) {
    int pending = PQflush(conn_);
    if (pending == 0) return true;
    if (pending < 0) return false;
    int socket = PQsocket(conn_);
    if (socket < 0) return false;
    // The server may stop reading until its answers so far are taken in: wait for either, and
    // take in whatever came, so that neither side stalls on a full socket.
    if (!task::WaitFd(socket, task::Ready::kEither, deadline_)) return expire();
    if (PQconsumeInput(conn_) != 1) return false;
  }
}

PGresult* Conn::nextResult() {
  if (expired_) return nullptr;
  while (PQisBusy(conn_)) {
    int socket = PQsocket(conn_);
    if (socket < 0) break;
    if (!task::WaitFd(socket, task::Ready::kReadable, deadline_)) {
      expire();
      return nullptr;
    }
    if (PQconsumeInput(conn_) != 1) break;  // PQgetResult reports the failure
  }
  return PQgetResult(conn_);
}

void Conn::report(std::string_view what, std::chrono::steady_clock::duration took, int rows,
                  std::string_view sql) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string line;
  line.reserve(sql.size() + what.size() + 64);
  line.append(stamp).append(" ").append(what).append("\n");
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%.3fms] [rows:%d] ", ms, rows);
  line.append(buf).append(sql).append("\n");
  // One write so concurrent reports never interleave.
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

std::unexpected<Error> Conn::refuseNul(std::string_view sql) {
  // The database's own wording for the same byte in a text column.
  constexpr std::string_view kText = "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00";
  report(kText, {}, 0, sql);
  return Fail(Error::Of(Error::Kind::kInvalidInput, std::string(kText)));
}

std::string Conn::errorText(PGconn* conn, PGresult* res) { return errorLine(conn, res); }

Error Conn::resultError(PGconn* conn, PGresult* res) {
  countFailure(res);
  return Error::Of(kindOf(res), errorText(conn, res));
}

std::optional<Error> Conn::failure(PGresult* res, std::chrono::steady_clock::duration took,
                                   std::string_view sql) {
  ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
  Error err = resultError(conn_, res);
  PQclear(res);
  report(err.message, took, 0, sql);
  return err;
}

std::string Conn::nextName() {
  // Appending rather than concatenating sidesteps a false -Wrestrict warning of GCC 12.
  std::string name = "s";
  name += std::to_string(names_++);
  return name;
}

bool Conn::injectedFailure() {
  auto& hooks = Hooks();
  std::uint64_t number = hooks.sent.fetch_add(1);
  metrics::StatementSent();
  std::int64_t failAt = hooks.failAt.load();
  return failAt >= 0 && static_cast<std::uint64_t>(failAt) == number &&
         hooks.failAt.compare_exchange_strong(failAt, -1);
}

Status Conn::send(std::string_view sql, const Params& params) {
  if (expired_) return Fail(expiredError());
  if (params.HoldsNul()) return refuseNul(sql);
  if (!pipelining_) {
    if (PQenterPipelineMode(conn_) != 1) return Fail(errorText(conn_, nullptr));
    pipelining_ = true;
  }
  auto pointers = params.Pointers();
  const int n = static_cast<int>(pointers.size());
  std::string key(sql);
  auto it = prepared_.find(key);
  if (it == prepared_.end() && prepared_.size() < kMaxPrepared) {
    std::string name = nextName();
    if (PQsendPrepare(conn_, name.c_str(), key.c_str(), n, nullptr) != 1) {
      return Fail(errorText(conn_, nullptr));
    }
    queued_.push_back({key, true});
    it = prepared_.emplace(key, std::move(name)).first;
  }
  int ok =
      it != prepared_.end()
          ? PQsendQueryPrepared(conn_, it->second.c_str(), n, pointers.data(), nullptr, nullptr, 0)
          : PQsendQueryParams(conn_, key.c_str(), n, nullptr, pointers.data(), nullptr, nullptr, 0);
  if (ok != 1) return Fail(errorText(conn_, nullptr));
  queued_.push_back({std::move(key), false});
  return {};
}

std::string_view Conn::queuedText() const {
  // A lone statement is named; a whole pipeline is not worth listing.
  std::size_t statements = 0;
  std::string_view text = "(pipelined)";
  for (const Queued& q : queued_) {
    if (!q.prepare && q.sql != "BEGIN") {
      ++statements;
      text = q.sql;
    }
  }
  return statements == 1 ? text : "(pipelined)";
}

Result<Rows> Conn::flush() {
  if (expired_) {
    // Nothing more goes over a connection given up.
    queued_.clear();
    pipelining_ = false;
    return Fail(expiredError());
  }
  auto start = std::chrono::steady_clock::now();
  startRoundTrip();
  std::optional<Error> failure;
  Rows last;
  if (PQpipelineSync(conn_) != 1 || !sendBuffered()) {
    failure = expired_ ? expiredError() : Error{errorText(conn_, nullptr)};
    if (expired_)
      report(failure->message, std::chrono::steady_clock::now() - start, 0, queuedText());
  }
  std::size_t i = 0;
  for (; i < queued_.size() && !failure.has_value(); ++i) {
    PGresult* res = nextResult();
    ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (!queued_[i].prepare)
        last = Rows(res);
      else
        PQclear(res);
    } else {
      if (status != PGRES_PIPELINE_ABORTED) {
        failure = expired_ ? expiredError() : resultError(conn_, res);
        report(failure->message, std::chrono::steady_clock::now() - start, 0, queued_[i].sql);
      }
      PQclear(res);
      if (queued_[i].prepare) prepared_.erase(queued_[i].sql);
    }
    if (res != nullptr) {
      // Each statement's results end with a null.
      while (PGresult* extra = nextResult()) PQclear(extra);
    }
  }
  // Statements after a failure were skipped: their prepares never happened either.
  for (; i < queued_.size(); ++i) {
    if (queued_[i].prepare) prepared_.erase(queued_[i].sql);
  }
  // Drain what is left up to the sync point, then leave pipeline mode.
  for (int guard = 0; guard < 100000 && !expired_; ++guard) {
    PGresult* res = nextResult();
    if (res == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) break;
      continue;
    }
    bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
    PQclear(res);
    if (sync) break;
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (!failure && expired_) {
    // The answers came but not the end of the pipeline: what was run is not known to be done.
    failure = expiredError();
    report(failure->message, took, 0, queuedText());
  }
  if (!failure && took > kSlowStatement) {
    report("SLOW SQL >= 200ms", took, last.size(), queuedText());
  }
  queued_.clear();
  PQexitPipelineMode(conn_);
  pipelining_ = false;
  if (failure) return std::unexpected(*failure);
  return last;
}

bool Conn::InTransaction() const {
  if (front_) return front_->InTransaction();
  return open_ || (!pipelining_ && PQtransactionStatus(conn_) != PQTRANS_IDLE);
}

Status Conn::Defer(std::string_view sql, const Params& params) {
  if (front_) return front_->Defer(sql, params);
  if (!open_) {
    auto rows = run(sql, params);
    if (!rows) return Forward(rows);
    return {};
  }
  if (injectedFailure()) return Fail("injected statement failure");
  return send(sql, params);
}

Result<Rows> Conn::run(std::string_view sql, const Params& params) {
  if (front_) return front_->Run(sql, params);
  if (expired_) return Fail(expiredError());
  if (injectedFailure()) return Fail("injected statement failure");
  // Even a lone statement goes through the pipeline: preparing and running it then share one
  // round trip.
  if (auto s = send(sql, params); !s) {
    if (pipelining_) (void)flush();
    return Forward(s);
  }
  return flush();
}

Result<Rows> Conn::Exec(std::string_view sql, const Params& params) { return run(sql, params); }

Result<Rows> Conn::ExecFirst(std::string_view sql, const Params& params) {
  auto start = std::chrono::steady_clock::now();
  auto rows = run(sql, params);
  if (rows && rows->size() == 0) {
    report("no such row", std::chrono::steady_clock::now() - start, 0, sql);
    return Fail(Error::NotFound());
  }
  return rows;
}

Status Conn::ExecSimple(std::string_view sql) {
  if (front_) return front_->ExecSimple(sql);
  if (pipelining_) {
    auto rows = run(sql, {});
    if (!rows) return Forward(rows);
    return {};
  }
  if (expired_) return Fail(expiredError());
  if (injectedFailure()) return Fail("injected statement failure");
  auto start = std::chrono::steady_clock::now();
  startRoundTrip();
  std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) != 1 || !sendBuffered()) {
    std::string err = expired_ ? expiredError().message : errorText(conn_, nullptr);
    report(err, std::chrono::steady_clock::now() - start, 0, sql);
    return Fail(err);
  }
  // Several statements give several results; the first failure counts.
  std::optional<Error> failed;
  while (PGresult* res = nextResult()) {
    if (failed) {
      PQclear(res);
      continue;
    }
    if (auto f = failure(res, std::chrono::steady_clock::now() - start, sql)) {
      failed = std::move(f);
    } else {
      PQclear(res);
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (!failed && expired_) {
    failed = expiredError();
    report(failed->message, took, 0, sql);
  }
  if (failed) return std::unexpected(*failed);
  if (took > kSlowStatement) report("SLOW SQL >= 200ms", took, 0, sql);
  return {};
}

Result<Transaction> Transaction::Begin(Conn& conn) {
  if (conn.front_) {
    auto owner = conn.front_->Begin();
    if (!owner) return Forward(owner);
    return Transaction(conn, *owner);
  }
  if (conn.InTransaction()) return Transaction(conn, false);
  if (conn.injectedFailure()) return Fail("injected statement failure");
  // BEGIN travels with the transaction's first statement that needs an answer.
  if (auto s = conn.send("BEGIN", {}); !s) return Forward(s);
  conn.open_ = true;
  return Transaction(conn, true);
}

Transaction::~Transaction() {
  if (conn_ && owner_ && conn_->front_) {
    conn_->front_->Rollback();
  } else if (conn_ && owner_) {
    if (conn_->pipelining_) (void)conn_->flush();
    conn_->open_ = false;
    if (PQtransactionStatus(conn_->conn_) != PQTRANS_IDLE) (void)conn_->ExecSimple("ROLLBACK");
  }
}

Status Transaction::Commit() {
  if (!conn_ || !owner_) return {};
  Conn* c = conn_;
  conn_ = nullptr;
  if (c->front_) return c->front_->Commit();
  auto rows = c->run("COMMIT", {});
  c->open_ = false;
  if (!rows) {
    if (c->pipelining_) (void)c->flush();
    if (PQtransactionStatus(c->conn_) != PQTRANS_IDLE) (void)c->ExecSimple("ROLLBACK");
    return Forward(rows);
  }
  // An earlier statement may have failed, turning the COMMIT into a rollback.
  if (PQtransactionStatus(c->conn_) != PQTRANS_IDLE) {
    (void)c->ExecSimple("ROLLBACK");
    return Fail("transaction rolled back");
  }
  return {};
}

}  // namespace murvale::database
