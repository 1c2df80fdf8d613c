/*
 * Counts what the server does as it happens and renders the totals as Prometheus text at each
 * scrape; all of it is compiled only when MURVALE_METRICS is set. Figures of requests, statements
 * and shared connections live in relaxed atomics, mostly split into shards, which the collecting
 * functions sum when a scrape comes. Less frequent events go straight to the library's registry,
 * and current levels are pulled through a callback. Request figures hang off a route table reached
 * through an atomic pointer, so counting takes no table lock while a new table is published.
 * Exposition joins these sources with process figures read from the system.
 */
#include "metrics/metrics.h"

#include "util/version.h"

#if MURVALE_METRICS

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

namespace murvale::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Hot figures are kept per thread (a thread picks its shard on first use), each shard on cache
// lines of its own, so that threads counting at once never write the same line.
constexpr unsigned kShards = 16;

// Threads are dealt to shards in turn, so the 17th to ask gets 16 % 16 = 0 and shares with the
// first. Sharing costs only contention, since the cells are atomic and no count is lost.
unsigned ShardIndex() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

// Relaxed order is enough because each cell is a total of its own: the addition stays atomic, but
// it publishes no other memory to a reader.
void Add(std::atomic<std::uint64_t>& cell, std::uint64_t n) {
  cell.fetch_add(n, std::memory_order_relaxed);
}

