#pragma once

// Fault injection through the statement seam of database/pg/conn.h: a run of an operation in which
// one chosen statement fails, and the loop that fails each statement of an operation in turn.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace murvale::testing {

// Runs `operation` with the statement `n` statements from now (0: the next one) set to fail
// once; true when the operation got that far, so the failure was injected. Statements of every
// connection of the process count, the test's own included.
bool RunFailingStatement(std::int64_t n, const std::function<void()>& operation);

// Fails the first statement of `operation`, then the second, and so on, each in a run of its
// own, until a run gets through without reaching the failing statement; at most `most` runs.
// `failed(n, result)` checks a failed run's result and what it left behind (a trace names the
// statement), `succeeded(result)` the run that got through. Returns the number of failed runs;
// a run that never gets through fails the test.
template <class Operation, class Failed, class Succeeded>
int FailEachStatementInTurn(int most, Operation operation, Failed failed, Succeeded succeeded) {
  for (int n = 0; n < most; ++n) {
    SCOPED_TRACE("failing statement " + std::to_string(n));
    std::optional<decltype(operation())> result;
    bool injected = RunFailingStatement(n, [&] { result.emplace(operation()); });
    if (!injected) {
      succeeded(std::as_const(*result));
      return n;
    }
    failed(n, std::as_const(*result));
  }
  ADD_FAILURE() << "the operation still failed with its statement " << most - 1 << " failing";
  return most;
}

}  // namespace murvale::testing
