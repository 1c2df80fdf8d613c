#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murvale::http {

// The canonical form of a URL path: "" becomes "/", a leading "/" is added, runs of "/"
// collapse, "." segments go, ".." removes itself and the segment before it (never climbing
// above the root), and a trailing "/" of the input is put back unless the result is "/".
std::string CleanPath(std::string_view path);

// Decodes %XX escapes (hex digits of either case) of a URL path; "+" stays "+". nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::string> UnescapePath(std::string_view raw);

// The path with every byte that may not appear literally in a URL path percent-encoded
// (upper-case hex). Letters, digits, "-._~", "/" and the sub-delimiters "$&+,:;=@" stay as they
// are; "?", "#", "%", spaces, controls and non-ASCII bytes are escaped.
std::string EscapePath(std::string_view path);

}  // namespace murvale::http