// The upper bounds of the request latency buckets, in nanoseconds; +Inf follows.
constexpr std::array<std::uint64_t, 14> kLatencyBounds{
    500'000,       1'000'000,     2'500'000,     5'000'000,     10'000'000,
    25'000'000,    50'000'000,    100'000'000,   250'000'000,   500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
// Distinct status codes one route and method is counted under; a further one is counted as
// "other" (no route answers that many).
constexpr std::size_t kCodes = 16;

// The position of a method is its column in Table::slots. "other" has to stay last, as MethodIndex
// falls back to the last entry.
constexpr std::array<std::string_view, 8> kMethods{"GET",    "HEAD",  "POST",    "PUT",
                                                   "DELETE", "PATCH", "OPTIONS", "other"};

// The match is exact and case-sensitive, so "GET" gives 0 while "get" or an unknown method gives
// 7, "other". This keeps the number of method labels fixed whatever clients send.
std::size_t MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

// The alignment also rounds the size up: 15 buckets, the sum and 17 answer counts take 264 bytes,
// padded to 320, so neighbours in an array never meet on one 64-byte line.
struct alignas(64) SlotShard {
  // Each bucket holds only its own requests; CollectRequests makes the counts cumulative. The
  // extra last cell takes what lies above the highest bound.
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> buckets{};
  std::atomic<std::uint64_t> sumNanos{0};
  std::array<std::atomic<std::uint64_t>, kCodes + 1> answers{};  // by code index, then "other"
};

// The figures of one route and method.
struct Slot {
  std::array<std::atomic<int>, kCodes> codes{};  // 0 while free; claimed once, never changed
  std::array<SlotShard, kShards> shards;

  // Finds the cell of a status, claiming the first free one if it has none. Cells fill from the
  // front and are never released, so reaching a 0 proves the status has no cell further on. With
  // 200 and then 404 seen, they hold 0 and 1, and a later 200 gets 0 again.
  std::size_t CodeIndex(int status) {
    for (std::size_t i = 0; i < kCodes; ++i) {
      int seen = codes[i].load(std::memory_order_acquire);
      if (seen == status) return i;
      if (seen == 0) {
        if (codes[i].compare_exchange_strong(seen, status, std::memory_order_acq_rel)) return i;
        // A failed exchange leaves the winner's code in seen. If another thread has just claimed
        // the cell for the same status, both share it; otherwise the search moves on, so one
        // status never holds two cells.
        if (seen == status) return i;
      }
    }
    // All cells are taken by other codes. This index is the extra last cell of SlotShard::answers,
    // the one shown as "other".
    return kCodes;
  }
};

// Route labels in slot order: "unmatched", "unlisted", then the patterns, sorted for lookup.
// Immutable once published; a slot is created the first time its route and method answer.
struct Table {
  std::vector<std::string> routes;
  // One cell per route and method, row by row, each null until SlotFor fills it. The table owns
  // the slots through these raw pointers.
  std::unique_ptr<std::atomic<Slot*>[]> slots;

  explicit Table(std::vector<std::string> patterns) {
    std::sort(patterns.begin(), patterns.end());
    // std::unique removes only neighbouring duplicates, so it relies on the sort above. A pattern
    // listed twice, say once per method, gets a single row.
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    routes = {std::string(kUnmatched), "unlisted"};
    routes.insert(routes.end(), patterns.begin(), patterns.end());
    // make_unique value-initialises the array, so every cell starts null, which SlotFor and
    // CollectRequests take to mean that nothing was answered there yet.
    slots = std::make_unique<std::atomic<Slot*>[]>(routes.size() * kMethods.size());
  }
  ~Table() {
    for (std::size_t i = 0; i < routes.size() * kMethods.size(); ++i) delete slots[i].load();
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // An empty route maps to row 0, a known pattern to its own row, and anything else to row 1, so
  // an unexpected route adds no new label. With patterns "/a" and "/b", "/b" gives 3 and "/c"
  // gives 1.
  std::size_t RouteIndex(std::string_view route) const {
    if (route.empty()) return 0;
    // The search begins after the two fixed labels, which are outside the sorted range.
    auto it = std::lower_bound(routes.begin() + 2, routes.end(), route);
    return it != routes.end() && *it == route ? static_cast<std::size_t>(it - routes.begin()) : 1;
  }

  // Returns the slot of a cell, creating it without a lock. Route 2 with POST (method 2) is cell 2
  // * 8 + 2 = 18. Slots are made on demand because each carries 16 padded shards, about 5 KB.
  Slot& SlotFor(std::size_t route, std::size_t method) {
    std::atomic<Slot*>& cell = slots[route * kMethods.size() + method];
    Slot* slot = cell.load(std::memory_order_acquire);
    if (slot != nullptr) return *slot;
    auto made = std::make_unique<Slot>();
    // Of several threads creating the same slot, one wins the exchange and hands its object over
    // to the table. For the others the exchange stores the winner's pointer in slot, and their own
    // unused object is freed by its unique_ptr. Acquire and release make the slot's initial
    // contents visible to whoever reads the pointer.
    if (cell.compare_exchange_strong(slot, made.get(), std::memory_order_acq_rel)) {
      return *made.release();
    }
    return *slot;
  }
};

struct alignas(64) HotShard {
  std::atomic<std::uint64_t> statements{0};
  std::atomic<std::uint64_t> passes{0};            // on shared connections
  std::atomic<std::uint64_t> sharedStatements{0};  // sent in those passes
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> bytesOut{0};
};

// The figures counted as they happen, from any thread.
struct Metrics {
  // Has to be declared before the families below: members are initialised in declaration order,
  // and their initialisers register themselves here.
  prometheus::Registry registry;
  std::array<HotShard, kShards> hot;
  std::atomic<std::int64_t> sharedOpen{0};
  // Points to the newest entry of tables. The constructor sets it, so readers may dereference it
  // without a null check.
  std::atomic<Table*> table{nullptr};
  std::mutex mu;                               // guards the two below
  std::vector<std::unique_ptr<Table>> tables;  // every table published, kept for late readers
  std::function<Levels()> levels;

  prometheus::Family<prometheus::Counter>& failures =
      prometheus::BuildCounter()
          .Name("murvale_db_statement_failures_total")
          .Help("Statements that failed, by the class of their SQLSTATE (its first two characters)")
          .Register(registry);
  prometheus::Histogram& poolWait =
      prometheus::BuildHistogram()
          .Name("murvale_db_pool_wait_seconds")
          .Help("Time callers waited for a free pool connection, when none was free at once")
          .Register(registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                                           0.1, 0.5, 1, 5, 10, 30});
  prometheus::Counter& poolTimeouts =
      prometheus::BuildCounter()
          .Name("murvale_db_pool_timeouts_total")
          .Help("Callers that gave up waiting for a pool connection")
          .Register(registry)
          .Add({});
  prometheus::Gauge& hashesQueued = prometheus::BuildGauge()
                                        .Name("murvale_bcrypt_queued")
                                        .Help("Password hashes waiting for a hashing thread")
                                        .Register(registry)
                                        .Add({});
  prometheus::Gauge& hashesRunning = prometheus::BuildGauge()
                                         .Name("murvale_bcrypt_running")
                                         .Help("Password hashes being computed")
                                         .Register(registry)
                                         .Add({});
  prometheus::Histogram& hashTime =
      prometheus::BuildHistogram()
          .Name("murvale_bcrypt_duration_seconds")
          .Help("Time one password hash took on its hashing thread")
          .Register(registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2,
                                                           5, 10, 30});
  prometheus::Counter& uploads = prometheus::BuildCounter()
                                     .Name("murvale_uploads_written_total")
                                     .Help("Uploaded files written to disk")
                                     .Register(registry)
                                     .Add({});
  prometheus::Counter& uploadBytes = prometheus::BuildCounter()
                                         .Name("murvale_upload_bytes_total")
                                         .Help("Bytes of the uploaded files written to disk")
                                         .Register(registry)
                                         .Add({});
  prometheus::Family<prometheus::Counter>& uploadFailures =
      prometheus::BuildCounter()
          .Name("murvale_upload_failures_total")
          .Help("Uploaded files that could not be written, by reason")
          .Register(registry);

  Metrics() {
    prometheus::BuildGauge()
        .Name("murvale_build_info")
        .Help("Always 1; the version of the running build is its label")
        .Register(registry)
        .Add({{"version", std::string(util::BuildVersion())}})
        .Set(1);
    // Each reason from the start, at 0, so that an alert on its rate has a series to watch.
    for (const char* reason : {"no_space", "unwritable", "io", "database"}) {
      uploadFailures.Add({{"reason", reason}});
    }
    // An empty table stands in until SetRoutes is called. Requests answered before then are
    // counted under "unmatched" or "unlisted".
    auto first = std::make_unique<Table>(std::vector<std::string>{});
    table.store(first.get());
    tables.push_back(std::move(first));
  }
};

