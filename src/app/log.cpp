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
  explicit Logger(int stream) : fd(stream) {}
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
  std::atomic<bool> sunk{false};  // a sink is set
  const int fd;
};

// A line up to this long goes out in one write that no other write splits (the most a pipe
// takes whole; a file's writes do not interleave either), so it needs no lock: on a busy server
// one lock around every request's line is where all the I/O threads would queue.
constexpr std::size_t kWholeWrite = PIPE_BUF;

// Never destroyed, so threads still logging while the process exits find them intact.
Logger& logger() {
  static Logger* instance = new Logger(STDERR_FILENO);
  return *instance;
}
Logger& reporter() {
  static Logger* instance = new Logger(STDOUT_FILENO);
  return *instance;
}

void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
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

namespace {

void writeLine(Logger& log, std::string_view message) {
  int savedErrno = errno;
  std::string line = LogPrefix(util::Time::Now());
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  if (!log.sunk.load(std::memory_order_acquire) && line.size() <= kWholeWrite) {
    writeAll(log.fd, line);
    errno = savedErrno;
    return;
  }
  {
    std::lock_guard lock(log.mutex);
    if (log.sink) {
      log.sink(line);
    } else {
      writeAll(log.fd, line);
    }
  }
  errno = savedErrno;
}

void setSink(Logger& log, std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(log.mutex);
  log.sink = std::move(sink);
  log.sunk.store(static_cast<bool>(log.sink), std::memory_order_release);
}

}  // namespace

void Log(std::string_view message) { writeLine(logger(), message); }

void Report(std::string_view message) { writeLine(reporter(), message); }

void SetLogSinkForTesting(std::function<void(std::string_view line)> sink) {
  setSink(logger(), std::move(sink));
}

void SetReportSinkForTesting(std::function<void(std::string_view line)> sink) {
  setSink(reporter(), std::move(sink));
}

}  // namespace murvale::app
