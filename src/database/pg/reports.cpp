#include "database/pg/reports.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "metrics/metrics.h"

namespace murvale::database {
namespace {

// What a failed statement means to its caller, from its SQLSTATE.
Error::Kind kindOf(std::string_view code) {
  if (code == "23505") return Error::Kind::kUniqueViolation;
  if (code == "40001" || code == "40P01") return Error::Kind::kSerialization;
  if (code.starts_with("22")) return Error::Kind::kInvalidInput;
  // Cancelled: by the session's statement_timeout, or by a cancel sent at this side's deadline.
  if (code == "57014") return Error::Kind::kDeadlineExceeded;
  // Connection exceptions, an operator's intervention (a terminate, a shutdown, a crash of
  // another backend) and a demoted primary: the database is not there for this work now.
  if (code.starts_with("08") || code.starts_with("57P") || code == "25006") {
    return Error::Kind::kUnavailable;
  }
  return Error::Kind::kGeneric;
}

}  // namespace

void Report(std::string_view what, std::chrono::steady_clock::duration took, int rows,
            std::string_view sql) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string line;
  line.reserve(sql.size() + what.size() + 64);
  line.append(stamp).append(" ").append(what).append("\n");
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%.3fms] [rows:%d] ", ms, rows);
  line.append(buf).append(sql).append("\n");
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

std::string ErrorText(PGconn* conn, PGresult* res) {
  std::string text;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string message = primary;
    // Data exceptions quote the offending input after a colon.
    if (code != nullptr && code[0] == '2' && code[1] == '2') {
      if (auto colon = message.find(": "); colon != std::string::npos) message.resize(colon);
    }
    text = std::string(severity ? severity : "ERROR") + ": " + message;
    if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  } else {
    const char* msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
    if ((msg == nullptr || *msg == '\0') && conn != nullptr) msg = PQerrorMessage(conn);
    text = msg ? msg : "";
  }
  // One line: libpq's texts may carry hints on further lines.
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\t') {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else {
      line.push_back(c);
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) line = "database error";
  return line;
}

std::string_view Sqlstate(PGresult* res) {
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return code != nullptr ? std::string_view(code) : std::string_view();
}

bool EndsSession(PGconn* conn, PGresult* res) {
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  if (severity != nullptr &&
      (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    return true;
  }
  return conn != nullptr && PQstatus(conn) != CONNECTION_OK;
}

bool ReadOnlyNode(PGresult* res) { return Sqlstate(res) == "25006"; }

Error ResultError(PGconn* conn, PGresult* res) {
  const std::string_view code = Sqlstate(res);
  metrics::StatementFailed(code);
  Error::Kind kind = EndsSession(conn, res) ? Error::Kind::kUnavailable : kindOf(code);
  return Error::Of(kind, ErrorText(conn, res));
}

Error ConnectionError(PGconn* conn) {
  return Error::Of(Error::Kind::kUnavailable, ErrorText(conn, nullptr));
}

}  // namespace murvale::database