// Never destroyed: threads may still count while the process exits.
Metrics& Get() {
  static Metrics* metrics = new Metrics;
  return *metrics;
}

// Times are summed as whole nanoseconds and turned into seconds, Prometheus's base unit, only on
// output: 2'500'000 becomes 0.0025.
double Seconds(std::uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Builds a family with one unlabelled value. Any type other than Counter is stored as a gauge, so
// callers pass only Counter or Gauge; histograms are assembled by hand.
MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f = Family(std::move(name), std::move(help), type);
  ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// Sums the shards into plain totals and turns them into families. Threads go on counting
// meanwhile, so the result is no single snapshot: a request may already be in the buckets but not
// yet in the code counts. The next scrape picks up the rest.
void CollectRequests(Metrics& metrics, std::vector<MetricFamily>& out) {
  MetricFamily answers =
      Family("murvale_http_requests_total",
             "Requests answered, by route pattern, method and status code", MetricType::Counter);
  MetricFamily latency = Family("murvale_http_request_duration_seconds",
                                "Time from a request's first byte to the end of its answer, by "
                                "route pattern and method",
                                MetricType::Histogram);
  // The pointer is read once, so the whole scrape works on one table even if SetRoutes publishes
  // another. Only this table is reported; counts made in an earlier one are not carried over.
  Table& table = *metrics.table.load(std::memory_order_acquire);
  for (std::size_t r = 0; r < table.routes.size(); ++r) {
    for (std::size_t m = 0; m < kMethods.size(); ++m) {
      Slot* slot = table.slots[r * kMethods.size() + m].load(std::memory_order_acquire);
      if (slot == nullptr) continue;
      std::vector<ClientMetric::Label> labels{{"method", std::string(kMethods[m])},
                                              {"route", table.routes[r]}};
      ClientMetric h;
      h.label = labels;
      std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};
      std::array<std::uint64_t, kCodes + 1> codes{};
      std::uint64_t sum = 0;
      for (const SlotShard& shard : slot->shards) {
        for (std::size_t b = 0; b < buckets.size(); ++b) {
          buckets[b] += shard.buckets[b].load(std::memory_order_relaxed);
        }
        for (std::size_t c = 0; c < codes.size(); ++c) {
          codes[c] += shard.answers[c].load(std::memory_order_relaxed);
        }
        sum += shard.sumNanos.load(std::memory_order_relaxed);
      }
      std::uint64_t cumulative = 0;
      // Prometheus buckets are cumulative, each including all faster requests: own counts of 3, 2
      // and 0 are exported as 3, 5 and 5.
      for (std::size_t b = 0; b < buckets.size(); ++b) {
        cumulative += buckets[b];
        ClientMetric::Bucket bucket;
        bucket.cumulative_count = cumulative;
        bucket.upper_bound = b < kLatencyBounds.size() ? Seconds(kLatencyBounds[b])
                                                       : std::numeric_limits<double>::infinity();
        h.histogram.bucket.push_back(bucket);
      }
      // Taken from the running total rather than from a counter of its own, so it equals the +Inf
      // bucket, as the histogram format requires, even while requests are being counted.
      h.histogram.sample_count = cumulative;
      h.histogram.sample_sum = Seconds(sum);
      latency.metric.push_back(std::move(h));
      for (std::size_t c = 0; c < codes.size(); ++c) {
        // Unclaimed cells and codes without a count yield no series.
        if (codes[c] == 0) continue;
        // Cell c of answers belongs to the code in cell c of codes. The last cell has no such
        // partner, and the 0 given for it turns into the label "other".
        int code = c < kCodes ? slot->codes[c].load(std::memory_order_acquire) : 0;
        ClientMetric a;
        a.label = labels;
        a.label.push_back({"code", code != 0 ? std::to_string(code) : "other"});
        a.counter.value = static_cast<double>(codes[c]);
        answers.metric.push_back(std::move(a));
      }
    }
  }
  out.push_back(std::move(answers));
  out.push_back(std::move(latency));

  std::uint64_t in = 0, sent = 0, statements = 0, passes = 0, shared = 0;
  for (const HotShard& shard : metrics.hot) {
    in += shard.bytesIn.load(std::memory_order_relaxed);
    sent += shard.bytesOut.load(std::memory_order_relaxed);
    statements += shard.statements.load(std::memory_order_relaxed);
    passes += shard.passes.load(std::memory_order_relaxed);
    shared += shard.sharedStatements.load(std::memory_order_relaxed);
  }
  out.push_back(Single("murvale_http_request_bytes_total",
                       "Bytes of requests (header and body) read", MetricType::Counter,
                       static_cast<double>(in)));
  out.push_back(Single("murvale_http_response_bytes_total",
                       "Bytes of answers (head and body) written", MetricType::Counter,
                       static_cast<double>(sent)));
  out.push_back(Single("murvale_db_statements_total", "Statements sent to the database",
                       MetricType::Counter, static_cast<double>(statements)));
  out.push_back(Single("murvale_db_shared_connections",
                       "The I/O threads' shared read connections open", MetricType::Gauge,
                       static_cast<double>(metrics.sharedOpen.load(std::memory_order_relaxed))));
  out.push_back(Single("murvale_db_shared_passes_total",
                       "Writes of the statements an I/O thread's requests queued on its shared "
                       "connection",
                       MetricType::Counter, static_cast<double>(passes)));
  out.push_back(Single("murvale_db_shared_statements_total",
                       "Statements sent on the I/O threads' shared connections",
                       MetricType::Counter, static_cast<double>(shared)));
}

