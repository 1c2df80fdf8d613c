#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "task/wait.h"
#include "util/error.h"

namespace murvale::database {

// How long one round trip with the server may take (DB_STATEMENT_TIMEOUT_SECONDS) unless the
// caller says otherwise.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
// Statements slower than this are reported.
inline constexpr auto kSlowStatement = std::chrono::milliseconds(200);
// Distinct statement texts prepared per connection; multi-row inserts of unusual sizes beyond
// this run unprepared rather than grow the cache without bound.
inline constexpr std::size_t kMaxPrepared = 256;

// Bound values of one statement, as text (NULL when absent). Values are never logged.
class Params {
 public:
  void Add(std::string value) {
    holdsNul_ = holdsNul_ || value.find('\0') != std::string::npos;
    values_.push_back(std::move(value));
    null_.push_back(false);
  }
  void AddNull() {
    values_.emplace_back();
    null_.push_back(true);
  }
  std::size_t size() const { return values_.size(); }

  // Pointers for libpq; valid until the next Add.
  std::vector<const char*> Pointers() const;
  // Whether a value holds a NUL byte. libpq takes values as C strings, so such a value would
  // arrive cut short and match or overwrite what its prefix names; statements refuse it.
  bool HoldsNul() const { return holdsNul_; }

 private:
  std::vector<std::string> values_;
  std::vector<bool> null_;
  bool holdsNul_ = false;
};

// An owned query result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* r) : result_(r, &PQclear) {}

