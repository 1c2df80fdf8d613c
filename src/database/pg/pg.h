#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pg/conn.h"
#include "database/pg/params.h"
#include "database/pg/prepared.h"
#include "task/wait.h"
#include "util/error.h"

namespace murvale::database {

// How long one round trip with the server may take (DB_STATEMENT_TIMEOUT_SECONDS) unless the
// caller says otherwise.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);

// One libpq connection of its own. Not thread-safe: the pool hands it to one user at a time.
//
// Every round trip (a statement, a pipeline, a COMMIT) must be answered within the connection's
// timeout and by the current request's deadline (task::RequestDeadline): one that is not fails
// with Error::Kind::kDeadlineExceeded, the statement is cancelled on the server where that can
// be done without holding this thread, and the connection is given up (Broken; every later
// statement on it fails at once). A connection that failed gives Error::Kind::kUnavailable, and
// so does a node that refuses a write as read-only, whose connection is given up too.
class PgConn final : public Conn {
 public:
  PgConn(PGconn* raw, std::chrono::milliseconds timeout) : conn_(raw), timeout_(timeout) {}
  ~PgConn() override;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Connects within `timeout` (sooner when the URL's connect_timeout says so, or the request's
  // deadline comes first) and sets the session's statement_timeout to `timeout` and a half (at
  // least a second more), so that this side always gives up first. A URL that
  // names several hosts gives each host that deadline of its own, in turn, so that a frozen or
  // unreachable node never keeps the server from the next one (the primary, say).
  static Result<std::unique_ptr<PgConn>> Open(const std::string& url,
                                              std::chrono::milliseconds timeout = kDefaultTimeout);

  // Statements whose text repeats are prepared once per connection and executed by name.
  Result<Rows> Exec(std::string_view sql, const Params& params = {}) override;
  Status ExecSimple(std::string_view sql) override;
  Status Defer(std::string_view sql, const Params& params = {}) override;
  bool InTransaction() const override;
  Result<bool> BeginTransaction() override;
  Status CommitTransaction() override;
  void RollbackTransaction() override;

  // Queues a statement of the open transaction, already counted by whoever collected it, to be
  // answered with the next statement that needs an answer.
  Status Queue(std::string_view sql, const Params& params) { return Send(sql, params); }

  bool Broken() const { return expired_ || readOnly_ || PQstatus(conn_) != CONNECTION_OK; }
  // Whether an idle connection is broken, the server's side included: a server that ended the
  // session (a restart, an operator's terminate) has left its socket readable. Costs a poll.
  // So is one whose host has since left another connection without an answer within the
  // deadline: it would hang as well. Only for a connection with nothing under way.
  bool Gone();
  // Asks the server to cancel what this connection runs now. The request goes from a thread of
  // its own, since a frozen server may never take it in; beyond a few waiting, it is skipped.
  void Cancel();
  // The statements prepared on this connection, for whoever sends on it in pipeline mode.
  PreparedTexts& Prepared() { return prepared_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  PGconn* raw() { return conn_; }

 private:
  // Sets up the session of a connection just made, within the connecting deadline.
  static Result<std::unique_ptr<PgConn>> SetUp(std::unique_ptr<PgConn> conn,
                                               task::Deadline deadline);
  // Queues one statement in pipeline mode (preparing it first when new).
  Status Send(std::string_view sql, const Params& params);
  // Collects every queued result; returns the last one, or the first error.
  Result<Rows> Flush();
  // What reports name for the queued statements: a lone one's text, or "(pipelined)".
  std::string_view QueuedText() const;
  // Writes out what libpq buffered; false when the connection failed or the deadline passed.
  bool SendBuffered();
  // The next result of the statement under way; null at its end, or when the deadline passed.
  PGresult* NextResult();
  // Starts a round trip: its waits end at the deadline this sets.
  void StartRoundTrip();
  // Gives the connection up after a wait outlived the deadline; false, for the caller to pass.
  bool Expire();
  Error ExpiredError() const;
  // The error of a failed result, noting a read-only node.
  Error ResultFailure(PGresult* res);
  // The error of a failed result (which it frees and reports), or nothing when it succeeded.
  std::optional<Error> Failure(PGresult* res, std::chrono::steady_clock::duration took,
                               std::string_view sql);

  PGconn* conn_;
  std::chrono::milliseconds timeout_;
  std::string host_;               // the one host of the URL it was opened with
  std::uint64_t silenceMark_ = 0;  // hosts' silences counted when it opened
  task::Deadline deadline_ = task::Deadline::max();      // of the round trip under way
  task::Deadline openDeadline_ = task::Deadline::max();  // while Open sets the session up
  bool requestBound_ = false;  // the request's deadline, not the timeout, bounds the round trip
  bool expired_ = false;       // a round trip outlived its deadline: the connection is given up
  bool expiredByRequest_ = false;
  bool readOnly_ = false;  // the node refused a write as read-only: given up as well
  PreparedTexts prepared_;
  bool open_ = false;        // inside a transaction this connection's guard began
  bool pipelining_ = false;  // results of queued_ are still to be read
  struct Queued {
    std::string sql;
    bool prepare;  // the result of preparing `sql`, not of running it
  };
  std::vector<Queued> queued_;  // statements whose results are pending, in order
};

// Moves what connecting remembers of hosts that ran into their deadline back by as long as it
// keeps them at the back of the walk.
void AgeSlowHostsForTesting();

}  // namespace murvale::database
