#include "database/pipeline.h"

#include <cstddef>
#include <utility>

#include "metrics/metrics.h"

namespace murvale::database {
namespace {

// Statements of one pass on one sync point; more wait for the next pass.
constexpr std::size_t kMaxBatch = 64;

bool succeeded(ExecStatusType status) {
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

Pipeline::Pipeline(task::Loop& loop, Connect connect, std::chrono::milliseconds timeout)
    : loop_(loop), connect_(std::move(connect)), timeout_(timeout), timer_(loop.MakeTimer()) {}

Pipeline::~Pipeline() { disconnect(); }

Result<Rows> Pipeline::Run(std::string_view sql, const Params& params) {
  if (!sql.starts_with("SELECT ")) return Fail(kOwnConnection);
  if (Conn::injectedFailure()) return Fail("injected statement failure");
  if (params.HoldsNul()) return Conn::refuseNul(sql);
  Job job{.sql = sql,
          .params = &params,
          .batch = nullptr,
          .failed = std::nullopt,
          .result = std::nullopt,
          .signal = std::nullopt,
          .sent = {}};
  return wait(job);
}

Status Pipeline::RunBatch(const std::vector<Deferred>& statements) {
  if (statements.empty()) return {};
  for (const Deferred& d : statements) {
    if (d.params.HoldsNul()) return Conn::refuseNul(d.sql);
  }
  Job job{.sql = "(pipelined)",
          .params = nullptr,
          .batch = &statements,
          .failed = std::nullopt,
          .result = std::nullopt,
          .signal = std::nullopt,
          .sent = {}};
  auto done = wait(job);
  if (!done) return Forward(done);
  return {};
}

Result<Rows> Pipeline::wait(Job& job) {
  job.signal.emplace();
  waiting_.push_back(&job);
  // A server that ended the session while nothing was under way (a restart, an operator's
  // terminate) is noticed here rather than by this request's failure.
  if (conn_ && inflight_.empty() && conn_->Gone()) disconnect();
  for (;;) {
    if (!conn_ && !connecting_) {
      open();
    } else if (conn_) {
      schedule();
    }
    if (job.result) break;
    job.signal->Wait();
    if (job.result) break;
    // Woken without a result: the connection went and this statement is the first to go on the
    // next one.
    job.signal.emplace();
  }
  return std::move(*job.result);
}

void Pipeline::open() {
  connecting_ = true;
  auto opened = connect_();  // the loop serves other tasks meanwhile; theirs queue up
  connecting_ = false;
  if (opened && PQenterPipelineMode((*opened)->raw()) != 1) {
    opened = Fail("cannot enter pipeline mode");
  }
  if (!opened) {
    auto queued = std::move(waiting_);
    waiting_.clear();
    for (Job* job : queued) complete(job, Forward(opened));
    return;
  }
  conn_ = std::move(*opened);
  metrics::SharedConnectionOpened();
  ++generation_;
  watch_ = loop_.WatchFd(PQsocket(conn_->raw()));
  send();
}

void Pipeline::schedule() {
  if (sendPosted_ || waiting_.empty()) return;
  sendPosted_ = true;
  loop_.Post([this, generation = generation_] {
    if (generation != generation_) return;
    sendPosted_ = false;
    send();
  });
}

bool Pipeline::prepare(const Job& job) {
  PGconn* raw = conn_->raw();
  auto one = [&](std::string_view sql, const Params& params) {
    if (conn_->prepared_.contains(sql) || conn_->prepared_.size() >= kMaxPrepared) return true;
    std::string key(sql);
    std::string name = conn_->nextName();
    if (PQsendPrepare(raw, name.c_str(), key.c_str(), static_cast<int>(params.size()),
                      nullptr) != 1 ||
        PQpipelineSync(raw) != 1) {
      return false;
    }
    inflight_.push_back({Command::Kind::kPrepare, nullptr, key});
    inflight_.push_back({Command::Kind::kSync, nullptr, {}});
    conn_->prepared_.emplace(std::move(key), std::move(name));
    return true;
  };
  if (job.batch == nullptr) return one(job.sql, *job.params);
  for (const Deferred& d : *job.batch) {
    if (!one(d.sql, d.params)) return false;
  }
  return true;
}

bool Pipeline::queue(std::string_view sql, const Params& params) {
  PGconn* raw = conn_->raw();
  auto pointers = params.Pointers();
  const int n = static_cast<int>(pointers.size());
  auto it = conn_->prepared_.find(sql);
  if (it != conn_->prepared_.end()) {
    return PQsendQueryPrepared(raw, it->second.c_str(), n, pointers.data(), nullptr, nullptr, 0) ==
           1;
  }
  // Past the cache's bound the text goes unprepared, and libpq takes it as a C string.
  const std::string text(sql);
  return PQsendQueryParams(raw, text.c_str(), n, nullptr, pointers.data(), nullptr, nullptr, 0) ==
         1;
}

void Pipeline::send() {
  if (!conn_ || waiting_.empty()) return;
  PGconn* raw = conn_->raw();
  // New texts first, each prepared on a sync point of its own.
  for (const Job* job : waiting_) {
    if (!prepare(*job)) return abandon(Error{Conn::errorText(raw, nullptr)});
  }
  const auto now = task::Clock::now();
  std::size_t statements = 0;
  std::size_t reads = 0;  // on the sync point still open
  // The reads of the pass share one sync point; a batch has one of its own, so that no other
  // statement joins its transaction and its failure aborts only itself.
  auto endReads = [&] {
    if (reads == 0) return true;
    reads = 0;
    inflight_.push_back({Command::Kind::kSync, nullptr, {}});
    return PQpipelineSync(raw) == 1;
  };
  while (!waiting_.empty() && statements < kMaxBatch) {
    Job* job = waiting_.front();
    if (job->batch == nullptr) {
      if (!queue(job->sql, *job->params)) return abandon(Error{Conn::errorText(raw, nullptr)});
      inflight_.push_back({Command::Kind::kExec, job, {}});
      ++reads;
      ++statements;
    } else {
      if (!endReads()) return abandon(Error{Conn::errorText(raw, nullptr)});
      for (std::size_t i = 0; i < job->batch->size(); ++i) {
        const Deferred& d = (*job->batch)[i];
        if (!queue(d.sql, d.params)) return abandon(Error{Conn::errorText(raw, nullptr)});
        inflight_.push_back({Command::Kind::kBatchExec, job, {}, i});
      }
      if (PQpipelineSync(raw) != 1) return abandon(Error{Conn::errorText(raw, nullptr)});
      inflight_.push_back({Command::Kind::kBatchEnd, job, {}});
      statements += job->batch->size();
    }
    waiting_.pop_front();
    job->sent = now;
  }
  // The last sync flushes what the pass queued: one write for all of it, or the rest once the
  // socket takes more.
  if (!endReads()) return abandon(Error{Conn::errorText(raw, nullptr)});
  metrics::SharedPassSent(statements);
  int pending = PQflush(raw);
  if (pending < 0) return abandon(Error{Conn::errorText(raw, nullptr)});
  if (pending == 1) armWrite();
  armRead();
  armTimer();
  schedule();  // what did not fit in this pass
}

void Pipeline::armRead() {
  if (reading_ || inflight_.empty()) return;
  reading_ = true;
  const std::uint64_t generation = generation_;
  // Results libpq took in while it wrote are not in the socket any more: no readiness would
  // announce them.
  if (!inflight_.empty() && PQisBusy(conn_->raw()) == 0) {
    loop_.Post([this, generation] {
      if (generation != generation_) return;
      reading_ = false;
      collect();
    });
    return;
  }
  watch_->Await(task::Ready::kReadable, [this, generation](bool ok) {
    if (generation != generation_) return;
    reading_ = false;
    onReadable(ok);
  });
}

void Pipeline::armWrite() {
  if (writing_) return;
  writing_ = true;
  watch_->Await(task::Ready::kWritable, [this, generation = generation_](bool ok) {
    if (generation != generation_) return;
    writing_ = false;
    int pending = ok ? PQflush(conn_->raw()) : -1;
    if (pending < 0) return abandon(Error{Conn::errorText(conn_->raw(), nullptr)});
    if (pending == 1) armWrite();
  });
}

void Pipeline::armTimer() {
  // Set for the oldest statement under way; when it fires for one already answered, it is set
  // again for the oldest left. Under steady load that is one setting a deadline, not one a pass.
  if (timed_) return;
  for (const Command& command : inflight_) {
    if (command.job == nullptr) continue;
    timed_ = true;
    timer_->At(command.job->sent + timeout_, [this, generation = generation_] {
      if (generation != generation_) return;
      timed_ = false;
      for (const Command& c : inflight_) {
        if (c.job == nullptr) continue;
        if (task::Clock::now() < c.job->sent + timeout_) break;
        conn_->expire();
        Conn::report(conn_->expiredError().message, task::Clock::now() - c.job->sent, 0,
                     "(pipelined)");
        return abandon(conn_->expiredError());
      }
      armTimer();
    });
    return;
  }
}

void Pipeline::onReadable(bool ok) {
  if (!ok || PQconsumeInput(conn_->raw()) != 1 || PQstatus(conn_->raw()) != CONNECTION_OK) {
    return abandon(Error{Conn::errorText(conn_->raw(), nullptr)});
  }
  collect();
}

void Pipeline::collect() {
  PGconn* raw = conn_->raw();
  std::size_t again = 0;  // aborted by an earlier statement's failure: first in line again
  bool ended = false;     // the last result ended a statement's results
  const std::uint64_t generation = generation_;
  while (!inflight_.empty() && PQisBusy(raw) == 0) {
    PGresult* res = PQgetResult(raw);
    if (res == nullptr) {
      // The end of one statement's results. Two in a row would mean libpq and this side
      // disagree on what is under way; a connection that failed ends here too.
      if (ended || PQstatus(raw) != CONNECTION_OK) {
        return abandon(
            Error{ended ? "the database answered out of order" : Conn::errorText(raw, nullptr)});
      }
      ended = true;
      continue;
    }
    ended = false;
    Command command = std::move(inflight_.front());
    inflight_.pop_front();
    const ExecStatusType status = PQresultStatus(res);
    switch (command.kind) {
      case Command::Kind::kSync:
        PQclear(res);
        if (status != PGRES_PIPELINE_SYNC) {
          return abandon(Error{"the database answered out of order"});
        }
        break;
      case Command::Kind::kPrepare:
        if (!succeeded(status)) {
          // Its statements fail on the missing name; the next pass prepares it again.
          if (status != PGRES_PIPELINE_ABORTED) {
            Conn::report(Conn::resultError(raw, res).message, {}, 0, command.sql);
          }
          conn_->prepared_.erase(command.sql);
        }
        PQclear(res);
        break;
      case Command::Kind::kBatchExec:
        if (!succeeded(status) && status != PGRES_PIPELINE_ABORTED && !command.job->failed) {
          // Its transaction is rolled back at its sync point; the statements after it in the
          // batch come back aborted.
          Error error = Conn::resultError(raw, res);
          Conn::report(error.message, task::Clock::now() - command.job->sent, 0,
                       (*command.job->batch)[command.index].sql);
          command.job->failed = std::move(error);
        }
        PQclear(res);
        break;
      case Command::Kind::kBatchEnd:
        PQclear(res);
        if (status != PGRES_PIPELINE_SYNC) {
          return abandon(Error{"the database answered out of order"});
        }
        if (command.job->failed) {
          complete(command.job, Fail(*command.job->failed));
        } else {
          complete(command.job, Rows());
        }
        break;
      case Command::Kind::kExec:
        if (succeeded(status)) {
          complete(command.job, Rows(res));
        } else if (status == PGRES_PIPELINE_ABORTED) {
          PQclear(res);
          waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(again++), command.job);
        } else {
          // A FATAL error ends the session: what was sent after this statement never runs, and
          // fails with it rather than going again.
          const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
          const bool ended = severity != nullptr && (std::string_view(severity) == "FATAL" ||
                                                     std::string_view(severity) == "PANIC");
          Error error = Conn::resultError(raw, res);
          PQclear(res);
          Conn::report(error.message, task::Clock::now() - command.job->sent, 0, command.job->sql);
          complete(command.job, Fail(error));
          if (ended) return abandon(error);
        }
        break;
    }
    if (generation != generation_) return;
  }
  armRead();
  schedule();
}

void Pipeline::complete(Job* job, Result<Rows> result) {
  if (result && job->sent != task::Clock::time_point{}) {
    auto took = task::Clock::now() - job->sent;
    if (took > kSlowStatement) Conn::report("SLOW SQL >= 200ms", took, result->size(), job->sql);
  }
  job->result = std::move(result);
  job->signal->Notify();
}

void Pipeline::abandon(const Error& error) {
  auto inflight = std::move(inflight_);
  inflight_.clear();
  disconnect();
  for (Command& command : inflight) {
    if (command.kind == Command::Kind::kExec || command.kind == Command::Kind::kBatchEnd) {
      complete(command.job, Fail(error));
    }
  }
  // Statements not sent yet go on the next connection, which the first of them opens.
  if (!waiting_.empty()) waiting_.front()->signal->Notify();
}

void Pipeline::disconnect() {
  ++generation_;
  if (timer_) timer_->Cancel();
  watch_.reset();  // before the descriptor closes with the connection
  if (conn_) metrics::SharedConnectionClosed();
  conn_.reset();
  inflight_.clear();
  sendPosted_ = reading_ = writing_ = timed_ = false;
}

Result<Rows> Front::Run(std::string_view sql, const Params& params) {
  if (open_ || own_ || !sql.starts_with("SELECT ")) {
    auto own = this->own();
    if (!own) return Forward(own);
    return (*own)->Exec(sql, params);
  }
  return pipeline_.Run(sql, params);
}

Status Front::Defer(std::string_view sql, const Params& params) {
  if (!open_ || moved_) {
    auto rows = Run(sql, params);
    if (!rows) return Forward(rows);
    return {};
  }
  if (Conn::injectedFailure()) return Fail("injected statement failure");
  batch_.push_back({std::string(sql), params});
  return {};
}

Status Front::ExecSimple(std::string_view sql) {
  auto own = this->own();
  if (!own) return Forward(own);
  return (*own)->ExecSimple(sql);
}

Result<bool> Front::Begin() {
  if (open_) return false;
  if (Conn::injectedFailure()) return Fail("injected statement failure");
  open_ = true;
  batch_.clear();
  return true;
}

Status Front::Commit() {
  if (!open_) return {};
  open_ = false;
  if (moved_) {
    Status s = moved_->Commit();
    moved_.reset();
    return s;
  }
  std::vector<Deferred> batch = std::move(batch_);
  batch_.clear();
  if (Conn::injectedFailure()) return Fail("injected statement failure");
  return pipeline_.RunBatch(batch);
}

void Front::Rollback() {
  open_ = false;
  moved_.reset();  // rolls back what went to the own connection
  batch_.clear();  // what was only collected was never sent
}

Result<Conn*> Front::own() {
  if (!own_) {
    auto lease = pool_.Acquire();
    if (!lease) return Forward(lease);
    own_.emplace(std::move(*lease));
  }
  Conn& conn = **own_;
  if (open_ && !moved_) {
    auto tx = Transaction::Begin(conn);
    if (!tx) return Forward(tx);
    moved_.emplace(std::move(*tx));
    // Counted once already, as they were collected.
    for (const Deferred& d : batch_) {
      if (auto s = conn.send(d.sql, d.params); !s) return Forward(s);
    }
    batch_.clear();
  }
  return &conn;
}

}  // namespace murvale::database