// Asks the registered source for the current levels and exports them. Without a source a default
// Levels is exported.
void CollectLevels(Metrics& metrics, std::vector<MetricFamily>& out) {
  std::function<Levels()> source;
  {
    std::lock_guard lock(metrics.mu);
    // The source is copied under the lock and called after it is released, so a slow source holds
    // up neither SetRoutes nor SetLevelSource. It also means a scrape under way may still call a
    // source that has just been replaced, so what it captures has to live long enough for that.
    source = metrics.levels;
  }
  Levels l = source ? source() : Levels{};
  auto gauge = [&out](std::string name, std::string help, std::uint64_t value) {
    out.push_back(
        Single(std::move(name), std::move(help), MetricType::Gauge, static_cast<double>(value)));
  };
  gauge("murvale_http_requests_in_flight", "Requests read and not yet answered",
        l.requestsInFlight);
  gauge("murvale_http_open_connections", "Client connections open", l.openConnections);
  gauge("murvale_db_pool_size", "The most database connections the pool opens", l.poolSize);
  gauge("murvale_db_pool_connections_in_use", "Database connections lent out", l.poolInUse);
  gauge("murvale_db_pool_waiters", "Callers waiting for a database connection", l.poolWaiters);
  gauge("murvale_db_unreachable", "1 while the database cannot be reached", l.dbUnreachable);
  auto counter = [&out](std::string name, std::string help, std::uint64_t value) {
    out.push_back(
        Single(std::move(name), std::move(help), MetricType::Counter, static_cast<double>(value)));
  };
  // A counter per label value; none at all when there are no values.
  auto labelled = [&out](std::string name, std::string help, const std::string& label,
                         const std::vector<std::pair<std::string_view, std::uint64_t>>& values) {
    if (values.empty()) return;
    MetricFamily family = Family(std::move(name), std::move(help), MetricType::Counter);
    for (const auto& [value, count] : values) {
      ClientMetric m;
      m.label.push_back({label, std::string(value)});
      m.counter.value = static_cast<double>(count);
      family.metric.push_back(std::move(m));
    }
    out.push_back(std::move(family));
  };
  counter("murvale_db_outages_total", "Times the database became unreachable", l.dbOutages);
  counter("murvale_db_deadline_expiries_total",
          "Database round trips given up at DB_STATEMENT_TIMEOUT_SECONDS", l.dbDeadlineExpiries);
  counter("murvale_db_cancels_skipped_total",
          "Cancels of given-up statements not sent while too many were pending",
          l.dbCancelsSkipped);
  counter("murvale_sessions_swept_total", "Expired sessions deleted by this instance's sweeps",
          l.sessionsSwept);
  counter("murvale_bcrypt_refused_total",
          "Logins and sign-ups answered 503 because the hashing queue was full", l.hashesRefused);
  gauge("murvale_events_connections", "Events channel connections open", l.eventConnections);
  counter("murvale_events_sent_total", "Frames written to events channel connections",
          l.eventsSent);
  counter("murvale_events_notifications_published_total",
          "Notifications of this instance's events sent to PostgreSQL", l.notificationsPublished);
  counter("murvale_events_notifications_received_total",
          "Notifications of other instances' events received", l.notificationsReceived);
  counter("murvale_events_listener_reconnects_total",
          "Times the events listening connection was opened again", l.listenerReconnects);
  labelled("murvale_events_dropped_total", "Events that reached no client, by reason", "reason",
           l.eventsDropped);
  gauge("murvale_events_key_bytes", "Bytes of subscribed association keys held (with bookkeeping)",
        l.eventKeyBytes);
  counter("murvale_events_handoffs_total",
          "Hand-overs of events to the threads of their connections", l.eventHandoffs);
  counter("murvale_events_sessions_ended_total",
          "Events connections closed because their session ended", l.eventSessionsEnded);
  labelled("murvale_events_resyncs_total", "Resyncs told to every subscriber, by reason", "reason",
           l.eventResyncs);
  labelled("murvale_events_refused_total",
           "Events subscriptions, frames and connections refused, by reason", "reason",
           l.eventRefusals);
  // Left out when the source gives no value, since a 0 would read as a full disk.
  if (l.attachmentsFreeBytes) {
    gauge("murvale_attachments_free_bytes",
          "Bytes the attachment directory's file system may still take", *l.attachmentsFreeBytes);
  }
  labelled("murvale_rate_limited_total", "Requests answered 429, by the limit they went beyond",
           "limit", l.rateLimited);
}

