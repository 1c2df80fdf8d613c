/*
 * Turns the record of one answered request into a line of JSON and writes it to standard output.
 * WriteAccessLog takes the current time as the end of the answer, and AccessLogLine subtracts the
 * duration from it to get the start. Text fields go through AppendString, which quotes and escapes
 * them; numbers and the completion flag are appended bare.
 */
#include "http/access_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace murvale::http {
namespace {

// The method comes from the client; the parser admits only token characters, but a log line
// must stay one JSON object whatever reaches it.
void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // As a signed char, 0xC3 would be widened to a negative int and print as ffffffc3 rather than
    // 00c3.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out.append(escaped);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point at) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  // Floor rather than truncation keeps the fraction within 0..999999 even before 1970: -1
  // microsecond becomes second -1 and fraction 999999.
  auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  time_t t = static_cast<time_t>(seconds.count());
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ\"", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>((micros - seconds).count()));
  out.append(text);
}

}  // namespace

std::string AccessLogLine(const Answered& answered, std::chrono::system_clock::time_point now) {
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(answered.duration);
  std::string line;
  line.reserve(256);
  line.append("{\"time\":");
  AppendTime(line, now - took);
  line.append(",\"method\":");
  AppendString(line, answered.method);
  line.append(",\"route\":");
  if (answered.route.empty()) {
    line.append("null");
  } else {
    AppendString(line, answered.route);
  }
  line.append(",\"status\":").append(std::to_string(answered.status));
  line.append(",\"bytes_in\":").append(std::to_string(answered.bytesIn));
  line.append(",\"bytes_out\":").append(std::to_string(answered.bytesOut));
  line.append(",\"duration_us\":").append(std::to_string(took.count()));
  line.append(",\"client\":");
  AppendString(line, answered.peer);
  line.append(",\"request_id\":");
  AppendString(line, answered.requestId);
  line.append(",\"complete\":").append(answered.complete ? "true" : "false");
  line.append("}\n");
  return line;
}

void WriteAccessLog(const Answered& answered) {
  std::string line = AccessLogLine(answered, std::chrono::system_clock::now());
  // A view into `line`, which has to outlive the loop. After a partial write the loop goes on with
  // what is left; an error or a zero return drops the remainder.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace murvale::http
