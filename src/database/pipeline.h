#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pg.h"
#include "database/pool.h"
#include "task/loop.h"
#include "task/wait.h"
#include "util/error.h"

namespace murvale::database {

// Why a shared connection refused a statement that may change rows: outside a transaction sent
// whole, it goes on a connection of its own (Front does that).
inline constexpr const char* kOwnConnection = "this statement needs a connection of its own";

// A statement kept to be sent later, its values with it.
struct Deferred {
  std::string sql;
  Params params;
};

// One connection that the requests of one event loop share for statements that change nothing,
// outside any transaction (the session look-up, pages, searches), and for transactions that wait
// for no answer, each sent whole on a sync point of its own (RunBatch).
//
// Each request's statement waits in its task while the loop sends what was asked for in one
// pass: every statement the loop's tasks queued since the last pass, on one sync point, so one
// write carries them all and one read may bring back many results. Results come back in order
// and wake their tasks. A statement that fails aborts those after it up to the sync point; they
// did nothing (they change nothing) and go again in the next pass, so one request's failure
// never becomes another's. A new statement text is prepared on a sync point of its own first, so
// no other request's failure can undo a prepare that later statements count on.
//
// A round trip has the same deadline as on a connection of one's own: past it the connection is
// given up as Conn gives one up (its statement is cancelled) and every statement under way fails.
// A broken connection fails the statements under way; the next statement opens a new one, in its
// own task, and those queued meanwhile go on it.
//
// Lives on the loop (task::Loop::Keep) and is used from its thread only; the loop ends it.
class Pipeline final : public task::LoopObject {
 public:
  using Connect = std::function<Result<std::unique_ptr<Conn>>()>;

  Pipeline(task::Loop& loop, Connect connect, std::chrono::milliseconds timeout);
  ~Pipeline() override;

  // Runs one statement from a task of the loop and waits for its result. Statements that may
  // change rows (whatever does not begin with SELECT) are refused.
  Result<Rows> Run(std::string_view sql, const Params& params);
  // Runs `statements` as one transaction, on a sync point of their own and without BEGIN or
  // COMMIT: what runs between two sync points is one implicit transaction, committed at the
  // second when all succeeded and rolled back when one failed. Fails with the first failure.
  Status RunBatch(const std::vector<Deferred>& statements);

 private:
  struct Job {
    std::string_view sql;
    const Params* params;
    const std::vector<Deferred>* batch;  // a transaction sent whole, instead of sql and params
    std::optional<Error> failed;         // the batch's first failure
    std::optional<Result<Rows>> result;  // set when done
    std::optional<task::Signal> signal;  // notified when done, or when asked to connect
    task::Clock::time_point sent{};
  };
  struct Command {
    // kBatchExec: one statement of a batch; kBatchEnd: the sync point that ends it.
    enum class Kind { kPrepare, kExec, kSync, kBatchExec, kBatchEnd } kind;
    Job* job;               // for kExec and the batch's
    std::string sql;        // for kPrepare
    std::size_t index = 0;  // for kBatchExec: which of the batch's statements
  };

  // Queues `job` and waits in its task until it is done.
  Result<Rows> wait(Job& job);
  void open();
  // Prepares the texts of `job` not prepared yet, each on a sync point of its own.
  bool prepare(const Job& job);
  // Queues one statement of `job`; false when libpq refused it.
  bool queue(std::string_view sql, const Params& params);
  // Posts a pass of send() unless one is pending.
  void schedule();
  void send();
  void armRead();
  void armWrite();
  void armTimer();
  void onReadable(bool ok);
  void collect();
  void complete(Job* job, Result<Rows> result);
  // Fails what is under way with `error` and closes the connection; a queued statement's task is
  // asked to open the next one.
  void abandon(const Error& error);
  void disconnect();

  task::Loop& loop_;
  Connect connect_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<task::Watch> watch_;
  std::unique_ptr<task::Timer> timer_;
  std::deque<Job*> waiting_;      // asked for, not sent yet
  std::deque<Command> inflight_;  // sent, in order: what each result will answer
  std::uint64_t generation_ = 0;  // of conn_: callbacks of an earlier connection do nothing
  bool connecting_ = false;
  bool sendPosted_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool timed_ = false;
};

// One request's handle on its loop's shared connection, which Pool::Shared hands out: the
// connection the stores take (conn()). Reads outside a transaction go on the shared connection.
// A transaction is collected and sent whole at its commit, as one batch on the shared connection,
// as long as none of its statements waits for an answer (Conn::Defer). Anything else leases a
// pooled connection of the request's own on first need, as Pool::Acquire does: a statement that
// may change rows outside a transaction, a simple statement, or a statement that needs its answer
// inside one, whose transaction then begins there with what was collected so far and goes on
// there to its end.
class Front {
 public:
  Front(Pipeline& pipeline, Pool& pool) : pipeline_(pipeline), pool_(pool), conn_(*this) {}
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  Conn& conn() { return conn_; }

  // What Conn does when it is a front.
  Result<Rows> Run(std::string_view sql, const Params& params);
  Status Defer(std::string_view sql, const Params& params);
  Status ExecSimple(std::string_view sql);
  bool InTransaction() const { return open_; }
  // Begins a transaction; false when one is open already and the caller joins it.
  Result<bool> Begin();
  Status Commit();
  void Rollback();

 private:
  // The request's own pooled connection, leased on first need; inside a transaction it begins
  // the transaction there and sends what was collected.
  Result<Conn*> own();

  Pipeline& pipeline_;
  Pool& pool_;
  Conn conn_;
  bool open_ = false;              // inside a transaction this front began
  std::vector<Deferred> batch_;    // the open transaction's statements, while collected here
  std::optional<Lease> own_;
  std::optional<Transaction> moved_;  // the open transaction, once it went to own_
};

}  // namespace murvale::database
