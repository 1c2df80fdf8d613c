#include "database/pg/pg.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "database/pg/health.h"
#include "database/pg/reports.h"
#include "task/blocking.h"
#include "task/wait.h"

namespace murvale::database {
namespace {

using namespace std::chrono_literals;

// libpq's own words for a connection attempt past its deadline.
constexpr char kConnectTimedOut[] = "timeout expired";

// The end of connecting: `timeout` from now, or sooner when the connection string's
// connect_timeout says so, which PQconnectPoll leaves to its caller (seconds, at least 2 as
// libpq itself has it; none when unset or 0), or when the request's deadline comes first.
task::Deadline connectDeadline(PGconn* conn, std::chrono::milliseconds timeout) {
  const task::Deadline start = task::Clock::now();
  task::Deadline deadline = std::min(start + timeout, task::RequestDeadline());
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

}  // namespace

PgConn::~PgConn() { PQfinish(conn_); }

namespace {

std::vector<std::string> splitList(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr || *value == '\0') return out;
  std::string_view rest(value);
  for (;;) {
    auto comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

// A connection string's value, quoted for the keyword/value form.
std::string quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// One connection string per host of `url`, in order, each with every other setting of it; empty
// when it names at most one host (or cannot be read, which connecting then reports).
std::vector<std::string> perHost(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return {};
  std::vector<std::string> hosts, addresses, ports;
  std::string common;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    const std::string_view key(o->keyword);
    if (key == "host") {
      hosts = splitList(o->val);
    } else if (key == "hostaddr") {
      addresses = splitList(o->val);
    } else if (key == "port") {
      ports = splitList(o->val);
    } else if (o->val != nullptr) {
      common.append(o->keyword).append("=").append(quoted(o->val)).append(" ");
    }
  }
  PQconninfoFree(options);
  const std::size_t n = std::max(hosts.size(), addresses.size());
  if (n <= 1) return {};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string one = common;
    if (i < hosts.size() && !hosts[i].empty()) one.append("host=").append(quoted(hosts[i]));
    if (i < addresses.size() && !addresses[i].empty()) {
      one.append(" hostaddr=").append(quoted(addresses[i]));
    }
    // One port serves every host; otherwise each host has its own.
    const std::string* port = ports.size() == 1  ? &ports[0]
                              : i < ports.size() ? &ports[i]
                                                 : nullptr;
    if (port != nullptr && !port->empty()) one.append(" port=").append(quoted(*port));
    out.push_back(std::move(one));
  }
  return out;
}

// Hosts that ran into their deadline, and when. For this long after, they are tried after the
// others: a node that froze would otherwise cost every connection opened after a failover its
// whole deadline before the next host's turn.
constexpr auto kSlowHostMemory = std::chrono::seconds(30);

// Until it answers again, such a host is waited on this long at a time while another host may
// answer: a frozen node first in the list then costs a new connection this much, not its whole
// deadline, once its time at the back has passed.
constexpr auto kSlowHostTurn = std::chrono::milliseconds(250);

class SlowHosts {
 public:
  // Whether `host` ran into its deadline lately.
  bool Recent(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = noted_.find(host);
    return it != noted_.end() && task::Clock::now() - it->second < kSlowHostMemory;
  }
  // Whether it has not answered since it last did.
  bool Known(const std::string& host) {
    std::lock_guard lock(mu_);
    return noted_.contains(host);
  }
  void Answered(const std::string& host) {
    std::lock_guard lock(mu_);
    noted_.erase(host);
  }
  // A turn on it ended without an answer while another host took the connection.
  void Slow(const std::string& host) {
    std::lock_guard lock(mu_);
    noted_[host] = task::Clock::now();
  }
  // It ran into its deadline, connecting or on a statement: the connections opened to it
  // before are likely to hang as well.
  void Silent(const std::string& host) {
    std::lock_guard lock(mu_);
    noted_[host] = task::Clock::now();
    silentAt_[host] = silences_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void AgeForTesting() {
    std::lock_guard lock(mu_);
    for (auto& [host, when] : noted_) when -= kSlowHostMemory;
  }
  // How often any host ran into its deadline so far; taken when a connection opens.
  std::uint64_t Silences() const { return silences_.load(std::memory_order_relaxed); }
  // Whether `host` ran into its deadline since `Silences()` was `mark`; when not, `mark` moves
  // on to now, so that a connection asks under the lock only once after another host's
  // silence.
  bool SilentSince(const std::string& host, std::uint64_t& mark) {
    const std::uint64_t now = Silences();
    if (now == mark) return false;
    std::lock_guard lock(mu_);
    auto it = silentAt_.find(host);
    if (it != silentAt_.end() && it->second > mark) return true;
    mark = now;
    return false;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, task::Deadline> noted_;
  std::unordered_map<std::string, std::uint64_t> silentAt_;  // never forgotten: hosts are few
  std::atomic<std::uint64_t> silences_{0};
};

SlowHosts& slowHosts() {
  static SlowHosts* hosts = new SlowHosts;  // never destroyed: used until the process ends
  return *hosts;
}

// A connection under way to one host, driven in turns: a walk can leave a host that froze for
// the others and come back to it with what is left of its deadline.
class Connecting {
 public:
  Connecting(const std::string& url, std::chrono::milliseconds timeout)
      : conn_(std::make_unique<PgConn>(PQconnectStart(url.c_str()), timeout)) {
    if (conn_->raw() != nullptr) deadline_ = connectDeadline(conn_->raw(), timeout);
  }

  task::Deadline deadline() const { return deadline_; }

  // Drives the handshake until it ends, or `until` passes first (then nothing, and the attempt
  // goes on with the next turn).
  std::optional<Result<std::unique_ptr<PgConn>>> Drive(task::Deadline until) {
    PGconn* raw = conn_->raw();
    if (raw == nullptr) return Fail("out of memory opening a database connection");
    // Connecting waits through task::WaitFd, so a request waiting for the database leaves its
    // thread free for others.
    while (PQstatus(raw) != CONNECTION_BAD && polling_ != PGRES_POLLING_OK &&
           polling_ != PGRES_POLLING_FAILED) {
      const int socket = PQsocket(raw);
      if (socket < 0) break;
      const auto ready =
          polling_ == PGRES_POLLING_WRITING ? task::Ready::kWritable : task::Ready::kReadable;
      if (!task::WaitFd(socket, ready, std::min(until, deadline_))) {
        // Short of the deadline only when the turn ended: the request's deadline, which moves
        // closer when its client leaves, ends the attempt as well.
        if (until < deadline_ && task::Clock::now() >= until &&
            task::Clock::now() < task::RequestDeadline()) {
          return std::nullopt;
        }
        return Fail(Error::Of(Error::Kind::kUnavailable, kConnectTimedOut));
      }
      polling_ = PQconnectPoll(raw);
    }
    if (PQstatus(raw) != CONNECTION_OK) return Fail(ConnectionError(raw));
    return std::move(conn_);
  }

 private:
  std::unique_ptr<PgConn> conn_;
  task::Deadline deadline_ = task::Deadline::max();
  PostgresPollingStatusType polling_ = PGRES_POLLING_WRITING;
};

}  // namespace

Result<std::unique_ptr<PgConn>> PgConn::Open(const std::string& url,
                                             std::chrono::milliseconds timeout) {
  // libpq walks the hosts itself only when it blocks; waiting without blocking, one deadline
  // would cover them all and a frozen first host would keep every later one from its turn.
  struct Host {
    explicit Host(std::string one) : url(std::move(one)) {}
    std::string url;
    std::optional<Connecting> underWay;
    bool timedOut = false;  // it had its whole deadline
    Error last;
  };
  std::vector<Host> hosts;
  for (std::string& one : perHost(url)) hosts.emplace_back(std::move(one));
  if (hosts.empty()) hosts.emplace_back(url);
  std::stable_partition(hosts.begin(), hosts.end(),
                        [](const Host& one) { return !slowHosts().Recent(one.url); });
  // A host that froze is waited on in turns while another host may still answer, and the
  // others are tried again in between: after a failover the replica that refused a moment ago
  // is the new primary, and a walk that began before the promotion would otherwise sit out the
  // frozen old primary's whole deadline meanwhile.
  auto anotherMayAnswer = [&](const Host& one) {
    return std::ranges::any_of(hosts, [&](const Host& h) { return &h != &one && !h.timedOut; });
  };
  for (bool underWay = true; underWay;) {
    underWay = false;
    for (Host& host : hosts) {
      if (host.timedOut) continue;
      if (!host.underWay) host.underWay.emplace(host.url, timeout);
      const bool turns = slowHosts().Known(host.url) && anotherMayAnswer(host);
      auto step =
          host.underWay->Drive(turns ? task::Clock::now() + kSlowHostTurn : task::Deadline::max());
      if (!step) {
        underWay = true;
        continue;
      }
      const task::Deadline deadline = host.underWay->deadline();
      host.underWay.reset();
      if (*step) step.emplace(SetUp(std::move(**step), deadline));
      if (*step) {
        slowHosts().Answered(host.url);
        for (const Host& left : hosts) {
          if (left.underWay) slowHosts().Slow(left.url);
        }
        (**step)->host_ = host.url;
        (**step)->silenceMark_ = slowHosts().Silences();
        return std::move(*step);
      }
      host.last = step->error();
      host.timedOut = host.last.message == kConnectTimedOut;
      if (host.timedOut) {
        slowHosts().Silent(host.url);
      } else {
        slowHosts().Answered(host.url);
      }
      if (task::Clock::now() >= task::RequestDeadline()) {
        underWay = false;
        break;
      }
    }
  }
  // Each host's reason is told, in the order they were tried.
  Error last = hosts.back().last;
  last.message.clear();
  for (const Host& host : hosts) {
    if (host.last.message.empty()) continue;
    if (!last.message.empty()) last.message.append("; ");
    last.message.append(host.last.message);
  }
  return Fail(std::move(last));
}

void AgeSlowHostsForTesting() { slowHosts().AgeForTesting(); }

Result<std::unique_ptr<PgConn>> PgConn::SetUp(std::unique_ptr<PgConn> conn,
                                              task::Deadline deadline) {
  PGconn* raw = conn->conn_;
  if (PQsetnonblocking(raw, 1) != 0) return Fail(ConnectionError(raw));
  // Notices ("already exists, skipping") are not errors and must not reach the log.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  // Times come back in UTC and are shown in the server's zone by the row mapping. The server
  // ends a statement itself as well, for when the cancel of one this side gave up on cannot be
  // sent; but only after this side has given up: a COMMIT whose wait for a synchronous replica
  // the server's own timeout ends is answered as committed while no replica may have it, and
  // a failover would then lose a write this side acknowledged. Setting the session up is still
  // part of connecting.
  conn->openDeadline_ = deadline;
  const std::chrono::milliseconds timeout = conn->timeout_;
  Params params;
  params.Add(
      std::to_string((timeout + std::max<std::chrono::milliseconds>(timeout / 2, 1s)).count()));
  auto set = conn->Exec(
      "SELECT set_config('TimeZone', 'UTC', false), set_config('DateStyle', 'ISO', false), "
      "set_config('statement_timeout', $1, false)",
      params);
  if (!set) {
    Error error = set.error();
    if (!error.Is(Error::Kind::kDeadlineExceeded)) error.kind = Error::Kind::kUnavailable;
    return Fail(std::move(error));
  }
  conn->openDeadline_ = task::Deadline::max();
  return conn;
}

bool PgConn::Gone() {
  if (Broken()) return true;
  // Its host has since left another connection without an answer: frozen, or cut off, most
  // likely, and this one would hang as well.
  if (slowHosts().SilentSince(host_, silenceMark_)) return true;
  // Nothing is due on an idle connection. What came anyway is, as good as always, the end of
  // the session (a FATAL message, then the close); the rare notice costs a reconnect.
  int socket = PQsocket(conn_);
  pollfd p{socket, POLLIN, 0};
  return socket < 0 || ::poll(&p, 1, 0) != 0;
}

void PgConn::Cancel() {
  if (pendingCancels.fetch_add(1) >= kMaxPendingCancels) {
    pendingCancels.fetch_sub(1);
    CountCancelSkipped();
    return;
  }
  PGcancel* cancel = PQgetCancel(conn_);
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

void PgConn::StartRoundTrip() {
  const task::Deadline own = std::min(task::Clock::now() + timeout_, openDeadline_);
  const task::Deadline request = task::RequestDeadline();
  requestBound_ = request < own;
  deadline_ = std::min(own, request);
}

bool PgConn::Expire() {
  if (!expired_) {
    expired_ = true;
    expiredByRequest_ = requestBound_;
    CountDeadlineExpiry();
    if (!requestBound_) slowHosts().Silent(host_);
    // The server may be busy rather than gone; then the cancel ends what it still runs for a
    // connection nobody reads any more.
    Cancel();
  }
  return false;
}

Error PgConn::ExpiredError() const {
  return Error::Of(Error::Kind::kDeadlineExceeded,
                   expiredByRequest_ ? std::string("the request's deadline passed")
                                     : "the database did not answer within " +
                                           std::to_string(timeout_.count()) + " ms");
}

bool PgConn::SendBuffered() {
  for (;;) {
    int pending = PQflush(conn_);
    if (pending == 0) return true;
    if (pending < 0) return false;
    int socket = PQsocket(conn_);
    if (socket < 0) return false;
    // The server may stop reading until its answers so far are taken in: wait for either, and
    // take in whatever came, so that neither side stalls on a full socket.
    if (!task::WaitFd(socket, task::Ready::kEither, deadline_)) return Expire();
    if (PQconsumeInput(conn_) != 1) return false;
  }
}

PGresult* PgConn::NextResult() {
  if (expired_) return nullptr;
  while (PQisBusy(conn_)) {
    int socket = PQsocket(conn_);
    if (socket < 0) break;
    if (!task::WaitFd(socket, task::Ready::kReadable, deadline_)) {
      Expire();
      return nullptr;
    }
    if (PQconsumeInput(conn_) != 1) break;  // PQgetResult reports the failure
  }
  return PQgetResult(conn_);
}

Error PgConn::ResultFailure(PGresult* res) {
  if (ReadOnlyNode(res)) readOnly_ = true;
  return ResultError(conn_, res);
}

std::optional<Error> PgConn::Failure(PGresult* res, std::chrono::steady_clock::duration took,
                                     std::string_view sql) {
  ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
  Error err = ResultFailure(res);
  PQclear(res);
  Report(err.message, took, 0, sql);
  return err;
}

Status PgConn::Send(std::string_view sql, const Params& params) {
  if (expired_) return Fail(ExpiredError());
  if (auto checked = CheckParams(sql, params); !checked) return checked;
  if (!pipelining_) {
    if (PQenterPipelineMode(conn_) != 1) return Fail(ConnectionError(conn_));
    pipelining_ = true;
  }
  auto pointers = params.Pointers();
  const int n = static_cast<int>(pointers.size());
  const std::string* name = prepared_.Find(sql);
  std::string key(sql);
  if (name == nullptr && !prepared_.Full()) {
    const std::string& fresh = prepared_.Add(sql);
    if (PQsendPrepare(conn_, fresh.c_str(), key.c_str(), n, nullptr) != 1) {
      prepared_.Forget(sql);
      return Fail(ConnectionError(conn_));
    }
    queued_.push_back({key, true});
    name = &fresh;
  }
  int ok =
      name != nullptr
          ? PQsendQueryPrepared(conn_, name->c_str(), n, pointers.data(), nullptr, nullptr, 0)
          : PQsendQueryParams(conn_, key.c_str(), n, nullptr, pointers.data(), nullptr, nullptr, 0);
  if (ok != 1) return Fail(ConnectionError(conn_));
  queued_.push_back({std::move(key), false});
  return {};
}

std::string_view PgConn::QueuedText() const {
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

Result<Rows> PgConn::Flush() {
  if (expired_) {
    // Nothing more goes over a connection given up.
    queued_.clear();
    pipelining_ = false;
    return Fail(ExpiredError());
  }
  auto start = std::chrono::steady_clock::now();
  StartRoundTrip();
  std::optional<Error> failure;
  Rows last;
  if (PQpipelineSync(conn_) != 1 || !SendBuffered()) {
    failure = expired_ ? ExpiredError() : ConnectionError(conn_);
    if (expired_)
      Report(failure->message, std::chrono::steady_clock::now() - start, 0, QueuedText());
  }
  std::size_t i = 0;
  for (; i < queued_.size() && !failure.has_value(); ++i) {
    PGresult* res = NextResult();
    ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (!queued_[i].prepare)
        last = Rows(res);
      else
        PQclear(res);
    } else {
      if (status != PGRES_PIPELINE_ABORTED) {
        failure = expired_ ? ExpiredError() : ResultFailure(res);
        Report(failure->message, std::chrono::steady_clock::now() - start, 0, queued_[i].sql);
      }
      PQclear(res);
      if (queued_[i].prepare) prepared_.Forget(queued_[i].sql);
    }
    if (res != nullptr) {
      // Each statement's results end with a null.
      while (PGresult* extra = NextResult()) PQclear(extra);
    }
  }
  // Statements after a failure were skipped: their prepares never happened either.
  for (; i < queued_.size(); ++i) {
    if (queued_[i].prepare) prepared_.Forget(queued_[i].sql);
  }
  // Drain what is left up to the sync point, then leave pipeline mode. An error there is the
  // implicit end of what ran (a COMMIT refused at its end, say), and the round trip's failure.
  for (int guard = 0; guard < 100000 && !expired_; ++guard) {
    PGresult* res = NextResult();
    if (res == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) {
        if (!failure) failure = ConnectionError(conn_);
        break;
      }
      continue;
    }
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(res);
      break;
    }
    if (status == PGRES_FATAL_ERROR && !failure) {
      failure = ResultFailure(res);
      Report(failure->message, std::chrono::steady_clock::now() - start, 0, QueuedText());
    }
    PQclear(res);
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (!failure && expired_) {
    // The answers came but not the end of the pipeline: what was run is not known to be done.
    failure = ExpiredError();
    Report(failure->message, took, 0, QueuedText());
  }
  if (!failure && took > kSlowStatement) {
    Report("SLOW SQL >= 200ms", took, last.size(), QueuedText());
  }
  queued_.clear();
  PQexitPipelineMode(conn_);
  pipelining_ = false;
  if (failure) return std::unexpected(*failure);
  return last;
}

bool PgConn::InTransaction() const {
  return open_ || (!pipelining_ && PQtransactionStatus(conn_) != PQTRANS_IDLE);
}

Status PgConn::Defer(std::string_view sql, const Params& params) {
  if (!open_) {
    auto rows = Exec(sql, params);
    if (!rows) return Forward(rows);
    return {};
  }
  if (InjectedFailure()) return InjectedError();
  return Send(sql, params);
}

Result<Rows> PgConn::Exec(std::string_view sql, const Params& params) {
  if (expired_) return Fail(ExpiredError());
  if (InjectedFailure()) return InjectedError();
  // Even a lone statement goes through the pipeline: preparing and running it then share one
  // round trip.
  if (auto s = Send(sql, params); !s) {
    if (pipelining_) (void)Flush();
    return Forward(s);
  }
  return Flush();
}

Status PgConn::ExecSimple(std::string_view sql) {
  if (pipelining_) {
    auto rows = Exec(sql, {});
    if (!rows) return Forward(rows);
    return {};
  }
  if (expired_) return Fail(ExpiredError());
  if (InjectedFailure()) return InjectedError();
  auto start = std::chrono::steady_clock::now();
  StartRoundTrip();
  std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) != 1 || !SendBuffered()) {
    Error err = expired_ ? ExpiredError() : ConnectionError(conn_);
    Report(err.message, std::chrono::steady_clock::now() - start, 0, sql);
    return Fail(std::move(err));
  }
  // Several statements give several results; the first failure counts.
  std::optional<Error> failed;
  while (PGresult* res = NextResult()) {
    if (failed) {
      PQclear(res);
      continue;
    }
    if (auto f = Failure(res, std::chrono::steady_clock::now() - start, sql)) {
      failed = std::move(f);
    } else {
      PQclear(res);
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (!failed && expired_) {
    failed = ExpiredError();
    Report(failed->message, took, 0, sql);
  }
  if (failed) return std::unexpected(*failed);
  if (took > kSlowStatement) Report("SLOW SQL >= 200ms", took, 0, sql);
  return {};
}

Result<bool> PgConn::BeginTransaction() {
  if (InTransaction()) return false;
  if (InjectedFailure()) return InjectedError();
  // BEGIN travels with the transaction's first statement that needs an answer.
  if (auto s = Send("BEGIN", {}); !s) return Forward(s);
  open_ = true;
  return true;
}

void PgConn::RollbackTransaction() {
  if (pipelining_) (void)Flush();
  open_ = false;
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) (void)ExecSimple("ROLLBACK");
}

Status PgConn::CommitTransaction() {
  auto rows = Exec("COMMIT", {});
  open_ = false;
  if (!rows) {
    if (pipelining_) (void)Flush();
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) (void)ExecSimple("ROLLBACK");
    return Forward(rows);
  }
  // An earlier statement may have failed, turning the COMMIT into a rollback.
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    (void)ExecSimple("ROLLBACK");
    return Fail(Error::Of(Error::Kind::kAborted, "transaction rolled back"));
  }
  return {};
}

}  // namespace murvale::database
