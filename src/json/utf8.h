#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murvale::json {

// The length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0 when the byte
// there does not start one: overlong forms, surrogates and code points above U+10FFFF are not
// well-formed.
std::size_t ValidUtf8SequenceLength(std::string_view s, std::size_t i);

// Replaces every byte that is not part of a well-formed sequence by U+FFFD, one replacement per
// byte. Returns the input unchanged (no copy made by the caller) when it is already valid.
bool IsValidUtf8(std::string_view s);
std::string SanitizeUtf8(std::string_view s);

}  // namespace murvale::json