// The process figures every Prometheus client exports, read from /proc at each scrape.
void CollectProcess(std::vector<MetricFamily>& out) {
  long page = sysconf(_SC_PAGESIZE);
  long ticks = sysconf(_SC_CLK_TCK);
  std::uint64_t residentPages = 0;
  // The second number in statm is the resident size in pages, hence the multiplication by the page
  // size. If the file cannot be opened, 0 is exported.
  if (std::ifstream statm("/proc/self/statm"); statm) {
    std::uint64_t size = 0;
    statm >> size >> residentPages;
  }
  out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes",
                       MetricType::Gauge,
                       static_cast<double>(residentPages) * static_cast<double>(page)));
  std::uint64_t fds = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      // Skips "." and ".."; every other entry is named after a descriptor. With 0, 1 and 2 open,
      // the directory stream adds a fourth entry, and the correction below brings the count back
      // to 3.
      if (entry->d_name[0] != '.') ++fds;
    }
    closedir(dir);
    if (fds > 0) --fds;  // the directory stream's own descriptor
  }
  out.push_back(Single("process_open_fds", "Number of open file descriptors", MetricType::Gauge,
                       static_cast<double>(fds)));
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    out.push_back(Single("process_max_fds", "Maximum number of open file descriptors",
                         MetricType::Gauge, static_cast<double>(files.rlim_cur)));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User and system time are added up, whole seconds and microseconds apart, and the microseconds
  // are scaled to seconds.
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  out.push_back(Single("process_cpu_seconds_total", "Total user and system CPU time in seconds",
                       MetricType::Counter, cpu));
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; boot is "btime" in
  // /proc/stat. The command name (field 2) may hold blanks, so fields count from its ")".
  double start = 0;
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  std::ifstream system("/proc/stat");
  std::uint64_t boot = 0;
  // Reads the file word by word until the key is found; boot stays 0 if it never is, and the start
  // time is then exported as 0.
  for (std::string key; system >> key;) {
    if (key == "btime") {
      system >> boot;
      break;
    }
  }
  // The last ")" is searched for because the command name may itself contain one. Skipping it and
  // the blank after it leaves field 3 as the first word, which is why the loop starts at 3.
  if (auto close = stat.rfind(')'); close != std::string::npos && boot > 0 && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      if (i == 22) {
        // Boot time plus the ticks turned into seconds: a boot at 1000, field 22 of 5000 and 100
        // ticks a second give 1000 + 50 = 1050. If stoull cannot read the number it throws, and
        // Exposition catches that.
        start = static_cast<double>(boot) +
                static_cast<double>(std::stoull(field)) / static_cast<double>(ticks);
      }
    }
  }
  out.push_back(Single("process_start_time_seconds",
                       "Start time of the process since the Unix epoch in seconds",
                       MetricType::Gauge, start));
}

}  // namespace

