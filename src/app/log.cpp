#include "app/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <utility>

namespace murvale::app {
namespace {

struct Logger {
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
  std::atomic<bool> sunk{false};  // a sink is set
};

// A line up to this long goes out in one write that no other write splits (the most a pipe
// takes whole; a file's writes do not interleave either), so it needs no lock: on a busy server
// one lock around every request's line is where all the I/O threads would queue.
constexpr std::size_t kWholeWrite = PIPE_BUF;

// Never destroyed, so threads still logging while the process exits find it intact.
Logger& logger() {
  static Logger* instance = new Logger;
  return *instance;
}

void writeToStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Short writes only happen for huge lines or on signals; the lock still keeps the pieces of
    // one line together.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string LogPrefix(const util::Time& time) {
  const util::CivilTime t = util::ToCivil(time.seconds + time.offset);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld/%02u/%02u %02d:%02d:%02d ",
                        static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

void Log(std::string_view message) {
  int savedErrno = errno;
  std::string line = LogPrefix(util::Time::Now());
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  Logger& log = logger();
  if (!log.sunk.load(std::memory_order_acquire) && line.size() <= kWholeWrite) {
    writeToStderr(line);
    errno = savedErrno;
    return;
  }
  {
    std::lock_guard lock(log.mutex);
    if (log.sink) {
      log.sink(line);
    } else {
      writeToStderr(line);
    }
  }
  errno = savedErrno;
}

void SetLogSinkForTesting(std::function<void(std::string_view line)> sink) {
  Logger& log = logger();
  std::lock_guard lock(log.mutex);
  log.sink = std::move(sink);
  log.sunk.store(static_cast<bool>(log.sink), std::memory_order_release);
}

}  // namespace murvale::app
