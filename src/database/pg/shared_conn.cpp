#include "database/pg/shared_conn.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "database/pg/health.h"
#include "database/pg/reports.h"
#include "metrics/metrics.h"

namespace murvale::database {
namespace {

// Statements of one pass; more wait for the next pass.
constexpr std::size_t kMaxPass = 64;
// How long the head may hold up the statements after it before they are diverted.
constexpr auto kStall = kSlowStatement;
// How long a cancelled statement may take to end before its connection is abandoned.
constexpr auto kCancelGrace = std::chrono::seconds(1);
// The pause before opening again after a failure, doubling while failures go on.
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kMaxPause = std::chrono::milliseconds(2000);
// A connection that served this long before it was lost was sound: the next opens at once.
constexpr auto kSound = std::chrono::seconds(1);

bool succeeded(ExecStatusType status) {
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

Error outOfOrder() {
  return Error::Of(Error::Kind::kUnavailable, "the database answered out of order");
}

Error requestDeadlinePassed() {
  return Error::Of(Error::Kind::kDeadlineExceeded, "the request's deadline passed");
}

}  // namespace

SharedConn::SharedConn(task::Loop& loop, Connect connect, std::chrono::milliseconds timeout)
    : loop_(loop),
      connect_(std::move(connect)),
      timeout_(timeout),
      timer_(loop.MakeTimer()),
      thread_(std::this_thread::get_id()) {}

SharedConn::~SharedConn() { Disconnect(); }

void SharedConn::CheckThread() const {
  // Its state is the loop's alone; a use from another thread would race every callback.
  assert(std::this_thread::get_id() == thread_);
}

Result<Rows> SharedConn::Read(std::string_view sql, const Params& params, bool& diverted) {
  CheckThread();
  if (auto checked = CheckParams(sql, params); !checked) return Forward(checked);
  Job job{.sql = sql, .params = &params, .batch = nullptr, .result = {}, .signal = {}};
  return Wait(job, diverted);
}

Status SharedConn::RunBatch(const std::vector<Deferred>& statements, bool& diverted) {
  CheckThread();
  if (statements.empty()) return {};
  for (const Deferred& d : statements) {
    if (auto checked = CheckParams(d.sql, d.params); !checked) return checked;
  }
  Job job{
      .sql = "(pipelined)", .params = nullptr, .batch = &statements, .result = {}, .signal = {}};
  auto done = Wait(job, diverted);
  if (!done) return Forward(done);
  return {};
}

Result<Rows> SharedConn::Wait(Job& job, bool& diverted) {
  diverted = false;
  if (HeldUp()) {
    diverted = true;
    return Rows();
  }
  job.signal.emplace();
  waiting_.push_back(&job);
  // A server that ended the session while nothing was under way (a restart, an operator's
  // terminate) is noticed here rather than by this request's failure.
  if (conn_ && segments_.empty() && conn_->Gone()) Disconnect();
  const task::Deadline deadline = task::RequestDeadline();
  for (;;) {
    if (!conn_ && !connecting_) {
      Open();
    } else if (conn_) {
      Schedule();
    }
    if (job.result || job.diverted) break;
    if (!job.signal->WaitUntil(deadline) && !job.result && !job.diverted) {
      Withdraw(job);
      return Fail(requestDeadlinePassed());
    }
    if (job.result || job.diverted) break;
    // Woken without a result: the connection went and this job is the first to go on the next.
    job.signal.emplace();
  }
  if (job.diverted) {
    diverted = true;
    return Rows();
  }
  return std::move(*job.result);
}

void SharedConn::Withdraw(Job& job) {
  if (auto it = std::find(waiting_.begin(), waiting_.end(), &job); it != waiting_.end()) {
    waiting_.erase(it);
  }
  // Nobody waits any more for what runs now when no job waits for anything up to this one (a
  // prepare of its text may be what runs): the server stops it, as at its deadline.
  bool first = true;
  for (Segment& s : segments_) {
    if (s.job == &job) {
      s.job = nullptr;
      if (first && conn_ && !segments_.front().cancelled) CancelHead();
      break;
    }
    if (s.job != nullptr) first = false;
  }
  // It may have been the one to open the next connection.
  if (!conn_ && !connecting_ && !waiting_.empty()) waiting_.front()->signal->Notify();
}

void SharedConn::Open() {
  connecting_ = true;
  if (task::Clock::now() < nextOpen_) {
    // Nobody notifies it: a pause that serves the loop's other tasks meanwhile.
    task::Signal pause;
    (void)pause.WaitUntil(std::min(nextOpen_, task::RequestDeadline()));
    if (task::Clock::now() < nextOpen_) {
      connecting_ = false;  // this request's deadline came first; its wait gives up
      return;
    }
  }
  auto opened = connect_();  // the loop serves other tasks meanwhile; theirs queue up
  connecting_ = false;
  if (opened && PQenterPipelineMode((*opened)->raw()) != 1) {
    opened = Fail(ConnectionError((*opened)->raw()));
  }
  if (!opened) {
    // What waited fails with it; the pool's outage rules keep the next attempts from piling up
    // (one tries at a time, the others fail at once).
    Error error = opened.error();
    if (!error.Is(Error::Kind::kDeadlineExceeded)) error.kind = Error::Kind::kUnavailable;
    auto queued = std::move(waiting_);
    waiting_.clear();
    for (Job* j : queued) Complete(j, Fail(error), {});
    return;
  }
  conn_ = std::move(*opened);
  opened_ = task::Clock::now();
  metrics::SharedConnectionOpened();
  ++generation_;
  watch_ = loop_.WatchFd(PQsocket(conn_->raw()));
  Send();
}

void SharedConn::Schedule() {
  if (sendPosted_ || waiting_.empty()) return;
  sendPosted_ = true;
  loop_.Post([this, generation = generation_] {
    if (generation != generation_) return;
    sendPosted_ = false;
    Send();
  });
}

bool SharedConn::QueueStatement(std::string_view sql, const Params& params) {
  PGconn* raw = conn_->raw();
  auto pointers = params.Pointers();
  const int n = static_cast<int>(pointers.size());
  if (const std::string* name = conn_->Prepared().Find(sql)) {
    return PQsendQueryPrepared(raw, name->c_str(), n, pointers.data(), nullptr, nullptr, 0) == 1;
  }
  // Past the cache's bound the text goes unprepared, and libpq takes it as a C string.
  const std::string text(sql);
  return PQsendQueryParams(raw, text.c_str(), n, nullptr, pointers.data(), nullptr, nullptr, 0) ==
         1;
}

bool SharedConn::QueueJob(Job* job) {
  PGconn* raw = conn_->raw();
  PreparedTexts& texts = conn_->Prepared();
  // Whether libpq holds part of a segment without its sync point: then only closing the
  // connection keeps the part from joining the next segment's transaction.
  bool partial = false;
  auto refused = [&] {
    Error error = ConnectionError(raw);
    if (!partial && PQstatus(raw) == CONNECTION_OK) {
      // The statement itself: it fails alone, and nothing of it went out.
      error.kind = Error::Kind::kGeneric;
      Report(error.message, {}, 0, job->sql);
      Complete(job, Fail(error), {});
      return false;
    }
    // The connection went bad, or holds part of a segment: it is given up. Without its sync
    // point none of the job ran to its end, so it goes first on the next connection (once).
    if (!job->resent) {
      job->resent = true;
      waiting_.push_front(job);
    } else {
      Report(error.message, {}, 0, job->sql);
      Complete(job, Fail(error), {});
    }
    Lose(std::move(error));
    return false;
  };
  auto push = [&](Segment segment) {
    if (segments_.empty()) segment.head = task::Clock::now();
    segments_.push_back(std::move(segment));
  };
  auto forEach = [&](auto&& fn) {
    if (job->batch == nullptr) return fn(job->sql, *job->params);
    for (const Deferred& d : *job->batch) {
      if (!fn(d.sql, d.params)) return false;
    }
    return true;
  };
  // New texts first, each prepared in a segment of its own.
  const bool prepared = forEach([&](std::string_view sql, const Params& params) {
    if (texts.Find(sql) != nullptr || texts.Full()) return true;
    const std::string text(sql);
    const std::string& name = texts.Add(sql);
    if (PQsendPrepare(raw, name.c_str(), text.c_str(), static_cast<int>(params.size()), nullptr) !=
        1) {
      texts.Forget(sql);
      return false;
    }
    partial = true;
    if (PQpipelineSync(raw) != 1) return false;
    partial = false;
    Segment segment{Segment::Kind::kPrepare, nullptr, 1};
    segment.prepared = text;
    push(std::move(segment));
    return true;
  });
  if (!prepared) return refused();
  const bool queued = forEach([&](std::string_view sql, const Params& params) {
    if (!QueueStatement(sql, params)) return false;
    partial = true;
    return true;
  });
  if (!queued || PQpipelineSync(raw) != 1) return refused();
  push(Segment{job->batch ? Segment::Kind::kBatch : Segment::Kind::kRead, job,
               job->batch ? job->batch->size() : 1});
  return true;
}

void SharedConn::Send() {
  if (!conn_ || waiting_.empty()) return;
  const std::uint64_t generation = generation_;
  std::size_t statements = 0;
  while (!waiting_.empty() && statements < kMaxPass) {
    Job* job = waiting_.front();
    waiting_.pop_front();
    if (!QueueJob(job)) {
      if (generation != generation_) return;  // abandoned
      continue;
    }
    statements += job->batch ? job->batch->size() : 1;
  }
  metrics::SharedPassSent(statements);
  PGconn* raw = conn_->raw();
  // One write for the whole pass, or the rest once the socket takes more.
  int pending = PQflush(raw);
  if (pending < 0) return Lose(ConnectionError(raw));
  if (pending == 1) ArmWrite();
  ArmRead();
  ArmTimer();
  Schedule();  // what did not fit in this pass
}

void SharedConn::ArmRead() {
  if (reading_ || segments_.empty()) return;
  reading_ = true;
  const std::uint64_t generation = generation_;
  // Results libpq took in while it wrote are not in the socket any more: no readiness would
  // announce them.
  if (PQisBusy(conn_->raw()) == 0) {
    loop_.Post([this, generation] {
      if (generation != generation_) return;
      reading_ = false;
      Collect();
    });
    return;
  }
  watch_->Await(task::Ready::kReadable, [this, generation](bool ok) {
    if (generation != generation_) return;
    reading_ = false;
    OnReadable(ok);
  });
}

void SharedConn::ArmWrite() {
  if (writing_) return;
  writing_ = true;
  watch_->Await(task::Ready::kWritable, [this, generation = generation_](bool ok) {
    if (generation != generation_) return;
    writing_ = false;
    int pending = ok ? PQflush(conn_->raw()) : -1;
    if (pending < 0) return Lose(ConnectionError(conn_->raw()));
    if (pending == 1) ArmWrite();
  });
}

task::Deadline SharedConn::DueOf(const Segment& head) const {
  if (head.cancelled) return head.head + kCancelGrace;
  if (!head.stalled) return head.head + std::min<task::Clock::duration>(kStall, timeout_);
  return head.head + timeout_;
}

void SharedConn::ArmTimer() {
  // Set for the head's next due time; when it fires for a head that ended meanwhile, it is set
  // again for the head there is then. Under steady load that is a few settings a second, not
  // one a statement.
  if (timed_ || segments_.empty()) return;
  timed_ = true;
  timer_->At(DueOf(segments_.front()), [this, generation = generation_] {
    if (generation != generation_) return;
    timed_ = false;
    OnTimer();
  });
}

void SharedConn::Divert() {
  segments_.front().stalled = true;
  auto wake = [](Job* job) {
    job->diverted = true;
    job->signal->Notify();
  };
  for (std::size_t i = 1; i < segments_.size(); ++i) {
    Segment& s = segments_[i];
    if (s.kind == Segment::Kind::kRead && s.job != nullptr) wake(std::exchange(s.job, nullptr));
  }
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (Job* job : waiting) wake(job);
}

void SharedConn::OnTimer() {
  if (!conn_ || segments_.empty()) return;
  Segment& s = segments_.front();
  const task::Deadline now = task::Clock::now();
  if (now < DueOf(s)) return ArmTimer();
  if (!s.stalled && !s.cancelled) {
    Divert();
    if (now < DueOf(s)) return ArmTimer();
  }
  Error error =
      Error::Of(Error::Kind::kDeadlineExceeded,
                "the database did not answer within " + std::to_string(timeout_.count()) + " ms");
  // The cancel did not end it: the server is gone or frozen.
  if (s.cancelled) return Abandon(std::move(error));
  CountDeadlineExpiry();
  std::string_view text = s.kind == Segment::Kind::kPrepare ? std::string_view(s.prepared)
                          : s.job != nullptr                ? s.job->sql
                                                            : std::string_view("(given up)");
  Report(error.message, now - s.head, 0, text);
  if (s.job != nullptr) Complete(std::exchange(s.job, nullptr), Fail(std::move(error)), {});
  CancelHead();
}

void SharedConn::CancelHead() {
  Segment& s = segments_.front();
  const task::Deadline now = task::Clock::now();
  s.cancelled = true;
  s.head = now;  // the grace counts from the cancel
  lastCancel_ = now;
  conn_->Cancel();
  ArmTimer();
}

void SharedConn::OnReadable(bool ok) {
  PGconn* raw = conn_->raw();
  const bool read = ok && PQconsumeInput(raw) == 1;
  // What came before the connection failed (the read that brought the end of the session
  // brings the results before it too) still reaches its jobs first.
  const std::uint64_t generation = generation_;
  Collect();
  if (generation != generation_) return;
  if (!read || PQstatus(raw) != CONNECTION_OK) Abandon(ConnectionError(raw));
}

bool SharedConn::StrayCancel(const Segment& segment) const {
  // A cancel ends whatever the backend runs when it arrives; one sent for a head that ended
  // just before may land on the next statement instead.
  return !segment.cancelled && lastCancel_ != task::Deadline{} &&
         task::Clock::now() - lastCancel_ < 2 * kCancelGrace;
}

void SharedConn::Collect() {
  PGconn* raw = conn_->raw();
  const std::uint64_t generation = generation_;
  while (!segments_.empty() && PQisBusy(raw) == 0) {
    PGresult* res = PQgetResult(raw);
    Segment& s = segments_.front();
    if (res == nullptr) {
      if (PQstatus(raw) != CONNECTION_OK) return Abandon(ConnectionError(raw));
      if (!s.afterResult) return Abandon(outOfOrder());
      s.afterResult = false;
      continue;
    }
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(res);
      if (s.afterResult || s.results < s.statements) return Abandon(outOfOrder());
      Finish();
      if (generation != generation_) return;
      continue;
    }
    if (s.afterResult) {
      PQclear(res);
      return Abandon(outOfOrder());
    }
    s.afterResult = true;
    const bool ofStatement = s.results < s.statements;
    if (ofStatement) ++s.results;
    if (succeeded(status)) {
      if (!ofStatement) {
        PQclear(res);
        return Abandon(outOfOrder());
      }
      if (s.kind == Segment::Kind::kRead && s.job != nullptr) {
        Complete(std::exchange(s.job, nullptr), Rows(res), s.head);
      } else {
        PQclear(res);
      }
      continue;
    }
    if (status == PGRES_PIPELINE_ABORTED) {
      PQclear(res);
      if (!s.failed) s.failed = Error::Of(Error::Kind::kAborted, "skipped after a failure");
      continue;
    }
    // An error: of a statement, or, after them, of the implicit COMMIT at the sync point.
    // A node that turned read-only is left like one that ended the session: the connection
    // opened next finds the primary.
    const bool ends = EndsSession(raw, res) || ReadOnlyNode(res);
    // A cancel meant for another statement, or the prepare of this one's text cancelled:
    // nothing of it ran.
    const bool stray = (Sqlstate(res) == "57014" && StrayCancel(s)) ||
                       (Sqlstate(res) == "26000" && s.kind != Segment::Kind::kPrepare);
    Error error = ResultError(raw, res);
    PQclear(res);
    std::string_view text = "(pipelined)";
    if (s.kind == Segment::Kind::kPrepare) {
      text = s.prepared;
    } else if (s.job != nullptr && s.kind == Segment::Kind::kRead) {
      text = s.job->sql;
    } else if (s.job != nullptr && ofStatement) {
      text = (*s.job->batch)[s.results - 1].sql;
    }
    // One given up at its deadline was reported then.
    if (!s.cancelled) Report(error.message, task::Clock::now() - s.head, 0, text);
    if (!s.failed || s.failed->Is(Error::Kind::kAborted)) s.failed = error;
    s.strayCancel = s.strayCancel || stray;
    if (s.kind == Segment::Kind::kRead && s.job != nullptr) {
      Job* job = std::exchange(s.job, nullptr);
      // The read that runs when the session ends fails with it (whether it brought the end or
      // not cannot be told, and one that ends every session it runs in must not go on doing
      // so); the reads after it go again on the next connection.
      if (stray && !ends && !job->resent) {
        job->resent = true;
        waiting_.push_front(job);
      } else {
        Complete(job, Fail(error), s.head);
      }
    }
    if (ends) return Abandon(std::move(error));
  }
  ArmRead();
  ArmTimer();
  Schedule();
}

void SharedConn::Finish() {
  Segment s = std::move(segments_.front());
  segments_.pop_front();
  if (!segments_.empty()) segments_.front().head = task::Clock::now();
  if (s.kind == Segment::Kind::kPrepare && s.failed) conn_->Prepared().Forget(s.prepared);
  if (s.job == nullptr) return;
  if (s.kind == Segment::Kind::kBatch && s.failed && s.strayCancel && !s.job->resent) {
    // Rolled back whole by a cancel meant for another statement: it goes again, once.
    s.job->resent = true;
    waiting_.push_front(s.job);
    return;
  }
  if (s.failed) return Complete(s.job, Fail(std::move(*s.failed)), s.head);
  Complete(s.job, Rows(), s.head);
}

void SharedConn::Complete(Job* job, Result<Rows> result, task::Deadline head) {
  if (result && head != task::Deadline{}) {
    auto took = task::Clock::now() - head;
    if (took > kSlowStatement) Report("SLOW SQL >= 200ms", took, result->size(), job->sql);
  }
  job->result = std::move(result);
  job->signal->Notify();
}

void SharedConn::Lose(Error error) {
  // Results that came before the connection failed still reach their jobs.
  const std::uint64_t generation = generation_;
  (void)PQconsumeInput(conn_->raw());
  Collect();
  if (generation == generation_) Abandon(std::move(error));
}

void SharedConn::Abandon(Error error) {
  if (!error.Is(Error::Kind::kDeadlineExceeded)) error.kind = Error::Kind::kUnavailable;
  auto segments = std::move(segments_);
  segments_.clear();
  const bool sound = task::Clock::now() - opened_ >= kSound;
  Disconnect();
  // Lost soon after it was opened: the next one waits a little, longer each time.
  pause_ = sound                 ? std::chrono::milliseconds(0)
           : pause_.count() == 0 ? kFirstPause
                                 : std::min(pause_ * 2, kMaxPause);
  nextOpen_ = task::Clock::now() + pause_;
  // A read that was under way changes nothing and goes again on the next connection, once; a
  // batch may have committed or not, and fails. Past a deadline nothing goes again.
  std::vector<Job*> again;
  for (Segment& s : segments) {
    if (s.job == nullptr) continue;
    if (s.kind == Segment::Kind::kRead && !s.job->resent &&
        !error.Is(Error::Kind::kDeadlineExceeded)) {
      s.job->resent = true;
      again.push_back(s.job);
    } else {
      Complete(s.job, Fail(error), {});
    }
  }
  waiting_.insert(waiting_.begin(), again.begin(), again.end());
  // Jobs not sent yet go on the next connection, which the first of them opens.
  if (!waiting_.empty()) waiting_.front()->signal->Notify();
}

void SharedConn::Disconnect() {
  ++generation_;
  if (timer_) timer_->Cancel();
  watch_.reset();  // before the descriptor closes with the connection
  if (conn_) metrics::SharedConnectionClosed();
  conn_.reset();
  segments_.clear();
  sendPosted_ = reading_ = writing_ = timed_ = false;
}

}  // namespace murvale::database
