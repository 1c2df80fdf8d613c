/*
 * Drives the process-wide metrics functions and reads the results back from the text that
 * Exposition() returns. Requests() and Latency() build a series name, and Sample() finds its line
 * in that text and parses the value. The fixture installs a new route table before each test, so
 * per-route figures can be compared with absolute numbers. Byte totals and statement failures
 * outlive a test, so tests of those work from an earlier reading. A level source also stays
 * installed until it is replaced, so the tests that set one clear it again.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace murvale::metrics {
namespace {

using namespace std::chrono_literals;

// The value of one sample line ("name{labels} value") of the exposition; -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  // Labels are compared as plain text, so `series` must list them in the order the exposition
  // uses.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name rules out longer names that merely start with `series`:
    // murvale_http_requests_total without labels does not match a line that goes on with '{'.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // The values checked in these tests are zero or more, so -1 tells a missing series from one
  // exported at 0. An expectation of 0 therefore also proves that the line is there.
  return -1;
}

std::string Requests(const std::string& method, const std::string& route, const std::string& code) {
  return "murvale_http_requests_total{method=\"" + method + "\",route=\"" + route + "\",code=\"" +
         code + "\"}";
}

// `part` is the histogram suffix: count, sum or bucket. `le` is given for buckets only and is
// matched as text, so a bound must be spelled as exported: "0.0025" or "+Inf".
std::string Latency(const std::string& part, const std::string& method, const std::string& route,
                    const std::string& le = "") {
  std::string labels = "method=\"" + method + "\",route=\"" + route + "\"";
  if (!le.empty()) labels += ",le=\"" + le + "\"";
  return "murvale_http_request_duration_seconds_" + part + "{" + labels + "}";
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so a build without
    // metrics reports these tests as skipped rather than failed.
    if (!kEnabled) GTEST_SKIP() << "metrics are compiled out";
    // A fresh table for each test, so that request counts start at zero.
    SetRoutes({"/api/v1/auth/messages/{key}", "/api/v1/login", "/files/"});
  }
};

TEST_F(MetricsTest, RequestsAreCountedByRoutePatternMethodAndCode) {
  struct Case {
    // Filled by position: method, route pattern, status code, bytes in, bytes out, duration. The
    // strings after it are the labels expected in the exposition, which differ from the input for
    // unknown methods and routes.
    Answered answered;
    std::string method, route, code;
  } cases[] = {
      {{"GET", "/api/v1/auth/messages/{key}", 200, 100, 1000, 2ms},
       "GET",
       "/api/v1/auth/messages/{key}",
       "200"},
      {{"POST", "/api/v1/login", 401, 50, 20, 300ms}, "POST", "/api/v1/login", "401"},
      // A method nobody registers is one label, not one per spelling a client invents.
      {{"BREW", "/files/", 405, 10, 5, 10us}, "other", "/files/", "405"},
      {{"GET", "", 404, 10, 5, 10us}, "GET", "unmatched", "404"},
      {{"GET", "/not/registered", 200, 10, 5, 10us}, "GET", "unlisted", "200"},
  };
  // The byte totals are the process's, not the table's: they only grow.
  double in = Sample(Exposition(), "murvale_http_request_bytes_total");
  // Both readings must come before the first RequestAnswered. The loop then adds to them what each
  // case sends: the first adds 2 * 100 bytes in and 2 * 1000 out.
  double out = Sample(Exposition(), "murvale_http_response_bytes_total");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    RequestAnswered(c.answered);
    RequestAnswered(c.answered);
    in += 2 * static_cast<double>(c.answered.bytesIn);
    out += 2 * static_cast<double>(c.answered.bytesOut);
    std::string text = Exposition();
    EXPECT_EQ(Sample(text, Requests(c.method, c.route, c.code)), 2);
    EXPECT_EQ(Sample(text, Latency("count", c.method, c.route)), 2);
    // The sum is in seconds, 2 * 0.002 = 0.004 for the first case. It passes through floating
    // point and decimal text, hence a tolerance instead of equality.
    EXPECT_NEAR(Sample(text, Latency("sum", c.method, c.route)),
                2 * std::chrono::duration<double>(c.answered.duration).count(), 1e-9);
  }
  std::string text = Exposition();
  // Over the five cases the totals grow by 360 bytes in and 2070 bytes out, the unmatched and
  // unlisted requests included.
  EXPECT_EQ(Sample(text, "murvale_http_request_bytes_total"), in);
  EXPECT_EQ(Sample(text, "murvale_http_response_bytes_total"), out);
  // 2 ms falls into the 2.5 ms bucket and every one above, not the 1 ms one.
  const std::string page = "/api/v1/auth/messages/{key}";
  EXPECT_EQ(Sample(text, Latency("bucket", "GET", page, "0.001")), 0);
  EXPECT_EQ(Sample(text, Latency("bucket", "GET", page, "0.0025")), 2);
  EXPECT_EQ(Sample(text, Latency("bucket", "GET", page, "+Inf")), 2);
  // 300 ms lies above the 0.25 s bound and below the 0.5 s one, so the two requests first show up
  // in the latter.
  EXPECT_EQ(Sample(text, Latency("bucket", "POST", "/api/v1/login", "0.25")), 0);
  EXPECT_EQ(Sample(text, Latency("bucket", "POST", "/api/v1/login", "0.5")), 2);
  // No label carries anything but the pattern.
  EXPECT_EQ(text.find("/not/registered"), std::string::npos);
}

TEST_F(MetricsTest, ARouteAnsweringMoreCodesThanItHasRoomForCountsTheRestAsOther) {
  // Twenty different codes arrive in rising order. The first sixteen, 200 to 215, get series of
  // their own, and 216 to 219 share "other", which gives the 4 below. Fields of Answered that are
  // left out take their defaults.
  for (int code = 200; code < 220; ++code) RequestAnswered({"GET", "/api/v1/login", code});
  std::string text = Exposition();
  EXPECT_EQ(Sample(text, Requests("GET", "/api/v1/login", "200")), 1);
  EXPECT_EQ(Sample(text, Requests("GET", "/api/v1/login", "215")), 1);
  EXPECT_EQ(Sample(text, Requests("GET", "/api/v1/login", "other")), 4);
}

TEST_F(MetricsTest, CountsFromManyThreadsAddUpWhileScrapesRun) {
  constexpr int kThreads = 8, kEach = 20000;
  const double bytesBefore = Sample(Exposition(), "murvale_http_request_bytes_total");
  std::atomic<bool> done{false};
  // Scrapes all the while the writers run and throws the text away; it is there to make reading
  // overlap with counting.
  std::thread scraper([&] {
    while (!done.load()) (void)Exposition();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd threads send GET and even ones POST, all to one route and over three codes, so
        // several threads keep adding to the same series.
        RequestAnswered({t % 2 ? "GET" : "POST", "/files/", 200 + i % 3, 1, 2, 1ms});
      }
    });
  }
  // The writers are joined before `done` is set, so scraping lasts as long as the counting does.
  // The final text is taken only after that, when no count can still be on its way.
  for (auto& t : threads) t.join();
  done.store(true);
  scraper.join();
  std::string text = Exposition();
  double total = 0;
  for (std::string method : {"GET", "POST"}) {
    for (std::string code : {"200", "201", "202"})
      total += Sample(text, Requests(method, "/files/", code));
  }
  // 8 * 20000 = 160000 requests, spread over six series. A lost update would lower the total, and
  // so would a missing series, which adds -1.
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_EQ(Sample(text, "murvale_http_request_bytes_total") - bytesBefore, kThreads * kEach);
}

TEST_F(MetricsTest, StatementFailuresAreCountedByTheClassOfTheirSqlstate) {
  auto failures = [](const std::string& sqlClass) {
    return Sample(Exposition(),
                  "murvale_db_statement_failures_total{sqlstate_class=\"" + sqlClass + "\"}");
  };
  // A class may have no series before its first failure, and Sample then gives -1. Without the
  // max, the expected value would be -1 + 2 = 1 where the counter reads 2.
  double unique = std::max(0.0, failures("23")), none = std::max(0.0, failures("none"));
  StatementFailed("23505");
  StatementFailed("23503");
  StatementFailed("");
  StatementFailed("2\n");  // not a code the server sends
  EXPECT_EQ(failures("23"), unique + 2);
  // The empty code and the malformed one both count as "none", so the line break never becomes
  // part of a label.
  EXPECT_EQ(failures("none"), none + 2);
}

TEST_F(MetricsTest, LevelsAreReadAtEachScrape) {
  std::uint64_t inFlight = 3;
  // The source holds a reference to the local `inFlight`, so it must be removed before this test
  // returns. A later scrape would otherwise read a dead variable.
  SetLevelSource([&inFlight] {
    return Levels{.requestsInFlight = inFlight,
                  .openConnections = 7,
                  .poolSize = 32,
                  .poolInUse = 5,
                  .poolWaiters = 2,
                  .dbOutages = 3,
                  .dbUnreachable = true,
                  .dbDeadlineExpiries = 9,
                  .dbCancelsSkipped = 1,
                  .sessionsSwept = 40,
                  .messageSweep = MessageSweepLevels{.sweeps = 2,
                                                     .rows = 41,
                                                     .payloads = 42,
                                                     .files = 43,
                                                     .fileFailures = 44,
                                                     .backlog = 45,
                                                     .lastSeconds = 0.5},
                  .rateLimited = {{"login_user", 2}, {"session", 5}},
                  .hashesRefused = 6,
                  .eventConnections = 11,
                  .eventsSent = 12,
                  .eventsDropped = {{"slow_consumer", 13}, {"publish_failed", 14}},
                  .notificationsPublished = 15,
                  .notificationsReceived = 16,
                  .listenerReconnects = 17,
                  .eventKeyBytes = 18,
                  .eventHandoffs = 19,
                  .eventSessionsEnded = 20,
                  .eventResyncs = {{"publish_lost", 21}},
                  .eventRefusals = {{"key_too_long", 22}},
                  .attachmentsFreeBytes = 23};
  });
  EXPECT_EQ(Sample(Exposition(), "murvale_http_requests_in_flight"), 3);
  // Only the variable changes, and the source is not set again: the next scrape has to call it
  // anew to report 4 instead of 3.
  inFlight = 4;
  std::string text = Exposition();
  // `text` already holds the reading, so the source can go before the checks. The last check
  // relies on its absence.
  SetLevelSource({});
  EXPECT_EQ(Sample(text, "murvale_http_requests_in_flight"), 4);
  EXPECT_EQ(Sample(text, "murvale_http_open_connections"), 7);
  EXPECT_EQ(Sample(text, "murvale_db_pool_size"), 32);
  EXPECT_EQ(Sample(text, "murvale_db_pool_connections_in_use"), 5);
  EXPECT_EQ(Sample(text, "murvale_db_pool_waiters"), 2);
  EXPECT_EQ(Sample(text, "murvale_db_outages_total"), 3);
  EXPECT_EQ(Sample(text, "murvale_db_unreachable"), 1);
  EXPECT_EQ(Sample(text, "murvale_db_deadline_expiries_total"), 9);
  EXPECT_EQ(Sample(text, "murvale_db_cancels_skipped_total"), 1);
  EXPECT_EQ(Sample(text, "murvale_sessions_swept_total"), 40);
  EXPECT_EQ(Sample(text, "murvale_message_sweeps_total"), 2);
  EXPECT_EQ(Sample(text, "murvale_messages_swept_total"), 41);
  EXPECT_EQ(Sample(text, "murvale_message_payloads_swept_total"), 42);
  EXPECT_EQ(Sample(text, "murvale_message_files_removed_total"), 43);
  EXPECT_EQ(Sample(text, "murvale_message_file_removal_failures_total"), 44);
  EXPECT_EQ(Sample(text, "murvale_messages_expired_backlog"), 45);
  EXPECT_EQ(Sample(text, "murvale_message_sweep_duration_seconds"), 0.5);
  EXPECT_EQ(Sample(text, "murvale_rate_limited_total{limit=\"login_user\"}"), 2);
  EXPECT_EQ(Sample(text, "murvale_rate_limited_total{limit=\"session\"}"), 5);
  EXPECT_EQ(Sample(text, "murvale_bcrypt_refused_total"), 6);
  // The event figures from here on run from 11 to 22 without a repeat, so two fields exported
  // under each other's names would fail.
  EXPECT_EQ(Sample(text, "murvale_events_connections"), 11);
  EXPECT_EQ(Sample(text, "murvale_events_sent_total"), 12);
  EXPECT_EQ(Sample(text, "murvale_events_dropped_total{reason=\"slow_consumer\"}"), 13);
  EXPECT_EQ(Sample(text, "murvale_events_dropped_total{reason=\"publish_failed\"}"), 14);
  EXPECT_EQ(Sample(text, "murvale_events_notifications_published_total"), 15);
  EXPECT_EQ(Sample(text, "murvale_events_notifications_received_total"), 16);
  EXPECT_EQ(Sample(text, "murvale_events_listener_reconnects_total"), 17);
  EXPECT_EQ(Sample(text, "murvale_events_key_bytes"), 18);
  EXPECT_EQ(Sample(text, "murvale_events_handoffs_total"), 19);
  EXPECT_EQ(Sample(text, "murvale_events_sessions_ended_total"), 20);
  EXPECT_EQ(Sample(text, "murvale_events_resyncs_total{reason=\"publish_lost\"}"), 21);
  EXPECT_EQ(Sample(text, "murvale_events_refused_total{reason=\"key_too_long\"}"), 22);
  EXPECT_EQ(Sample(text, "murvale_attachments_free_bytes"), 23);
  // An instance that runs no message sweep exports none of its figures.
  EXPECT_EQ(Sample(Exposition(), "murvale_messages_swept_total"), -1);
}

TEST_F(MetricsTest, TheExpositionPassesPromtoolWithEveryFamilyFilledIn) {
  RequestAnswered({"GET", "/files/", 200, 1, 2, 1ms});
  RequestAnswered({"GET", "", 404, 1, 2, 1ms});
  StatementSent();
  StatementFailed("40001");
  PoolWaited(3ms);
  PoolTimedOut();
  // Queued, started, finished, in this order, moves one job through both gauges, which is why
  // murvale_bcrypt_queued and murvale_bcrypt_running are back at 0 below.
  HashQueued();
  HashStarted();
  HashFinished(800ms);
  UploadWritten(4096);
  UploadFailed("no_space");
  SharedConnectionOpened();
  SharedPassSent(3);
  SetLevelSource([] {
    Levels l;
    l.messageSweep = MessageSweepLevels{.sweeps = 1, .rows = 2, .lastSeconds = 0.25};
    return l;
  });
  std::string text = Exposition();
  SetLevelSource({});
  for (std::string family :
       {"murvale_db_statements_total", "murvale_db_pool_timeouts_total",
        "murvale_db_shared_connections", "murvale_db_shared_passes_total",
        "murvale_db_shared_statements_total", "murvale_db_pool_wait_seconds_count",
        "murvale_bcrypt_duration_seconds_count", "murvale_uploads_written_total",
        "process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
        "process_start_time_seconds", "murvale_message_sweeps_total",
        "murvale_messages_swept_total", "murvale_message_sweep_duration_seconds"}) {
    // Above zero rather than an exact number, as totals may include what earlier tests in the
    // process counted. A missing family gives -1 and fails too.
    EXPECT_GT(Sample(text, family), 0) << family;
  }
  EXPECT_GT(Sample(text, "murvale_upload_failures_total{reason=\"no_space\"}"), 0);
  // The other reasons are there before their first failure, for alerts on their rate.
  EXPECT_EQ(Sample(text, "murvale_upload_failures_total{reason=\"io\"}"), 0);
  EXPECT_EQ(Sample(text, "murvale_bcrypt_queued"), 0);
  EXPECT_EQ(Sample(text, "murvale_bcrypt_running"), 0);
  EXPECT_NE(text.find("murvale_build_info{version=\""), std::string::npos);
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  auto file = std::filesystem::temp_directory_path() /
              ("murvale-metrics-" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << text;
  std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) said.append(buf, n);
  // pclose waits for the command to end, so the file is removed only afterwards. It returns a wait
  // status, which needs WIFEXITED and WEXITSTATUS to yield the exit code.
  int status = ::pclose(pipe);
  std::filesystem::remove(file);
  // promtool is installed with the build dependencies (scripts/lib.sh); 127: it is missing.
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said << "\n" << text;
}

}  // namespace
}  // namespace murvale::metrics
