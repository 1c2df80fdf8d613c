#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvale::http {

// Reading a URL query string the way web forms encode it. The query is split at "&"; empty
// pieces and pieces containing ";" are skipped; a piece is split at its first "=" into key and
// value (no "=" means the value ""); both are decoded with "+" as a space and %XX escapes, and a
// piece whose key or value has a malformed escape is skipped.

// Every value of `key`, in the order they appear; empty when there is none.
std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view key);

// The first value of `key`, if any.
std::optional<std::string> QueryFirst(std::string_view rawQuery, std::string_view key);

// Form decoding of one key or value: "+" is a space, %XX (hex of either case) a byte. nullopt
// when a "%" is not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace murvale::http
