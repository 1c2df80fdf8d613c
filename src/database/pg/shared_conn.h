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
#include <thread>
#include <vector>

#include "database/pg/params.h"
#include "database/pg/pg.h"
#include "task/loop.h"
#include "task/wait.h"
#include "util/error.h"

namespace murvale::database {

// A statement kept to be sent later, its values with it.
struct Deferred {
  std::string sql;
  Params params;
};

// One connection that the requests of one event loop share, for reads outside any transaction
// (the session look-up, pages, searches) and for transactions that wait for no answer, each
// sent whole. It is used from its loop's thread only, lives on the loop (task::Loop::Keep) and
// ends with it.
//
// What goes over the wire. Every job is a segment of its own, ended by a sync point: a read is
// one statement and a sync, a batch is its statements and a sync (what runs between two sync
// points is one implicit transaction, committed at the second when all succeeded, rolled back
// otherwise), and a text not prepared yet is prepared in a segment of its own before its first
// use. So a failure aborts only its own segment, and each read is answered as soon as it ran,
// not when the statements sent after it have. A pass of the loop sends what its tasks asked
// for in one write.
//
// What comes back, segment by segment, and what it does (libpq in pipeline mode): each
// statement gives one result then a null; an error at the sync point (the implicit COMMIT
// refused: a deferred constraint, a serialization failure) gives one more result and its null;
// then the sync's own result.
//
//   segment  result                      action
//   -------  --------------------------  ----------------------------------------------------
//   read     tuples / command ok         the job completes with its rows
//   read     error                       the job completes with the error (a stray cancel's
//                                        57014 sends it again, once)
//   read     the connection lost before  sent again, once, on the next connection
//            its result
//   batch    command ok / tuples         nothing yet
//   batch    error                       the batch's failure, reported with its statement
//   batch    pipeline aborted            skipped after a failure: nothing more
//   prepare  error                       the text is forgotten; the next use prepares it again
//   any      error after its statements  the commit's failure: the batch's (a read's job has
//                                        its rows already; the error is only reported)
//   any      pipeline sync               the segment ends: a batch completes, with its failure
//                                        or with success; the next segment is at the head
//   any      null                        ends the result before it; anywhere else a mismatch
//   any      FATAL / PANIC, or the       the segment's job completes with the error (a batch
//            connection lost             may have committed or not), then the connection is
//                                        abandoned
//   any      25006, a read-only node     the same: a demoted primary takes no more writes, and
//                                        the next connection finds the new one
//   any      a mismatch (a sync before   the connection is abandoned
//            its statements' results)
//
// Abandoning a connection completes every batch still under way with Error::Kind::kUnavailable
// (kDeadlineExceeded when a deadline gave the connection up): whether it committed is not known.
// A read under way changes nothing and goes again, once, on the next connection, as do the jobs
// not sent yet,
// which the first of them opens. A connection given up less than a second after it was opened
// is opened again only after a pause that doubles up to 2 s, so that a fault that comes back
// with every connection cannot open hundreds a second; one that could not be opened fails what
// waited for it, under the pool's outage rules.
//
// Deadlines. A segment's time starts when it reaches the head of the queue (the previous one
// ended), not when it was sent, so statements queued behind a slow one do not spend their time
// waiting for it. When the head outlives the connection's timeout, its job completes with
// Error::Kind::kDeadlineExceeded and the statement is cancelled; when the cancel does not end it
// within a second, the connection is abandoned. A request whose own deadline
// (task::RequestDeadline) passes first, or whose client went away, stops waiting: its job leaves
// the queue, or its segment's results are discarded as they come; when nobody waits for what runs
// now up to it (it, or the prepare of its text), that is cancelled as at a deadline, and a read
// or batch after it that finds its text's prepare gone goes again, once.
//
// A slow statement holds up everything sent after it, since the server runs one connection's
// statements in order. Once the head has run for 200 ms, the jobs not sent yet, new ones while
// it lasts, and the reads sent after it are diverted: their requests run them on pooled
// connections of their own (a read sent already still runs here; its rows are dropped). Batches
// sent after it stay, as they cannot run twice.
//
// A statement libpq refuses on a good connection (too many values are refused before anything
// is sent) fails its own job. A refusal because the connection went bad, or after part of a
// batch went out, abandons the connection (which rolls the part back) once the results that
// came are taken in; the job goes again first on the next connection.
class SharedConn final : public task::LoopObject {
 public:
  using Connect = std::function<Result<std::unique_ptr<PgConn>>()>;

