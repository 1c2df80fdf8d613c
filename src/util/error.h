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
    // The storage is full (no space, or the quota is used up); the same request may succeed
    // once room is made.
    kNoSpace,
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

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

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