  int size() const { return result_ ? PQntuples(result_.get()) : 0; }
  bool IsNull(int row, int col) const { return PQgetisnull(result_.get(), row, col) != 0; }
  std::string_view Text(int row, int col) const {
    return std::string_view(PQgetvalue(result_.get(), row, col),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
  }
  // Rows changed by an INSERT/UPDATE/DELETE.
  std::int64_t Affected() const;

 private:
  std::shared_ptr<PGresult> result_;
};

// Counts statements sent, for tests that check how many round trips an operation costs, and a
// seam that fails the Nth statement so rollback paths can really run.
struct StatementHooks {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::int64_t> failAt{-1};  // fail the statement with this 0-based number, once
};

class Front;

// One connection. Not thread-safe: the pool hands it to one user at a time.
//
// Or one request's front of its loop's shared connection (see Pool::Shared and Front): its
// statements then travel with those of the loop's other requests.
class Conn {
 public:
  Conn(PGconn* raw, std::chrono::milliseconds timeout) : conn_(raw), timeout_(timeout) {}
  explicit Conn(Front& front) : conn_(nullptr), timeout_(kDefaultTimeout), front_(&front) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects within `timeout` (sooner when the URL's connect_timeout says so) and sets the
  // session's statement_timeout to `timeout`. Every later round trip (a statement, a pipeline,
  // a COMMIT) must be answered within `timeout` too: one that is not fails with "the database
  // did not answer within N ms", the statement is cancelled on the server where that can be
  // done without holding this thread, and the connection is given up (Broken; every later
  // statement on it fails at once).
  static Result<std::unique_ptr<Conn>> Open(const std::string& url,
                                            std::chrono::milliseconds timeout = kDefaultTimeout);

  // Runs one statement. Statements whose text repeats are prepared once per connection and
  // executed by name. Failures and slow statements are reported on standard output.
  Result<Rows> Exec(std::string_view sql, const Params& params = {});
  // For single-row reads: reports a read that found nothing like a failed statement and
  // returns a not-found error.
  Result<Rows> ExecFirst(std::string_view sql, const Params& params = {});
  // Simple statements without parameters (SET, DDL); may hold several statements.
  Status ExecSimple(std::string_view sql);
  // For writes inside a transaction whose result nobody reads: the statement is sent at once in
  // pipeline mode and its result is collected with the next statement that needs one (at the
  // latest the COMMIT), so a whole transaction costs one round trip. An error surfaces there.
  // Outside a transaction it runs like Exec.
  Status Defer(std::string_view sql, const Params& params = {});

  bool Broken() const { return !front_ && (expired_ || PQstatus(conn_) != CONNECTION_OK); }
  // Whether an idle connection is broken, the server's side included: a server that ended the
  // session (a restart, an operator's terminate) has left its socket readable. Costs a poll.
  // Only for a connection with nothing under way.
  bool Gone();
  bool InTransaction() const;
  PGconn* raw() { return conn_; }

  static StatementHooks& Hooks();

 private:
  friend class Transaction;
  friend class Pipeline;
  friend class Front;
  Result<Rows> run(std::string_view sql, const Params& params);
  // Queues one statement in pipeline mode (preparing it first when new).
  Status send(std::string_view sql, const Params& params);
  // Collects every queued result; returns the last one, or the first error.
  Result<Rows> flush();
  // What reports name for the queued statements: a lone one's text, or "(pipelined)".
  std::string_view queuedText() const;
  // Writes out what libpq buffered; false when the connection failed or the deadline passed.
  bool sendBuffered();
  // The next result of the statement under way; null at its end, or when the deadline passed.
  PGresult* nextResult();
  // Starts a round trip: its waits end at the deadline this sets.
  void startRoundTrip();
  // Gives the connection up after a wait outlived the deadline; false, for the caller to pass.
  bool expire();
  Error expiredError() const;
  static bool injectedFailure();
  // Refuses a statement whose values hold a NUL byte, reported like a failed statement.
  static std::unexpected<Error> refuseNul(std::string_view sql);
  // One line of what went wrong: the result's error, or the connection's when there is none.
  static std::string errorText(PGconn* conn, PGresult* res);
  // What a failed result means (counted, not freed or reported).
  static Error resultError(PGconn* conn, PGresult* res);
  std::string nextName();
  // The error of a failed result (which it frees and reports), or nothing when it succeeded.
  std::optional<Error> failure(PGresult* res, std::chrono::steady_clock::duration took,
                               std::string_view sql);
  static void report(std::string_view what, std::chrono::steady_clock::duration took, int rows,
                     std::string_view sql);

  PGconn* conn_;
  std::chrono::milliseconds timeout_;
  task::Deadline deadline_ = task::Deadline::max();      // of the round trip under way
  task::Deadline openDeadline_ = task::Deadline::max();  // while Open sets the session up
  bool expired_ = false;  // a round trip outlived its deadline: the connection is given up
  // Looks texts up as views, so that a statement already prepared costs no copy of its text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // statement text -> name
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
  bool open_ = false;        // inside a transaction this connection's guard began
  bool pipelining_ = false;  // results of queued_ are still to be read
  struct Queued {
    std::string sql;
    bool prepare;  // the result of preparing `sql`, not of running it
  };
  std::vector<Queued> queued_;  // statements whose results are pending, in order
  std::uint64_t names_ = 0;     // prepared statement names are never reused
  Front* front_ = nullptr;  // set on a request's front of a shared connection
};

// A transaction on one connection; rolls back unless committed. When the connection is already
// inside a transaction (a handler's), the guard joins it and leaves commit to its owner.
class Transaction {
 public:
  static Result<Transaction> Begin(Conn& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), owner_(other.owner_) {
    other.conn_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status Commit();
  Conn& conn() { return *conn_; }

 private:
  Transaction(Conn& conn, bool owner) : conn_(&conn), owner_(owner) {}
  Conn* conn_;
  bool owner_;
};

// Runs `fn` (a callable returning Status) in a transaction: a new one, or the connection's own
// when it is already inside one, as Transaction::Begin does. Commits when `fn` succeeded (a
// joined transaction is left to its owner); otherwise the guard rolls back and `fn`'s error
// comes back. The BEGIN costs no round trip of its own: it travels with the first statement of
// `fn` that needs an answer.
template <class Fn>
Status InTransaction(Conn& conn, Fn&& fn) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return Forward(tx);
  if (auto s = std::forward<Fn>(fn)(); !s) return s;
  return tx->Commit();
}

}  // namespace murvale::database