  SharedConn(task::Loop& loop, Connect connect, std::chrono::milliseconds timeout);
  ~SharedConn() override;

  // Runs one read (Conn::Read's kind of statement) from a task of the loop and waits for its
  // rows. Sets `diverted` instead, without rows, when the connection is held up by a slow
  // statement: the caller then runs the read on a connection of its own.
  Result<Rows> Read(std::string_view sql, const Params& params, bool& diverted);
  // Runs `statements` as one transaction, on a sync point of their own and without BEGIN or
  // COMMIT. Fails with the first failure, or the commit's. Sets `diverted`, having sent nothing,
  // as Read does.
  Status RunBatch(const std::vector<Deferred>& statements, bool& diverted);

 private:
  struct Job {
    std::string_view sql;                // a read's text, or "(pipelined)" for a batch
    const Params* params;                // a read's values
    const std::vector<Deferred>* batch;  // a transaction sent whole, instead of sql and params
    std::optional<Result<Rows>> result;  // set when done
    std::optional<task::Signal> signal;  // notified when done, or when asked to connect
    bool resent = false;    // sent again once already (a stray cancel, a lost connection)
    bool diverted = false;  // to run elsewhere: the connection is held up
  };
  struct Segment {
    enum class Kind { kPrepare, kRead, kBatch };
    Segment(Kind k, Job* j, std::size_t n) : kind(k), job(j), statements(n) {}
    Kind kind;
    Job* job;                  // null once the job has its result or stopped waiting
    std::size_t statements;    // results due before the sync point
    std::string prepared;      // kPrepare: the text
    std::size_t results = 0;   // of them, come so far
    bool afterResult = false;  // a result came; the null that ends it is next
    std::optional<Error> failed;
    bool cancelled = false;    // outlived its deadline; a cancel was sent
    bool strayCancel = false;  // failed by a cancel that may have been meant for another
    bool stalled = false;      // ran long enough at the head that what follows was diverted
    task::Deadline head{};     // when it reached the head of the queue
  };

  Result<Rows> Wait(Job& job, bool& diverted);
  // Whether the head has held up the queue long enough that new jobs go elsewhere.
  bool HeldUp() const { return !segments_.empty() && segments_.front().stalled; }
  // Sends what follows a slow head elsewhere (see the class comment).
  void Divert();
  // Asks the server to end the head's statement; the connection is abandoned when that takes
  // longer than the grace.
  void CancelHead();
  // When the timer is due for the head: its stall, its deadline, or its cancel's grace.
  task::Deadline DueOf(const Segment& head) const;
  // Takes `job` out of the queue or its segment, once its request stopped waiting.
  void Withdraw(Job& job);
  // Opens the connection in the calling task, minding the pause after failures.
  void Open();
  // Queues the segments of one job; false when libpq refused, with the job completed or the
  // connection abandoned.
  bool QueueJob(Job* job);
  bool Prepare(std::string_view sql, const Params& params);
  bool QueueStatement(std::string_view sql, const Params& params);
  // Posts a pass of Send() unless one is pending.
  void Schedule();
  void Send();
  void ArmRead();
  void ArmWrite();
  void ArmTimer();
  void OnTimer();
  void OnReadable(bool ok);
  void Collect();
  // The head segment ended: completes its job and lets the next one start its time.
  void Finish();
  void Complete(Job* job, Result<Rows> result, task::Deadline head);
  // Fails what is under way with `error` and closes the connection; a queued statement's task
  // is asked to open the next one.
  void Abandon(Error error);
  // The connection failed while writing: takes in the results that came before, then abandons.
  void Lose(Error error);
  void Disconnect();
  // Whether a 57014 of `segment` can be the stray effect of a cancel meant for an earlier one.
  bool StrayCancel(const Segment& segment) const;
  void CheckThread() const;

  task::Loop& loop_;
  Connect connect_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<PgConn> conn_;
  std::unique_ptr<task::Watch> watch_;
  std::unique_ptr<task::Timer> timer_;
  std::deque<Job*> waiting_;      // asked for, not sent yet
  std::deque<Segment> segments_;  // sent, in order: what the results will answer
  std::uint64_t generation_ = 0;  // of conn_: callbacks of an earlier connection do nothing
  bool connecting_ = false;
  bool sendPosted_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool timed_ = false;
  task::Deadline opened_{};    // when conn_ was opened
  task::Deadline nextOpen_{};  // no connection is opened before this
  std::chrono::milliseconds pause_{0};
  task::Deadline lastCancel_{};
  std::thread::id thread_;  // the loop's
};

}  // namespace murvale::database
