/*
 * Checks the text that starts a log line and the stream the line reaches. The prefix test compares
 * fixed times with expected text. The sink fixture replaces the output with a vector, so messages
 * can be inspected in memory. The last two tests leave the normal output in place, point the real
 * descriptors at temporary files and read those back. They restore the descriptors before
 * asserting on the text, because later output uses the same descriptors.
 */
#include "app/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murvale::app {
namespace {

using util::Time;

// The result is dereferenced unchecked, so callers must pass a real calendar date and time.
std::int64_t at(int y, int mo, int d, int h, int mi, int s) {
  return *util::CivilSeconds(y, mo, d, h, mi, s);
}

TEST(LogPrefix, ShowsTheDateAndTimeAtTheOffset) {
  struct Case {
    Time time;
    std::string prefix;
  };
  // A negative time counts nanoseconds forward from its second, so -1 s plus 999999999 ns still
  // shows 23:59:59. Offsets may cross midnight: 03:04:05 less four hours is 23:04:05 the day
  // before, and 20:00 plus 5:30 is 01:30 the day after.
  const Case cases[] = {
      {Time{0, 0, 0}, "1970/01/01 00:00:00 "},
      {Time{-1, 999999999, 0}, "1969/12/31 23:59:59 "},
      {Time{at(2026, 1, 2, 3, 4, 5), 0, 0}, "2026/01/02 03:04:05 "},
      {Time{at(2026, 1, 2, 3, 4, 5), 0, -4 * 3600}, "2026/01/01 23:04:05 "},
      {Time{at(2026, 1, 2, 20, 0, 0), 0, 5 * 3600 + 1800}, "2026/01/03 01:30:00 "},
      {Time{at(2024, 2, 29, 23, 59, 59), 0, 0}, "2024/02/29 23:59:59 "},
      {Time{at(999, 12, 31, 0, 0, 0), 0, 0}, "0999/12/31 00:00:00 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(LogPrefix(c.time), c.prefix);
  }
}

class LogSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { SetLogSinkForTesting(nullptr); }

  std::vector<std::string> lines_;
};

TEST_F(LogSinkTest, WritesOneLinePerMessage) {
  // The clock may tick during the test, so the prefixes are bracketed between two readings instead
  // of compared with one.
  std::string before = LogPrefix(Time::Now());
  Log("started");
  Log("already ended\n");
  Log("");
  std::string after = LogPrefix(Time::Now());

  ASSERT_EQ(lines_.size(), 3u);
  const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  const std::string messages[] = {"started\n", "already ended\n", "\n"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines_[i]);
    ASSERT_GT(lines_[i].size(), 20u);
    std::string head = lines_[i].substr(0, 20);
    EXPECT_TRUE(std::regex_match(head, prefix));
    // The fixed-width layout sorts like the time it shows.
    EXPECT_LE(before, head);
    EXPECT_LE(head, after);
    EXPECT_EQ(lines_[i].substr(20), messages[i]);
  }
}

TEST_F(LogSinkTest, LeavesErrnoAlone) {
  errno = ENOSPC;
  Log("x");
  EXPECT_EQ(errno, ENOSPC);
}

// The log is standard error and the failure reports standard output, each line with the
// same prefix; under systemd both reach the journal, told apart by their stream.
TEST(Log, TheLogGoesToStandardErrorAndReportsToStandardOutput) {
  struct Stream {
    int fd;
    char path[32] = "/tmp/murvale-stream-XXXXXX";
    int file = -1, saved = -1;
  } streams[] = {{STDERR_FILENO}, {STDOUT_FILENO}};
  // Flushes text buffered earlier, which would otherwise land in the temporary files.
  std::fflush(nullptr);
  for (Stream& s : streams) {
    s.file = ::mkstemp(s.path);
    ASSERT_GE(s.file, 0);
    s.saved = ::dup(s.fd);
    ASSERT_EQ(::dup2(s.file, s.fd), s.fd);
  }
  // No flush follows, so both lines must have reached their descriptors when these calls return.
  Log("a log line");
  Report("a failure report");
  std::string text[2];
  for (int i = 0; i < 2; ++i) {
    Stream& s = streams[i];
    ::dup2(s.saved, s.fd);
    ::close(s.saved);
    ::close(s.file);
    std::ifstream in(s.path);
    // The text holds no NUL, so this delimiter reads the whole file, newlines included.
    std::getline(in, text[i], '\0');
    ::unlink(s.path);
  }
  const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  // The prefix is 20 characters and "a log line" with its newline is 11.
  ASSERT_EQ(text[0].size(), 20u + 11u) << text[0];
  EXPECT_TRUE(std::regex_match(text[0].substr(0, 20), prefix));
  EXPECT_EQ(text[0].substr(20), "a log line\n");
  ASSERT_EQ(text[1].size(), 20u + 17u) << text[1];
  EXPECT_EQ(text[1].substr(20), "a failure report\n");
}

// Standard error is pointed at a file while threads log long lines; every line must come out
// whole, exactly once.
TEST(Log, LinesFromThreadsDoNotMix) {
  char path[] = "/tmp/murvale-log-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(file, STDERR_FILENO), STDERR_FILENO);

  constexpr int kThreads = 8, kLines = 300;
  const std::string filler(200, 'x');
  {
    // Leaving this block joins the threads, so standard error is restored only after the last line
    // is written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        for (int i = 0; i < kLines; ++i) {
          Log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
        }
      });
    }
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  std::ifstream in(path);
  ::unlink(path);
  // The captured thread and line numbers identify a message; a repeat fails the insert below, and
  // a lost one leaves fewer than 8 * 300 = 2400.
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (thread \d+ line \d+) x{200})");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_TRUE(seen.insert(m[1]).second) << line;
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

}  // namespace
}  // namespace murvale::app