// Builds the new table before taking the lock and then swaps it in; counting starts from zero
// there, so routes are best set before requests are served.
void SetRoutes(const std::vector<std::string>& patterns) {
  Metrics& metrics = Get();
  auto table = std::make_unique<Table>(patterns);
  std::lock_guard lock(metrics.mu);
  // The release store pairs with the acquire loads in RequestAnswered and CollectRequests, so a
  // thread that sees the pointer also sees the finished table. A thread still holding the previous
  // pointer can go on using it, because old tables stay in tables.
  metrics.table.store(table.get(), std::memory_order_release);
  metrics.tables.push_back(std::move(table));
}

void SetLevelSource(std::function<Levels()> source) {
  Metrics& metrics = Get();
  std::lock_guard lock(metrics.mu);
  metrics.levels = std::move(source);
}

// Records one answered request in the calling thread's shard: its latency bucket, duration, status
// code and byte counts.
void RequestAnswered(const Answered& answered) {
  Metrics& metrics = Get();
  const unsigned shard = ShardIndex();
  Table& table = *metrics.table.load(std::memory_order_acquire);
  Slot& slot = table.SlotFor(table.RouteIndex(answered.route), MethodIndex(answered.method));
  SlotShard& s = slot.shards[shard];
  // A negative duration is raised to 0; cast to unsigned, it would become a huge number and ruin
  // the sum.
  auto nanos = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::nanoseconds(answered.duration).count()));
  // Finds the first bound not below the duration, so bounds are inclusive, as Prometheus expects,
  // and have to stay in ascending order. 500'000 ns falls in bucket 0, 500'001 in bucket 1, and
  // anything above 10 s in bucket 14, the +Inf one.
  std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), nanos) -
      kLatencyBounds.begin());
  Add(s.buckets[bucket], 1);
  Add(s.sumNanos, nanos);
  Add(s.answers[slot.CodeIndex(answered.status)], 1);
  HotShard& hot = metrics.hot[shard];
  Add(hot.bytesIn, answered.bytesIn);
  Add(hot.bytesOut, answered.bytesOut);
}

