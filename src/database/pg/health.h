#pragma once

#include <cstdint>

namespace murvale::database {

// How the database has been answering, for the metrics to read: process-wide, from any thread.
struct HealthFigures {
  // Outages so far: each time the pool could not reach the database (connecting failed or timed
  // out) after it last could.
  std::uint64_t outages = 0;
  // Whether a pool is in an outage now: its last attempt to connect failed.
  bool unreachable = false;
  // Round trips given up at their deadline (DB_STATEMENT_TIMEOUT_SECONDS); each gave up its
  // connection, and the statement was cancelled where possible.
  std::uint64_t deadlineExpiries = 0;
  // Cancels not sent because too many were still waiting for a server that does not answer.
  std::uint64_t cancelsSkipped = 0;
};

HealthFigures Health();

// For the pool and its connections: each records what it saw.
void CountOutageBegun();
void CountOutageEnded();
void CountDeadlineExpiry();
void CountCancelSkipped();

}  // namespace murvale::database
