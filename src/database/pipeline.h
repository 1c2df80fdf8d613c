#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pg.h"
#include "task/loop.h"
#include "task/wait.h"
#include "util/error.h"

namespace murvale::database {

// Why a shared connection refused a statement: a transaction, or a statement that may change
// rows, needs a connection of its own (Pool::Acquire).
inline constexpr const char* kOwnConnection = "this statement needs a connection of its own";

// One connection that the requests of one event loop share for statements that change nothing,
// outside any transaction: the session look-up, pages, searches.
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

  // The connection handle the stores take; its statements go through Run.
  Conn& Front() { return front_; }

 private:
  struct Job {
    std::string_view sql;
    const Params* params;
    std::optional<Result<Rows>> result;  // set when done
    std::optional<task::Signal> signal;  // notified when done, or when asked to connect
    task::Clock::time_point sent{};
  };
  struct Command {
    enum class Kind { kPrepare, kExec, kSync } kind;
    Job* job;         // for kExec
    std::string sql;  // for kPrepare
  };

  void open();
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
  Conn front_;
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

}  // namespace murvale::database
