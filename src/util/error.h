#pragma once

#include <expected>
#include <string>
#include <utility>

namespace murvale {

// The one error value of the system. `kind` lets callers tell apart the errors they answer
// differently without comparing texts; the database layer sets it from the SQLSTATE.
struct Error {
  enum class Kind {
    kGeneric,
    // A single-row read found no row.
    kNotFound,
    // A value no row can hold or match: not valid for its column's type, or holding a NUL byte.
    kInvalidInput,
    // A unique constraint refused the write: someone else holds the value.
    kUniqueViolation,
    // The database gave up the transaction to keep concurrent ones apart (serialization
    // failure, deadlock); nothing of it was stored.
    kSerialization,
    // A conditional write found its condition no longer true: a concurrent request changed the
    // row first.
    kLostCondition,
    // The server has no room for the work now (a full queue); the same request may succeed a
    // little later.
    kOverloaded,
    // The database could not be reached, or the connection to it was lost while the work was
    // under way (a restart, a failover, an operator's terminate): whether a write that was
    // under way took effect is not known.
    kUnavailable,
    // The work did not end by its deadline (the statement's, or the request's); it was given
    // up and, where that can be done, cancelled. Whether a write took effect is not known.
    kDeadlineExceeded,
    // Skipped, not run: an earlier statement of the same transaction failed.
    kAborted,
  };

  std::string message;
  Kind kind = Kind::kGeneric;

  static Error NotFound(std::string message = "no such row") {
    return Error{std::move(message), Kind::kNotFound};
  }
  static Error Of(Kind kind, std::string message) { return Error{std::move(message), kind}; }
  bool IsNotFound() const { return kind == Kind::kNotFound; }
  bool Is(Kind k) const { return kind == k; }
  // The request named nothing that exists, as opposed to the database failing to answer.
  bool NamesNothing() const { return kind == Kind::kNotFound || kind == Kind::kInvalidInput; }
};

// A value or the error that kept it from being made. Dropping one unread does not compile (with
// warnings as errors): an error ignored by accident is the start of a failure reported as
// success. Where ignoring it is meant, say so with a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// Passes the error of a failed result up, whatever the caller returns on success:
//   if (!rows) return Forward(rows);
// A plain function rather than a macro, so the early return stays visible where it happens.
template <class T, class E>
std::unexpected<E> Forward(const std::expected<T, E>& failed) {
  return std::unexpected(failed.error());
}
template <class T, class E>
std::unexpected<E> Forward(std::expected<T, E>&& failed) {
  return std::unexpected(std::move(failed).error());
}

}  // namespace murvale
