#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::util {

// A 16-byte UUID. The all-zero value means "no id yet".
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool IsNil() const;
  // Canonical 8-4-4-4-12 lower-case text.
  std::string ToString() const;
  void AppendTo(std::string& out) const;

  // Accepts the canonical form, 32 hex digits without dashes, either of them in braces, or
  // either after "urn:uuid:"; hex digits of either case. Anything else, "" included, fails.
  static std::optional<Uuid> Parse(std::string_view text);
  // Version 4 from the system's cryptographic random source.
  static Result<Uuid> NewV4();
  // Sets the version nibble to 4 and the RFC 4122 variant bits.
  static Uuid FromBytesV4(const std::uint8_t* sixteen);

  auto operator<=>(const Uuid&) const = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace murvale::util