void StatementSent() { Add(Get().hot[ShardIndex()].statements, 1); }

// Counts by class to keep the label values few: "23505" is counted under "23". A state shorter
// than two characters, such as one that is empty, is counted under "none".
void StatementFailed(std::string_view sqlstate) {
  std::string sqlClass = sqlstate.size() >= 2 ? std::string(sqlstate.substr(0, 2)) : "none";
  // Only letters and digits come from the server; anything else would be a broken reply.
  if (!std::all_of(sqlClass.begin(), sqlClass.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); })) {
    sqlClass = "none";
  }
  // Add returns the existing counter when the labels are already known, so repeated failures of a
  // class raise one series.
  Get().failures.Add({{"sqlstate_class", sqlClass}}).Increment();
}

void PoolWaited(Duration waited) {
  Get().poolWait.Observe(std::chrono::duration<double>(waited).count());
}

void PoolTimedOut() { Get().poolTimeouts.Increment(); }

// Every call has to be followed by either HashStarted or HashRefused, which take the hash off this
// gauge again; otherwise it drifts.
void HashQueued() { Get().hashesQueued.Increment(); }

// Moves a hash from queued to running in two separate updates, so a scrape in between may not show
// it in either gauge. HashFinished has to follow to lower the running gauge.
void HashStarted() {
  Metrics& metrics = Get();
  metrics.hashesQueued.Decrement();
  metrics.hashesRunning.Increment();
}

// Undoes an earlier HashQueued. The refusals themselves are not counted here; their total comes
// from the level source.
void HashRefused() { Get().hashesQueued.Decrement(); }

void HashFinished(Duration took) {
  Metrics& metrics = Get();
  metrics.hashesRunning.Decrement();
  metrics.hashTime.Observe(std::chrono::duration<double>(took).count());
}

void SharedConnectionOpened() { Get().sharedOpen.fetch_add(1, std::memory_order_relaxed); }
void SharedConnectionClosed() { Get().sharedOpen.fetch_sub(1, std::memory_order_relaxed); }

// Counts one pass and the statements it carried, so dividing the two totals gives the average
// batch. These statements are not added to the general statement counter here; that is
// StatementSent's task.
void SharedPassSent(std::uint64_t statements) {
  HotShard& hot = Get().hot[ShardIndex()];
  Add(hot.passes, 1);
  Add(hot.sharedStatements, statements);
}

// The reason becomes a label value, and one outside the set created in the constructor starts a
// new series. Callers should therefore pass fixed words, not error texts or file names.
void UploadFailed(std::string_view reason) {
  Get().uploadFailures.Add({{"reason", std::string(reason)}}).Increment();
}

void UploadWritten(std::uint64_t bytes) {
  Metrics& metrics = Get();
  metrics.uploads.Increment();
  metrics.uploadBytes.Increment(static_cast<double>(bytes));
}

// Gathers the registry's families first and appends the computed ones, then serialises them all in
// one go.
std::string Exposition() {
  try {
    Metrics& metrics = Get();
    std::vector<MetricFamily> families = metrics.registry.Collect();
    CollectRequests(metrics, families);
    CollectLevels(metrics, families);
    CollectProcess(families);
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return std::move(out).str();
  } catch (const std::exception& e) {
    // A line starting with "#" followed by other text is a comment in the Prometheus format, so a
    // failed scrape yields readable text without samples, and the standard exception does not
    // reach the caller.
    return std::string("# metrics could not be collected: ") + e.what() + "\n";
  }
}

}  // namespace murvale::metrics

#endif
