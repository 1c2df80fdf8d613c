#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::database {

// Statements slower than this are reported.
inline constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// Reports a failed or slow statement on standard output, in one write so that concurrent
// reports never interleave: the time, `what`, then the duration, the rows and the statement's
// text. Never a bound value.
void Report(std::string_view what, std::chrono::steady_clock::duration took, int rows,
            std::string_view sql);

// One line of what went wrong: the result's severity, primary message and SQLSTATE, or the
// connection's error when there is no result. Never a detail or context, which may quote bound
// values.
std::string ErrorText(PGconn* conn, PGresult* res);

// What a failed result means to the caller, its kind taken from the SQLSTATE (counted in the
// metrics; the result is neither freed nor reported). A result that ended the session (FATAL,
// PANIC, or a connection that went with it) is Error::Kind::kUnavailable.
Error ResultError(PGconn* conn, PGresult* res);

// Whether the server refused a write because it takes none: a primary that was demoted, or a
// replica. The connection is of no more use for writes; a new one finds the primary.
bool ReadOnlyNode(PGresult* res);

// Whether a failed result ended the session: nothing sent after it will run.
bool EndsSession(PGconn* conn, PGresult* res);

// The connection itself failed (no result to tell why): Error::Kind::kUnavailable.
Error ConnectionError(PGconn* conn);

// The SQLSTATE of a failed result, or empty.
std::string_view Sqlstate(PGresult* res);

}  // namespace murvale::database
