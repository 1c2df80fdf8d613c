#pragma once

#include <expected>
#include <string>
#include <utility>

namespace murvale {

// The one error value of the system. `kind` lets callers tell the few errors they answer
// differently (a missing row) from the rest without comparing texts.
struct Error {
  enum class Kind { kGeneric, kNotFound };

  std::string message;
  Kind kind = Kind::kGeneric;

  static Error NotFound(std::string message = "record not found") {
    return Error{std::move(message), Kind::kNotFound};
  }
  bool IsNotFound() const { return kind == Kind::kNotFound; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace murvale
